// The history reply reader, checked against a reading of the same body with a general
// JSON parser: the same document is accepted and the same latest readings come out; a
// document refused gives an error whose text is short and printable.
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "api/driver_tervane7.h"
#include "api/numbers.h"
#include "fuzz/check.h"

namespace {

using nlohmann::json;

// True when every number in j is finite: the reader refuses a reply with a number too
// large for a double, which the general parser takes as infinity.
bool AllFinite(const json& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured()) {
    for (const json& v : j) {
      if (!AllFinite(v)) return false;
    }
  }
  return true;
}

// The readings of a body the reader must accept, or nothing for one it must refuse.
std::optional<api::Meterings> Expected(std::string_view body) {
  api::Meterings out;
  // The general parser skips a byte order mark, which a reply never has, and stops at a NUL
  // byte, which JSON never allows.
  if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const json j = json::parse(body, nullptr, false);
  if (!j.is_array() || !AllFinite(j)) return std::nullopt;
  for (const json& device : j) {
    if (!device.is_object()) continue;
    const auto modem = device.find("modem");
    const auto meterings = device.find("meterings");
    if (modem == device.end() || !modem->is_number() || meterings == device.end() ||
        !meterings->is_array()) {
      continue;
    }
    bool found = false;
    api::METERINGS_1_0_98_2_0_255 best;
    for (const json& entry : *meterings) {
      if (!entry.is_object()) continue;
      double v[6];
      bool complete = true;
      const char* keys[] = {"1.0.0", "1.8.0", "1.8.1", "1.8.2", "1.8.3", "1.8.4"};
      for (int k = 0; k < 6; ++k) {
        const auto it = entry.find(keys[k]);
        complete = complete && it != entry.end() && it->is_number();
        if (complete) v[k] = it->get<double>();
      }
      if (!complete) continue;
      const api::METERINGS_1_0_98_2_0_255 reading{.Timestamp = api::ToId(v[0]),
                                                  .Aplus_summ = v[1] / 1000,
                                                  .AplusT1 = v[2] / 1000,
                                                  .AplusT2 = v[3] / 1000,
                                                  .AplusT3 = v[4] / 1000,
                                                  .AplusT4 = v[5] / 1000};
      if (!found || best.Timestamp <= reading.Timestamp) best = reading;
      found = true;
    }
    if (!found) continue;
    auto [it, inserted] = out.try_emplace(api::ToId(modem->get<double>()), best);
    if (!inserted && it->second.Timestamp <= best.Timestamp) it->second = best;
  }
  return out;
}

bool Same(const api::METERINGS_1_0_98_2_0_255& a, const api::METERINGS_1_0_98_2_0_255& b) {
  // Bit for bit, apart from the sign of a zero.
  return a.Timestamp == b.Timestamp && a.Aplus_summ == b.Aplus_summ && a.AplusT1 == b.AplusT1 &&
         a.AplusT2 == b.AplusT2 && a.AplusT3 == b.AplusT3 && a.AplusT4 == b.AplusT4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto got = api::ParseHistory_1_0_98_2_0_255(body);
  const auto want = Expected(body);
  FUZZ_CHECK(got.has_value() == want.has_value());
  if (!got) {
    // The fault and at most 64 bytes of the body, each shown as printable ASCII.
    FUZZ_CHECK(got.error().text.size() <= 64 + 80);
    for (char c : got.error().text) FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
    return 0;
  }
  FUZZ_CHECK(got->size() == want->size());
  for (const auto& [id, reading] : *want) {
    const auto it = got->find(id);
    FUZZ_CHECK(it != got->end() && Same(it->second, reading));
  }
  return 0;
}
