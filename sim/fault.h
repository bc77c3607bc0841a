#pragma once

// The faults that the simulator injects into its answers, and their command-line form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// How the body of a reply goes out.
enum class BodyMode {
  kNormal,
  kMalformed,  // the reply's JSON with its last byte cut off
  kTruncated,  // full Content-Length declared, half the body sent, connection closed
  kDropped,    // full Content-Length declared, no byte of the body sent, connection closed
  kEmpty,      // "[]" instead of the reply's JSON
  kBadGzip,    // "Content-Encoding: gzip" on a body that is not compressed
};

// Changes the answer to requests on one path.
struct Fault {
  std::string path;  // kAuthPath, kDevicePath or kHistoryPath
  int status = 0;    // answer with this status instead (0 = answer normally)
  int delayMs = 0;   // wait this long before answering
  BodyMode body = BodyMode::kNormal;
  // 1-based index among the requests that this fault's path and device select; 0 = every one.
  int nth = 0;
  // The requests that the fault selects before it takes effect: the first `after` of them are
  // answered as usual, every later one takes the fault (a platform that fails from then on).
  int after = 0;
  // History only: the requests that name this device among their modem ids (a device whose
  // history the platform cannot give); none = any request.
  std::optional<uint32_t> device = std::nullopt;
  std::string retryAfter = {};  // sent as the Retry-After header with `status` ("" = none)
  // History only: a request's first try alone (requests are told apart by the devices they
  // name), so that it succeeds when asked again.
  bool firstTry = false;
  // History only, when share > 0: the requests whose draw from [0, 1) (seeded by the
  // simulator's faultSeed and the request's first modem id, so alike in every run) lies in
  // [offset, offset + share). Faults with adjacent ranges pick requests apart.
  double share = 0;
  double offset = 0;
};

// Parses the command-line form "path=/auth,status=500,delay=20,body=truncated,nth=2,after=10"
// with, for history faults, "device=10513,retryafter=1,first=1,share=0.05,offset=0.05" (body:
// normal, malformed, truncated, dropped, empty or badgzip; first: 0 or 1; only path is
// required).
std::optional<Fault> ParseFault(std::string_view text);

}  // namespace sim
