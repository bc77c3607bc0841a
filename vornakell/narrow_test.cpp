#include "vornakell/narrow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace vornakell {
namespace {

using namespace std::chrono_literals;

TEST(Narrowable, StatusesThatASmallerRequestCouldPassAndRepliesThatAreNone) {
  using enum api::ErrorKind;
  for (int code : {400, 404, 413, 414, 500, 502, 503, 504}) {
    EXPECT_TRUE(Narrowable({.text = "", .kind = kStatus, .code = code})) << code;
  }
  for (int code : {401, 403, 408, 429}) {
    EXPECT_FALSE(Narrowable({.text = "", .kind = kStatus, .code = code})) << code;
  }
  EXPECT_TRUE(Narrowable({.text = "reply is not a JSON array", .kind = kBadReply, .code = 0}));
  for (api::ErrorKind kind : {kTimeOut, kNotSent, kMaybeSent, kOther}) {
    EXPECT_FALSE(Narrowable({.text = "", .kind = kind, .code = 0}));
  }
}

// 15 % of the batches plus one request, never less than one split.
TEST(NarrowBudget, HoldsAShareOfTheBatches) {
  const std::map<int, int> limits = {{1, 2},    {6, 2},      {7, 2},       {13, 2},
                                     {14, 3},   {20, 4},     {60, 10},     {98, 15},
                                     {100, 16}, {1954, 294}, {19532, 2930}};
  for (auto [batches, limit] : limits)
    EXPECT_EQ(NarrowBudget(batches, 0).Limit(), limit) << batches;
}

// A part read gives its own request back as it is answered, and one more once its split is done,
// up to the limit with the parts under way; a refused part keeps its own. Once the budget is
// short and nothing is under way, a split gets as many parts as the budget holds, and none when
// that is fewer than two.
TEST(NarrowBudget, PartsReadGiveTheirRequestsBackAndOneMore) {
  NarrowBudget budget(40, 0);  // 7 requests
  ASSERT_EQ(budget.TakeSplit(4), 4);
  budget.PartDone(false, 0);          // the quarter with the bad device
  budget.PartDone(true, 0);           // 4 available
  ASSERT_EQ(budget.TakeSplit(4), 4);  // while two parts of the first split are under way
  budget.PartDone(true, 0);
  budget.PartDone(true, 3);  // 2 + 3, held to 3 with four parts under way
  for (int i = 0; i < 4; ++i) budget.PartDone(false, 0);  // everything refused: 3 left
  EXPECT_EQ(budget.TakeSplit(4), 3);
  for (int i = 0; i < 3; ++i) budget.PartDone(false, 0);
  EXPECT_EQ(budget.TakeSplit(4), 0);
}

std::vector<uint32_t> Devices(size_t n, uint32_t first = 1000) {
  std::vector<uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

// A platform that fails every request naming one of `bad` with that device's error, answers the
// others with a reading per device, and counts the requests and how many were under way at once.
class FakePlatform {
 public:
  explicit FakePlatform(std::map<uint32_t, api::Error> bad) : bad_(std::move(bad)) {}

  api::Result<api::Meterings> Ask(std::span<const uint32_t> part) {
    const int now = ++inFlight_;
    {
      std::lock_guard lock(mu_);
      most_ = std::max(most_, now);
      ++asked_;
    }
    if (hold) hold(part);
    --inFlight_;
    for (uint32_t id : part) {
      if (auto it = bad_.find(id); it != bad_.end()) return std::unexpected(it->second);
    }
    api::Meterings m;
    for (uint32_t id : part)
      m[id] = {
          .Timestamp = id, .Aplus_summ = 0, .AplusT1 = 0, .AplusT2 = 0, .AplusT3 = 0, .AplusT4 = 0};
    return m;
  }
  AskPart Asker() {
    return [this](std::span<const uint32_t> part) { return Ask(part); };
  }
  int Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  int Most() {
    std::lock_guard lock(mu_);
    return most_;
  }

  std::function<void(std::span<const uint32_t>)> hold;  // called while a request is under way

 private:
  const std::map<uint32_t, api::Error> bad_;
  std::atomic<int> inFlight_{0};
  std::mutex mu_;
  int most_ = 0;
  int asked_ = 0;
};

const api::Error k500{
    .text = "500 Internal Server Error", .kind = api::ErrorKind::kStatus, .code = 500};
const api::Error k400{.text = "400 Bad Request", .kind = api::ErrorKind::kStatus, .code = 400};

// Bad devices anywhere in a batch of 512, of 300 (the last batch) or of one: each is found on its
// own, every other device is read, and one bad device costs four requests per quarter split (two
// per halving, as halving would).
TEST(Narrow, FindsEachBadDeviceAndReadsTheOthers) {
  struct Case {
    size_t size;
    std::vector<size_t> bad;  // positions
    int most;                 // requests at most
  } cases[] = {
      {512, {0}, 18},       {512, {511}, 18},    {512, {300}, 18},
      {300, {299}, 18},     {512, {10, 11}, 20}, {512, {0, 511}, 36},
      {512, {7, 8, 9}, 40}, {1, {0}, 0},         {2, {0, 1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " devices, first bad at " + std::to_string(c.bad[0]));
    const auto ids = Devices(c.size);
    std::map<uint32_t, api::Error> bad;
    for (size_t i = 0; i < c.bad.size(); ++i) bad[ids[c.bad[i]]] = i % 2 == 0 ? k500 : k400;
    FakePlatform platform(bad);
    NarrowBudget budget(100, 21);
    budget.Answered();  // the platform has answered another batch
    const Narrowed n = Narrow(ids, bad.begin()->second, platform.Asker(), budget);
    EXPECT_LE(platform.Asked(), c.most);
    EXPECT_EQ(n.readings.size(), c.size - c.bad.size());
    for (const auto& [id, reading] : n.readings) EXPECT_FALSE(bad.contains(id)) << id;
    ASSERT_EQ(n.unread.size(), c.bad.size());
    for (size_t i = 0; i < c.bad.size(); ++i) {
      EXPECT_EQ(n.unread[i].first, c.bad[i]);
      EXPECT_EQ(n.unread[i].count, 1u);
      EXPECT_TRUE(n.unread[i].device);
      EXPECT_EQ(n.unread[i].error.text, bad[ids[c.bad[i]]].text);
    }
  }
}

// A part that fails in a way that no smaller request mends (a time-out) is left unread whole with
// its error; the rest of the batch is narrowed as usual.
TEST(Narrow, APartThatTimesOutIsLeftWhole) {
  const auto ids = Devices(512);
  const api::Error timeOut{.text = "Operation timed out", .kind = api::ErrorKind::kTimeOut};
  FakePlatform platform({{ids[100], k500}, {ids[400], timeOut}});
  NarrowBudget budget(100, 21);
  budget.Answered();
  const Narrowed n = Narrow(ids, k500, platform.Asker(), budget);
  EXPECT_TRUE(n.answered);
  EXPECT_EQ(n.readings.size(), 383u);
  ASSERT_EQ(n.unread.size(), 2u);
  EXPECT_EQ(n.unread[0].first, 100u);
  EXPECT_TRUE(n.unread[0].device);
  EXPECT_EQ(n.unread[1].first, 384u);
  EXPECT_EQ(n.unread[1].count, 128u);
  EXPECT_FALSE(n.unread[1].device);
  EXPECT_EQ(n.unread[1].error.text, timeOut.text);
}

// A platform that refuses every request: the budget's few splits are made, nothing is read, and no
// device is taken for a bad one. Nor is the single device of a batch when the platform has
// answered nothing yet.
TEST(Narrow, APlatformThatRefusesEverythingGetsTheBudgetAndNoDeviceIsBlamed) {
  const auto ids = Devices(512);
  std::map<uint32_t, api::Error> all;
  for (uint32_t id : ids) all[id] = k400;
  FakePlatform platform(all);
  NarrowBudget budget(60, 21);  // 10 requests
  const Narrowed n = Narrow(ids, k400, platform.Asker(), budget);
  EXPECT_EQ(platform.Asked(), 10);
  EXPECT_FALSE(n.answered);
  EXPECT_TRUE(n.readings.empty());
  size_t unread = 0;
  for (const UnreadPart& p : n.unread) {
    EXPECT_FALSE(p.device);
    unread += p.count;
  }
  EXPECT_EQ(unread, 512u);

  const auto one = Devices(1);
  const Narrowed single = Narrow(one, k400, platform.Asker(), budget);
  ASSERT_EQ(single.unread.size(), 1u);
  EXPECT_FALSE(single.unread[0].device);
}

// The siblings of a failed quarter do not hold it up: the last quarter (384 to 511) is held while
// the first is narrowed down to its bad device, all 17 other requests of it; never more than eight
// parts are asked at once. Without helpers (the run has started all it may), the batch's own
// thread does the same alone.
TEST(Narrow, AFailedQuarterIsSplitAgainWhileItsSiblingsAreUnderWay) {
  const auto ids = Devices(512);
  FakePlatform platform({{ids[0], k500}});
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  bool heldUntilTheEnd = false;
  platform.hold = [&](std::span<const uint32_t> part) {
    std::unique_lock lock(mu);
    if (part.front() == ids[384] && part.size() == 128) {
      // Bounded, so that narrowing that waits for this request fails the test instead of
      // hanging it; a passing run never comes near the bound.
      heldUntilTheEnd = cv.wait_for(lock, 20s, [&] { return done == 17; });
    } else {
      ++done;
      cv.notify_all();
    }
  };
  NarrowBudget budget(100, 21);
  budget.Answered();
  const Narrowed n = Narrow(ids, k500, platform.Asker(), budget);
  EXPECT_TRUE(heldUntilTheEnd);
  EXPECT_EQ(n.readings.size(), 511u);
  EXPECT_LE(platform.Most(), 8);

  FakePlatform alone({{ids[0], k500}});
  NarrowBudget noHelpers(100, 0);
  noHelpers.Answered();
  const Narrowed m = Narrow(ids, k500, alone.Asker(), noHelpers);
  EXPECT_EQ(m.readings.size(), 511u);
  EXPECT_EQ(alone.Asked(), 18);
  EXPECT_EQ(alone.Most(), 1);
}

// Two batches narrowed at once on a budget of one split in two: the second waits for the first's
// splits instead of giving up, so both are narrowed down in halves, never more than one split
// under way.
TEST(Narrow, BatchesWaitForTheBudgetOfTheRun) {
  const auto first = Devices(64, 1000), second = Devices(64, 2000);
  FakePlatform platform({{first[33], k500}, {second[5], k400}});
  NarrowBudget budget(1, 21);
  budget.Answered();
  Narrowed a, b;
  std::thread other([&] { b = Narrow(second, k400, platform.Asker(), budget); });
  a = Narrow(first, k500, platform.Asker(), budget);
  other.join();
  EXPECT_EQ(a.readings.size(), 63u);
  EXPECT_EQ(b.readings.size(), 63u);
  ASSERT_EQ(a.unread.size(), 1u);
  ASSERT_EQ(b.unread.size(), 1u);
  EXPECT_TRUE(a.unread[0].device);
  EXPECT_TRUE(b.unread[0].device);
  EXPECT_EQ(platform.Asked(), 24);
  EXPECT_LE(platform.Most(), 2);
}

}  // namespace
}  // namespace vornakell
