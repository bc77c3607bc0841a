#include "vornakell/collect.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "api/driver_tervane7.h"
#include "api/telecom.h"
#include "vornakell/console.h"
#include "vornakell/upsert.h"

namespace vornakell {

namespace {

std::string& FirstArgument() {
  static std::string word;
  return word;
}

// A plain identifier, optionally qualified by a database name: [A-Za-z0-9_$]+.
bool PlainIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '$';
    if (!ok) return false;
  }
  return true;
}

api::Result<RowsStatement> InsertStatement(std::string_view table) {
  std::string_view db, name = table;
  if (size_t dot = table.find('.'); dot != std::string_view::npos) {
    db = table.substr(0, dot);
    name = table.substr(dot + 1);
    if (!PlainIdentifier(db)) name = {};
  }
  if (!PlainIdentifier(name)) {
    return api::Invalid("table name is not a plain identifier: " + std::string(table));
  }
  std::string quoted;
  if (!db.empty()) quoted.append("`").append(db).append("`.");
  quoted.append("`").append(name).append("`");
  return UpsertRows(quoted);
}

// A number with six digits after the decimal point, as printf's %f writes it.
struct Fixed6 {
  std::array<char, 400> buf;
  std::string_view text;
  explicit Fixed6(double v) {
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, 6);
    text = std::string_view(buf.data(), r.ptr);
  }
};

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

int ElapsedSeconds(std::chrono::steady_clock::time_point start) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count());
}

// The readings of `batch`: one request for all of it, and with `narrow` its narrowing when that
// fails so that a smaller request could pass. Prints each failure once; `read` gets the devices
// refused on their own and the parts left unread. A narrowing that reads nothing and finds no
// device fails the batch as its request did.
api::Result<api::Meterings> ReadHistory(std::span<const uint32_t> batch, const Interval& interval,
                                        api::Connection& conn, NarrowBudget* narrow,
                                        BatchRead& read) {
  auto readings =
      api::DriverTervane7History_1_0_98_2_0_255(conn, batch, interval.from, interval.to);
  if (readings && narrow != nullptr) narrow->Answered();
  if (!readings && narrow != nullptr && Narrowable(readings.error())) {
    const auto ask = [&](std::span<const uint32_t> part) {
      return api::DriverTervane7History_1_0_98_2_0_255(conn, part, interval.from, interval.to,
                                                       api::Tries::kOnce);
    };
    Narrowed narrowed = Narrow(batch, readings.error(), ask, *narrow);
    if (narrowed.answered || std::ranges::any_of(narrowed.unread, &UnreadPart::device)) {
      for (UnreadPart& part : narrowed.unread) {
        Say(Message::kFailure, "Can't read meterings: %s", part.error.text.c_str());
        if (part.device) {
          read.refused.push_back({.device = batch[part.first], .error = std::move(part.error)});
        } else {
          read.lost.push_back(std::move(part));
        }
      }
      return std::move(narrowed.readings);
    }
  }
  if (!readings) Say(Message::kFailure, "Can't read meterings: %s", readings.error().text.c_str());
  return readings;
}

}  // namespace

void SetFirstArgument(std::string word) { FirstArgument() = std::move(word); }

