#pragma once

// Trying a request again after a transient failure: which failures are transient, how long to
// wait before the next try, and the budget that bounds the retries of a whole run. A RetryBudget
// is safe for use by many threads and clients at once; the caller that makes it owns it (shared).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>

#include <vornakell/api/error.h>

namespace api {

// How a client tries a request that is safe to repeat. The default tries once.
struct RetryPolicy {
  int tries = 1;  // at most this many tries of one request, the first included
  // The n-th retry waits a time drawn evenly from [0, backoff * 2^(n-1)] (full jitter), unless
  // the reply says how long to wait (Retry-After).
  std::chrono::milliseconds backoff{0};
  // The longest wait: a backoff is held there, and a Retry-After that asks for more is not
  // waited for (the failure stands).
  std::chrono::milliseconds maxWait{0};
  // Retries may add at most this share of the requests made so far, plus `reserve`.
  double share = 0;
  int reserve = 0;
};

// Retries of transient failures for a platform that may be busy or briefly away: 4 tries; waits
// of up to 0.5, 1 and 2 s, or what Retry-After asks up to 10 s; retries of at most a tenth of
// the requests made so far plus a reserve of 20, so that the first failures of a client, before
// it has made many requests, may still be retried, also when several requests that run at once
// fail together. A caller that runs more or fewer requests at once sets a reserve of its own.
inline constexpr RetryPolicy kRetryTransient{.tries = 4,
                                             .backoff = std::chrono::milliseconds(500),
                                             .maxWait = std::chrono::seconds(10),
                                             .share = 0.1,
                                             .reserve = 20};

// How often a request that is safe to repeat is tried: as the client's RetryPolicy says, or once
// (for a caller that has a way on of its own after a failure).
enum class Tries { kPolicy, kOnce };

// A request tried as the client's RetryPolicy says but for its last try, which is the caller's
// (for a caller that makes the last try in a way of its own, as smaller requests, after the wait
// or not): the overloads that take kLeaveLastTry give back an AllButLast.
struct LeaveLastTry {};
inline constexpr LeaveLastTry kLeaveLastTry{};

// The last try that a request left to its caller: the wait that the retry policy would make
// before it.
struct LastTry {
  std::chrono::milliseconds wait{0};
  bool asked = false;  // the wait is what the reply's Retry-After asked for, not a backoff drawn
};

// What a request made with kLeaveLastTry gives: its reply or failure, as without it, and once the
// try before the last has failed so that the policy would try again (the last try's retry taken
// from the budget), `lastTry`: that failure came back at once, and the last try is the caller's.
// No lastTry after a failure that is not tried again, one whose reply asks for a longer wait than
// the policy makes, a spent budget, a client without retries, or an answer.
template <class T>
struct AllButLast {
  Result<T> result;
  std::optional<LastTry> lastTry{};
};

// A failure after which a request may be sent again: no connection, a connection reset or
// closed before the reply was whole, or a time-out of the try. A host name that did not resolve
// is none: it rarely does a moment later.
bool TransientError(const Error& e);

// Whether another try of the same request may pass: a transient failure, or a status of a
// platform that is busy or briefly away (TransientStatus). Wait `retryAfter` first when the
// reply asked for it.
bool Retryable(const Error& e);

// Whether `e` is a reply whose Retry-After asked for a longer wait than `policy` makes (above its
// maxWait): the platform is not to be asked again soon, with this request or another one. Never
// for a policy without retries.
bool AsksLongerWait(const Error& e, const RetryPolicy& policy);

// The statuses of a platform that is busy or briefly away: 408, 429, 500, 502, 503, 504.
bool TransientStatus(long status);

// The wait that a Retry-After value asks for: whole seconds, or an HTTP date in the fixed form
// (a date in the past asks for none). nullopt when the value is neither.
std::optional<std::chrono::milliseconds> RetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

// The retries of one client, for all threads: counts the requests and decides whether one more
// retry fits the budget, and draws the jittered waits.
class RetryBudget {
 public:
  explicit RetryBudget(const RetryPolicy& policy);

  const RetryPolicy& Policy() const { return policy_; }
  // A request's first try.
  void CountRequest();
  // Takes one retry from the budget; false when it is spent.
  bool TakeRetry();
  // The wait before retry `n` (1 for the first) without a Retry-After.
  std::chrono::milliseconds Backoff(int n);
  // The wait before retry `n` after a reply whose Retry-After value was `retryAfter` ("" when it
  // sent none): what the value asks, up to the policy's maxWait, or the backoff when it asks
  // nothing readable. nullopt when it asks for longer: that failure stands.
  std::optional<std::chrono::milliseconds> WaitBefore(int n, std::string_view retryAfter,
                                                      std::chrono::system_clock::time_point now);
  uint64_t Retries() const;

 private:
  const RetryPolicy policy_;
  mutable std::mutex mu_;
  uint64_t requests_ = 0;
  uint64_t retries_ = 0;
  std::mt19937_64 random_;
};

}  // namespace api
