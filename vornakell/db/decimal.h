#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vornakell {

// A decimal integer as the tool reads one: an optional '+' or '-', then decimal digits
// and nothing else. A value beyond 64 bits is held at the nearest bound and flagged.
struct Decimal {
  int64_t value = 0;
  bool clamped = false;
};

[[nodiscard]] inline std::optional<Decimal> ReadDecimal(std::string_view text) {
  const bool negative = text.starts_with('-');
  // from_chars takes a '-' but no '+'.
  const std::string_view s = text.starts_with('+') ? text.substr(1) : text;
  const std::string_view digits = negative ? s.substr(1) : s;
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  Decimal d;
  if (std::from_chars(s.data(), s.data() + s.size(), d.value).ec != std::errc()) {
    d = {.value = negative ? INT64_MIN : INT64_MAX, .clamped = true};
  }
  return d;
}

// The port number of the -p text: a decimal integer held to the signed 32-bit range;
// any other text is 0.
[[nodiscard]] inline int32_t PortNumber(std::string_view text) {
  const auto d = ReadDecimal(text);
  return d ? static_cast<int32_t>(std::clamp<int64_t>(d->value, INT32_MIN, INT32_MAX)) : 0;
}

}  // namespace vornakell
