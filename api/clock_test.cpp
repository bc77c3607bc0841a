/*
 * Checks SystemNow against direct readings of the same clock, and ParseHttpDate against calendar
 * dates and a list of near misses.
 */
#include <gtest/gtest.h>

#include <ctime>

#include <vornakell/api/clock.h>

namespace api {
namespace {

using namespace std::chrono;

// The system's clock, as the library and the tool read it, is what the C library's clock_gettime
// gives.
TEST(SystemNow, ReadsTheCLibrarysClock) {
  auto read = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return sys_seconds(seconds(ts.tv_sec)) + nanoseconds(ts.tv_nsec);
  };
  // The order matters: the two direct readings must enclose SystemNow's. The test assumes that
  // nobody sets the clock back in between.
  const auto before = read();
  const auto now = SystemNow();
  const auto after = read();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(ParseHttpDate, ReadsTheFixedFormOnly) {
  using namespace std::chrono;
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"),
            sys_days(1994y / November / 6) + 8h + 49min + 37s);
  EXPECT_EQ(ParseHttpDate("Thu, 29 Feb 2024 23:59:60 GMT"),
            sys_days(2024y / February / 29) + 24h);  // a leap second
  // This moment is 4291747200 seconds after 1970, more than a signed 32-bit count can hold.
  EXPECT_EQ(ParseHttpDate("Sat, 01 Jan 2106 00:00:00 GMT"), sys_days(2106y / January / 1));
  // Most entries spoil one thing in a valid date. "ovD" does occur in the month table, but off a
  // name's start; the signed numbers have the right width and would pass if from_chars alone
  // judged them.
  for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                          "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 06 ovD 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 6  Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMT ", "\x1b[1, 06 Nov 1994 08:49:37 GMT",
                          "unS, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 -8:49:37 GMT",
                          "Sun, 06 Nov -994 08:49:37 GMT", "Sun, -6 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:-9:37 GMT", "Sun, 06 Nov 1994 08:49:+7 GMT"}) {
    EXPECT_FALSE(ParseHttpDate(bad)) << bad;
  }
}

}  // namespace
}  // namespace api
