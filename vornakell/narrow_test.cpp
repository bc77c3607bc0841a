#include "vornakell/narrow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <vornakell/api/connection.h>

#include "sim/sim.h"

namespace vornakell {
namespace {

using namespace std::chrono_literals;

// The narrowing of the latest readings, as the tests here ask for it.
using Narrowed = NarrowedOf<api::Meterings>;
using AskPart = AskPartOf<api::Meterings>;

TEST(Narrowable, StatusesThatASmallerRequestCouldPassAndRepliesThatAreNone) {
  using enum api::ErrorKind;
  for (int code : {400, 404, 413, 414, 500, 502, 503, 504}) {
    EXPECT_TRUE(Narrowable({.text = "", .kind = kStatus, .code = code})) << code;
  }
  for (int code : {401, 403, 408, 429}) {
    EXPECT_FALSE(Narrowable({.text = "", .kind = kStatus, .code = code})) << code;
  }
  EXPECT_TRUE(Narrowable({.text = "reply is not a JSON array", .kind = kBadReply, .code = 0}));
  // Nor a reply that asked for a longer wait than the client makes, whatever its status.
  for (int code : {500, 503}) {
    api::Error e{.text = "", .kind = kStatus, .code = code};
    e.retryAfter = 3600s;
    EXPECT_FALSE(Narrowable(e));
  }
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
// up to the limit with the parts under way; a refused part keeps its own. The parts read of the
// splits done raise the limit, up to twice its size; refusals never do. Once the budget is short
// and nothing is under way, a split gets as many parts as the budget holds, and none when that is
// fewer than two.
TEST(NarrowBudget, PartsReadGiveTheirRequestsBackAndOneMore) {
  NarrowBudget budget(40, 0);  // 7 requests
  ASSERT_EQ(budget.TakeSplit(4), 4);
  budget.PartDone(false, 0);          // the quarter with the bad device
  budget.PartDone(true, 0);           // 4 available
  ASSERT_EQ(budget.TakeSplit(4), 4);  // while two parts of the first split are under way
  budget.PartDone(true, 0);
  budget.PartDone(true, 3);  // 1 + 1 + 3, the limit now 7 + 3, of which four are under way
  for (int i = 0; i < 4; ++i) budget.PartDone(false, 0);  // everything refused: 5 left
  EXPECT_EQ(budget.TakeSplit(4), 4);
  for (int i = 0; i < 4; ++i) budget.PartDone(false, 0);
  EXPECT_EQ(budget.TakeSplit(4), 0);

  // Splits that read everything raise the limit to 14 and no further: 14 requests are then
  // under way at once, and refused, they spend the budget.
  NarrowBudget grown(40, 0);
  for (int split = 0; split < 4; ++split) {
    ASSERT_EQ(grown.TakeSplit(4), 4);
    for (int part = 0; part < 4; ++part) grown.PartDone(true, part == 3 ? 4 : 0);
  }
  int underWay = 0, parts = 0;
  do {
    parts = grown.TakeSplit(4);
    underWay += parts;
  } while (parts == 4 && underWay < 14);
  EXPECT_EQ(underWay, 14);
  for (int i = 0; i < underWay; ++i) grown.PartDone(false, 0);
  EXPECT_EQ(grown.TakeSplit(4), 0);
}

// A single device's second try takes a request of the budget: once the budget is spent and
// nothing is under way, there is none, and the device is not tried again (nor blamed).
TEST(NarrowBudget, ASecondTryTakesARequestAndNoneOnceTheBudgetIsSpent) {
  NarrowBudget budget(1, 0);  // 2 requests
  ASSERT_TRUE(budget.TakeProof());
  budget.PartDone(true, 0);  // given back
  ASSERT_EQ(budget.TakeSplit(4), 2);
  budget.PartDone(false, 0);
  budget.PartDone(false, 0);  // both refused: spent
  EXPECT_FALSE(budget.TakeProof());
}

std::vector<uint32_t> Devices(size_t n, uint32_t first = 1000) {
  std::vector<uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

// A platform that fails every request naming one of `bad` with that device's error, answers the
// others with a reading per device, and counts the requests and how many were under way at once.
// Every part is to be asked once, and a single device as the retry policy says.
class FakePlatform {
 public:
  explicit FakePlatform(std::map<uint32_t, api::Error> bad) : bad_(std::move(bad)) {}

  api::Result<api::Meterings> Ask(std::span<const uint32_t> part, api::Tries tries) {
    EXPECT_EQ(tries, api::Tries::kOnce) << part.size();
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
    return [this](std::span<const uint32_t> part, api::Tries tries) { return Ask(part, tries); };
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
// own, every other device is read, and one bad device costs four requests per quarter split, and
// eight for its last part of eight asked device by device, and one more where its failure could
// pass (500): its second try.
TEST(Narrow, FindsEachBadDeviceAndReadsTheOthers) {
  struct Case {
    size_t size;
    std::vector<size_t> bad;  // positions
    int most;                 // requests at most
  } cases[] = {
      {512, {0}, 20},       {512, {511}, 20},    {512, {300}, 20},
      {300, {299}, 18},     {512, {10, 11}, 20}, {512, {0, 511}, 39},
      {512, {7, 8, 9}, 40}, {1, {0}, 0},         {2, {0, 1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " devices, first bad at " + std::to_string(c.bad[0]));
    const auto ids = Devices(c.size);
    std::map<uint32_t, api::Error> bad;
    for (size_t i = 0; i < c.bad.size(); ++i) bad[ids[c.bad[i]]] = i % 2 == 0 ? k500 : k400;
    FakePlatform platform(bad);
    // A budget that never runs short (151 requests): with one of 16, a split made while its
    // siblings' parts are still under way (a slow machine) gets fewer parts and costs more.
    NarrowBudget budget(1000, 21);
    const Narrowed n = Narrow(ids, bad.begin()->second, platform.Asker(), budget);
    const auto secondTries =
        c.size == 1
            ? 0
            : std::ranges::count(bad, k500.code, [](const auto& b) { return b.second.code; });
    EXPECT_LE(platform.Asked(), c.most + secondTries);
    EXPECT_EQ(n.readings.size(), c.size - c.bad.size());
    for (const auto& [id, reading] : n.readings) EXPECT_FALSE(bad.contains(id)) << id;
    ASSERT_EQ(n.unread.size(), c.bad.size());
    for (size_t i = 0; i < c.bad.size(); ++i) {
      EXPECT_EQ(n.unread[i].first, c.bad[i]);
      EXPECT_EQ(n.unread[i].count, 1u);
      EXPECT_EQ(n.unread[i].fault, Fault::kDevice);
      EXPECT_EQ(n.unread[i].error.text, bad[ids[c.bad[i]]].text);
    }
  }
}

// A batch's last try, left to the narrowing, is its first parts at once, without the retry
// policy's wait before a last try, as every part of a narrowing is asked; but after the wait that
// the platform asked for (Retry-After), and, made whole when the budget holds no split, after the
// policy's wait.
TEST(Narrow, TheLastTryWaitsOnlyWhenItIsWholeOrAsked) {
  struct Case {
    bool split, asked;
    std::chrono::milliseconds wait;
    bool waits;
  } cases[] = {{true, false, 30s, false}, {true, true, 200ms, true}, {false, false, 200ms, true}};
  const auto ids = Devices(512);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.split ? "split" : "whole") + (c.asked ? ", asked" : ""));
    FakePlatform platform(std::map<uint32_t, api::Error>{});  // the batch's failure has passed
    std::mutex mu;
    std::optional<std::chrono::steady_clock::time_point> first;
    platform.hold = [&](std::span<const uint32_t>) {
      std::lock_guard lock(mu);
      if (!first) first = std::chrono::steady_clock::now();
    };
    NarrowBudget budget(100, 21);
    if (!c.split) {  // spent by the splits of other batches, all of them refused
      ASSERT_EQ(budget.TakeSplit(budget.Limit()), budget.Limit());
      for (int i = 0; i < budget.Limit(); ++i) budget.PartDone(false, 0);
    }
    const api::LastTry lastTry{.wait = c.wait, .asked = c.asked};
    const auto start = std::chrono::steady_clock::now();
    const Narrowed n = Narrow(ids, k500, platform.Asker(), budget, lastTry);
    EXPECT_EQ(n.readings.size(), 512u);
    EXPECT_EQ(platform.Asked(), c.split ? 4 : 1);
    ASSERT_TRUE(first);
    if (c.waits) {
      EXPECT_GE(*first - start, c.wait);
    } else {
      EXPECT_LT(*first - start, c.wait / 2);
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
  const Narrowed n = Narrow(ids, k500, platform.Asker(), budget);
  EXPECT_TRUE(n.answered);
  EXPECT_EQ(n.readings.size(), 383u);
  ASSERT_EQ(n.unread.size(), 2u);
  EXPECT_EQ(n.unread[0].first, 100u);
  EXPECT_EQ(n.unread[0].fault, Fault::kDevice);
  EXPECT_EQ(n.unread[1].first, 384u);
  EXPECT_EQ(n.unread[1].count, 128u);
  EXPECT_EQ(n.unread[1].fault, Fault::kBatch);
  EXPECT_EQ(n.unread[1].error.text, timeOut.text);
}

// A platform that refuses every request: the budget's few splits are made, nothing is read, and no
// device is taken for a bad one. The single device of a batch is reported as a device all the
// same: whether the platform refuses that device or everything, its caller tells from the run.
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
  for (const Failure& p : n.unread) {
    EXPECT_EQ(p.fault, Fault::kBatch);
    unread += p.count;
  }
  EXPECT_EQ(unread, 512u);

  const auto one = Devices(1);
  const Narrowed single = Narrow(one, k400, platform.Asker(), budget);
  ASSERT_EQ(single.unread.size(), 1u);
  EXPECT_EQ(single.unread[0].fault, Fault::kDevice);
}

// The siblings of a failed quarter do not hold it up: the last quarter (384 to 511) is held while
// the first is narrowed down to its bad device, to the bad device's second try; never more than
// eight parts are asked at once. Without helpers (the run has started all it may), the batch's
// own thread does the same alone, in 21 requests.
TEST(Narrow, AFailedQuarterIsSplitAgainWhileItsSiblingsAreUnderWay) {
  const auto ids = Devices(512);
  FakePlatform platform({{ids[0], k500}});
  std::mutex mu;
  std::condition_variable cv;
  int triesOfTheBadDevice = 0;
  bool heldUntilTheEnd = false;
  platform.hold = [&](std::span<const uint32_t> part) {
    std::unique_lock lock(mu);
    if (part.front() == ids[384] && part.size() == 128) {
      // Bounded, so that narrowing that waits for this request fails the test instead of
      // hanging it; a passing run never comes near the bound.
      heldUntilTheEnd = cv.wait_for(lock, 20s, [&] { return triesOfTheBadDevice == 2; });
    } else if (part.size() == 1 && part.front() == ids[0]) {
      ++triesOfTheBadDevice;
      cv.notify_all();
    }
  };
  NarrowBudget budget(100, 21);
  const Narrowed n = Narrow(ids, k500, platform.Asker(), budget);
  EXPECT_TRUE(heldUntilTheEnd);
  EXPECT_EQ(n.readings.size(), 511u);
  EXPECT_LE(platform.Most(), 8);

  FakePlatform alone({{ids[0], k500}});
  NarrowBudget noHelpers(100, 0);
  const Narrowed m = Narrow(ids, k500, alone.Asker(), noHelpers);
  EXPECT_EQ(m.readings.size(), 511u);
  EXPECT_EQ(alone.Asked(), 21);
  EXPECT_EQ(alone.Most(), 1);
}

// Helpers whose batch has no part waiting for them leave, for the other batches of the run: a
// batch whose last part is held (its other seven devices read by the run's seven helpers) leaves
// the helpers to a batch narrowed meanwhile, which asks its parts side by side. Its first part
// waits for a second lane to ask one (10 s at most); should the held batch's helpers still be on
// their way out when the other batch starts, it is narrowed once more.
TEST(Narrow, HelpersWithNothingToAskLeaveForOtherBatches) {
  const auto held = Devices(8, 1000);
  NarrowBudget budget(100, 7);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int asked = 0;
  FakePlatform first({{held[1], k400}});
  first.hold = [&](std::span<const uint32_t> part) {
    std::unique_lock lock(mu);
    ++asked;
    cv.notify_all();
    if (part.front() == held[0]) cv.wait_for(lock, 60s, [&] { return done; });
  };
  std::thread narrowing([&] { (void)Narrow(held, k400, first.Asker(), budget); });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return asked == 8; }));
  }