api::Result<BatchRead> ReadPart(std::span<const uint32_t> batch,
                                const api::Result<Interval>& interval, api::Connection& conn,
                                Database* db, std::string_view table, NarrowBudget* narrow) {
  if (!interval) {
    Say(Message::kFailure, "%s", interval.error().text.c_str());
    return std::unexpected(interval.error());
  }
  BatchRead read;
  auto readings = ReadHistory(batch, *interval, conn, narrow, read);
  if (!readings) return std::unexpected(readings.error());
  read.readings = static_cast<int>(readings->size());
  if (db == nullptr || readings->empty()) return read;

  auto query = InsertStatement(table);
  auto fail = [](const api::Error& e) -> api::Result<BatchRead> {
    Say(Message::kFailure, "Can't insert data: %s", e.text.c_str());
    return std::unexpected(e);
  };
  if (!query) return fail(query.error());
  const std::string& ip = FirstArgument();
  // In id order: the server then fills its index pages one after the other instead of
  // splitting them at random places, which keeps the table smaller and each insert cheaper.
  std::vector<const api::Meterings::value_type*> sorted;
  sorted.reserve(readings->size());
  for (const auto& reading : *readings) sorted.push_back(&reading);
  std::ranges::sort(sorted, {}, [](const auto* reading) { return reading->first; });
  // The five numbers of every row as text, one after the other, then the rows' values.
  std::string numbers;
  numbers.reserve(sorted.size() * 5 * 16);
  for (const auto* reading : sorted) {
    const auto& m = reading->second;
    for (double v : {m.Aplus_summ, m.AplusT1, m.AplusT2, m.AplusT3, m.AplusT4}) {
      Fixed6 text(v);
      numbers.append(text.text).push_back('\0');
    }
  }
  std::vector<Param> values;
  values.reserve(sorted.size() * 8);
  const char* next = numbers.data();
  for (const auto* reading : sorted) {
    values.push_back(uint64_t{reading->first});
    values.push_back(uint64_t{reading->second.Timestamp});
    for (int i = 0; i < 5; ++i) {
      std::string_view text(next);
      values.push_back(text);
      next += text.size() + 1;
    }
    values.push_back(std::string_view(ip));
  }
  auto stored = db->Hold().Store(
      *query, 8, values, narrow != nullptr ? OnRefusedRow::kSetApart : OnRefusedRow::kFailStore);
  if (!stored) return fail(stored.error());
  // A refused device counts as not read, as one that the platform refused.
  read.readings -= static_cast<int>(stored->size());
  for (RefusedRow& r : *stored) {
    Say(Message::kFailure, "Can't insert data: %s", r.error.text.c_str());
    read.refused.push_back(
        DeviceFailure{.device = sorted[r.row]->first, .error = std::move(r.error)});
  }
  return read;
}

api::Result<std::vector<uint32_t>> DevicesOfLastFiveYears(api::Connection& conn,
                                                          const Clock& clock) {
  const auto from = FiveYearsBefore(clock());
  return api::TelecomDeviceOnlineList(conn, from, clock());
}

