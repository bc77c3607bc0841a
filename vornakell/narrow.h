#pragma once

// Narrowing a batch down to the devices that fail it (-retry). A batch whose history request
// fails so that a request for fewer devices could pass is asked again in quarters, each on its
// own; a quarter that fails is split again, and a part of eight devices or fewer is asked device
// by device. Every device that can be read is read, and a single device that still fails is
// reported on its own. A budget of the whole run keeps a platform that refuses everything from
// getting many more requests than without it.
//
// A batch whose request left its last try to the narrowing (api::kLeaveLastTry, its
// api::LastTry given to Narrow) has that try made as its first split, or whole and once when the
// budget holds no split. The split comes at once, as every part of a narrowing is asked, but after
// a wait that the platform asked for (Retry-After); the batch asked whole waits as the policy says.
//
// A part of several devices is asked once: if it fails, its parts are asked anyway. A single
// device whose failure could pass (a status that -retry retries, a dropped connection, a
// time-out) is asked once more, after a wait drawn from up to the retry policy's first backoff,
// before it is reported; one whose failure cannot pass is reported at once. So a good device is
// reported only when its own request fails twice in a row. The second try is a request of the
// narrowing's budget, not of the run's retries. A single device whose second try is not made
// (the budget holds none, or the platform asked for a longer wait meanwhile) is not reported
// but listed like a batch: nothing then shows that it is at fault.
//
// A reply that asks for a longer wait than the client makes (a Retry-After above the policy's
// 10 s) stops the narrowing of its batch: nothing of the batch is split or asked again, and the
// parts left, that one among them, are listed like batches, never as devices.
//
// What a bad device costs in requests and in time, and why quarters: docs/SCALING.md, "Bad
// devices"; the tests of Narrow hold those counts.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include <vornakell/api/driver_tervane7.h>
#include <vornakell/api/error.h>
#include <vornakell/api/retry.h>

#include "vornakell/batch_result.h"

namespace vornakell {

// Whether a request for fewer devices could pass where one failed with `e`: the platform answered
// with a status other than 401 and 403 (the token or the account) and 408 and 429 (its load), or
// with a 200 that is no history reply (kBadReply). Not a time-out (every step would wait the whole
// limit again), nor a connection that failed, nor a reply that asked for a longer wait than the
// run's client makes (LongWait).
[[nodiscard]] bool Narrowable(const api::Error& e);
// Whether the reply of `e` asked for a longer wait than the run's client makes (a Retry-After above
// api::kRetryTransient's cap, which -retry keeps): the platform is not to be asked again soon.
[[nodiscard]] bool LongWait(const api::Error& e);

// The narrowing of a whole run, shared by its batches: the budget of its requests and the threads
// it may add.
//
// A split takes the requests of its parts. Each part that is read gives its own back when it is
// answered, and once every part of the split has been, one more (so that the parts under way
// hold the budget, and a bad part holds its own until its siblings are all read). So a split of a
// bad device among good ones gives back at least what it took, one whose parts are all read (the
// batch's failure has passed) more, up to the limit, and the budget drains only where everything
// fails: a platform that refuses every history request spends it on a few splits, after which
// batches fail as they do without narrowing. It holds 15 % of the run's batches plus one request
// (at least one split in two): a run of B batches then sends to a platform that refuses every
// history request at most B first tries, the retries' budget of a tenth of its requests (the
// login and the device list among them) plus 20, and these, which is at most 1.25 B + 21 history
// requests in all. The parts that splits have read raise the limit, one request each, up to
// twice its size: a platform that reads smaller requests lets the narrowings of several batches
// run side by side instead of waiting for each other's parts, and one that starts refusing
// everything later meets at most that much. A split gets as many parts as the budget holds, up to
// the four it asks for; while it holds fewer than two, the split waits for the parts under way,
// and when none is under way, the part is not split.
class NarrowBudget {
 public:
  // `helpers`: the threads that the narrowings of the run may have beside the batches' workers
  // at once, at most (with -steady, a batch's worker that leaves its place to narrowing is one).
  // `proofWait`: a single device that failed so that it could pass waits up to this long (drawn
  // evenly) before it is asked again. `waitFor` makes that wait (by default the thread sleeps),
  // for a test that holds the moment.
  using WaitFor = std::function<void(std::chrono::milliseconds)>;
  NarrowBudget(int batches, int helpers, std::chrono::milliseconds proofWait = {},
               WaitFor waitFor = {});

