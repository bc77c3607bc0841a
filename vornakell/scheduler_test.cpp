#include "vornakell/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <vornakell/api/driver_tervane7.h>

#include "sim/sim.h"
#include "tests/batches.h"
#include "tests/e2e_fixture.h"
#include "tests/zone_guard.h"
#include "vornakell/dates.h"
#include "vornakell/device_list.h"
#include "vornakell/narrow.h"
#include "vornakell/reporter.h"
#include "vornakell/sizes.h"

namespace vornakell {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The simulator with `batches` whole batches of devices (or as `config` sets it), and a
// connection logged in to it that retries as `retry` says.
struct Platform {
  explicit Platform(int batches) : Platform(Config(batches)) {}
  explicit Platform(sim::Config config, const api::RetryPolicy& retry = {})
      : cfg(std::move(config)), server(cfg) {
    const int port = server.Start();
    EXPECT_GT(port, 0);
    auto logged =
        api::NewConnection("http://127.0.0.1", port, cfg.login, cfg.password, 120s, retry);
    EXPECT_TRUE(logged) << logged.error().text;
    if (logged) conn = std::move(*logged);
  }
  static sim::Config Config(int batches) {
    sim::Config cfg;
    cfg.devices = batches * static_cast<int>(vktest::kBatchSize);
    cfg.password = "pw";
    return cfg;
  }

  sim::Config cfg;
  sim::Simulator server;
  std::unique_ptr<api::Connection> conn;
};

struct Ran {
  int status = -1;
  std::string out;
  RunOutcome outcome;
  int64_t historyRequests = 0;  // at the simulator
};

// Collects `ids` from `platform` without a database: the run's status, what it printed, its
// outcome and the history requests it made.
Ran CollectRun(Platform& platform, const std::vector<uint32_t>& ids, const RunSettings& settings) {
  Ran r;
  Reporter reporter(Console(false, false),
                    {.policy = settings.policy, .metrics = "", .version = "", .revision = ""});
  reporter.GotDevices(ids);
  reporter.Banner();
  const int64_t before = platform.server.Counters().Requests(sim::kHistoryPath);
  testing::internal::CaptureStdout();
  Collect(ids, *platform.conn, nullptr, settings, reporter);
  r.out = testing::internal::GetCapturedStdout();
  r.status = reporter.Status();
  r.outcome = reporter.Outcome();
  r.historyRequests = platform.server.Counters().Requests(sim::kHistoryPath) - before;
  return r;
}

// What the scheduler tells, recorded: every batch starts and ends once, in list positions,
// and the end of all of them comes once, after the last batch's end; a stopped run tells no
// end of all.
class Recorder final : public RunEvents {
 public:
  void BatchStarted(size_t position) override {
    std::lock_guard hold(mu);
    started.push_back(position);
  }
  void BatchEnded(const BatchEnd& end) override {
    std::lock_guard hold(mu);
    ended.push_back(end.position);
    lengths.push_back(end.batch.size());
    readings += end.read.devices;
    EXPECT_EQ(done, 0);
  }
  void BatchesDone() override {
    std::lock_guard hold(mu);
    ++done;
  }
  std::mutex mu;
  std::vector<size_t> started, ended, lengths;
  int readings = 0, done = 0;
};

TEST(Collect, TellsTheStartAndEndOfEveryBatchOnce) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "whole");
    sim::Config cfg = Platform::Config(kMaxWorkers + 3);
    cfg.devices -= 100;
    Platform platform(cfg);
    ASSERT_TRUE(platform.conn);
    const std::atomic<bool> stopped{stop};
    RunSettings settings;
    settings.date = "yesterday";
    settings.stop = &stopped;
    Recorder recorder;
    const auto ids = sim::DeviceIds(cfg);
    Collect(ids, *platform.conn, nullptr, settings, recorder);
    std::vector<size_t> positions;
    for (size_t p = 0; p < (stop ? 0 : ids.size()); p += kBatchSize) positions.push_back(p);
    std::ranges::sort(recorder.ended);
    EXPECT_EQ(recorder.started, positions);
    EXPECT_EQ(recorder.ended, positions);
    EXPECT_EQ(recorder.readings, stop ? 0 : cfg.devices);
    EXPECT_EQ(recorder.done, stop ? 0 : 1);
  }
}

