#pragma once

// The faults that the simulator injects into its answers, and their command-line form.

#include <optional>
#include <string>
#include <string_view>

namespace sim {

// How the body of a reply goes out.
enum class BodyMode {
  kNormal,
  kMalformed,  // the reply's JSON with its last byte cut off
  kTruncated,  // full Content-Length declared, half the body sent, connection closed
  kEmpty,      // "[]" instead of the reply's JSON
  kBadGzip,    // "Content-Encoding: gzip" on a body that is not compressed
};

// Changes the answer to requests on one path.
struct Fault {
  std::string path;  // kAuthPath, kDevicePath or kHistoryPath
  int status = 0;    // answer with this status instead (0 = answer normally)
  int delayMs = 0;   // wait this long before answering
  BodyMode body = BodyMode::kNormal;
  // 1-based index among the requests that this fault's path and batch select; 0 = every one.
  int nth = 0;
  // History only: the batch b whose first modem id is DeviceIds(cfg)[512 * b]; -1 = any.
  int batch = -1;
};

// Parses the command-line form "path=/auth,status=500,delay=20,body=truncated,nth=2,batch=1"
// (body: normal, malformed, truncated, empty or badgzip; only path is required).
std::optional<Fault> ParseFault(std::string_view text);

}  // namespace sim
