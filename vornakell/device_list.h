#pragma once

// The devices that a run reads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <vornakell/api/connection.h>
#include <vornakell/api/error.h>

namespace vornakell {

// The devices that the platform has heard within the last five years: from a reading of
// `clock` moved back five calendar years (FiveYearsBefore) to a second reading.
[[nodiscard]] api::Result<std::vector<uint32_t>> DevicesOfLastFiveYears(
    api::Connection& conn, const std::function<std::chrono::system_clock::time_point()>& clock);

}  // namespace vornakell