// A run whose clock moves on by a day each time it is read, as if every batch started after
// another midnight: all batches still ask for the interval of the run's start.
TEST(Collect, EveryBatchReadsTheIntervalOfTheRunStart) {
  Platform platform(3);
  ASSERT_TRUE(platform.conn);
  auto& server = platform.server;

  const system_clock::time_point start = sys_days(2019y / May / 9) + 23h + 59min + 59s;
  std::atomic<int> reads{0};
  RunSettings settings;
  settings.date = "yesterday";
  settings.policy.strict = true;
  settings.clock = [&] { return start + days(reads++); };
  const Ran r = CollectRun(platform, sim::DeviceIds(platform.cfg), settings);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1536/1536(100.000000%)\n");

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

// The batches that failed, in list order whichever ended first, with the run's status: a
// setting that every batch refuses (78) or a platform that refuses some of them (1).
TEST(Collect, NotesTheFailedBatchesInListOrder) {
  struct Case {
    std::string date;
    std::vector<int> refused;  // batches that the platform answers with 500
    int status;
    std::vector<size_t> failed;  // positions of the failed batches
    std::string error;
  } cases[] = {
      {"yesterday", {}, 0, {}, ""},
      {"yesterday", {2, 0}, 1, {0, 1024}, "500 Internal Server Error"},
      {"Yesterday", {}, 78, {0, 512, 1024}, "Wrong date format: Yesterday"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date + " " + std::to_string(c.refused.size()));
    sim::Config cfg = Platform::Config(3);
    cfg.devices -= 100;  // the last batch is shorter
    for (int b : c.refused) {
      cfg.faults.push_back(sim::Fault{.path = std::string(sim::kHistoryPath),
                                      .status = 500,
                                      .device = vktest::FirstOfBatch(b)});
    }
    Platform platform(cfg);
    ASSERT_TRUE(platform.conn);
    RunSettings settings;
    settings.date = c.date;
    settings.policy.strict = true;
    const auto ids = sim::DeviceIds(cfg);
    const Ran r = CollectRun(platform, ids, settings);
    const RunOutcome& outcome = r.outcome;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(outcome.devices, 1436);
    EXPECT_EQ(outcome.batches, 3);
    EXPECT_EQ(outcome.rowsStored, 0);  // no database
    int failedDevices = 0;
    ASSERT_EQ(outcome.failed.size(), c.failed.size());
    for (size_t i = 0; i < c.failed.size(); ++i) {
      const LeftOut& b = outcome.failed[i];
      const size_t length = std::min<size_t>(512, ids.size() - c.failed[i]);
      EXPECT_EQ(b.position, c.failed[i]);
      EXPECT_EQ(b.first, ids[c.failed[i]]);
      EXPECT_EQ(b.last, ids[c.failed[i] + length - 1]);
      EXPECT_EQ(b.failure.count, length);
      EXPECT_EQ(b.failure.error.text, c.error);
      failedDevices += b.failure.count;
    }
    EXPECT_EQ(outcome.readings, 1436 - failedDevices);
  }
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
    } else if (!cv_.wait_for(lock, 10s,
                             [this, wave = wave_] { return wave_ != wave || !stalled.empty(); })) {
      // A batch whose request never comes (one that failed before it got here) would leave
      // its wave waiting for ever: the gate opens for good and the test fails with its counts.
      stalled = "arrived " + std::to_string(arrived_) + ", in flight " + std::to_string(inFlight_) +
                ", ended " + std::to_string(ended_);
      cv_.notify_all();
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
  std::string stalled;       // the counts when a wave waited 10 s in vain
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
    cfg.beforeHistory = [&gate](uint32_t) { gate.Enter(); };
    Platform platform(cfg);
    ASSERT_TRUE(platform.conn);
    sim::Simulator& server = platform.server;
    RunSettings settings;
    settings.date = "yesterday";
    settings.policy.strict = true;
    settings.policy.steady = c.steady;
    const Ran r = CollectRun(platform, sim::DeviceIds(cfg), settings);
    server.Stop();
    EXPECT_EQ(gate.stalled, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "32768/32768(100.000000%)\n");
    EXPECT_EQ(gate.most, kMaxWorkers);
    EXPECT_EQ(gate.arrivedWhileHeld, c.arrived);
    EXPECT_EQ(gate.endedWhileHeld, c.ended);
  }
}

