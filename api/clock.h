#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace api {

// The system's clock, read through the C library (clock_gettime), whose time_t the build makes
// 64 bits wide on every target; the C++ library's system_clock::now reads it with the 32-bit
// time_t that the C++ library was built with on armhf, wrong past 2038-01-19.
std::chrono::system_clock::time_point SystemNow();

// The moment that an HTTP date in the fixed form that every sender must use ("Sun, 06 Nov 1994
// 08:49:37 GMT") names; none for any other text.
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text);

}  // namespace api
