#pragma once

// What a simulated platform serves: its credentials, devices, tokens, faults, answer times and
// link.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/fault.h"

namespace sim {

struct Config {
  std::string host = "127.0.0.1";  // loopback addresses only
  int port = 0;                    // 0: the system picks one
  std::string login = "admin";
  std::string password;
  int devices = 1000;        // length of the device list, duplicates included
  uint32_t firstId = 10001;  // ids are firstId, firstId + idStride, ... (mod 2^32)
  uint32_t idStride = 1;
  int duplicates = 0;    // the last `duplicates` ids of the list repeat the first ones
  int missingEvery = 0;  // k > 0: devices with id % k == 0 have no readings
  // Devices whose readings hold a total ("1.8.0") of 1e18 Wh: 1e15 kWh, more than a column of
  // 14 digits before the decimal point (the DECIMAL(20,6) of sql/aplus.sql) takes, so the
  // table refuses their rows.
  std::vector<uint32_t> outOfRangeDevices;
  int tokenRequests = 0;      // an access token dies after this many API requests (0 = never)
  int tokenSeconds = 0;       // ... or this many seconds after it was issued (0 = a day)
  bool paddedTokens = false;  // token payload in standard base64 with padding, not base64url
  int64_t clockOffset = 0;    // seconds that the platform's clock (its Date header) is ahead
  std::vector<std::string> apiKeys = {"kelvra-collector"};
  std::vector<Fault> faults;
  uint64_t faultSeed = 1;  // seeds the faults' draws of batches (Fault::share)
  // Called on the server's thread before each history request is answered (a faulted one too),
  // with the first device id that it names (0: none), so that a test can hold requests and count
  // those in flight.
  std::function<void(uint32_t first)> beforeHistory;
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

}  // namespace sim