// Asked to stop while the first round of 21 batches is in flight (the stop comes with the 21st
// request, before any is answered): the round ends and is counted, the 22nd batch never starts,
// and no closing line is printed. Asked before it starts, the run starts no batch at all.
TEST(Collect, StopStartsNoFurtherBatch) {
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "before" : "in flight");
    std::atomic<bool> stop{before};
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    sim::Config cfg = Platform::Config(kMaxWorkers + 1);
    cfg.beforeHistory = [&](uint32_t) {
      std::unique_lock lock(mu);
      if (++arrived == kMaxWorkers) stop.store(true);
      cv.notify_all();
      cv.wait(lock, [&] { return arrived >= kMaxWorkers; });
    };
    Platform platform(cfg);
    ASSERT_TRUE(platform.conn);
    sim::Simulator& server = platform.server;
    RunSettings settings;
    settings.date = "yesterday";
    settings.stop = &stop;
    const Ran r = CollectRun(platform, sim::DeviceIds(cfg), settings);
    const int batches = before ? 0 : kMaxWorkers;
    EXPECT_EQ(server.Counters().Requests(sim::kHistoryPath), batches);
    EXPECT_EQ(r.outcome.batches, batches);
    EXPECT_EQ(r.outcome.readings, batches * kBatchSize);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("Sucsessfully"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("(512 of 512 daily meterings got\\([0-9]+\\) "
                                                   "[0-9]+ sec\r)*")))
        << r.out;
  }
}