  bool sideBySide = false;
  for (int attempt = 0; attempt < 2 && !sideBySide; ++attempt) {
    const auto ids = Devices(8, 2000);
    std::set<std::thread::id> lanes;
    FakePlatform other({{ids[1], k400}});
    other.hold = [&](std::span<const uint32_t> part) {
      std::unique_lock lock(mu);
      lanes.insert(std::this_thread::get_id());
      cv.notify_all();
      if (part.front() == ids[0]) cv.wait_for(lock, 10s, [&] { return lanes.size() > 1; });
    };
    const Narrowed n = Narrow(ids, k400, other.Asker(), budget);
    EXPECT_EQ(n.readings.size(), 7u);
    std::lock_guard lock(mu);
    sideBySide = lanes.size() > 1;
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  narrowing.join();
  EXPECT_TRUE(sideBySide);
}

// Two batches narrowed at once on a budget of one split in two: the second waits for the first's
// splits (and its bad device's second try) instead of giving up, so both are narrowed down in
// halves, never more than one split under way.
TEST(Narrow, BatchesWaitForTheBudgetOfTheRun) {
  const auto first = Devices(64, 1000), second = Devices(64, 2000);
  FakePlatform platform({{first[33], k500}, {second[5], k400}});
  NarrowBudget budget(1, 21);
  Narrowed a, b;
  std::thread other([&] { b = Narrow(second, k400, platform.Asker(), budget); });
  a = Narrow(first, k500, platform.Asker(), budget);
  other.join();
  EXPECT_EQ(a.readings.size(), 63u);
  EXPECT_EQ(b.readings.size(), 63u);
  ASSERT_EQ(a.unread.size(), 1u);
  ASSERT_EQ(b.unread.size(), 1u);
  EXPECT_EQ(a.unread[0].fault, Fault::kDevice);
  EXPECT_EQ(b.unread[0].fault, Fault::kDevice);
  EXPECT_EQ(platform.Asked(), 25);
  EXPECT_LE(platform.Most(), 2);
}

// A device that stands in a batch twice is reported once, at its first place; and not at all
// when one of its places was read.
TEST(Narrow, ADeviceThatStandsTwiceIsReportedOnce) {
  auto ids = Devices(512);
  ids[200] = ids[3];
  FakePlatform platform({{ids[3], k400}});
  NarrowBudget budget(100, 21);
  const Narrowed n = Narrow(ids, k400, platform.Asker(), budget);
  EXPECT_EQ(n.readings.size(), 510u);
  ASSERT_EQ(n.unread.size(), 1u);
  EXPECT_EQ(n.unread[0].first, 3u);
  EXPECT_EQ(n.unread[0].count, 1u);
  EXPECT_EQ(n.unread[0].fault, Fault::kDevice);
  EXPECT_EQ(n.unread[0].error.text, k400.text);

  FakePlatform good({});
  std::mutex mu;
  bool failedAlone = false;
  const AskPart onceAlone = [&](std::span<const uint32_t> part,
                                api::Tries tries) -> api::Result<api::Meterings> {
    std::lock_guard lock(mu);
    const bool alone = part.size() == 1 && part[0] == ids[3];
    if (std::ranges::find(part, ids[3]) != part.end() && !(alone && failedAlone)) {
      failedAlone = failedAlone || alone;
      return std::unexpected(k400);
    }
    return good.Ask(part, tries);
  };
  const Narrowed m = Narrow(ids, k400, onceAlone, budget);
  EXPECT_TRUE(failedAlone);
  EXPECT_TRUE(m.unread.empty());
  EXPECT_EQ(m.readings.size(), 511u);
}

// A single device whose reply asks for a longer wait than the client makes is no bad device:
// it is listed like a batch, and the devices beside it, not asked yet, are not asked at all.
TEST(Narrow, ASingleDeviceAskedToWaitLongerIsNoBadDevice) {
  const auto ids = Devices(16);
  api::Error wait{.text = "503 Service Unavailable", .kind = api::ErrorKind::kStatus, .code = 503};
  wait.retryAfter = 3600s;
  std::atomic<int> asked{0};
  FakePlatform platform({});
  const AskPart ask = [&](std::span<const uint32_t> part,
                          api::Tries tries) -> api::Result<api::Meterings> {
    ++asked;
    if (part.front() != ids[0]) return platform.Ask(part, tries);
    return std::unexpected(part.size() == 1 ? wait : k500);
  };
  NarrowBudget budget(100, 0);  // one lane: the parts are asked in batch order
  const Narrowed n = Narrow(ids, k500, ask, budget);
  EXPECT_EQ(asked.load(), 5);  // 4 quarters and the first device
  EXPECT_EQ(n.readings.size(), 12u);
  ASSERT_EQ(n.unread.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(n.unread[i].first, i);
    EXPECT_EQ(n.unread[i].count, 1u);
    EXPECT_EQ(n.unread[i].fault, Fault::kBatch);
    EXPECT_TRUE(LongWait(n.unread[i].error));
  }
}

// A single device that failed once so that it could pass waits for its second try; when a
// sibling's reply asks for a longer wait than the client makes in the meantime, that second try
// is not made, and nothing shows that the device is at fault: it is listed like a batch.
TEST(Narrow, ADeviceWaitingForItsSecondTryIsNotBlamedForASiblingsLongWait) {
  const auto ids = Devices(8);  // asked device by device
  const api::Error k503{
      .text = "503 Service Unavailable", .kind = api::ErrorKind::kStatus, .code = 503};
  api::Error wait = k503;
  wait.retryAfter = 3600s;
  int firstAsked = 0;
  FakePlatform platform({});
  const AskPart ask = [&](std::span<const uint32_t> part,
                          api::Tries tries) -> api::Result<api::Meterings> {
    if (part.size() == 1 && part[0] == ids[0] && ++firstAsked == 1) return std::unexpected(k503);
    if (part.size() == 1 && part[0] == ids[1]) return std::unexpected(wait);
    return platform.Ask(part, tries);
  };
  NarrowBudget budget(100, 0);  // one lane: the parts are asked in batch order
  const Narrowed n = Narrow(ids, k500, ask, budget);
  EXPECT_EQ(firstAsked, 1);
  EXPECT_TRUE(n.readings.empty());
  ASSERT_EQ(n.unread.size(), ids.size());
  for (const Failure& part : n.unread) {
    EXPECT_EQ(part.count, 1u);
    EXPECT_EQ(part.fault, Fault::kBatch) << ids[part.first];
  }
  EXPECT_EQ(n.unread[0].error.text, k503.text);
}

// A single device that fails so that it could pass is asked again only after its wait, drawn from
// up to the proof wait: a fault that lasts until that wait is over (the test's own clock, which
// moves on only while the narrowing waits) never blames the device, which is read on its second
// try.
TEST(Narrow, ASingleDevicesSecondTryComesAfterItsWait) {
  const auto ids = Devices(8);  // asked device by device
  const api::Error k503{
      .text = "503 Service Unavailable", .kind = api::ErrorKind::kStatus, .code = 503};
  std::mutex mu;
  std::vector<std::string> seen;  // the device's requests and the waits, in order
  std::vector<std::chrono::milliseconds> waits;
  bool faultEnded = false;
  NarrowBudget budget(100, 0, 500ms, [&](std::chrono::milliseconds wait) {
    std::lock_guard lock(mu);
    seen.push_back("wait");
    waits.push_back(wait);
    faultEnded = true;
  });
  FakePlatform platform({});
  const AskPart ask = [&](std::span<const uint32_t> part,
                          api::Tries tries) -> api::Result<api::Meterings> {
    {
      std::lock_guard lock(mu);
      if (part.size() == 1 && part[0] == ids[2]) {
        seen.push_back("ask");
        if (!faultEnded) return std::unexpected(k503);
      }
    }
    return platform.Ask(part, tries);
  };
  const Narrowed n = Narrow(ids, k500, ask, budget);
  EXPECT_TRUE(n.unread.empty());
  EXPECT_EQ(n.readings.size(), ids.size());
  EXPECT_EQ(seen, (std::vector<std::string>{"ask", "wait", "ask"}));
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_LE(waits[0], 500ms);
}

// -retry without its waits (a backoff of 0), so that a request's tries follow one another at once.
constexpr api::RetryPolicy kRetryAtOnce{.tries = api::kRetryTransient.tries,
                                        .backoff = 0ms,
                                        .maxWait = api::kRetryTransient.maxWait,
                                        .share = api::kRetryTransient.share,
                                        .reserve = api::kRetryTransient.reserve};

// The simulated platform with `cfg` and a connection to it that retries as `retry` says, whose
// batches are read as a run with -retry reads them: asked with the retry policy but its last try,
// and narrowed when that fails so that a smaller request could pass (the narrowing's first parts
// are the last try), else asked once more whole.
class SimulatedPlatform {
 public:
  explicit SimulatedPlatform(sim::Config cfg, const api::RetryPolicy& retry = kRetryAtOnce)
      : server_(Configured(std::move(cfg))) {
    const int port = server_.Start();
    EXPECT_GT(port, 0);
    auto logged = api::NewConnection("http://127.0.0.1", port, "admin", "pw", 120s, retry);
    EXPECT_TRUE(logged) << logged.error().text;
    if (logged) conn_ = std::move(*logged);
  }

