#include "vornakell/scheduler.h"

#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "vornakell/batch.h"
#include "vornakell/table.h"
#include "vornakell/upsert.h"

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

}  // namespace

void Collect(std::span<const uint32_t> ids, api::Connection& conn, Database* db,
             const RunSettings& settings, RunEvents& events) {
  const int count = static_cast<int>(ids.size());
  BatchRun run{.conn = conn,
               .db = db,
               .policy = settings.policy,
               .interval = ReadingInterval(settings.date, settings.clock()),
               .upsert = UpsertInto(settings.table),
               .source = settings.source,
               .narrow = NarrowBudget((count + kBatchSize - 1) / kBatchSize, kMaxWorkers,
                                      settings.policy.Requests().backoff),
               .stop = settings.stop};
  const int64_t committedBefore = db != nullptr ? db->RowsCommitted() : 0;
  std::atomic<int> offset{0};
  std::atomic<int> running{0};
  auto stopped = [&] { return settings.stop != nullptr && settings.stop->load(); };
  WaitGroup completion;
  // The workers not yet joined. A worker sets `ended` just before it lowers the running
  // count, so every worker whose flag is still clear counts as running, but for one that has
  // left its place to narrow its batch.
  struct Worker {
    std::atomic<bool> ended{false};
    std::thread thread;
  };
  std::list<Worker> workers;
  auto joinAll = [&] {
    for (Worker& w : workers) w.thread.join();
    workers.clear();
  };
  auto report = [&](int off, std::span<const uint32_t> batch, BatchRead read) {
    // What the table got so far: also the rows that a batch stored before it failed.
    const int64_t stored = db != nullptr ? db->RowsCommitted() - committedBefore : 0;
    events.BatchEnded(BatchEnd{.position = static_cast<size_t>(off),
                               .batch = batch,
                               .read = std::move(read),
                               .scheduled = offset.load(),
                               .rowsStored = stored});
  };
  auto failed = [](Stage stage, std::string text, size_t length) {
    BatchRead read;
    read.failed = Failure{.stage = stage, .first = 0, .count = length, .error = {std::move(text)}};
    return read;
  };

  while (offset.load() < count && !stopped()) {
    // Threads of workers that have ended are joined before the next one starts. The running
    // count is at most 20 here, so at most 21 batch threads hold places at any time, beside the
    // narrowing's threads.
    for (auto it = workers.begin(); it != workers.end();) {
      if (!it->ended.load()) {
        ++it;
        continue;
      }
      it->thread.join();
      it = workers.erase(it);
    }
    const int off = offset.load();
    const int length = off + kBatchSize < count ? kBatchSize : count - off;
    const std::span<const uint32_t> slice = ids.subspan(off, length);
    running.fetch_add(1);
    completion.Add();
    events.BatchStarted(static_cast<size_t>(off));
    try {
      std::vector<uint32_t> batch(slice.begin(), slice.end());
      Worker& worker = workers.emplace_back();
      worker.thread = std::thread([&, &ended = worker.ended, batch = std::move(batch), off] {
        // With -steady a batch that is narrowed down leaves its place to the next batch, so
        // that its parts, asked one answer after another, hold back no other batch. It then
        // counts as one of the narrowing's threads: when the run has as many as it may, it
        // keeps its place.
        bool left = false;
        const auto leave = [&] {
          if (!settings.policy.steady || !run.narrow.TakeHelper()) return;
          left = true;
          running.fetch_sub(1);
          completion.Done();
        };
        BatchRead read;
        try {
          read = ReadPart(batch, run, leave);
        } catch (const std::bad_alloc&) {
          read = failed(Stage::kWorker, "out of memory", batch.size());
        }
        report(off, batch, std::move(read));
        ended.store(true);
        if (left) {
          run.narrow.HelperDone();
        } else {
          running.fetch_sub(1);
          completion.Done();
        }
      });
    } catch (const std::exception& e) {
      // No memory for the batch or no thread for its worker (std::bad_alloc,
      // std::system_error): that batch fails, the run goes on.
      if (!workers.empty() && !workers.back().thread.joinable()) workers.pop_back();
      report(off, slice,
             failed(Stage::kWorker, std::string("cannot start a batch worker: ") + e.what(),
                    slice.size()));
      running.fetch_sub(1);
      completion.Done();
    }
    if (running.load() > kMaxRunning) {
      if (settings.policy.steady) {
        completion.WaitBelow(kMaxWorkers);  // the first of them to end frees a place
      } else {
        completion.Wait();
        joinAll();
      }
    }
    offset.fetch_add(kBatchSize);
  }
  completion.Wait();
  joinAll();
  if (!stopped()) events.BatchesDone();
}

}  // namespace vornakell
