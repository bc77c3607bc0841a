#pragma once

// The simulated platform's data: its paths, its device list, the readings of its devices and
// their history reply, and its access tokens.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/config.h"

namespace sim {

inline constexpr std::string_view kAuthPath = "/auth";
inline constexpr std::string_view kDevicePath = "/telecom/api/device";
inline constexpr std::string_view kHistoryPath = "/driver_tervane7/api/report/history";

// The device list that the simulator answers, in order, duplicates included.
std::vector<uint32_t> DeviceIds(const Config& cfg);

// One daily reading as the history reply carries it.
struct Reading {
  int64_t ts = 0;  // "1.0.0", Unix seconds
  // "1.8.0" (the sum of the tariffs) and "1.8.1".."1.8.4" in thousandths: the reply
  // writes thousandths[i] / 1000 in decimal with at most three fraction digits.
  std::array<int64_t, 5> thousandths{};

  // The number as it stands in the reply.
  double Number(int i) const { return static_cast<double>(thousandths[i]) / 1000; }
};

// The reading of `device` at `dayUnix`; deterministic, and rising from day to day.
Reading ReadingFor(uint32_t device, int64_t dayUnix);

// An access token "header.payload.signature" with payload {"exp":exp,"apiKeys":[...]},
// base64url without padding, or standard base64 with padding when `padded`.
std::string MakeToken(int64_t exp, const std::vector<std::string>& apiKeys, bool padded = false,
                      std::string_view signature = "c2ltdWxhdG9y");

// The history reply for `modems` from `from` to `to` (Unix seconds): every day of the interval
// for each device, in a device-dependent order, none for devices with id % cfg.missingEvery ==
// 0, and a total of 1e18 for cfg.outOfRangeDevices.
std::string HistoryBody(std::span<const uint32_t> modems, int64_t from, int64_t to,
                        const Config& cfg);

}  // namespace sim