// A board whose clock reads 2040, 2044 and 2106, past the end of signed and of unsigned 32-bit
// seconds: the device list asks for the five years before, up to now; a bound past what the
// request's signed 32-bit numbers hold (2038-01-19 03:14:07 UTC) is left out rather than held
// at that second or wrapped, so that no device heard since is dropped; the readings are asked
// for yesterday, in 64-bit seconds; the elapsed seconds printed are those of the run.
TEST(Collect, ClockPast2038) {
  vktest::ZoneGuard utc("UTC");
  struct Case {
    system_clock::time_point now;
    std::string list;     // the device list request's parameters
    std::string history;  // the end of each history request
  } cases[] = {
      {sys_days(2040y / February / 29) + 12h, "?list=true&ul_lasttime_from=2056363200&limit=0",
       "&timefrom=2214000000&timeto=2214000000"},
      {sys_days(2044y / March / 1) + 12h, "?list=true&limit=0",
       "&timefrom=2340316800&timeto=2340316800"},
      {sys_days(2106y / July / 10) + 6h, "?list=true&limit=0",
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

    const auto began = steady_clock::now();
    auto ids = DevicesOfLastFiveYears(conn, settings.clock);
    ASSERT_TRUE(ids) << ids.error().text;
    const Ran r = CollectRun(platform, *ids, settings);
    const int status = r.status;
    const std::string& out = r.out;
    const auto took = duration_cast<seconds>(steady_clock::now() - began).count();
    EXPECT_EQ(status, 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m,
                                 std::regex("512 of 512 daily meterings got\\(\\d+\\) (\\d+) sec\r"
                                            "Sucsessfully finished\\. Got 100\\.000000% of 512 "
                                            "devices\\. Elapsed (\\d+) sec\n")))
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

// The budget of -retry with waits of a millisecond, so that a run that retries takes no time.
constexpr api::RetryPolicy kQuickRetry{.tries = api::kRetryTransient.tries,
                                       .backoff = 1ms,
                                       .maxWait = 10ms,
                                       .share = api::kRetryTransient.share,
                                       .reserve = api::kRetryTransient.reserve};

// A strict run against a simulator with `cfg` on a connection that retries as -retry does, with
// narrowing or without, under the default scheduler or with -steady.
Ran RunWithRetries(const sim::Config& cfg, bool narrow, bool steady) {
  Platform platform(cfg, kQuickRetry);
  if (!platform.conn) return {};
  RunSettings settings;
  settings.date = "yesterday";
  settings.policy.strict = true;
  settings.policy.steady = steady;
  settings.policy.retry = narrow;
  return CollectRun(platform, sim::DeviceIds(cfg), settings);
}

// Five devices whose history the platform cannot give, three answered 500 (retried first) and two
// 400, two of them in one batch: narrowed down, every other device is read, each bad one is
// listed on its own and printed once, and the run ends with 65, having asked for at most 25 more
// requests per bad device than a run without them. Without narrowing their four batches are lost
// whole, as ever.
TEST(Collect, BadDevicesAreNarrowedDownToThemselves) {
  constexpr int kBatches = 40;
  sim::Config cfg = Platform::Config(kBatches);
  const auto ids = sim::DeviceIds(cfg);
  const std::vector<vktest::BadDevice> bad = {{0, 500, "500 Internal Server Error"},
                                              {5200, 500, "500 Internal Server Error"},
                                              {20479, 500, "500 Internal Server Error"},
                                              {5300, 400, "400 Bad Request"},
                                              {13000, 400, "400 Bad Request"}};
  vktest::RefuseHistoryOf(cfg, bad);
  for (const bool steady : {false, true}) {
    SCOPED_TRACE(steady ? "steady" : "rounds");
    const Ran narrowed = RunWithRetries(cfg, true, steady);
    EXPECT_EQ(narrowed.status, kExitDataError);
    EXPECT_EQ(narrowed.outcome.readings, kBatches * kBatchSize - 5);
    ASSERT_EQ(narrowed.outcome.failed.size(), 5u);
    std::vector<vktest::BadDevice> inOrder = bad;
    std::ranges::sort(inOrder, {}, &vktest::BadDevice::position);
    for (size_t i = 0; i < inOrder.size(); ++i) {
      const LeftOut& f = narrowed.outcome.failed[i];
      EXPECT_EQ(f.position, inOrder[i].position);
      EXPECT_EQ(f.first, ids[inOrder[i].position]);
      EXPECT_EQ(f.last, f.first);
      EXPECT_EQ(f.failure.count, 1u);
      EXPECT_EQ(f.failure.fault, Fault::kDevice);
      EXPECT_EQ(f.failure.error.text, inOrder[i].error);
    }
    for (const std::string error : {"500 Internal Server Error", "400 Bad Request"}) {
      const auto count =
          static_cast<size_t>(std::ranges::count(bad, error, &vktest::BadDevice::error));
      EXPECT_EQ(vktest::Occurrences(narrowed.out, "Can't read meterings: " + error), count);
      EXPECT_EQ(vktest::Occurrences(narrowed.out, error), count);  // once each
    }
    EXPECT_TRUE(
        narrowed.out.ends_with(vktest::Summary(kBatches * kBatchSize - 5, kBatches * kBatchSize)))
        << narrowed.out;
    // A fault-free run asks 40 times; each bad device adds its batch's retries and about four
    // requests per split in quarters.
    EXPECT_LE(narrowed.historyRequests, kBatches + 25 * 5);

    const Ran whole = RunWithRetries(cfg, false, steady);
    EXPECT_EQ(whole.status, kExitFailed);
    EXPECT_EQ(whole.outcome.readings, (kBatches - 4) * kBatchSize);
    ASSERT_EQ(whole.outcome.failed.size(), 4u);
    const std::vector<size_t> lost = {0, 10 * 512, 25 * 512, 39 * 512};
    for (size_t i = 0; i < lost.size(); ++i) {
      EXPECT_EQ(whole.outcome.failed[i].position, lost[i]);
      EXPECT_EQ(whole.outcome.failed[i].failure.count, size_t{kBatchSize});
      EXPECT_EQ(whole.outcome.failed[i].failure.fault, Fault::kBatch);
    }
    EXPECT_EQ(vktest::Occurrences(whole.out, "500 Internal Server Error"), 3u * 2);
    EXPECT_EQ(vktest::Occurrences(whole.out, "400 Bad Request"), 1u * 2);
  }
}

// The only batch of a run holds a bad device: the platform answered its other devices, so the
// run ends with 65 and names the device once, whether or not the rest of the run has ended.
// A lone bad device in a batch of its own after a batch of 512: the same, run after run, though
// its narrowing ends long before the large batch's reply comes.
TEST(Collect, ALoneBadDeviceIsBlamedTheSameWhicheverReplyComesFirst) {
  struct Case {
    int devices;
    size_t bad;
    int status;
    int runs;
  } cases[] = {{512, 100, 500, 3}, {513, 512, 400, 20}};
  for (const Case& c : cases) {
    sim::Config cfg = Platform::Config(1);
    cfg.devices = c.devices;
    const std::string error = c.status == 500 ? "500 Internal Server Error" : "400 Bad Request";
    vktest::RefuseHistoryOf(cfg, {{c.bad, c.status, error}});
    const uint32_t device = sim::DeviceIds(cfg)[c.bad];
    for (int run = 0; run < c.runs; ++run) {
      SCOPED_TRACE(std::to_string(c.devices) + " devices, run " + std::to_string(run));
      const Ran r = RunWithRetries(cfg, true, run % 2 == 1);
      EXPECT_EQ(r.status, kExitDataError);
      EXPECT_EQ(vktest::Occurrences(r.out, error), 1u) << r.out;
      EXPECT_EQ(vktest::Occurrences(r.out, "Can't read meterings: " + error + " (device " +
                                               std::to_string(device) + ")"),
                1u)
          << r.out;
      ASSERT_EQ(r.outcome.failed.size(), 1u);
      EXPECT_EQ(r.outcome.failed[0].first, device);
      EXPECT_EQ(r.outcome.failed[0].failure.fault, Fault::kDevice);
      EXPECT_EQ(r.outcome.readings, c.devices - 1);
    }
  }
}

// Passing faults while bad devices are narrowed down: a share of all history requests fails its
// first try with 503. Over many seeds no good device is blamed and each bad device is found. At
// 5 % every good device is read; at 20 % the run's retries (a tenth of its requests plus 20) may
// run out, and a part that could not be tried again is listed like a batch, never as a device:
// every good device is read or listed so.
TEST(Collect, PassingFaultsNeverBlameAGoodDevice) {
  constexpr int kBatches = 40;
  const std::vector<vktest::BadDevice> bad = {{5200, 500, "500 Internal Server Error"},
                                              {13000, 400, "400 Bad Request"}};
  for (const double share : {0.05, 0.2}) {
    for (uint64_t seed = 1; seed <= 8; ++seed) {
      SCOPED_TRACE(std::to_string(share) + " passing, seed " + std::to_string(seed));
      sim::Config cfg = Platform::Config(kBatches);
      cfg.faultSeed = seed;
      vktest::RefuseHistoryOf(cfg, bad);
      cfg.faults.push_back({.path = std::string(sim::kHistoryPath),
                            .status = 503,
                            .firstTry = true,
                            .share = share});
      const auto ids = sim::DeviceIds(cfg);
      const Ran r = RunWithRetries(cfg, true, seed % 2 == 0);
      // Each bad device is blamed, or stands in a part listed like a batch.
      std::vector<bool> found(bad.size(), false);
      int listed = 0, blamed = 0;
      for (const LeftOut& f : r.outcome.failed) {
        for (size_t i = 0; i < bad.size(); ++i) {
          if (bad[i].position >= f.position && bad[i].position < f.position + f.failure.count) {
            found[i] = true;
          }
        }
        if (f.failure.fault == Fault::kDevice) {
          ++blamed;
          EXPECT_TRUE(std::ranges::any_of(bad,
                                          [&](const vktest::BadDevice& b) {
                                            return ids[b.position] == f.first &&
                                                   b.error == f.failure.error.text;
                                          }))
              << "a good device blamed: " << f.first;
        } else {
          EXPECT_GT(share, 0.1) << "a part left unread at " << f.position;
          listed += f.failure.count;
        }
      }
      EXPECT_EQ(found, std::vector<bool>(bad.size(), true)) << r.out;
      EXPECT_EQ(r.outcome.readings + listed + blamed, kBatches * kBatchSize);
      EXPECT_EQ(r.status, listed == 0 ? kExitDataError : kExitFailed);
    }
  }
}

// With -steady -retry a batch that is narrowed down leaves its place to the next batch. 22
// batches, the first holding a device refused with 400: the parts of its narrowing and the
// requests of the other 20 batches of the first 21 are held until the 22nd batch's request has
// come, which it can only once the first batch has left its place. Every other device is read.
TEST(Collect, SteadyNarrowingLeavesItsPlaceToTheNextBatch) {
  constexpr int kBatches = kMaxWorkers + 1;
  sim::Config cfg = Platform::Config(kBatches);
  vktest::RefuseHistoryOf(cfg, {{1, 400, "400 Bad Request"}});
  const auto ids = sim::DeviceIds(cfg);
  std::mutex mu;
  std::condition_variable cv;
  bool firstTry = true, lastCame = false, stalled = false;
  cfg.beforeHistory = [&](uint32_t first) {
    std::unique_lock lock(mu);
    if (first == ids[kMaxWorkers * kBatchSize]) {
      lastCame = true;
      cv.notify_all();
    } else if (first != ids[0] || !std::exchange(firstTry, false)) {
      // Bounded, so that a scheduler that keeps the place fails the test instead of hanging it.
      if (!cv.wait_for(lock, 10s, [&] { return lastCame; })) {
        stalled = lastCame = true;
        cv.notify_all();
      }
    }
  };
  const Ran r = RunWithRetries(cfg, true, true);
  EXPECT_FALSE(stalled) << "the 22nd batch waited for the first one's narrowing";
  EXPECT_EQ(r.status, kExitDataError);
  EXPECT_EQ(r.outcome.readings, kBatches * kBatchSize - 1);
  ASSERT_EQ(r.outcome.failed.size(), 1u);
  EXPECT_EQ(r.outcome.failed[0].first, ids[1]);
  EXPECT_EQ(r.outcome.failed[0].failure.fault, Fault::kDevice);
}

// With -history a batch is narrowed down to its bad device as without it, and every reading of
// its other devices is kept.
TEST(Collect, HistoryNarrowsABatchDownToItsBadDevice) {
  sim::Config cfg = Platform::Config(3);
  vktest::RefuseHistoryOf(cfg, {{700, 500, "500 Internal Server Error"}});
  Platform platform(cfg, kQuickRetry);
  ASSERT_TRUE(platform.conn);
  RunSettings settings;
  settings.date = "last7days";
  settings.policy = {.strict = true, .steady = false, .retry = true, .history = true};
  const Ran r = CollectRun(platform, sim::DeviceIds(cfg), settings);
  EXPECT_EQ(r.status, kExitDataError);
  EXPECT_EQ(r.outcome.readings, 3 * kBatchSize - 1);
  ASSERT_EQ(r.outcome.failed.size(), 1u);
  EXPECT_EQ(r.outcome.failed[0].first, sim::DeviceIds(cfg)[700]);
  EXPECT_EQ(r.outcome.historyReadings, 8 * (3 * kBatchSize - 1));
}

// A part that fails in a way that no smaller request mends (a connection dropped whenever a
// request names one of its devices) is not narrowed further: it is listed like a batch, with its
// own error, and the run ends with 1; the bad device beside it is found all the same.
TEST(Collect, APartThatFailsOtherwiseIsListedLikeABatch) {
  constexpr int kBatches = 20;  // a budget of 4 requests: one split in quarters at a time
  sim::Config cfg = Platform::Config(kBatches);
  vktest::RefuseHistoryOf(cfg, {{522, 500, "500 Internal Server Error"}});  // batch 1
  const auto ids = sim::DeviceIds(cfg);
  cfg.faults.push_back({.path = std::string(sim::kHistoryPath),
                        .body = sim::BodyMode::kDropped,
                        .device = ids[812]});
  for (const bool steady : {false, true}) {
    SCOPED_TRACE(steady ? "steady" : "rounds");
    const Ran r = RunWithRetries(cfg, true, steady);
    EXPECT_EQ(r.status, kExitFailed);
    EXPECT_EQ(r.outcome.readings, kBatches * kBatchSize - 1 - 128);
    ASSERT_EQ(r.outcome.failed.size(), 2u);
    const LeftOut& device = r.outcome.failed[0];
    EXPECT_EQ(device.position, 522u);
    EXPECT_EQ(device.failure.fault, Fault::kDevice);
    const LeftOut& part = r.outcome.failed[1];
    EXPECT_EQ(part.position, 768u);
    EXPECT_EQ(part.first, ids[768]);
    EXPECT_EQ(part.last, ids[895]);
    EXPECT_EQ(part.failure.count, 128u);
    EXPECT_EQ(part.failure.fault, Fault::kBatch);
    EXPECT_FALSE(part.failure.error.text.empty());
    EXPECT_EQ(vktest::Occurrences(r.out, "Can't read meterings: "), 2u);
    EXPECT_EQ(vktest::Occurrences(r.out, "Can't read meterings: " + part.failure.error.text), 1u);
    EXPECT_EQ(vktest::Occurrences(r.out, part.failure.error.text), 1u);
  }
}

// The most history requests that a run of `batches` batches sends with -retry to a platform
// that answers none of them: every batch's first try, the retries that the budget of the run
// allows (a tenth of all requests, the login and the device list among them, plus its reserve),
// and the narrowing's budget (NarrowBudget), which such a platform spends on a few splits.
int HistoryRequestBound(int batches) {
  const api::RetryPolicy retries = RunPolicy{.retry = true}.Requests();
  const int narrowing = NarrowBudget(batches, 0).Limit();
  const int others = 2;  // the login and the device list
  const int tries = batches + narrowing;
  return tries + static_cast<int>(retries.share * (tries + others)) + retries.reserve;
}

// A platform that refuses every history request, with a status that narrowing takes (400) or
// one that it takes and -retry tries again (503), from the first request on or after the first
// half of the batches have been read: narrowing and retries together send at most
// 1.25 x batches + 21 history requests, and every batch that was not read fails whole, as it
// did before narrowing, under both schedulers.
TEST(Collect, NarrowingBringsNoStormOnAPlatformThatRefusesEverything) {
  for (const int batches : {3, 20, 60}) {
    for (const int status : {400, 503}) {
      for (const int answered : {0, batches / 2}) {
        for (const bool steady : {false, true}) {
          SCOPED_TRACE(std::to_string(batches) + " batches, " + std::to_string(status) + " after " +
                       std::to_string(answered) + (steady ? ", steady" : ""));
          sim::Config cfg = Platform::Config(batches);
          cfg.faults = {
              {.path = std::string(sim::kHistoryPath), .status = status, .after = answered}};
          const Ran r = RunWithRetries(cfg, true, steady);
          EXPECT_EQ(r.status, kExitFailed);
          EXPECT_LE(static_cast<double>(r.historyRequests), 1.25 * batches + 21);
          EXPECT_LE(r.historyRequests, HistoryRequestBound(batches));
          EXPECT_EQ(r.outcome.readings, answered * kBatchSize);
          ASSERT_EQ(r.outcome.failed.size(), static_cast<size_t>(batches - answered));
          for (const LeftOut& f : r.outcome.failed) {
            EXPECT_EQ(f.failure.count, size_t{kBatchSize});
            EXPECT_EQ(f.failure.fault, Fault::kBatch);
          }
          const std::string error = status == 400 ? "400 Bad Request" : "503 Service Unavailable";
          EXPECT_EQ(vktest::Occurrences(r.out, error), 2u * (batches - answered));
        }
      }
    }
  }
}

}  // namespace
}  // namespace vornakell
