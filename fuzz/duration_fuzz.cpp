// Durations. Any text is read without harm; a duration read once reads the same written
// in nanoseconds, and its negation is its negative. Simple forms built from the input
// (whole numbers with units, one fraction of up to 18 digits) must give their exact value,
// truncated to whole nanoseconds.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "vornakell/db/dsn.h"

namespace {

struct Unit {
  const char* name;
  int64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},       {"us", 1000},      {"\xC2\xB5s", 1000},   {"\xCE\xBCs", 1000},
    {"ms", 1000000}, {"s", 1000000000}, {"m", 60'000'000'000}, {"h", 3600'000'000'000}};

// Checks text against the exact value it stands for: in range, that value; else an error.
void CheckExact(const std::string& text, __int128 value) {
  const auto got = vornakell::ParseDuration(text);
  if (value > INT64_MAX || value < -static_cast<__int128>(INT64_MAX)) {
    FUZZ_CHECK(!got);
  } else {
    FUZZ_CHECK(got && got->count() == static_cast<int64_t>(value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto d = vornakell::ParseDuration(text)) {
    const auto again = vornakell::ParseDuration(std::to_string(d->count()) + "ns");
    FUZZ_CHECK(again && *again == *d);
    if (!text.starts_with('-') && !text.starts_with('+')) {
      const auto negated = vornakell::ParseDuration("-" + std::string(text));
      FUZZ_CHECK(negated && *negated == -*d);
    }
  }

  FuzzedDataProvider in(data, size);
  const bool negative = in.ConsumeBool();
  std::string form = negative ? "-" : "";
  __int128 total = 0;
  if (in.ConsumeBool()) {
    // Up to four whole parts such as "1h30m".
    const int parts = in.ConsumeIntegralInRange(1, 4);
    for (int i = 0; i < parts; ++i) {
      const uint64_t n = in.ConsumeIntegral<uint32_t>() >> in.ConsumeIntegralInRange(0, 31);
      const Unit& u = kUnits[in.ConsumeIntegralInRange<size_t>(0, std::size(kUnits) - 1)];
      form += std::to_string(n) + u.name;
      total += static_cast<__int128>(n) * u.ns;
    }
  } else {
    // One part with a fraction of up to 18 digits, such as "2.25ms" or ".5s".
    const uint64_t whole = in.ConsumeIntegral<uint32_t>();
    const int digits = in.ConsumeIntegralInRange(1, 18);
    uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    const uint64_t frac = in.ConsumeIntegralInRange<uint64_t>(0, scale - 1);
    const Unit& u = kUnits[in.ConsumeIntegralInRange<size_t>(0, std::size(kUnits) - 1)];
    std::string fracText = std::to_string(frac);
    fracText.insert(0, digits - fracText.size(), '0');
    form += (whole == 0 && in.ConsumeBool() ? "" : std::to_string(whole)) + "." + fracText + u.name;
    total = static_cast<__int128>(whole) * u.ns + static_cast<__int128>(frac) * u.ns / scale;
  }
  CheckExact(form, negative ? -total : total);
  return 0;
}
