/*
 * Turns two clock readings into the time span of a single device-list request and returns that
 * request's result unchanged.
 */
#include "vornakell/device_list.h"

#include <vornakell/api/telecom.h>

#include "vornakell/dates.h"

namespace vornakell {

api::Result<std::vector<uint32_t>> DevicesOfLastFiveYears(
    api::Connection& conn, const std::function<std::chrono::system_clock::time_point()>& clock) {
  const auto from = FiveYearsBefore(clock());
  return api::TelecomDeviceOnlineList(conn, from, clock());
}

}  // namespace vornakell
