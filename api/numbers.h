#pragma once

#include <chrono>
#include <cstdint>

namespace api {

// Whole seconds since 1970-01-01 00:00:00 UTC, rounded down (also before 1970).
inline int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// An id or timestamp from a JSON number: the fraction dropped toward zero, held to
// the range of uint32.
inline uint32_t ToId(double v) {
  if (!(v > 0)) return 0;  // negative, zero or NaN
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

}  // namespace api
