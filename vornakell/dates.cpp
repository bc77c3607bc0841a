#include "vornakell/dates.h"

#include <charconv>
#include <cstdint>
#include <ctime>
#include <string>

namespace vornakell {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Any day number of 32 bits, and its distance from today, counted in days and in seconds
// without overflow.
static_assert(sizeof(days::rep) >= 8 && sizeof(std::chrono::seconds::rep) >= 8);
// The C library's calendar (localtime_r, mktime) past 2038-01-19: where its default time_t has
// 32 bits (armhf), the build asks for 64 (_TIME_BITS=64).
static_assert(sizeof(std::time_t) >= 8, "dates past 2038 need a 64-bit time_t");

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// Day `day` of the given month, where 0 is the last day of the month before and days
// past the month's end run on into the following months.
sys_days DayOfMonth(std::chrono::year_month ym, int64_t day) {
  return sys_days(ym / 1) + days(day - 1);
}

// An optional sign and one or more decimal digits whose value fits 32 bits.
bool ParseDayNumber(std::string_view s, int64_t* out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return false;
  }
  int32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *out = n;
  return true;
}

}  // namespace

api::Result<Interval> ReadingInterval(std::string_view selector,
                                      std::chrono::system_clock::time_point now) {
  std::tm tm = LocalTime(now);
  std::chrono::year_month ym{std::chrono::year(tm.tm_year + 1900),
                             std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1))};
  sys_days today = DayOfMonth(ym, tm.tm_mday);
  sys_days from, to = today;
  int64_t n = 0;
  if (selector == "yesterday") {
    from = to = today - days(1);
  } else if (selector == "last7days") {
    from = today - days(7);
  } else if (selector == "last30days") {
    from = today - days(30);
  } else if (selector == "fromfirstdayofmonth") {
    from = DayOfMonth(ym, 1);
  } else if (ParseDayNumber(selector, &n)) {
    from = to = DayOfMonth(ym, n);
  } else {
    return api::Invalid("Wrong date format: " + std::string(selector));
  }
  return Interval{std::chrono::sys_seconds(from), std::chrono::sys_seconds(to)};
}

std::chrono::system_clock::time_point FiveYearsBefore(std::chrono::system_clock::time_point now) {
  std::tm tm = LocalTime(now);
  tm.tm_year -= 5;
  tm.tm_isdst = -1;
  // mktime normalises a day the earlier year lacks: 29 February becomes 1 March.
  auto sub = now - std::chrono::floor<std::chrono::seconds>(now);
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + sub;
}

}  // namespace vornakell
