/*
 * Parses the header's date and subtracts it from the local time cut to whole seconds, the
 * precision an HTTP date has.
 */
#include "vornakell/clock_check.h"

#include <vornakell/api/clock.h>

namespace vornakell {

std::optional<std::chrono::seconds> ClockOffset(std::string_view date,
                                                std::chrono::system_clock::time_point now) {
  auto platform = api::ParseHttpDate(date);
  if (!platform) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(now) - *platform;
}

}  // namespace vornakell
