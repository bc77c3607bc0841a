#include "vornakell/dates.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/zone_guard.h"

namespace vornakell {
namespace {

using namespace std::chrono;
using vktest::ZoneGuard;

sys_seconds Day(int y, unsigned m, unsigned d) {
  return sys_seconds(sys_days(year(y) / month(m) / day(d)));
}

system_clock::time_point Noon(int y, unsigned m, unsigned d) { return Day(y, m, d) + hours(12); }

TEST(ReadingInterval, Selectors) {
  ZoneGuard utc("UTC");
  struct Case {
    const char* selector;
    system_clock::time_point now;
    sys_seconds from, to;
  } cases[] = {
      {"yesterday", Noon(2019, 3, 1), Day(2019, 2, 28), Day(2019, 2, 28)},
      {"last7days", Noon(2019, 3, 1), Day(2019, 2, 22), Day(2019, 3, 1)},
      {"last30days", Noon(2019, 3, 1), Day(2019, 1, 30), Day(2019, 3, 1)},
      {"fromfirstdayofmonth", Noon(2019, 5, 10), Day(2019, 5, 1), Day(2019, 5, 10)},
      {"fromfirstdayofmonth", Noon(2019, 5, 1), Day(2019, 5, 1), Day(2019, 5, 1)},
      {"10", Noon(2019, 5, 20), Day(2019, 5, 10), Day(2019, 5, 10)},
      {"+10", Noon(2019, 5, 20), Day(2019, 5, 10), Day(2019, 5, 10)},
      {"010", Noon(2019, 5, 20), Day(2019, 5, 10), Day(2019, 5, 10)},
      {"0", Noon(2019, 3, 5), Day(2019, 2, 28), Day(2019, 2, 28)},
      {"-1", Noon(2019, 3, 5), Day(2019, 2, 27), Day(2019, 2, 27)},
      {"31", Noon(2019, 4, 5), Day(2019, 5, 1), Day(2019, 5, 1)},
      {"yesterday", Noon(2020, 1, 1), Day(2019, 12, 31), Day(2019, 12, 31)},
      {"last30days", Noon(2020, 3, 1), Day(2020, 1, 31), Day(2020, 3, 1)},
      // Past the end of signed 32-bit seconds (2038-01-19) and of unsigned ones (2106-02-07).
      {"yesterday", Noon(2040, 3, 1), Day(2040, 2, 29), Day(2040, 2, 29)},
      {"last30days", Noon(2040, 3, 1), Day(2040, 1, 31), Day(2040, 3, 1)},
      {"fromfirstdayofmonth", Noon(2106, 2, 10), Day(2106, 2, 1), Day(2106, 2, 10)},
      {"yesterday", Noon(2106, 3, 1), Day(2106, 2, 28), Day(2106, 2, 28)},
  };
  for (const Case& c : cases) {
    auto r = ReadingInterval(c.selector, c.now);
    ASSERT_TRUE(r.has_value()) << c.selector;
    EXPECT_EQ(r->from, c.from) << c.selector;
    EXPECT_EQ(r->to, c.to) << c.selector;
  }
}

// Every day number of 32 bits gives its own day, as 64-bit seconds: no bound wraps, however
// far from 1970 it lies.
TEST(ReadingInterval, DayNumbersAtTheExtremes) {
  ZoneGuard utc("UTC");
  const auto dec = Noon(2026, 12, 17);  // the 1st of the month is Unix day 20788
  struct Case {
    const char* selector;
    int64_t from;  // Unix seconds
  } cases[] = {
      {"100000", 10435996800},
      {"106753", 11019456000},  // past 2^63 nanoseconds after 1970
      {"2147483647", 185544383097600},
      {"+2147483647", 185544383097600},
      {"-2147483648", -185540791190400},
      {"-0002147483648", -185540791190400},
      {"-20787", 0},
      {"1", 1796083200},
  };
  for (const Case& c : cases) {
    auto r = ReadingInterval(c.selector, dec);
    ASSERT_TRUE(r.has_value()) << c.selector;
    EXPECT_EQ(r->from.time_since_epoch().count(), c.from) << c.selector;
    EXPECT_EQ(r->to, r->from) << c.selector;
  }
  for (const char* s : {"2147483648", "-2147483649"}) EXPECT_FALSE(ReadingInterval(s, dec)) << s;
}

TEST(ReadingInterval, TodayIsTheLocalDate) {
  // 01:30 local on 10 May three hours east of UTC is 22:30 UTC on 9 May.
  {
    ZoneGuard east("<+03>-3");
    auto r = ReadingInterval("yesterday", Day(2019, 5, 9) + hours(22) + minutes(30));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->from, Day(2019, 5, 9));
  }
  // 21:00 local on 9 May five hours west of UTC is 02:00 UTC on 10 May.
  {
    ZoneGuard west("<-05>5");
    auto r = ReadingInterval("yesterday", Day(2019, 5, 10) + hours(2));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->from, Day(2019, 5, 8));
  }
}

TEST(ReadingInterval, BadSelectors) {
  for (const char* s :
       {"Yesterday", "LAST7DAYS", " 10", "5.5", "", "+-5", "++5", "-", "10x", "99999999999"}) {
    auto r = ReadingInterval(s, Noon(2019, 5, 20));
    ASSERT_FALSE(r.has_value()) << s;
    EXPECT_EQ(r.error().text, std::string("Wrong date format: ") + s);
  }
}

TEST(FiveYearsBefore, KeepsTimeOfDayAndRollsLeapDay) {
  ZoneGuard zone("Europe/Berlin");
  auto t = Day(2024, 2, 29) + hours(10) + minutes(15) + milliseconds(250);
  // 29 Feb 2024 11:15:00.250 local (CET) -> 1 Mar 2019 11:15:00.250 local (CET).
  EXPECT_EQ(FiveYearsBefore(t), Day(2019, 3, 1) + hours(10) + minutes(15) + milliseconds(250));
  auto summer = Day(2024, 7, 10) + hours(6);  // 08:00 CEST
  EXPECT_EQ(FiveYearsBefore(summer), Day(2019, 7, 10) + hours(6));
  // 12:00 CET on 25 Mar 2023; on 25 Mar 2018 summer time had begun, so 12:00 is 10:00 UTC.
  auto spring = Day(2023, 3, 25) + hours(11);
  EXPECT_EQ(FiveYearsBefore(spring), Day(2018, 3, 25) + hours(10));
  // Past 2038 and 2106 the zone's rules go on: winter and summer time as above.
  EXPECT_EQ(FiveYearsBefore(Day(2040, 2, 29) + hours(10)), Day(2035, 3, 1) + hours(10));
  EXPECT_EQ(FiveYearsBefore(Day(2106, 7, 10) + hours(6)), Day(2101, 7, 10) + hours(6));
}

}  // namespace
}  // namespace vornakell
