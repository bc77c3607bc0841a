#pragma once

#include <chrono>
#include <string_view>

#include "api/error.h"

namespace vornakell {

struct Interval {
  std::chrono::sys_seconds from;
  std::chrono::sys_seconds to;
};

// The reading interval of a date selector ("yesterday", "last7days", "last30days",
// "fromfirstdayofmonth" or a day number of the current month), counted from the local
// date of `now`; both bounds lie at 00:00:00 UTC of those dates. An unknown selector
// gives the error "Wrong date format: <selector>".
api::Result<Interval> ReadingInterval(std::string_view selector,
                                      std::chrono::system_clock::time_point now);

// The system's clock, read through the C library (clock_gettime), whose time_t the build makes
// 64 bits wide on every target; the C++ library's system_clock::now reads it with the 32-bit
// time_t that the C++ library was built with on armhf, wrong past 2038-01-19.
std::chrono::system_clock::time_point SystemNow();

// `now` moved back five calendar years in local time (29 February -> 1 March).
std::chrono::system_clock::time_point FiveYearsBefore(std::chrono::system_clock::time_point now);

}  // namespace vornakell
