#include "vornakell/collect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "api/driver_tervane7.h"
#include "sim/sim.h"

namespace vornakell {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A run whose clock moves on by a day each time it is read, as if every batch started after
// another midnight: all batches still ask for the interval of the run's start.
TEST(Collect, EveryBatchReadsTheIntervalOfTheRunStart) {
  sim::Config cfg;
  cfg.devices = 3 * static_cast<int>(sim::kBatchSize);
  cfg.password = "pw";
  sim::Simulator server(cfg);
  const int port = server.Start();
  ASSERT_GT(port, 0);
  auto conn = api::NewConnection("http://127.0.0.1", port, cfg.login, cfg.password, 120s);
  ASSERT_TRUE(conn) << conn.error().text;

  const system_clock::time_point start = sys_days(2019y / May / 9) + 23h + 59min + 59s;
  std::atomic<int> reads{0};
  RunSettings settings;
  settings.date = "yesterday";
  settings.strict = true;
  settings.start = steady_clock::now();
  settings.clock = [&] { return start + days(reads++); };
  const auto ids = sim::DeviceIds(cfg);
  testing::internal::CaptureStdout();
  const int status = Collect(ids, **conn, nullptr, settings);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "1536/1536(100.000000%)\n");

  auto interval = ReadingInterval("yesterday", start);
  ASSERT_TRUE(interval);
  const std::string path = "/" + api::DriverTervane7HistoryPath({}, interval->from, interval->to);
  const std::string bounds = path.substr(path.find("&timefrom="));
  int batches = 0;
  for (const sim::LoggedRequest& r : server.Counters().recent) {
    if (!r.target.starts_with(sim::kHistoryPath)) continue;
    ++batches;
    EXPECT_TRUE(r.target.ends_with(bounds)) << r.target;
  }
  EXPECT_EQ(batches, 3);
}

}  // namespace
}  // namespace vornakell
