#include "vornakell/collect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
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

// Holds the simulator's history requests. They go on in waves, each as soon as the scheduler
// has 21 in flight (or the last batch has come), so that its limit is reached again and again;
// the first request of the run is held until `holdUntil` others have ended. A request counts
// as in flight from its arrival until it goes on, so the count never exceeds the tool's own.
class Gate {
 public:
  Gate(int batches, int holdUntil) : batches_(batches), holdUntil_(holdUntil) {}

  void Enter() {
    std::unique_lock lock(mu_);
    const bool first = arrived_++ == 0;
    most = std::max(most, ++inFlight_);
    if (inFlight_ >= kMaxWorkers || arrived_ == batches_) {
      ++wave_;
      cv_.notify_all();
    } else {
      cv_.wait(lock, [this, wave = wave_] { return wave_ != wave; });
    }
    if (first) {
      // Bounded, so that a scheduler that waits for this request fails the test instead of
      // hanging it; a passing run never comes near the bound.
      cv_.wait_for(lock, 20s, [this] { return ended_ >= holdUntil_; });
      arrivedWhileHeld = arrived_;
      endedWhileHeld = ended_;
    }
    --inFlight_;
    ++ended_;
    cv_.notify_all();
  }

  int most = 0;              // history requests in flight at once, at most
  int arrivedWhileHeld = 0;  // requests that had come, the held one included, when it went on
  int endedWhileHeld = 0;    // ... and those that had ended

 private:
  const int batches_, holdUntil_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0, inFlight_ = 0, ended_ = 0, wave_ = 0;
};

// 64 batches, the first held: by default the scheduler waits for it with the rest of its round
// of 21 and starts the 22nd batch only after it; with `steady` it keeps 21 in flight and all
// the other 63 batches end while the first is held. Either way 21 are in flight at a time.
TEST(Collect, SteadyKeeps21InFlightWhileTheDefaultWaitsForTheRound) {
  constexpr int kBatches = 64;
  struct Case {
    bool steady;
    int holdUntil, arrived, ended;
  } cases[] = {
      {false, kMaxRunning, kMaxWorkers, kMaxRunning},
      {true, kBatches - 1, kBatches, kBatches - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steady ? "steady" : "default");
    Gate gate(kBatches, c.holdUntil);
    sim::Config cfg;
    cfg.devices = kBatches * kBatchSize;
    cfg.password = "pw";
    cfg.beforeHistory = [&gate] { gate.Enter(); };
    sim::Simulator server(cfg);
    const int port = server.Start();
    ASSERT_GT(port, 0);
    auto conn = api::NewConnection("http://127.0.0.1", port, cfg.login, cfg.password, 120s);
    ASSERT_TRUE(conn) << conn.error().text;
    RunSettings settings;
    settings.date = "yesterday";
    settings.strict = true;
    settings.steady = c.steady;
    settings.start = steady_clock::now();
    testing::internal::CaptureStdout();
    const int status = Collect(sim::DeviceIds(cfg), **conn, nullptr, settings);
    const std::string out = testing::internal::GetCapturedStdout();
    server.Stop();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "32768/32768(100.000000%)\n");
    EXPECT_EQ(gate.most, kMaxWorkers);
    EXPECT_EQ(gate.arrivedWhileHeld, c.arrived);
    EXPECT_EQ(gate.endedWhileHeld, c.ended);
  }
}

}  // namespace
}  // namespace vornakell
