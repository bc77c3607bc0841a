// Retry-After values and the HTTP dates in them. Any text is read without harm at any reading
// of the clock; a wait is never negative and is exactly what the value asks: whole seconds held
// at 2^32-1, or the time to its date rounded up to whole milliseconds (none for a past date).
// A date read back in the fixed form gives the same moment, and a moment of the years 0 to 9999
// written in it reads back as itself. A retry's wait is never above the policy's longest.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <vornakell/api/clock.h>
#include <vornakell/api/retry.h>
#include <vornakell/api/text.h>

#include "fuzz/check.h"

namespace {

using namespace std::chrono;

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(sys_seconds t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{t - day};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday(day).c_encoding()], static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// The wait that `value` asks for at `now`, worked out in 128 bits: nullopt when it is neither
// whole seconds nor a date.
std::optional<__int128> WantedMs(std::string_view value, system_clock::time_point now) {
  value = api::TrimBlanks(value);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    __int128 seconds = 0;
    for (char c : value) seconds = std::min<__int128>(seconds * 10 + (c - '0'), UINT32_MAX);
    return seconds * 1000;
  }
  const auto at = api::ParseHttpDate(value);
  if (!at) return std::nullopt;
  const __int128 ns = static_cast<__int128>(at->time_since_epoch().count()) * 1'000'000'000 -
                      duration_cast<nanoseconds>(now.time_since_epoch()).count();
  if (ns <= 0) return 0;
  return (ns + 999'999) / 1'000'000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static api::RetryBudget budget(api::kRetryTransient);
  const system_clock::time_point nows[] = {
      system_clock::time_point::min(), system_clock::time_point{},
      sys_days(2019y / March / 1) + 12h + 123456789ns, system_clock::time_point::max()};
  for (const system_clock::time_point now : nows) {
    const auto wait = api::RetryAfter(text, now);
    const auto wanted = WantedMs(text, now);
    FUZZ_CHECK(wait.has_value() == wanted.has_value());
    if (!wait) continue;
    FUZZ_CHECK(wait->count() >= 0);
    FUZZ_CHECK(wait->count() == *wanted);
    for (int n : {1, 3, 30}) {
      const auto before = budget.WaitBefore(n, text, now);
      FUZZ_CHECK(before.has_value() == (*wait <= api::kRetryTransient.maxWait));
      if (before) FUZZ_CHECK(*before == *wait);
    }
  }

  // (A leap second at the end of 9999 names a moment of the year 10000, which has no fixed form.)
  if (const auto at = api::ParseHttpDate(text); at && *at < sys_days(10000y / January / 1)) {
    const std::string again = HttpDate(*at);
    FUZZ_CHECK(api::ParseHttpDate(again) == *at);
    // The same text but for the weekday, which the reader does not check; a leap second reads
    // as the first second of the next minute.
    if (text.substr(23, 2) != "60") FUZZ_CHECK(again.substr(3) == text.substr(3));
  }

  FuzzedDataProvider in(data, size);
  const int64_t first = (sys_days(0y / January / 1)).time_since_epoch().count() * 86400;
  const int64_t last = (sys_days(10000y / January / 1)).time_since_epoch().count() * 86400 - 1;
  const sys_seconds moment{seconds(in.ConsumeIntegralInRange(first, last))};
  const std::string written = HttpDate(moment);
  FUZZ_CHECK(api::ParseHttpDate(written) == moment);
  const auto wait = api::RetryAfter(written, system_clock::time_point{});
  FUZZ_CHECK(wait && wait->count() == WantedMs(written, system_clock::time_point{}));
  return 0;
}
