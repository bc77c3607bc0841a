#include "vornakell/scheduler.h"

#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "vornakell/batch.h"
#include "vornakell/sizes.h"
#include "vornakell/table.h"

namespace vornakell {
namespace {

// Counts started workers that have not ended yet; Wait returns when there are none,
// WaitBelow when there are fewer than `n`.
class WaitGroup {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    --count_;
    cv_.notify_all();
  }
  void Wait() { WaitBelow(1); }
  void WaitBelow(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this, n] { return count_ < n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// The batches of one run and their workers. The run starts the batches one after another,
// each on a worker of its own, waits for a place whenever more than kMaxRunning run, and once
// every batch has started, or the run is asked to stop, waits for them all.
class Schedule {
 public:
  Schedule(std::span<const uint32_t> ids, api::Connection& conn, Database* db,
           const RunSettings& settings, RunEvents& events)
      : ids_(ids),
        db_(db),
        settings_(settings),
        events_(events),
        run_{.conn = conn,
             .db = db,
             .policy = settings.policy,
             .interval = ReadingInterval(settings.date, settings.clock()),
             .upsert = UpsertInto(settings.table),
             .source = settings.source,
             .narrow = NarrowBudget(static_cast<int>(BatchCount(ids.size())), kMaxWorkers,
                                    settings.policy.Requests().backoff),
             .stop = settings.stop},
        committedBefore_(db != nullptr ? db->RowsCommitted() : 0) {}

  void Run() {
    for (size_t index = 0; index < BatchCount(ids_.size()) && !Stopped(); ++index) {
      JoinEnded();
      Start(index);
      WaitForPlace();
      offset_.fetch_add(kBatchSize);
    }
    completion_.Wait();
    JoinAll();
    if (!Stopped()) events_.BatchesDone();
  }

 private:
  // A worker not yet joined. It sets `ended` just before it lowers the running count, so every
  // worker whose flag is still clear counts as running, but for one that has left its place to
  // narrow its batch.
  struct Worker {
    std::atomic<bool> ended{false};
    std::thread thread;
  };

  bool Stopped() const { return settings_.stop != nullptr && settings_.stop->load(); }

  // Threads of workers that have ended are joined before the next one starts. The running
  // count is at most 20 here, so at most 21 batch threads hold places at any time, beside the
  // narrowing's threads.
  void JoinEnded() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (!it->ended.load()) {
        ++it;
        continue;
      }
      it->thread.join();
      it = workers_.erase(it);
    }
  }

  void JoinAll() {
    for (Worker& w : workers_) w.thread.join();
    workers_.clear();
  }

  // Starts batch `index` on a worker of its own.
  void Start(size_t index) {
    const std::span<const uint32_t> slice = BatchDevices(ids_, index);
    const size_t position = static_cast<size_t>(slice.data() - ids_.data());
    running_.fetch_add(1);
    completion_.Add();
    events_.BatchStarted(position);
    try {
      std::vector<uint32_t> batch(slice.begin(), slice.end());
      Worker& worker = workers_.emplace_back();
      worker.thread = std::thread([this, &ended = worker.ended, batch = std::move(batch), index,
                                   position] { ReadBatch(index, position, batch, ended); });
    } catch (const std::exception& e) {
      // No memory for the batch or no thread for its worker (std::bad_alloc,
      // std::system_error): that batch fails, the run goes on.
      if (!workers_.empty() && !workers_.back().thread.joinable()) workers_.pop_back();
      Report(index, position, slice,
             Failed(Stage::kWorker, std::string("cannot start a batch worker: ") + e.what(),
                    slice.size()));
      running_.fetch_sub(1);
      completion_.Done();
    }
  }

  // A worker's work: reads and stores its batch, and tells of its end.
  void ReadBatch(size_t index, size_t position, std::span<const uint32_t> batch,
                 std::atomic<bool>& ended) {
    // With -steady a batch that is narrowed down leaves its place to the next batch, so
    // that its parts, asked one answer after another, hold back no other batch. It then
    // counts as one of the narrowing's threads: when the run has as many as it may, it
    // keeps its place.
    bool left = false;
    const auto leave = [&] {
      if (!settings_.policy.steady || !run_.narrow.TakeHelper()) return;
      left = true;
      running_.fetch_sub(1);
      completion_.Done();
    };
    BatchRead read;
    try {
      read = ReadPart(batch, run_, leave);
    } catch (const std::bad_alloc&) {
      read = Failed(Stage::kWorker, "out of memory", batch.size());
    }
    Report(index, position, batch, std::move(read));
    ended.store(true);
    if (left) {
      run_.narrow.HelperDone();
    } else {
      running_.fetch_sub(1);
      completion_.Done();
    }
  }

  // Once more than kMaxRunning batches run: with -steady until the first of them ends, else
  // until they all have.
  void WaitForPlace() {
    if (running_.load() <= kMaxRunning) return;
    if (settings_.policy.steady) {
      completion_.WaitBelow(kMaxWorkers);  // the first of them to end frees a place
    } else {
      completion_.Wait();
      JoinAll();
    }
  }

  void Report(size_t index, size_t position, std::span<const uint32_t> batch, BatchRead read) {
    // What the table got so far: also the rows that a batch stored before it failed.
    const int64_t stored = db_ != nullptr ? db_->RowsCommitted() - committedBefore_ : 0;
    events_.BatchEnded(BatchEnd{.index = index,
                                .position = position,
                                .batch = batch,
                                .read = std::move(read),
                                .scheduled = offset_.load(),
                                .rowsStored = stored});
  }

  static BatchRead Failed(Stage stage, std::string text, size_t length) {
    BatchRead read;
    read.failed = Failure{.stage = stage, .first = 0, .count = length, .error = {std::move(text)}};
    return read;
  }

  const std::span<const uint32_t> ids_;
  Database* const db_;
  const RunSettings& settings_;
  RunEvents& events_;
  BatchRun run_;
  const int64_t committedBefore_;
  std::atomic<int> offset_{0};  // the scheduling offset: the list position of the next batch
  std::atomic<int> running_{0};
  WaitGroup completion_;
  std::list<Worker> workers_;
};

}  // namespace

void Collect(std::span<const uint32_t> ids, api::Connection& conn, Database* db,
             const RunSettings& settings, RunEvents& events) {
  Schedule(ids, conn, db, settings, events).Run();
}

}  // namespace vornakell
