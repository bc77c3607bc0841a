#pragma once

// History replies for the library's tests: readings written as the platform writes them, and a
// parsed reply in a form that compares.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include <vornakell/api/history_reader.h>

namespace api {

// A reading written the way the platform writes it: {"1.0.0":ts,"1.8.0":a,...}.
inline std::string Entry(double ts, double summ, double t1 = 1, double t2 = 2, double t3 = 3,
                         double t4 = 4) {
  return nlohmann::json{{"1.0.0", ts}, {"1.8.0", summ}, {"1.8.1", t1},
                        {"1.8.2", t2}, {"1.8.3", t3},   {"1.8.4", t4}}
      .dump();
}

// Device id -> (Timestamp, Aplus_summ) of a parsed reply, ordered for comparison.
inline std::map<uint32_t, std::pair<uint32_t, double>> Brief(const Meterings& m) {
  std::map<uint32_t, std::pair<uint32_t, double>> out;
  for (const auto& [id, r] : m) out[id] = {r.Timestamp, r.Aplus_summ};
  return out;
}

}  // namespace api
