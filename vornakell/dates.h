#pragma once

#include <chrono>
#include <string_view>

#include <vornakell/api/error.h>

namespace vornakell {

struct Interval {
  std::chrono::sys_seconds from;
  std::chrono::sys_seconds to;
};

// The reading interval of a date selector ("yesterday", "last7days", "last30days",
// "fromfirstdayofmonth" or a day number of the current month), counted from the local
// date of `now`; both bounds lie at 00:00:00 UTC of those dates. An unknown selector
// gives the error "Wrong date format: <selector>".
[[nodiscard]] api::Result<Interval> ReadingInterval(std::string_view selector,
                                                    std::chrono::system_clock::time_point now);

// `now` moved back five calendar years in local time (29 February -> 1 March).
std::chrono::system_clock::time_point FiveYearsBefore(std::chrono::system_clock::time_point now);

}  // namespace vornakell