  // Takes the requests of a split in up to `parts` parts; gives the number of parts taken, at
  // least two, or 0 when the budget holds fewer and nothing is under way.
  [[nodiscard]] int TakeSplit(int parts);
  // A part of a split has been answered, or given up without a request; `read`: its request is
  // given back (it was answered with a history reply, or not sent); `more`: what its split gives
  // back beyond its parts' own, once this was its last part (the parts it read).
  void PartDone(bool read, int more);
  // Takes the request of a single device's second try: false when the budget holds none and
  // nothing is under way (it waits for the parts under way). PartDone gives it back as a part's.
  [[nodiscard]] bool TakeProof();
  // Waits before a single device's second try.
  void WaitBeforeProof();
  // A thread of the run's narrowing may start (false: the run has as many as it may).
  [[nodiscard]] bool TakeHelper();
  void HelperDone();
  int Limit() const { return limit_; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const int limit_;
  int available_;
  int reserved_ = 0;  // requests of the parts under way or waiting to be asked
  int grown_ = 0;     // what the parts read have added to the limit, at most the limit
  int helpers_;       // threads that may still start
  const std::chrono::milliseconds proofWait_;
  const WaitFor waitFor_;
  std::mt19937_64 random_{std::random_device{}()};
};

// What narrowing made of a batch, with the readings of the parts that were read: the latest
// of each device (api::Meterings) or every one (api::History).
template <class Got>
struct NarrowedOf {
  Got readings;  // of every part that was read
  // The parts that were not read (stage kRead), in batch order. A single device that failed
  // for good, after its tries, with a failure that the platform gave for it (Narrowable), is
  // marked Fault::kDevice: whether that platform refuses the device on its own or refuses every
  // request is the caller's to tell from the whole run.
  std::vector<Failure> unread;
  bool answered = false;  // some part was read
};

// Asks the platform for the readings of a part of the batch, tried as `tries` says: kOnce for a
// part of several devices and for a single device alike.
template <class Got>
using AskPartOf = std::function<api::Result<Got>(std::span<const uint32_t>, api::Tries)>;

// The narrowing itself, for any kind of readings: `ask` keeps what it read.
using AskStatus = std::function<api::Status(std::span<const uint32_t>, api::Tries)>;
struct NarrowedParts {
  std::vector<Failure> unread;
  bool answered = false;
};
[[nodiscard]] NarrowedParts NarrowParts(std::span<const uint32_t> batch, const api::Error& failure,
                                        const AskStatus& ask, NarrowBudget& budget,
                                        std::optional<api::LastTry> lastTry);
// The readings of parts, put together.
void Merge(api::Meterings& into, api::Meterings&& part);
void Merge(api::History& into, api::History&& part);

// Reads what can be read of `batch`, whose request failed with `failure` (Narrowable), by asking
// for its parts with `ask`. Up to eight parts of the batch are asked at a time (the batch's
// thread and helpers started as parts wait, as the budget allows; a helper leaves once no part
// waits for it), so that a failed quarter is split again while its siblings are still under way.
// `lastTry`: the batch's request left its last try to the narrowing, with this wait before it.
template <class Got>
[[nodiscard]] NarrowedOf<Got> Narrow(std::span<const uint32_t> batch, const api::Error& failure,
                                     const AskPartOf<Got>& ask, NarrowBudget& budget,
                                     std::optional<api::LastTry> lastTry = std::nullopt) {
  std::mutex mu;
  std::vector<Got> parts;
  parts.reserve(2 * batch.size());  // at most 2 (n - 1) parts are asked
  const AskStatus keep = [&](std::span<const uint32_t> part, api::Tries tries) -> api::Status {
    auto got = ask(part, tries);
    if (!got) return std::unexpected(std::move(got.error()));
    std::lock_guard hold(mu);
    parts.push_back(std::move(*got));
    return {};
  };
  NarrowedParts narrowed = NarrowParts(batch, failure, keep, budget, lastTry);
  NarrowedOf<Got> out{
      .readings = {}, .unread = std::move(narrowed.unread), .answered = narrowed.answered};
  for (Got& part : parts) Merge(out.readings, std::move(part));
  return out;
}

}  // namespace vornakell