void Collect(const std::vector<uint32_t>& ids, api::Connection& conn, Database* db,
             const RunSettings& settings, RunOutcome& outcome, RunStatus& status) {
  const int count = static_cast<int>(ids.size());
  const api::Result<Interval> interval = ReadingInterval(settings.date, settings.clock());
  const int64_t committedBefore = db != nullptr ? db->RowsCommitted() : 0;
  std::atomic<int> offset{0};
  std::atomic<int> running{0};
  int delivered = 0;
  std::mutex progressLock;
  std::mutex ownLock;
  std::mutex& outcomeLock = settings.outcomeLock ? *settings.outcomeLock : ownLock;
  auto stopped = [&] { return settings.stop != nullptr && settings.stop->load(); };
  {
    std::lock_guard lock(outcomeLock);
    outcome.devices = count;
  }
  // Failures are listed in list order as they come, so that a run stopped before its end lists
  // those of the batches that ended. Called under outcomeLock.
  auto note = [&](Step step, const api::Error& e, FailedBatch failure) {
    status.Failed(step, e);
    auto& failed = outcome.failed;
    failed.insert(std::ranges::upper_bound(failed, failure.position, {}, &FailedBatch::position),
                  std::move(failure));
  };
  auto fail = [&](int off, int length, const api::Error& e) {
    std::lock_guard lock(outcomeLock);
    note(Step::kBatch, e,
         FailedBatch{.position = static_cast<size_t>(off),
                     .first = ids[off],
                     .last = ids[off + length - 1],
                     .devices = length,
                     .error = e.text});
  };
  // A device refused on its own is listed at its place in the device list (at its batch's first
  // when the reply named a device outside the batch).
  auto failDevice = [&](std::span<const uint32_t> batch, int off, const DeviceFailure& d) {
    const size_t at = std::ranges::find(batch, d.device) - batch.begin();
    std::lock_guard lock(outcomeLock);
    note(Step::kDevice, d.error,
         FailedBatch{.position = off + (at < batch.size() ? at : 0),
                     .first = d.device,
                     .last = d.device,
                     .devices = 1,
                     .error = d.error.text,
                     .device = true});
  };
  // A part of a batch that narrowing left unread is listed like a batch.
  auto failPart = [&](int off, const UnreadPart& part) {
    fail(off + static_cast<int>(part.first), static_cast<int>(part.count), part.error);
  };
  std::optional<NarrowBudget> narrow;
  if (settings.narrow) narrow.emplace((count + kBatchSize - 1) / kBatchSize, kMaxWorkers);
  WaitGroup completion;
  // The workers not yet joined. A worker sets `ended` just before it lowers the running
  // count, so every worker whose flag is still clear counts as running.
  struct Worker {
    std::atomic<bool> ended{false};
    std::thread thread;
  };
  std::list<Worker> workers;
  auto joinAll = [&] {
    for (Worker& w : workers) w.thread.join();
    workers.clear();
  };

  auto progress = [&](int n, int length) {
    std::lock_guard lock(progressLock);
    if (!settings.strict) {
      Say(Message::kProgress, "%d of %d daily meterings got(%d) %d sec\r", n, length, offset.load(),
          ElapsedSeconds(settings.start));
    }
    delivered += n;
    std::lock_guard record(outcomeLock);
    outcome.readings += n;
  };

  while (offset.load() < count && !stopped()) {
    // Threads of workers that have ended are joined before the next one starts. The running
    // count is at most 20 here, so at most 21 batch threads exist at any time.
    for (auto it = workers.begin(); it != workers.end();) {
      if (!it->ended.load()) {
        ++it;
        continue;
      }
      it->thread.join();
      it = workers.erase(it);
    }
    int off = offset.load();
    int length = off + kBatchSize < count ? kBatchSize : count - off;
    running.fetch_add(1);
    completion.Add();
    {
      std::lock_guard lock(outcomeLock);
      ++outcome.batches;
    }
    try {
      std::vector<uint32_t> batch(ids.begin() + off, ids.begin() + off + length);
      Worker& worker = workers.emplace_back();
      worker.thread =
          std::thread([&, &ended = worker.ended, batch = std::move(batch), off, length] {
            api::Result<BatchRead> n = api::Fail("out of memory");
            try {
              n = ReadPart(batch, interval, conn, db, settings.table, narrow ? &*narrow : nullptr);
            } catch (const std::bad_alloc&) {
              // the batch fails with the text above
            }
            if (n) {
              progress(n->readings, length);
              for (const DeviceFailure& d : n->refused) failDevice(batch, off, d);
              for (const UnreadPart& part : n->lost) failPart(off, part);
            } else {
              Say(Message::kFailure, "%s", n.error().text.c_str());
              fail(off, length, n.error());
            }
            if (db != nullptr) {
              // What the table got so far: also the rows that a batch stored before it failed.
              std::lock_guard lock(outcomeLock);
              outcome.rowsStored = static_cast<int>(db->RowsCommitted() - committedBefore);
            }
            ended.store(true);
            running.fetch_sub(1);
            completion.Done();
          });
    } catch (const std::exception& e) {
      // No memory for the batch or no thread for its worker (std::bad_alloc,
      // std::system_error): that batch fails, the run goes on.
      if (!workers.empty() && !workers.back().thread.joinable()) workers.pop_back();
      Say(Message::kFailure, "cannot start a batch worker: %s", e.what());
      fail(off, length, api::Error{std::string("cannot start a batch worker: ") + e.what()});
      running.fetch_sub(1);
      completion.Done();
    }
    if (running.load() > kMaxRunning) {
      if (settings.steady) {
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
  if (stopped()) return;

  float pct = static_cast<float>(delivered) / static_cast<float>(count) * 100.0f;
  char pctText[64] = "NaN";
  if (!std::isnan(pct)) std::snprintf(pctText, sizeof pctText, "%f", pct);
  if (settings.strict) {
    Say(Message::kClosing, "%d/%d(%s%%)\n", delivered, count, pctText);
  } else {
    Say(Message::kClosing, "Sucsessfully finished. Got %s%% of %d devices. Elapsed %d sec\n",
        pctText, count, ElapsedSeconds(settings.start));
  }
}

}  // namespace vornakell
