/*
 * Runs the strict decimal reader and the port reading built on it over tables of texts and
 * expected results. The first table separates accepted, refused and clamped texts; the second
 * shows those outcomes folded into one int32_t, where a refused text and a real "0" look alike.
 */
#include "vornakell/db/decimal.h"

#include <gtest/gtest.h>

namespace vornakell {
namespace {

TEST(ReadDecimal, SignDigitsAndNothingElse) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> value;
    // Stays false for the exact bounds: 9223372036854775807 is read as it is, while one more is
    // held at INT64_MAX and flagged.
    bool clamped = false;
  } cases[] = {
      {"0", 0},
      {"+80", 80},
      {"-80", -80},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", INT64_MAX, true},
      {"+99999999999999999999", INT64_MAX, true},
      {"-9223372036854775809", INT64_MIN, true},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"80x", std::nullopt},
      {"0x50", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = ReadDecimal(c.text);
    // Must be fatal, since the lines below dereference both optionals.
    ASSERT_EQ(d.has_value(), c.value.has_value());
    if (!d) continue;
    EXPECT_EQ(d->value, *c.value);
    EXPECT_EQ(d->clamped, c.clamped);
  }
}

TEST(PortNumber, HeldToThe32BitRangeAndZeroForOtherTexts) {
  struct Case {
    std::string_view text;
    int32_t port;
  } cases[] = {
      {"80", 80},
      {"+80", 80},
      {"-1", -1},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"99999999999", INT32_MAX},
      {"99999999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"-99999999999999999999999", INT32_MIN},
      {"", 0},
      {"80abc", 0},
      {"http", 0},
  };
  // 99999999999 fits 64 bits and is cut by PortNumber; the longer run of nines is first held at
  // INT64_MAX by ReadDecimal.
  for (const Case& c : cases) EXPECT_EQ(PortNumber(c.text), c.port) << c.text;
}

}  // namespace
}  // namespace vornakell
