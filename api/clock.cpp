/*
 * Reads the wall clock and parses HTTP dates, in two functions that share no state. ParseHttpDate
 * works by position: it checks the length first, so that every fixed offset used later lies inside
 * the text, then reads each field, and builds the date only once all of them have passed.
 */
#include <charconv>
#include <ctime>
#include <string_view>

#include <vornakell/api/clock.h>

namespace api {

std::chrono::system_clock::time_point SystemNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The sum is in nanoseconds; the cast is needed where system_clock ticks more coarsely.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text) {
  // IMF-fixdate, the form that every sender must use: "Sun, 06 Nov 1994 08:49:37 GMT".
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  // Digits only: from_chars would take a sign too ("-3:59:59").
  auto number = [&](size_t at, size_t len) -> std::optional<int> {
    // With digits only and at most four of them, the value fits an int, so the result of
    // from_chars needs no check.
    if (text.substr(at, len).find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    int v = 0;
    std::from_chars(text.data() + at, text.data() + at + len, v);
    return v;
  };
  static constexpr std::string_view kDays = "SunMonTueWedThuFriSat";
  const size_t weekday = kDays.find(text.substr(0, 3));
  // A match counts only at a multiple of 3: "Nov" is at 30, giving month 30 / 3 + 1 = 11, while
  // "ovD" is at 31 and is refused.
  const size_t month = kMonths.find(text.substr(8, 3));
  auto d = number(5, 2), y = number(12, 4), h = number(17, 2), mi = number(20, 2),
       s = number(23, 2);
  // The weekday must be a real name but is not compared with the date. Second 60 is let through
  // for leap seconds.
  if (weekday == std::string_view::npos || weekday % 3 != 0 || month == std::string_view::npos ||
      month % 3 != 0 || !d || !y || !h || !mi || !s || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || *h > 23 || *mi > 59 || *s > 60) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{year(*y), std::chrono::month(static_cast<unsigned>(month / 3 + 1)),
                            day(static_cast<unsigned>(*d))};
  // Refuses days that the month lacks, such as 31 Nov, 29 Feb in a common year, or day 0.
  if (!date.ok()) return std::nullopt;
  // Second 60 carries over: 23:59:60 becomes midnight of the next day.
  return sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s);
}

}  // namespace api
