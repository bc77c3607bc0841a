// Whole runs at the edges of what the tool takes: a million devices whose batches all end at
// once, and day numbers far from today.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_fixture.h"

namespace {

using vktest::EndToEnd;
using vktest::kSanitized;

constexpr int kDevices = 1'000'000;
constexpr int kBatches = (kDevices + 511) / 512;
// The main thread (which watches the run for stop signals), the run's thread and at most 21
// batch workers (and under TSan its own background thread).
#if defined(__SANITIZE_THREAD__)
constexpr int kMaxThreads = 24;
#else
constexpr int kMaxThreads = 23;
#endif
// The address space the tool may use over its whole run (RLIMIT_AS): the 1 000 000-id device
// list and its reply, 21 worker stacks of 8 MiB, two malloc arenas of 64 MiB and the
// libraries. A batch whose thread the tool cannot create fails with its reason.
constexpr long kAddressSpaceMiB = 512;

// Threads the process has not begun to end, from /proc/PID/task/*/stat: a thread that the
// tool has joined still counts in the kernel's Threads until its exit is through, and under
// the sanitizers that exit can wait a while for the address-space lock while the next batch
// thread already runs. A thread in exit carries PF_EXITING in its flags (the ninth field).
int ThreadsNotExiting(const std::string& proc) {
  constexpr unsigned long kExiting = 0x4;
  int count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    const auto fields = vktest::StatFields(task.path() / "stat");
    if (fields.size() > 6 && (std::stoul(fields[6]) & kExiting) == 0) ++count;
  }
  return count;
}

