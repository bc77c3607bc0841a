// Whole runs with -retry against a platform that fails now and then: what is tried again, what
// prints, and which rows the table holds afterwards; under both schedulers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/e2e_fixture.h"

namespace {

using vktest::EndToEnd;
using vktest::Sql;
using vktest::Summary;
using vktest::TodayUtcMidnight;

const std::string kHistory(sim::kHistoryPath);
const std::string kAuth(sim::kAuthPath);
const std::string kDevices(sim::kDevicePath);

// Each test runs under the default scheduler (rounds of 21) and with -steady.
class RetryRuns : public EndToEnd, public testing::WithParamInterface<std::string> {
 protected:
  // The tool in strict mode with -retry and the scheduler of the parameter, and `extra`.
  vktest::Output Run(std::vector<std::string> extra = {"-retry"}) {
    extra.insert(extra.end(), {"-mode", "strict"});
    if (!GetParam().empty()) extra.push_back(GetParam());
    return Tool(extra);
  }
  // A run with -retry against the simulator of `cfg`, on an empty table, that reads and stores
  // every device as a run without faults does. Gives the simulator's counts.
  sim::Counters RunReadsAll(const sim::Config& cfg) {
    Sql(db_, "DELETE FROM " + table_);
    StartSim(cfg);
    auto o = Run();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, Summary(cfg.devices, cfg.devices));
    EXPECT_EQ(Rows(), ExpectedRows(TodayUtcMidnight() - 86400, "-host"));
    return sim_->Counters();
  }
};

INSTANTIATE_TEST_SUITE_P(Schedulers, RetryRuns, testing::Values("", "-steady"),
                         [](const auto& info) { return info.index == 0 ? "rounds" : "steady"; });

