#pragma once

// A stand-in for the metering platform's web API, served on loopback by cpp-httplib:
// login, renewal and logout at /auth, the device list and the daily energy profile
// history, with configurable credentials, devices, token lifetimes and injected faults.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornakell/upsert.h"

namespace sim {

inline constexpr std::string_view kAuthPath = "/auth";
inline constexpr std::string_view kDevicePath = "/telecom/api/device";
inline constexpr std::string_view kHistoryPath = "/driver_tervane7/api/report/history";
inline constexpr size_t kBatchSize = vornakell::kBatchSize;  // ids per history request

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

struct Config {
  std::string host = "127.0.0.1";  // loopback addresses only
  int port = 0;                    // 0: the system picks one
  std::string login = "admin";
  std::string password;
  int devices = 1000;        // length of the device list, duplicates included
  uint32_t firstId = 10001;  // ids are firstId, firstId + idStride, ... (mod 2^32)
  uint32_t idStride = 1;
  int duplicates = 0;         // the last `duplicates` ids of the list repeat the first ones
  int missingEvery = 0;       // k > 0: devices with id % k == 0 have no readings
  int tokenRequests = 0;      // an access token dies after this many API requests (0 = never)
  int tokenSeconds = 0;       // ... or this many seconds after it was issued (0 = a day)
  bool paddedTokens = false;  // token payload in standard base64 with padding, not base64url
  std::vector<std::string> apiKeys = {"kelvra-collector"};
  std::vector<Fault> faults;
  // Called on the server's thread before each history request is answered, so that a test can
  // hold requests and count those in flight.
  std::function<void()> beforeHistory;
  int threads = 64;               // worker threads; each keep-alive connection holds one
  int keepAliveSeconds = 5;       // idle time after which the server closes a connection
  size_t logCapacity = 256;       // recent requests kept for Counters::recent
  std::string certFile, keyFile;  // both set: serve HTTPS
  // A platform far away. History requests wait a time drawn from a lognormal distribution
  // with this median and sigma before they are answered (median 0: no wait); the draws
  // follow `answerSeed`, so runs that send their requests in the same order wait alike.
  double answerMedianMs = 0;
  double answerSigma = 0;
  uint64_t answerSeed = 1;
  // All reply bodies share one link of this many bytes a second (0: no limit).
  int64_t linkBytesPerSecond = 0;
  // Reply bodies are compressed with gzip (level 1, while they go out) for requests whose
  // Accept-Encoding takes it.
  bool gzip = false;
};

// The workers of a platform client that keeps this many requests under way.
inline constexpr int kPoolSize = 21;

// The time a pool of `slots` workers needs for requests that take `times` each, started in
// this order, each the moment a worker is free.
double PoolMakespan(const std::vector<double>& times, int slots);

// The device list that the simulator answers, in order, duplicates included.
std::vector<uint32_t> DeviceIds(const Config& cfg);

// One daily reading as the history reply carries it.
struct Reading {
  int64_t ts = 0;  // "1.0.0", Unix seconds
  // "1.8.0" (the sum of the tariffs) and "1.8.1".."1.8.4" in thousandths: the reply
  // writes thousandths[i] / 1000 in decimal with at most three fraction digits.
  std::array<int64_t, 5> thousandths{};

  // The number as it stands in the reply.
  double Number(int i) const { return static_cast<double>(thousandths[i]) / 1000; }
};

// The reading of `device` at `dayUnix`; deterministic, and rising from day to day.
Reading ReadingFor(uint32_t device, int64_t dayUnix);

// An access token "header.payload.signature" with payload {"exp":exp,"apiKeys":[...]},
// base64url without padding, or standard base64 with padding when `padded`.
std::string MakeToken(int64_t exp, const std::vector<std::string>& apiKeys, bool padded = false,
                      std::string_view signature = "c2ltdWxhdG9y");

struct LoggedRequest {
  std::string method;
  std::string target;                                        // path with query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first value of the header `name` (any case), or "" when absent.
  std::string Header(std::string_view name) const;
};

struct Counters {
  int64_t logins = 0;        // successful logins
  int64_t failedLogins = 0;  // logins refused with 401
  int64_t renewals = 0;      // successful renewals
  int64_t logouts = 0;
  int64_t unauthorized = 0;                              // 401 replies of any kind
  int64_t connections = 0;                               // TCP connections accepted
  std::map<std::string, int64_t, std::less<>> requests;  // per path, faulted ones included
  std::vector<LoggedRequest> recent;                     // the latest requests, oldest first
  int64_t wireBytes = 0;                                 // reply body bytes sent
  std::vector<double> answerMs;  // the waits drawn for history requests, in arrival order

  int64_t Requests(std::string_view path) const;
};

class Simulator {
 public:
  explicit Simulator(Config cfg);
  ~Simulator();  // stops the server
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds and serves on a background thread. Gives the port, or -1 when the address
  // cannot be bound, is not a loopback address, or the certificate cannot be loaded.
  int Start();
  // Ends the server and its connections; waits for replies under way. Idempotent.
  void Stop();

  sim::Counters Counters() const;
  // Replaces the faults; their request counts start again from 0.
  void SetFaults(std::vector<Fault> faults);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
