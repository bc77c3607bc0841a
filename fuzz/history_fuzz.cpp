// The history reply reader, checked against a reading of the same body with a general
// JSON parser: the same document is accepted and the same latest readings, and the same
// readings in reply order, come out; a document refused gives an error whose text is short and
// printable, the same for both readings. Every reading reduced by KeepLatest is the latest
// reading per device.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include <vornakell/api/driver_tervane7.h>
#include <vornakell/api/numbers.h>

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

struct Readings {
  api::Meterings latest;
  api::Readings every;  // in reply order, one per device and Timestamp
};

// The readings of a body the reader must accept, or nothing for one it must refuse.
std::optional<Readings> Expected(std::string_view body) {
  Readings out;
  std::map<std::pair<uint32_t, uint32_t>, size_t> seen;  // device and Timestamp -> place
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
    const uint32_t id = api::ToId(modem->get<double>());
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
      const auto [at, first] = seen.try_emplace({id, reading.Timestamp}, out.every.size());
      if (first) {
        out.every.push_back({.device = id, .value = reading});
      } else {
        out.every[at->second].value = reading;
      }
    }
    if (!found) continue;
    auto [it, inserted] = out.latest.try_emplace(id, best);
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
  const auto every = api::ParseHistoryReadings_1_0_98_2_0_255(body);
  const auto want = Expected(body);
  FUZZ_CHECK(got.has_value() == want.has_value());
  FUZZ_CHECK(every.has_value() == want.has_value());
  if (!got) {
    // The fault, where it is, and at most 64 bytes of the body, each shown as printable ASCII.
    FUZZ_CHECK(got.error().text.size() <= 64 + 100);
    for (char c : got.error().text) FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
    FUZZ_CHECK(every.error().text == got.error().text && every.error().kind == got.error().kind);
    return 0;
  }
  FUZZ_CHECK(got->size() == want->latest.size());
  for (const auto& [id, reading] : want->latest) {
    const auto it = got->find(id);
    FUZZ_CHECK(it != got->end() && Same(it->second, reading));
  }
  FUZZ_CHECK(every->size() == want->every.size());
  api::Meterings reduced;
  for (size_t i = 0; i < every->size(); ++i) {
    const api::Reading& r = (*every)[i];
    FUZZ_CHECK(r.device == want->every[i].device && Same(r.value, want->every[i].value));
    api::KeepLatest(reduced, r.device, r.value);
  }
  FUZZ_CHECK(reduced.size() == got->size());
  for (const auto& [id, reading] : reduced) {
    const auto it = got->find(id);
    FUZZ_CHECK(it != got->end() && Same(it->second, reading));
  }
  // Of a request's readings, those that it asked for: the same, in the same order, as those of
  // its devices and days among every reading (a time held to 32 bits lies on no day asked for).
  std::vector<uint32_t> ids = {7};
  if (!every->empty()) ids.push_back(every->front().device);
  const api::Asked asked{.ids = ids, .from = 1000, .end = 4000000000};
  api::History history;
  FUZZ_CHECK(api::ReadHistory(body, asked, history).has_value());
  size_t at = 0;
  for (const api::Reading& r : *every) {
    if (std::ranges::find(ids, r.device) == ids.end() || r.value.Timestamp < asked.from ||
        r.value.Timestamp >= asked.end) {
      continue;
    }
    FUZZ_CHECK(at < history.readings.size() && history.readings[at].device == r.device &&
               Same(history.readings[at].value, r.value));
    ++at;
  }
  FUZZ_CHECK(at == history.readings.size());
  for (const api::LeftOut& l : history.left) FUZZ_CHECK(l.count >= 0);
  return 0;
}
