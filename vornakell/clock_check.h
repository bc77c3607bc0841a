#pragma once

// The board's clock against the platform's. The tool reads days of the local date, and a
// board without a real-time clock that boots with a stale time (hours to years behind) would
// store the wrong day for every device.

#include <chrono>
#include <optional>
#include <string_view>

namespace vornakell {

// How far the clock may be off the platform's before a run refuses to go on. A synchronised
// clock is off by the login reply's time on the way (at most the exchange's limit of 120 s)
// plus the Date header's truncation to whole seconds: well below. The daily timer starts a
// run 30 to 45 minutes after midnight, so a clock that is off by less than 30 minutes still
// reads the right day there; ten minutes keeps a margin to both.
inline constexpr std::chrono::seconds kClockTolerance = std::chrono::minutes(10);

// How far `now` is ahead of the time in `date`, the Date header of a platform's reply (behind
// when negative); none when `date` is empty or not an HTTP date.
[[nodiscard]] std::optional<std::chrono::seconds> ClockOffset(
    std::string_view date, std::chrono::system_clock::time_point now);

}  // namespace vornakell