  api::Result<api::Meterings> Ask(std::span<const uint32_t> part, api::Tries tries) {
    return api::DriverTervane7History_1_0_98_2_0_255(*conn_, part, kFrom, kFrom + 24h, tries);
  }
  Narrowed Read(std::span<const uint32_t> batch, NarrowBudget& budget) {
    auto first = api::DriverTervane7History_1_0_98_2_0_255(*conn_, batch, kFrom, kFrom + 24h,
                                                           api::kLeaveLastTry);
    auto whole = std::move(first.result);
    std::optional<api::LastTry> lastTry = first.lastTry;
    if (lastTry && !Narrowable(whole.error())) {
      std::this_thread::sleep_for(std::exchange(lastTry, std::nullopt)->wait);
      whole = Ask(batch, api::Tries::kOnce);
    }
    if (whole) return {.readings = std::move(*whole), .unread = {}, .answered = true};
    if (!Narrowable(whole.error())) {
      return {.readings = {},
              .unread = {{.stage = Stage::kRead,
                          .first = 0,
                          .count = batch.size(),
                          .error = std::move(whole.error()),
                          .fault = Fault::kBatch}},
              .answered = false};
    }
    const AskPart ask = [this](std::span<const uint32_t> part, api::Tries tries) {
      return Ask(part, tries);
    };
    return Narrow(batch, whole.error(), ask, budget, lastTry);
  }
  // The history requests for `device` alone (of the last 4096 requests).
  int AskedAlone(uint32_t device) const {
    const std::string modem = "&modem=" + std::to_string(device) + "&";
    return static_cast<int>(std::ranges::count_if(
        server_.Counters().recent,
        [&](const sim::LoggedRequest& r) { return r.target.find(modem) != r.target.npos; }));
  }
  int64_t HistoryRequests() const { return server_.Counters().Requests(sim::kHistoryPath); }
  const sim::Simulator& Server() const { return server_; }

