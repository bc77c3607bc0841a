#include "vornakell/narrow.h"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <thread>
#include <utility>

namespace vornakell {

bool LongWait(const api::Error& e) { return api::AsksLongerWait(e, api::kRetryTransient); }

bool Narrowable(const api::Error& e) {
  if (LongWait(e)) return false;
  // A renewal's reply that cannot be read is the token's fault, not the batch's.
  if (e.kind == api::ErrorKind::kBadReply) return e.step != api::ErrorStep::kRenewal;
  if (e.kind != api::ErrorKind::kStatus) return false;
  switch (e.code) {
    case 401:
    case 403:
    case 408:
    case 429:
      return false;
    default:
      return true;
  }
}

NarrowBudget::NarrowBudget(int batches, int helpers, std::chrono::milliseconds proofWait,
                           WaitFor waitFor)
    : limit_(std::max(2, batches * 15 / 100 + 1)),
      available_(limit_),
      helpers_(helpers),
      proofWait_(proofWait),
      waitFor_(std::move(waitFor)) {}

bool NarrowBudget::TakeProof() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return available_ >= 1 || reserved_ == 0; });
  if (available_ < 1) return false;
  --available_;
  ++reserved_;
  return true;
}

void NarrowBudget::WaitBeforeProof() {
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lock(mu_);
    wait = std::chrono::milliseconds(
        std::uniform_int_distribution<int64_t>(0, proofWait_.count())(random_));
  }
  if (waitFor_) return waitFor_(wait);
  std::this_thread::sleep_for(wait);
}

int NarrowBudget::TakeSplit(int parts) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return available_ >= 2 || reserved_ == 0; });
  const int taken = std::min(parts, available_);
  if (taken < 2) return 0;
  available_ -= taken;
  reserved_ += taken;
  return taken;
}

void NarrowBudget::PartDone(bool read, int more) {
  {
    std::lock_guard lock(mu_);
    --reserved_;
    grown_ = std::min(limit_, grown_ + more);
    available_ = std::min(available_ + (read ? 1 : 0) + more, limit_ + grown_ - reserved_);
  }
  cv_.notify_all();
}

bool NarrowBudget::TakeHelper() {
  std::lock_guard lock(mu_);
  if (helpers_ == 0) return false;
  --helpers_;
  return true;
}

void NarrowBudget::HelperDone() {
  std::lock_guard lock(mu_);
  ++helpers_;
}

namespace {

// A failure that a later try may mend: a status that -retry tries again, or a connection that
// failed on the way.
bool Passing(const api::Error& e) { return api::Retryable(e); }

constexpr int kParts = 4;  // a failed part is asked again in quarters,
// but one of this many devices or fewer device by device: one answer fewer at the end of a bad
// device's chain (where its second try waits too) for two requests more.
constexpr size_t kAlone = 8;
constexpr int kLanes = 8;  // parts of one batch asked at a time

// The narrowing of one batch. Its lanes (the batch's worker and the helpers it starts while parts
// wait) take the parts to ask, the first one first, and split a failed part once the budget
// allows; everything they allocate is reserved before they start, so that none of them can fail
// half way.
class BatchNarrowing {
 public:
  BatchNarrowing(std::span<const uint32_t> batch, const AskStatus& ask, NarrowBudget& budget,
                 std::optional<api::LastTry> lastTry)
      : batch_(batch),
        ask_(ask),
        budget_(budget),
        lastTry_(lastTry),
        readAt_(batch.size(), false) {}

  NarrowedParts Run(const api::Error& failure);

 private:
  struct Part {
    size_t first = 0;
    size_t count = 0;
    size_t split = 0;  // the split that made it, in splits_
  };
  struct Split {
    int parts = 0;
    int answered = 0;
    int read = 0;
  };