// A first try that fails in each transient way is tried again: the run prints only its
// summary, ends with status 0 and stores every batch, as a run without faults does.
TEST_P(RetryRuns, EachTransientFailureIsTriedAgainAndItsBatchStored) {
  using enum sim::BodyMode;
  const uint32_t second = vktest::FirstOfBatch(1);  // a fault on it hits the second batch
  struct Case {
    std::string name;
    sim::Fault fault;
  } cases[] = {
      {"408", {.path = kHistory, .status = 408, .device = second, .firstTry = true}},
      {"429 with Retry-After",
       {.path = kHistory, .status = 429, .device = second, .retryAfter = "1", .firstTry = true}},
      {"500", {.path = kHistory, .status = 500, .device = second, .firstTry = true}},
      {"502", {.path = kHistory, .status = 502, .device = second, .firstTry = true}},
      {"503 with an HTTP date",
       {.path = kHistory,
        .status = 503,
        .device = second,
        .retryAfter = "Thu, 01 Jan 1970 00:00:00 GMT",
        .firstTry = true}},
      {"504", {.path = kHistory, .status = 504, .device = second, .firstTry = true}},
      {"dropped connection",
       {.path = kHistory, .body = kDropped, .device = second, .firstTry = true}},
      {"cut off", {.path = kHistory, .body = kTruncated, .device = second, .firstTry = true}},
      {"login refused once", {.path = kAuth, .status = 503, .nth = 1}},
      {"device list dropped once", {.path = kDevices, .body = kDropped, .nth = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Config cfg;
    cfg.devices = 3 * 512;
    cfg.faults = {c.fault};
    const sim::Counters counters = RunReadsAll(cfg);
    const bool history = c.fault.path == kHistory;
    EXPECT_EQ(counters.Requests(sim::kHistoryPath), history ? 4 : 3);
    EXPECT_EQ(counters.batchesByTries.at(1), history ? 2 : 3);
  }
}

// A batch refused three times is tried a fourth time, as its own parts where a request for fewer
// devices could pass (500; the budget of a run this small splits in halves), else whole: after
// 408, and for a batch of one device. Each ends read and stored, its whole request asked three
// times where it was split.
TEST_P(RetryRuns, TheLastTryOfAFailedBatchIsItsFirstParts) {
  struct Case {
    std::string name;
    int status;
    int devices;
    size_t batch;  // that holds the device refused
    int64_t requests;
  } cases[] = {
      {"500", 500, 3 * 512, 1, 3 + 2 + 2},
      {"408", 408, 3 * 512, 1, 3 + 2 + 1},
      {"500, a batch of one", 500, 2 * 512 + 1, 2, 3 + 2 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Config cfg;
    cfg.devices = c.devices;
    for (int nth = 1; nth <= 3; ++nth) {
      cfg.faults.push_back({.path = kHistory,
                            .status = c.status,
                            .nth = nth,
                            .device = vktest::FirstOfBatch(c.batch)});
    }
    const sim::Counters counters = RunReadsAll(cfg);
    EXPECT_EQ(counters.Requests(sim::kHistoryPath), c.requests);
    EXPECT_EQ(counters.batchesByTries.contains(3), c.requests == 3 + 2 + 2);
  }
}

// Without -retry the same fault fails its batch as it always did.
TEST_P(RetryRuns, WithoutTheOptionAFirstTryFailureFailsItsBatch) {
  sim::Config cfg;
  cfg.devices = 3 * 512;
  cfg.faults = {
      {.path = kHistory, .status = 503, .device = vktest::FirstOfBatch(1), .firstTry = true}};
  StartSim(cfg);
  auto o = Run({});
  EXPECT_EQ(o.status, 1);
  const std::string text = "503 Service Unavailable";
  EXPECT_EQ(o.out, "Can't read meterings: " + text + text + Summary(2 * 512, cfg.devices));
  EXPECT_EQ(Rows(), ExpectedRows(TodayUtcMidnight() - 86400, "-host", std::set<size_t>{0, 2}));
  EXPECT_EQ(sim_->Counters().Requests(sim::kHistoryPath), 3);
}

// Statuses that are not transient and whole replies that cannot be read are not tried again.
// Where a request for fewer devices could pass (a status, a reply that is no JSON array), the
// batch is narrowed instead: its two halves (the budget of a run this small holds no more),
// each asked on its own, are read and stored. A reply that does not decode as it says fails the
// batch with the text it always had.
TEST_P(RetryRuns, NoRetryAfterOtherStatusesOrAWholeReply) {
  using enum sim::BodyMode;
  // The batch's request alone: the first that names its first device.
  const uint32_t first = vktest::FirstOfBatch(1);
  struct Case {
    sim::Fault fault;
    bool narrowed;
  } cases[] = {
      {{.path = kHistory, .status = 404, .nth = 1, .device = first}, true},
      {{.path = kHistory, .status = 400, .nth = 1, .device = first}, true},
      {{.path = kHistory, .body = kMalformed, .nth = 1, .device = first}, true},
      {{.path = kHistory, .body = kBadGzip, .nth = 1, .device = first}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.status);
    Sql(db_, "DELETE FROM " + table_);
    sim::Config cfg;
    cfg.devices = 3 * 512;
    cfg.faults = {c.fault};
    StartSim(cfg);
    auto o = Run();
    const int64_t requests = sim_->Counters().Requests(sim::kHistoryPath);
    if (c.narrowed) {
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.out, Summary(cfg.devices, cfg.devices));
      EXPECT_EQ(Rows(), ExpectedRows(TodayUtcMidnight() - 86400, "-host"));
      EXPECT_EQ(requests, 3 + 2);
    } else {
      EXPECT_EQ(o.status, 1);
      EXPECT_TRUE(o.out.starts_with("Can't read meterings: ")) << o.out;
      EXPECT_EQ(requests, 3);
    }
  }
}

// The platform sees the retry of a batch refused with Retry-After no sooner than it asked.
TEST_P(RetryRuns, RetryAfterIsHonoured) {
  sim::Config cfg;
  cfg.devices = 4 * 512;
  cfg.faults = {{.path = kHistory, .status = 503, .retryAfter = "1", .firstTry = true}};
  StartSim(cfg);
  auto o = Run();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, Summary(cfg.devices, cfg.devices));
  const sim::Counters counters = sim_->Counters();
  EXPECT_EQ(counters.batchesByTries.at(2), 4);
  EXPECT_GE(counters.shortestRetryWaitMs, 1000);
  EXPECT_GE(counters.shortestRetryAfterMarginMs, 0);
}

// A platform that fails the first try of a fifth of the batches: far more than the reserve of 20,
// but within a tenth of the requests and the reserve, so every batch is read on its second try.
// (A read-only run: the budget is the platform side's.)
TEST_F(EndToEnd, TheBudgetGrowsWithTheRequests) {
  constexpr int kBatches = 200;
  sim::Config cfg;
  cfg.devices = kBatches * 512;
  cfg.faults = {{.path = kHistory, .status = 503, .firstTry = true, .share = 0.2}};
  StartSim(cfg);
  auto o = Tool({"-retry", "-mode", "strict", "-steady"}, false);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, Summary(cfg.devices, cfg.devices));
  const sim::Counters counters = sim_->Counters();
  const int64_t retried = counters.batchesByTries.contains(2) ? counters.batchesByTries.at(2) : 0;
  EXPECT_GT(retried, 20);
  EXPECT_EQ(counters.batchesByTries.at(1) + retried, kBatches);
  EXPECT_EQ(counters.Requests(sim::kHistoryPath), kBatches + retried);
}

// A platform that refuses every history request gets about the requests of a run without
// -retry: the batches' requests, a tenth more and the reserve of 20, and the few of narrowing
// (15 % of the batches and one). Every batch prints its last error exactly as without -retry.
TEST_P(RetryRuns, TheBudgetHoldsAgainstAPlatformThatIsDown) {
  sim::Config cfg;
  cfg.devices = 60 * 512;
  cfg.faults = {{.path = kHistory, .status = 503}};
  StartSim(cfg);
  auto o = Run();
  EXPECT_EQ(o.status, 1);
  // The messages of batches that fail at the same moment may interleave.
  EXPECT_EQ(vktest::Occurrences(o.out, "Can't read meterings: 503 Service Unavailable"), 60u);
  EXPECT_EQ(vktest::Occurrences(o.out, "503 Service Unavailable"), 120u);
  EXPECT_TRUE(o.out.ends_with(Summary(0, cfg.devices))) << o.out;
  const int64_t requests = sim_->Counters().Requests(sim::kHistoryPath);
  EXPECT_GT(requests, 60);
  // 62 requests (the login and the device list too) allow 6 retries and the reserve of 20;
  // narrowing asks for 10 more at most: 1.25 x 60 + 21 in all.
  EXPECT_LE(requests, 60 + 6 + 20 + 10);
}

}  // namespace