 private:
  static constexpr std::chrono::sys_seconds kFrom{std::chrono::sys_days{2026y / 12 / 1}};
  static sim::Config Configured(sim::Config cfg) {
    cfg.password = "pw";
    cfg.logCapacity = 4096;
    return cfg;
  }

  sim::Simulator server_;
  std::unique_ptr<api::Connection> conn_;
};

sim::Fault HistoryFault(uint32_t device, int status) {
  return {.path = std::string(sim::kHistoryPath), .status = status, .device = device};
}

// A single device is asked again before it is reported: one whose failure could pass gets a
// second try under the retry policy, one whose failure cannot pass one try; the device beside
// it, whose first try fails with 503, is read on its second.
TEST(NarrowOnThePlatform, ASingleDeviceIsTriedAgainBeforeItIsReported) {
  struct Case {
    sim::Fault fault;  // of the bad device, the first of the batch
    int tries;
    int code;  // of the error it is reported with (0: a 200 that is no history reply)
  };
  sim::Fault malformed = HistoryFault(0, 0);
  malformed.body = sim::BodyMode::kMalformed;
  const Case cases[] = {
      {HistoryFault(0, 500), 2, 500},
      {HistoryFault(0, 503), 2, 503},
      {HistoryFault(0, 400), 1, 400},
      {malformed, 1, 0},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.code);
    sim::Config cfg;
    cfg.devices = 512;
    const auto ids = sim::DeviceIds(cfg);
    c.fault.device = ids[0];
    sim::Fault once = HistoryFault(ids[1], 503);
    once.firstTry = true;
    cfg.faults = {c.fault, once};
    SimulatedPlatform platform(cfg);
    NarrowBudget budget(100, 21);
    const Narrowed n = platform.Read(ids, budget);
    EXPECT_EQ(n.readings.size(), 511u);
    EXPECT_TRUE(n.readings.contains(ids[1]));
    ASSERT_EQ(n.unread.size(), 1u);
    EXPECT_EQ(n.unread[0].first, 0u);
    EXPECT_EQ(n.unread[0].count, 1u);
    EXPECT_EQ(n.unread[0].fault, Fault::kDevice);
    EXPECT_EQ(n.unread[0].error.code, c.code);
    EXPECT_EQ(n.unread[0].error.kind,
              c.code == 0 ? api::ErrorKind::kBadReply : api::ErrorKind::kStatus);
    EXPECT_EQ(platform.AskedAlone(ids[0]), c.tries);
    EXPECT_EQ(platform.AskedAlone(ids[1]), 2);
  }
}

// A batch's last try is its first parts: a batch whose request failed three times with 500 for
// one device that the fourth request naming it reads is read whole in its quarters; the batch is
// asked in 512 devices three times, its device four. When the budget of the run holds no split,
// the last try is the batch whole, once more.
TEST(NarrowOnThePlatform, TheLastTryOfABatchIsItsFirstParts) {
  for (const bool split : {true, false}) {
    SCOPED_TRACE(split);
    sim::Config cfg;
    cfg.devices = 512;
    const auto ids = sim::DeviceIds(cfg);
    for (int nth = 1; nth <= 3; ++nth) {
      sim::Fault fault = HistoryFault(ids[200], 500);
      fault.nth = nth;
      cfg.faults.push_back(fault);
    }
    SimulatedPlatform platform(cfg);
    NarrowBudget budget(100, 21);
    if (!split) {  // spent by the splits of other batches, all of them refused
      ASSERT_EQ(budget.TakeSplit(budget.Limit()), budget.Limit());
      for (int i = 0; i < budget.Limit(); ++i) budget.PartDone(false, 0);
    }
    const Narrowed n = platform.Read(ids, budget);
    EXPECT_EQ(n.readings.size(), 512u);
    EXPECT_TRUE(n.unread.empty());
    EXPECT_EQ(platform.HistoryRequests(), split ? 3 + 4 : 4);
    EXPECT_EQ(platform.Server().Counters().batchesByTries.at(split ? 3 : 4), 1);
  }
}

// A part whose reply asks for a longer wait (Retry-After: 30) than the client makes (10 s) ends
// the narrowing of its batch: that part is not split, nor the one failed before it, nor is any
// part after it asked; all of them are listed like batches.
TEST(NarrowOnThePlatform, AReplyThatAsksForALongerWaitEndsTheSplitting) {
  sim::Config cfg;
  cfg.devices = 512;
  const auto ids = sim::DeviceIds(cfg);
  sim::Fault wait = HistoryFault(ids[300], 503);
  wait.retryAfter = "30";
  cfg.faults = {HistoryFault(ids[0], 500), wait};
  SimulatedPlatform platform(cfg);
  NarrowBudget budget(100, 0);  // one lane: the quarters are asked in batch order
  const Narrowed n = platform.Read(ids, budget);
  // The batch's first three tries; its last, the quarters: the first three of them.
  EXPECT_EQ(platform.HistoryRequests(), 3 + 3);
  EXPECT_EQ(platform.Server().Counters().shortestRetryAfterMarginMs, -1);  // no retry after it
  EXPECT_EQ(n.readings.size(), 128u);
  const std::vector<std::pair<size_t, int>> unread = {{0, 500}, {256, 503}, {384, 503}};
  ASSERT_EQ(n.unread.size(), unread.size());
  for (size_t i = 0; i < unread.size(); ++i) {
    EXPECT_EQ(n.unread[i].first, unread[i].first);
    EXPECT_EQ(n.unread[i].count, 128u);
    EXPECT_EQ(n.unread[i].error.code, unread[i].second);
    EXPECT_EQ(n.unread[i].fault, Fault::kBatch);
  }
}

// 20 000 devices, three of them bad, and a share of all history requests answered 503 on their
// first try, for ten seeds of the faults: no good device is reported as a bad one, and each bad
// device is reported, or lies in a part left unread. Where a twentieth of the requests fail,
// nothing else is left unread. Where a fifth fail, -retry's budget of retries (a tenth of the
// requests and 20) runs out before the run's end, after which a passing fault fails any
// request, a batch's too, as without retries; so that run has retries to spare, and only the
// narrowing's own budget may leave a part unread.
TEST(NarrowOnThePlatform, PassingFaultsBlameNoGoodDevice) {
  api::RetryPolicy spare = kRetryAtOnce;
  spare.share = 1;
  struct Run {
    double share;
    api::RetryPolicy retry;
    bool readAll;  // every good device is read
  };
  const Run runs[] = {{0.05, kRetryAtOnce, true}, {0.2, spare, false}};
  for (const Run& run : runs) {
    for (uint64_t seed = 1; seed <= 10; ++seed) {
      SCOPED_TRACE(std::to_string(run.share) + " of the requests failing once, seed " +
                   std::to_string(seed));
      sim::Config cfg;
      cfg.devices = 20000;
      cfg.faultSeed = seed;
      const auto ids = sim::DeviceIds(cfg);
      const std::map<size_t, int> bad = {{777, 500}, {9000, 400}, {19999, 500}};
      for (auto [position, status] : bad) cfg.faults.push_back(HistoryFault(ids[position], status));
      cfg.faults.push_back({.path = std::string(sim::kHistoryPath),
                            .status = 503,
                            .firstTry = true,
                            .share = run.share});
      SimulatedPlatform platform(cfg, run.retry);
      const size_t batches = (ids.size() + 511) / 512;
      NarrowBudget budget(static_cast<int>(batches), 0);  // one lane: alike in every run
      size_t read = 0, unread = 0;
      std::set<size_t> found;  // bad devices reported or left unread
      for (size_t b = 0; b < batches; ++b) {
        const auto batch =
            std::span(ids).subspan(b * 512, std::min<size_t>(512, ids.size() - b * 512));
        const Narrowed n = platform.Read(batch, budget);
        read += n.readings.size();
        for (const Failure& part : n.unread) {
          const size_t first = b * 512 + part.first;
          if (part.fault == Fault::kDevice) {
            EXPECT_TRUE(bad.contains(first)) << first << ": " << part.error.text;
            EXPECT_EQ(part.error.code, bad.contains(first) ? bad.at(first) : 0);
          }
          unread += part.count;
          for (auto it = bad.lower_bound(first); it != bad.lower_bound(first + part.count); ++it)
            found.insert(it->first);
        }
      }
      EXPECT_EQ(read + unread, ids.size());
      EXPECT_EQ(found.size(), bad.size());
      if (run.readAll) {
        EXPECT_EQ(unread, bad.size());
      }
    }
  }
}

}  // namespace
}  // namespace vornakell