// The highest thread count and VmPeak of the process, sampled every millisecond while it
// runs. A sample's thread count is the smaller of the kernel's Threads and the threads not
// in exit: each alone can count one thread too many for a moment (the first a thread being
// torn down, the second a thread that ends while the directory is read and its successor),
// a thread that really runs is in both.
class Sampler {
 public:
  void Start(pid_t pid) {
    thread_ = std::thread([this, pid] {
      const std::string proc = "/proc/" + std::to_string(pid);
      for (;;) {
        std::ifstream in(proc + "/status");
        std::string line;
        int kernelThreads = 0;
        while (std::getline(in, line)) {
          if (line.starts_with("Threads:")) {
            kernelThreads = std::stoi(line.substr(8));
          } else if (line.starts_with("VmPeak:")) {
            vmPeakKiB = std::max(vmPeakKiB.load(), std::stol(line.substr(7)));
          } else if (line.starts_with("State:") && line.find('Z') != std::string::npos) {
            return;
          }
        }
        if (kernelThreads == 0) return;
        threads = std::max(threads.load(), std::min(kernelThreads, ThreadsNotExiting(proc)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<int> threads{0};
  std::atomic<long> vmPeakKiB{0};

 private:
  std::thread thread_;
};

class Bounds : public EndToEnd {
 protected:
  // A strict run without database over kDevices devices, held to kAddressSpaceMiB of address
  // space, with the threads and address space it used.
  vktest::Output LimitedRun(const std::string& date, Sampler& sampler,
                            const std::vector<std::string>& extra = {}) {
    sim::Config cfg;
    cfg.devices = kDevices;
    // Every batch is answered at once, with no readings.
    cfg.faults.push_back(
        sim::Fault{.path = std::string(sim::kHistoryPath), .body = sim::BodyMode::kEmpty});
    StartSim(cfg);
    std::vector<std::string> args{vktest::Binary("vornakell"),
                                  "-host",
                                  "http://127.0.0.1",
                                  "-p",
                                  std::to_string(port_),
                                  "-pass",
                                  vktest::kSimPassword,
                                  "-date",
                                  date,
                                  "-mode",
                                  "strict"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!kSanitized) {
      args.insert(args.begin(),
                  {"/usr/bin/prlimit", "--as=" + std::to_string(kAddressSpaceMiB << 20), "--"});
    }
    auto o = vktest::Run(args, {}, [&](pid_t pid) { sampler.Start(pid); });
    sampler.Join();
    std::printf("%s: at most %d threads, VmPeak %ld KiB\n", date.c_str(), sampler.threads.load(),
                sampler.vmPeakKiB.load());
    return o;
  }

  void CheckBounds(const Sampler& sampler) {
    EXPECT_GT(sampler.threads, 0);
    EXPECT_LE(sampler.threads, kMaxThreads);
    if (!kSanitized) {
      EXPECT_LE(sampler.vmPeakKiB, kAddressSpaceMiB << 10);
    }
  }
};

// Every batch fails at once on the bad selector; finished workers are joined as the run goes.
TEST_F(Bounds, MillionDevicesWithABadSelector) {
  Sampler sampler;
  auto o = LimitedRun("Yesterday", sampler);
  EXPECT_EQ(o.status, 78) << o.err;  // a setting that another try would not mend
  std::string expected;
  for (int i = 0; i < 2 * kBatches; ++i) expected += "Wrong date format: Yesterday";
  expected += "0/1000000(0.000000%)\n";
  EXPECT_TRUE(o.out == expected) << o.out.substr(0, 200) << "..."
                                 << o.out.substr(o.out.size() - 200);
  CheckBounds(sampler);
  EXPECT_EQ(sim_->Counters().Requests(sim::kHistoryPath), 0);
}

// Every batch is answered at once with an empty array: a successful batch without readings. By
// rounds and with -steady, where every batch that ends starts the next.
TEST_F(Bounds, MillionDevicesAnsweredWithEmptyArrays) {
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"-steady"}}) {
    SCOPED_TRACE(extra.empty() ? "rounds" : "steady");
    Sampler sampler;
    auto o = LimitedRun("yesterday", sampler, extra);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "0/1000000(0.000000%)\n");
    CheckBounds(sampler);
    EXPECT_EQ(sim_->Counters().Requests(sim::kHistoryPath), kBatches);
  }
}

// Day numbers about 270 years ahead, beyond what a 64-bit count of nanoseconds reaches: the
// request names that day in Unix seconds.
TEST_F(Bounds, DayNumbersFarAheadGoOutAsTheirSeconds) {
  sim::Config cfg;
  cfg.devices = 3;
  cfg.logCapacity = 8;
  StartSim(cfg);
  const int64_t firstOfMonth = [] {
    std::time_t t = std::time(nullptr);
    std::tm lt{};
    localtime_r(&t, &lt);
    using namespace std::chrono;
    return sys_days(year(lt.tm_year + 1900) / month(lt.tm_mon + 1) / 1).time_since_epoch().count() *
           int64_t{86400};
  }();
  for (int64_t day : {int64_t{100000}, int64_t{106753} /* past 2^63 ns after 1970 */}) {
    SCOPED_TRACE(day);
    auto o = Tool({"-date", std::to_string(day), "-mode", "strict"}, false);
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out, "3/3(100.000000%)\n");
    const std::string secs = std::to_string(firstOfMonth + (day - 1) * 86400);
    const auto recent = sim_->Counters().recent;
    ASSERT_FALSE(recent.empty());
    EXPECT_TRUE(recent.back().target.ends_with("&timefrom=" + secs + "&timeto=" + secs))
        << recent.back().target;
  }
}

// The machine's own clock past 2038 and past 2043, set for the tool alone by libfaketime (and the
// platform's, which the tool checks its own against, set alike): the device list asks for the
// devices heard in the five years up to the present, its bounds that do not fit 32 bits left out;
// the readings are asked for yesterday of that clock.
TEST_F(Bounds, DeviceListAndReadingsPast2038ByTheSystemClock) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's run-time must come before libfaketime";
  const std::string faketime = "/usr/lib/" VK_LIBRARY_ARCH "/faketime/libfaketime.so.1";
  if (!std::filesystem::exists(faketime)) GTEST_SKIP() << faketime << " is not installed";
  struct Case {
    const char* clock;
    std::string list;     // the device list request's parameters, up to the seconds the run takes
    std::string history;  // the end of each history request
  } cases[] = {
      {"2040-02-29 12:00:00", "\\?list=true&ul_lasttime_from=2056363[0-9]{3}&limit=0",
       "&timefrom=2214000000&timeto=2214000000"},
      {"2044-03-01 12:00:00", "\\?list=true&limit=0", "&timefrom=2340316800&timeto=2340316800"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clock);
    sim::Config cfg;
    cfg.devices = 3;
    std::tm tm{};
    ASSERT_TRUE(strptime(c.clock, "%Y-%m-%d %H:%M:%S", &tm));
    cfg.clockOffset = static_cast<int64_t>(timegm(&tm)) - std::time(nullptr);
    StartSim(cfg);
    auto o = Tool({"-mode", "strict"}, false, nullptr,
                  {"LD_PRELOAD=" + faketime, "FAKETIME=@" + std::string(c.clock),
                   "FAKETIME_DONT_FAKE_MONOTONIC=1", "TZ=UTC"});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out, "3/3(100.000000%)\n");
    int lists = 0, histories = 0;
    for (const sim::LoggedRequest& r : sim_->Counters().recent) {
      if (r.target.starts_with(sim::kDevicePath)) {
        ++lists;
        EXPECT_TRUE(std::regex_match(r.target.substr(sim::kDevicePath.size()), std::regex(c.list)))
            << r.target;
      } else if (r.target.starts_with(sim::kHistoryPath)) {
        ++histories;
        EXPECT_TRUE(r.target.ends_with(c.history)) << r.target;
      }
    }
    EXPECT_EQ(lists, 1);
    EXPECT_EQ(histories, 1);
  }
}

}  // namespace
