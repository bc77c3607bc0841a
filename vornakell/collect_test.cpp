#include "vornakell/collect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "api/driver_tervane7.h"
#include "sim/sim.h"
#include "tests/zone_guard.h"

namespace vornakell {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The simulator with `batches` whole batches of devices, and a connection logged in to it.
struct Platform {
  explicit Platform(int batches) : cfg(Config(batches)), server(cfg) {
    const int port = server.Start();
    EXPECT_GT(port, 0);
    auto logged = api::NewConnection("http://127.0.0.1", port, cfg.login, cfg.password, 120s);
    EXPECT_TRUE(logged) << logged.error().text;
    if (logged) conn = std::move(*logged);
  }
  static sim::Config Config(int batches) {
    sim::Config cfg;
    cfg.devices = batches * static_cast<int>(sim::kBatchSize);
    cfg.password = "pw";
    return cfg;
  }

  sim::Config cfg;
  sim::Simulator server;
  std::unique_ptr<api::Connection> conn;
};

// A run whose clock moves on by a day each time it is read, as if every batch started after
// another midnight: all batches still ask for the interval of the run's start.
TEST(Collect, EveryBatchReadsTheIntervalOfTheRunStart) {
  Platform platform(3);
  ASSERT_TRUE(platform.conn);
  auto& server = platform.server;
  api::Connection& conn = *platform.conn;

  const system_clock::time_point start = sys_days(2019y / May / 9) + 23h + 59min + 59s;
  std::atomic<int> reads{0};
  RunSettings settings;
  settings.date = "yesterday";
  settings.strict = true;
  settings.start = steady_clock::now();
  settings.clock = [&] { return start + days(reads++); };
  const auto ids = sim::DeviceIds(platform.cfg);
  testing::internal::CaptureStdout();
  const int status = Collect(ids, conn, nullptr, settings);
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

// A board whose clock reads 2040 and 2106, past the end of signed and of unsigned 32-bit
// seconds: the device list asks for the five years before, its bounds in the signed 32-bit
// numbers of the request, held at their largest value (2038-01-19 03:14:07 UTC) rather than
// wrapped; the readings are asked for yesterday, in 64-bit seconds; the elapsed seconds
// printed are those of the run.
TEST(Collect, ClockPast2038) {
  vktest::ZoneGuard utc("UTC");
  struct Case {
    system_clock::time_point now;
    std::string list;     // the device list request's parameters
    std::string history;  // the end of each history request
  } cases[] = {
      {sys_days(2040y / February / 29) + 12h,
       "?list=true&ul_lasttime_from=2056363200&ul_lasttime_to=2147483647&limit=0",
       "&timefrom=2214000000&timeto=2214000000"},
      {sys_days(2106y / July / 10) + 6h,
       "?list=true&ul_lasttime_from=2147483647&ul_lasttime_to=2147483647&limit=0",
       "&timefrom=4308076800&timeto=4308076800"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    Platform platform(1);
    ASSERT_TRUE(platform.conn);
    auto& server = platform.server;
    api::Connection& conn = *platform.conn;
    RunSettings settings;
    settings.date = "yesterday";
    settings.clock = [&] { return c.now; };

    settings.start = steady_clock::now();
    auto ids = DevicesOfLastFiveYears(conn, settings.clock);
    ASSERT_TRUE(ids) << ids.error().text;
    testing::internal::CaptureStdout();
    const int status = Collect(*ids, conn, nullptr, settings);
    const std::string out = testing::internal::GetCapturedStdout();
    const auto took = duration_cast<seconds>(steady_clock::now() - settings.start).count();
    EXPECT_EQ(status, 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        out, m,
        std::regex(
            "512 of 512 daily meterings got\\(\\d+\\) (\\d+) sec\r"
            "Sucsessfully finished\\. Got 100\\.000000% of 512 devices\\. Elapsed (\\d+) sec\n")))
        << out;
    EXPECT_LE(std::stoll(m[1]), std::stoll(m[2]));
    EXPECT_LE(std::stoll(m[2]), took);

    int lists = 0, batches = 0;
    for (const sim::LoggedRequest& r : server.Counters().recent) {
      if (r.target.starts_with(sim::kDevicePath)) {
        ++lists;
        EXPECT_EQ(r.target, std::string(sim::kDevicePath) + c.list);
      } else if (r.target.starts_with(sim::kHistoryPath)) {
        ++batches;
        EXPECT_TRUE(r.target.ends_with(c.history)) << r.target;
      }
    }
    EXPECT_EQ(lists, 1);
    EXPECT_EQ(batches, 1);
  }
}

}  // namespace
}  // namespace vornakell