  using Lock = std::unique_lock<std::mutex>;
  // Takes the narrowing's steps until none is left. helper: a lane beside the batch's worker,
  // on a thread of its own, which leaves as soon as no step waits for it.
  void Lane(bool helper);
  bool Waiting() const;  // under mu_: a step waits for a lane
  // The steps, each entered and left under mu_, which it lets go while it asks the platform
  // or waits: a part asked; a failed part split into parts to ask (or asked once more whole);
  // a single device's second try.
  void AskNextPart(Lock& lock);
  void SplitNextFailure(Lock& lock);
  void AskWhole(Lock& lock, Failure failed, api::Tries tries);
  void ProveNextDevice(Lock& lock);
  api::Status Ask(size_t first, size_t count);                // not under mu_
  void MarkRead(size_t first, size_t count);                  // under mu_
  bool AnyRead() const;                                       // under mu_
  void Failed(size_t first, size_t count, api::Error error);  // under mu_
  void MoreLanes();                                           // under mu_

  std::span<const uint32_t> batch_;
  const AskStatus& ask_;
  NarrowBudget& budget_;
  // The batch's last try, left to the narrowing: its first split (or the batch asked whole).
  std::optional<api::LastTry> lastTry_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<Part> todo_;         // to be asked, the last one first
  std::vector<Failure> unsplit_;   // failed, to be split when the budget allows
  std::vector<Failure> unproved_;  // single devices failed once, to be asked again
  std::vector<Split> splits_;
  std::vector<bool> readAt_;          // the positions of the batch that were read
  std::vector<Failure> unread_;       // failed for good
  std::vector<Failure> singles_;      // single devices refused
  std::optional<size_t> wait_;        // in unread_: the part whose reply asked for a longer wait
  std::vector<std::thread> helpers_;  // joined once the narrowing ends
  int lanes_ = 1;                     // the batch's worker and its helpers
  int busy_ = 0;                      // lanes asking a part or splitting one
};

void BatchNarrowing::Failed(size_t first, size_t count, api::Error error) {
  Failure part{.stage = Stage::kRead, .first = first, .count = count, .error = std::move(error)};
  if (!Narrowable(part.error)) {
    if (LongWait(part.error) && !wait_) wait_ = unread_.size();
    unread_.push_back(std::move(part));
  } else if (count > 1) {
    unsplit_.push_back(std::move(part));
  } else {
    singles_.push_back(std::move(part));
  }
}

// Starts helpers for the parts that no lane is free to ask, as far as the lanes of a batch and
// the run's helpers go. The calling lane is busy and asks one of them next. A helper leaves as
// soon as no part waits for a lane, so that the run's helpers serve the narrowings that have
// parts waiting, not the ones waiting for their last answers; the batch's worker waits for
// every helper to have left its lane, and joins its thread, before the narrowing ends.
void BatchNarrowing::MoreLanes() {
  const int idle = lanes_ - busy_ + 1;
  for (int waiting = static_cast<int>(todo_.size()); waiting > idle && lanes_ < kLanes; --waiting) {
    if (!budget_.TakeHelper()) return;
    try {
      helpers_.emplace_back([this] { Lane(true); });  // room reserved: only the thread may fail
    } catch (const std::exception&) {                 // no thread (or no memory for one)
      budget_.HelperDone();
      return;  // fewer lanes do the same
    }
    ++lanes_;
  }
}

api::Status BatchNarrowing::Ask(size_t first, size_t count) {
  try {
    return ask_(batch_.subspan(first, count), api::Tries::kOnce);
  } catch (const std::bad_alloc&) {
    return std::unexpected(api::Error{"out of memory"});
  }
}

void BatchNarrowing::MarkRead(size_t first, size_t count) {
  std::fill_n(readAt_.begin() + static_cast<std::ptrdiff_t>(first), count, true);
}

bool BatchNarrowing::AnyRead() const { return std::ranges::any_of(readAt_, std::identity{}); }

bool BatchNarrowing::Waiting() const {
  return !todo_.empty() || !unsplit_.empty() || !unproved_.empty();
}

void BatchNarrowing::Lane(bool helper) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (helper && !Waiting()) {
      // Once the lock is let go, nothing of the narrowing is touched: the worker may end it.
      --lanes_;
      budget_.HelperDone();
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return Waiting() || (busy_ == 0 && lanes_ == 1); });
    if (!todo_.empty()) {
      AskNextPart(lock);
    } else if (!unsplit_.empty()) {
      SplitNextFailure(lock);
    } else if (!unproved_.empty()) {
      ProveNextDevice(lock);
    } else {
      return;  // nothing left to ask, nothing under way, and every helper has left
    }
    --busy_;
    cv_.notify_all();
  }
}

