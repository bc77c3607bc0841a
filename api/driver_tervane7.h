#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/connection.h"
#include "api/error.h"

namespace api {

// One daily reading of profile 1.0.98.2.0.255; energies are the platform's values / 1000.
struct METERINGS_1_0_98_2_0_255 {
  uint32_t Timestamp = 0;  // "1.0.0"
  double Aplus_summ = 0;   // "1.8.0"
  double AplusT1 = 0;      // "1.8.1"
  double AplusT2 = 0;      // "1.8.2"
  double AplusT3 = 0;      // "1.8.3"
  double AplusT4 = 0;      // "1.8.4"
};

using Meterings = std::unordered_map<uint32_t, METERINGS_1_0_98_2_0_255>;

std::string DriverTervane7HistoryPath(std::span<const uint32_t> ids, std::chrono::sys_seconds from,
                                      std::chrono::sys_seconds to);
// The latest reading per device of a history reply. A body that is not a valid JSON array
// is an error (of kind kBadReply) whose text says so and shows the body's first bytes (at most
// 64, with every byte that is not printable ASCII shown as '.').
Result<Meterings> ParseHistory_1_0_98_2_0_255(std::string_view body);

// The bounds are whole Unix seconds: a 64-bit count of seconds covers every day the
// tool's date selectors can name. `tries`: Tries::kOnce sends the request once, whatever the
// connection's retry policy.
Result<Meterings> DriverTervane7History_1_0_98_2_0_255(Connection& conn,
                                                       std::span<const uint32_t> ids,
                                                       std::chrono::sys_seconds from,
                                                       std::chrono::sys_seconds to,
                                                       Tries tries = Tries::kPolicy);

}  // namespace api
