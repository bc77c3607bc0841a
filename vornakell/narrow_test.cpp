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
  for (api::ErrorKind kind : {kTimeOut, kNotSent, kMaybeSent, kConnectionEnded, kOther}) {
    EXPECT_FALSE(Narrowable({.text = "", .kind = kind, .code = 0}));
  }
}

// 15 % of the batches plus one request, never less than one split.
TEST(NarrowBudget, HoldsAShareOfTheBatches) {
  const std::map<int, int> limits = {{1, 2},    {6, 2},      {7, 2},       {13, 2},
                                     {14, 3},   {20, 4},     {60, 10},     {98, 15},
                                     {100, 16}, {1954, 294}, {19532, 2930}};
  for (auto [batches, limit] : limits) EXPECT_EQ(NarrowBudget(batches).Limit(), limit) << batches;
}

// A split with one half read gives its two requests back, one with none read keeps them, one
// with both read gives two more, up to the limit; once the budget is short and no split is under
// way, no split is made.
TEST(NarrowBudget, SplitsGiveBackWhatTheirHalvesRead) {
  NarrowBudget budget(20);  // 4 requests: two splits at once
  ASSERT_TRUE(budget.TakeSplit());
  ASSERT_TRUE(budget.TakeSplit());
  budget.SplitDone(1);  // a bad device among good ones
  ASSERT_TRUE(budget.TakeSplit());
  budget.SplitDone(1);
  budget.SplitDone(0);  // both halves refused: 2 left
  ASSERT_TRUE(budget.TakeSplit());
  budget.SplitDone(0);
  EXPECT_FALSE(budget.TakeSplit());
  NarrowBudget recovered(20);
  ASSERT_TRUE(recovered.TakeSplit());
  ASSERT_TRUE(recovered.TakeSplit());
  recovered.SplitDone(0);
  recovered.SplitDone(2);  // 0 + 4, held to the limit of 4
  ASSERT_TRUE(recovered.TakeSplit());
  ASSERT_TRUE(recovered.TakeSplit());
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
// own, every other device is read, and one bad device costs two requests per halving.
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
    NarrowBudget budget(100);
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
  NarrowBudget budget(100);
  budget.Answered();
  const Narrowed n = Narrow(ids, k500, platform.Asker(), budget);
  EXPECT_TRUE(n.answered);
  EXPECT_EQ(n.readings.size(), 255u);
  ASSERT_EQ(n.unread.size(), 2u);
  EXPECT_EQ(n.unread[0].first, 100u);
  EXPECT_TRUE(n.unread[0].device);
  EXPECT_EQ(n.unread[1].first, 256u);
  EXPECT_EQ(n.unread[1].count, 256u);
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
  NarrowBudget budget(60);  // 10 requests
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

// The twin of a failed half does not hold it up: the first right half (256 to 511) is held while
// the left half is narrowed down to its bad device, all 17 requests of it.
TEST(Narrow, AFailedHalfIsHalvedAgainWhileItsTwinIsUnderWay) {
  const auto ids = Devices(512);
  FakePlatform platform({{ids[0], k500}});
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  bool heldUntilTheEnd = false;
  platform.hold = [&](std::span<const uint32_t> part) {
    std::unique_lock lock(mu);
    if (part.front() == ids[256] && part.size() == 256) {
      // Bounded, so that narrowing that waits for this request fails the test instead of
      // hanging it; a passing run never comes near the bound.
      heldUntilTheEnd = cv.wait_for(lock, 20s, [&] { return done == 17; });
    } else {
      ++done;
      cv.notify_all();
    }
  };
  NarrowBudget budget(100);
  budget.Answered();
  const Narrowed n = Narrow(ids, k500, platform.Asker(), budget);
  EXPECT_TRUE(heldUntilTheEnd);
  EXPECT_EQ(n.readings.size(), 511u);
  EXPECT_LE(platform.Most(), 3);
}

// Two batches narrowed at once on a budget of one split: the second waits for the first's splits
// instead of giving up, so both are narrowed down, never more than one split under way.
TEST(Narrow, BatchesWaitForTheBudgetOfTheRun) {
  const auto first = Devices(64, 1000), second = Devices(64, 2000);
  FakePlatform platform({{first[33], k500}, {second[5], k400}});
  NarrowBudget budget(1);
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
