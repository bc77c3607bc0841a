// vornakell-parse-bench: the history reply reader on a 512-device, 31-day reply, for the latest
// reading per device and for every reading, beside a plain nlohmann DOM parse of the same bytes.
// The reply is fetched once from an in-process simulator through the api library, so it is byte for
// byte what the collector reads. Prints Google Benchmark's own lines, then a table with the ratios
// to the DOM parse.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include <vornakell/api/connection.h>
#include <vornakell/api/driver_tervane7.h>

#include "sim/sim.h"
#include "vornakell/sizes.h"

namespace {

std::string gReply;

std::string FetchReply() {
  sim::Config cfg;
  cfg.devices = static_cast<int>(vornakell::kBatchSize);
  sim::Simulator server(cfg);
  const int port = server.Start();
  if (port <= 0) return {};
  auto conn = api::NewConnection("http://127.0.0.1", port, cfg.login, cfg.password,
                                 std::chrono::seconds(120));
  if (!conn) return {};
  using namespace std::chrono;
  const sys_seconds to = sys_days(2019y / March / 1);
  const sys_seconds from = to - days(30);  // "last30days": 31 daily readings
  auto body = (*conn)->GETRequest(api::DriverTervane7HistoryPath(sim::DeviceIds(cfg), from, to));
  return body ? *body : std::string();
}

void HistoryReader(benchmark::State& state) {
  size_t readings = 0;
  for (auto _ : state) {
    auto m = api::ParseHistory_1_0_98_2_0_255(gReply);
    readings = m ? m->size() : 0;
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gReply.size()));
  state.counters["devices"] = static_cast<double>(readings);
}
BENCHMARK(HistoryReader)->Unit(benchmark::kMillisecond);

void HistoryReaderEvery(benchmark::State& state) {
  size_t readings = 0;
  for (auto _ : state) {
    auto r = api::ParseHistoryReadings_1_0_98_2_0_255(gReply);
    readings = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gReply.size()));
  state.counters["readings"] = static_cast<double>(readings);
}
BENCHMARK(HistoryReaderEvery)->Unit(benchmark::kMillisecond);

void NlohmannDom(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(gReply);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gReply.size()));
}
BENCHMARK(NlohmannDom)->Unit(benchmark::kMillisecond);

// Console output as usual, and the bytes/s of each benchmark kept for the closing table:
// the median of the repetitions when there are several.
class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Iteration && r.repetitions > 1) continue;
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) bytesPerSecond[r.run_name.function_name] = it->second.value;
    }
  }
  std::map<std::string, double> bytesPerSecond;
};

}  // namespace

int main(int argc, char** argv) {
  gReply = FetchReply();
  if (gReply.size() < 2) {
    std::fputs("vornakell-parse-bench: cannot fetch the reply from the simulator\n", stderr);
    return 1;
  }
  if (api::ParseHistory_1_0_98_2_0_255(gReply).value_or(api::Meterings{}).size() !=
      static_cast<size_t>(vornakell::kBatchSize)) {
    std::fputs("vornakell-parse-bench: the reader does not see 512 devices\n", stderr);
    return 1;
  }
  if (api::ParseHistoryReadings_1_0_98_2_0_255(gReply).value_or(api::Readings{}).size() !=
      static_cast<size_t>(vornakell::kBatchSize) * 31) {
    std::fputs("vornakell-parse-bench: the reader does not see 31 readings per device\n", stderr);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double reader = reporter.bytesPerSecond["HistoryReader"];
  const double every = reporter.bytesPerSecond["HistoryReaderEvery"];
  const double dom = reporter.bytesPerSecond["NlohmannDom"];
  if (reader == 0 || every == 0 || dom == 0) return 0;  // one of them was filtered out
  std::printf("\nReply parse (512 devices x 31 readings, %zu bytes)\n", gReply.size());
  std::printf("| %-26s | %12s |\n", "measure", "value");
  std::printf("|%s|%s|\n", std::string(28, '-').c_str(), std::string(14, '-').c_str());
  std::printf("| %-26s | %12.1f |\n", "history reader MB/s", reader / 1e6);
  std::printf("| %-26s | %12.1f |\n", "every reading MB/s", every / 1e6);
  std::printf("| %-26s | %12.1f |\n", "nlohmann DOM MB/s", dom / 1e6);
  std::printf("| %-26s | %12.2f |\n", "ratio (target >= 10)", reader / dom);
  std::printf("| %-26s | %12.2f |\n", "every reading ratio", every / dom);
  return 0;
}
