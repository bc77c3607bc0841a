#pragma once

// What the simulator counts and logs of the requests it answers.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

// The workers of a platform client that keeps this many requests under way.
inline constexpr int kPoolSize = 21;

// The time a pool of `slots` workers needs for requests that take `times` each, started in
// this order, each the moment a worker is free.
double PoolMakespan(const std::vector<double>& times, int slots);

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
  // History requests (told apart by the devices they name) by the number of tries they took.
  std::map<int64_t, int64_t> batchesByTries;
  // The shortest time between the answer to a request's try and its next try (-1: no retry).
  double shortestRetryWaitMs = -1;
  double retryAfterAskedMs = 0;  // the waits that the Retry-After headers sent asked for, summed
  // Of the retries that followed an answer with Retry-After: the shortest time between that
  // answer and the retry less the wait it asked for (-1: no such retry). Never below 0 for a
  // client that honours the header.
  double shortestRetryAfterMarginMs = -1;

  int64_t Requests(std::string_view path) const;
};

}  // namespace sim