void BatchNarrowing::AskNextPart(Lock& lock) {
  const Part part = todo_.back();
  todo_.pop_back();
  ++busy_;
  // Once the platform has asked for a longer wait, a part is not asked: it fails as the part
  // that was asked to wait did.
  const bool ask = !wait_;
  if (ask) lock.unlock();
  api::Status readings = std::unexpected(api::Error{"out of memory"});
  if (ask) {
    readings = Ask(part.first, part.count);
  } else {
    readings.error() = unread_[*wait_].error;
  }
  if (ask) lock.lock();
  Split& split = splits_[part.split];
  const bool read = readings.has_value();
  if (read) ++split.read;
  budget_.PartDone(read || !ask, ++split.answered == split.parts ? split.read : 0);
  if (read) {
    MarkRead(part.first, part.count);
  } else if (ask && part.count == 1 && Passing(readings.error()) && !LongWait(readings.error())) {
    // A single device whose failure could pass is asked once more before it is blamed.
    unproved_.push_back({.stage = Stage::kRead,
                         .first = part.first,
                         .count = 1,
                         .error = std::move(readings.error())});
  } else {
    Failed(part.first, part.count, std::move(readings.error()));
  }
}

void BatchNarrowing::SplitNextFailure(Lock& lock) {
  Failure failed = std::move(unsplit_.back());
  unsplit_.pop_back();
  ++busy_;
  int parts = 0;  // nothing is split once the platform has asked for a longer wait
  // The batch's request may have left its last try to the narrowing: its first parts.
  const std::optional<api::LastTry> last = std::exchange(lastTry_, std::nullopt);
  if (!wait_) {
    lock.unlock();
    const size_t want = failed.count <= kAlone ? failed.count : kParts;
    parts = budget_.TakeSplit(static_cast<int>(want));
    // The batch's last try, made whole, comes after the retry policy's wait; made as its
    // first parts, at once like every part of a narrowing, unless the platform asked for
    // the wait (Retry-After).
    if (last && (parts == 0 || last->asked)) std::this_thread::sleep_for(last->wait);
    lock.lock();
  }
  const bool lastTry = last.has_value();
  if (parts == 0 && !wait_ && (lastTry || (Passing(failed.error) && AnyRead()))) {
    // The budget holds no split: the batch's last try is made whole. Or the platform reads
    // this batch's other parts: a failure that could pass is asked once more, whole, with
    // the retry policy (within the run's retries), so that a passing fault leaves no good
    // device unread.
    AskWhole(lock, std::move(failed), lastTry ? api::Tries::kOnce : api::Tries::kPolicy);
  } else if (parts == 0) {
    unread_.push_back(std::move(failed));
  } else {
    // Parts of even size, the first ones a device larger; pushed last to first.
    const size_t size = failed.count / parts, larger = failed.count % parts;
    size_t end = failed.first + failed.count;
    for (size_t i = parts; i-- > 0;) {
      const size_t count = size + (i < larger ? 1 : 0);
      end -= count;
      todo_.push_back({.first = end, .count = count, .split = splits_.size()});
    }
    splits_.push_back({.parts = parts, .answered = 0, .read = 0});
    MoreLanes();
  }
}

