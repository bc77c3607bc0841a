#include <algorithm>
#include <charconv>
#include <string>

#include <vornakell/api/clock.h>
#include <vornakell/api/retry.h>
#include <vornakell/api/text.h>

namespace api {

bool TransientError(const Error& e) {
  return (e.kind == ErrorKind::kNotSent && !e.unresolved) || e.kind == ErrorKind::kMaybeSent ||
         e.kind == ErrorKind::kTimeOut;
}

bool Retryable(const Error& e) {
  return TransientError(e) || (e.kind == ErrorKind::kStatus && TransientStatus(e.code));
}

bool AsksLongerWait(const Error& e, const RetryPolicy& policy) {
  return policy.tries > 1 && e.retryAfter && *e.retryAfter > policy.maxWait;
}

bool TransientStatus(long status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

std::optional<std::chrono::milliseconds> RetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  value = TrimBlanks(value);
  if (value.empty()) return std::nullopt;
  // Digits only, so "-1" goes on to the date parser and ends as nullopt.
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    uint64_t seconds = 0;
    // A number too large to read asks for more than any wait that a client would make.
    if (std::from_chars(value.data(), value.data() + value.size(), seconds).ec != std::errc()) {
      seconds = UINT32_MAX;
    }
    return std::chrono::seconds(std::min<uint64_t>(seconds, UINT32_MAX));
  }
  const auto at = ParseHttpDate(value);
  if (!at) return std::nullopt;
  // In whole milliseconds, which hold every year of four digits (nanoseconds end in 2262): the
  // date less the clock rounded down is the wait rounded up.
  using std::chrono::milliseconds;
  // With the clock at 12:00:00.250000001 and a date of 12:00:01, the clock floors to .250 and the
  // wait is 750 ms.
  const milliseconds wait =
      std::chrono::time_point_cast<milliseconds>(*at) - std::chrono::floor<milliseconds>(now);
  return std::max(wait, milliseconds::zero());
}

RetryBudget::RetryBudget(const RetryPolicy& policy)
    : policy_(policy), random_(std::random_device()()) {}

void RetryBudget::CountRequest() {
  std::lock_guard lock(mu_);
  ++requests_;
}

bool RetryBudget::TakeRetry() {
  std::lock_guard lock(mu_);
  // Tests the count as it would be after this retry: with share 0.1, reserve 20 and 10 requests,
  // the 21st passes and the 22nd fails.
  if (static_cast<double>(retries_) + 1 >
      policy_.share * static_cast<double>(requests_) + policy_.reserve) {
    return false;
  }
  ++retries_;
  return true;
}

std::chrono::milliseconds RetryBudget::Backoff(int n) {
  // A 500 ms backoff gives 2 s for n = 3; n = 6 would give 16 s and is held to a maxWait of 10 s.
  // The clamp keeps the shift within 0 to 30.
  const auto window =
      std::min(policy_.backoff * (int64_t{1} << std::clamp(n - 1, 0, 30)), policy_.maxWait);
  // Each draw changes the engine's state, so threads must take turns.
  std::lock_guard lock(mu_);
  return std::chrono::milliseconds(
      std::uniform_int_distribution<int64_t>(0, window.count())(random_));
}

std::optional<std::chrono::milliseconds> RetryBudget::WaitBefore(
    int n, std::string_view retryAfter, std::chrono::system_clock::time_point now) {
  const auto asked = RetryAfter(retryAfter, now);
  if (!asked) return Backoff(n);
  if (*asked > policy_.maxWait) return std::nullopt;
  return *asked;
}

uint64_t RetryBudget::Retries() const {
  std::lock_guard lock(mu_);
  return retries_;
}

}  // namespace api