void BatchNarrowing::AskWhole(Lock& lock, Failure failed, api::Tries tries) {
  lock.unlock();
  api::Status again = std::unexpected(failed.error);
  try {
    again = ask_(batch_.subspan(failed.first, failed.count), tries);
  } catch (const std::bad_alloc&) {
    // the part stays unread with its own error
  }
  lock.lock();
  if (again) {
    MarkRead(failed.first, failed.count);
  } else {
    failed.error = std::move(again.error());
    unread_.push_back(std::move(failed));
  }
}

void BatchNarrowing::ProveNextDevice(Lock& lock) {
  Failure single = std::move(unproved_.back());
  unproved_.pop_back();
  ++busy_;
  const bool asked = !wait_;
  // Where the platform reads this batch's other parts, the second try of a device that
  // still fails gives its request back too: it found a bad device, as the parts read found
  // good ones. Where it reads none, the platform may refuse everything, and it does not.
  const bool answered = AnyRead();
  lock.unlock();
  const bool proof = asked && budget_.TakeProof();
  api::Status again = std::unexpected(single.error);
  if (proof) {
    budget_.WaitBeforeProof();
    again = Ask(single.first, 1);
    budget_.PartDone(again.has_value() || answered, 0);
  }
  lock.lock();
  if (again) {
    readAt_[single.first] = true;
  } else if (!proof) {
    // Its second try was not made: the budget held none, or a sibling's reply has asked for
    // a longer wait meanwhile. Nothing shows that the device is at fault: it is listed like a
    // batch.
    unread_.push_back(std::move(single));
  } else {
    Failed(single.first, 1, std::move(again.error()));
  }
}

NarrowedParts BatchNarrowing::Run(const api::Error& failure) {
  // A batch of n devices has at most n - 1 splits, which ask at most 2 (n - 1) parts: n parts
  // fail for good, n wait for a split, and the lanes are few.
  const size_t n = batch_.size();
  todo_.reserve(2 * n);
  unsplit_.reserve(n);
  unproved_.reserve(n);
  splits_.reserve(n);
  unread_.reserve(n);
  singles_.reserve(n);
  helpers_.reserve(kLanes);
  Failed(0, n, failure);
  Lane(false);
  for (std::thread& helper : helpers_) helper.join();

  NarrowedParts out;
  out.answered = AnyRead();
  // Each device that failed alone for good is reported once, at its first place also when it
  // stands in the batch twice, and not when the other one was read.
  std::ranges::sort(singles_, {}, &Failure::first);
  for (Failure& single : singles_) {
    const uint32_t device = batch_[single.first];
    const bool again = std::ranges::any_of(unread_, [&](const Failure& u) {
      return u.fault == Fault::kDevice && batch_[u.first] == device;
    });
    bool read = false;
    for (size_t i = 0; i < n && !read; ++i) read = readAt_[i] && batch_[i] == device;
    if (again || read) continue;
    single.fault = Fault::kDevice;
    unread_.push_back(std::move(single));
  }
  std::ranges::sort(unread_, {}, &Failure::first);
  out.unread = std::move(unread_);
  return out;
}

}  // namespace

NarrowedParts NarrowParts(std::span<const uint32_t> batch, const api::Error& failure,
                          const AskStatus& ask, NarrowBudget& budget,
                          std::optional<api::LastTry> lastTry) {
  BatchNarrowing narrowing(batch, ask, budget, lastTry);
  return narrowing.Run(failure);
}

void Merge(api::Meterings& into, api::Meterings&& part) {
  for (const auto& [id, reading] : part) api::KeepLatest(into, id, reading);
}

void Merge(api::History& into, api::History&& part) {
  into.readings.insert(into.readings.end(), part.readings.begin(), part.readings.end());
  api::AddLeft(into.left, part.left);
}

}  // namespace vornakell
