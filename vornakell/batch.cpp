#include "vornakell/batch.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <vornakell/api/driver_tervane7.h>

#include "vornakell/table.h"

namespace vornakell {
namespace {

// The history request for `devices`, tried as `tries` says (an api::Tries or api::kLeaveLastTry):
// the latest reading of each, or every reading that it asked for (-history).
template <class How>
auto Ask(BatchRun& run, std::span<const uint32_t> devices, const Interval& interval, How tries,
         api::Meterings*) {
  return api::DriverTervane7History_1_0_98_2_0_255(run.conn, devices, interval.from, interval.to,
                                                   tries);
}
template <class How>
auto Ask(BatchRun& run, std::span<const uint32_t> devices, const Interval& interval, How tries,
         api::History*) {
  return api::DriverTervane7HistoryReadings_1_0_98_2_0_255(run.conn, devices, interval.from,
                                                           interval.to, tries);
}

// The readings of `batch`: one request for all of it, and with -retry its narrowing when that
// fails so that a smaller request could pass. The request leaves its last try to this: the
// narrowing's first parts are that try, so that a batch that fails for one device reaches it an
// answer sooner; a batch that cannot be narrowed has its last try whole, after the retry
// policy's wait. `read` gets the parts
// that were not read. A narrowing that reads nothing and finds no single device fails the batch
// as its request did.
template <class Got>
api::Result<Got> ReadHistory(std::span<const uint32_t> batch, const Interval& interval,
                             BatchRun& run, BatchRead& read,
                             const std::function<void()>& narrowing) {
  constexpr Got* kind = nullptr;
  api::AllButLast<Got> first = Ask(run, batch, interval, api::kLeaveLastTry, kind);
  api::Result<Got> readings = std::move(first.result);
  std::optional<api::LastTry> lastTry = first.lastTry;
  const auto narrowable = [&] {
    return !readings && run.policy.retry && Narrowable(readings.error());
  };
  if (lastTry && (batch.size() == 1 || !narrowable())) {
    std::this_thread::sleep_for(std::exchange(lastTry, std::nullopt)->wait);
    readings = Ask(run, batch, interval, api::Tries::kOnce, kind);
  }
  read.answered = readings.has_value();
  if (!narrowable()) return readings;
  const AskPartOf<Got> ask = [&](std::span<const uint32_t> part, api::Tries tries) {
    return Ask(run, part, interval, tries, kind);
  };
  if (narrowing) narrowing();
  NarrowedOf<Got> narrowed = Narrow(batch, readings.error(), ask, run.narrow, lastTry);
  const auto lone = [](const Failure& f) { return f.fault == Fault::kDevice; };
  if (!narrowed.answered && !std::ranges::any_of(narrowed.unread, lone)) {
    // The batch fails as its last request did: its last try, when the narrowing made it whole.
    if (narrowed.unread.size() == 1 && narrowed.unread.front().count == batch.size()) {
      return std::unexpected(std::move(narrowed.unread.front().error));
    }
    return readings;
  }
  read.answered = narrowed.answered;
  std::ranges::move(narrowed.unread, std::back_inserter(read.parts));
  return std::move(narrowed.readings);
}

// Where each device of `batch` stands in it, by id, for the rows' positions.
class Positions {
 public:
  explicit Positions(std::span<const uint32_t> batch) : size_(batch.size()) {
    byId_.reserve(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) byId_.emplace_back(batch[i], i);
    std::ranges::stable_sort(byId_, {}, &Entry::first);
  }
  // The position of `device`; a device that the reply added gets one past the batch's end,
  // listed in `strays`.
  size_t Of(uint32_t device, std::vector<uint32_t>& strays) const {
    auto at = std::ranges::lower_bound(byId_, device, {}, &Entry::first);
    if (at != byId_.end() && at->first == device) return at->second;
    auto stray = std::ranges::find(strays, device);
    if (stray != strays.end()) return size_ + static_cast<size_t>(stray - strays.begin());
    strays.push_back(device);
    return size_ + strays.size() - 1;
  }

 private:
  using Entry = std::pair<uint32_t, size_t>;
  size_t size_;
  std::vector<Entry> byId_;
};

// With -history a batch's rows are stored in parts of this many, each all or nothing (in either
// store mode, as the bulk mode stores a batch), so that the rows of a long interval never stand
// in memory at once.
constexpr size_t kHistoryRows = 512;

// Stores the `count` rows that `rowAt` gives, in parts of `partRows` (with -history each all or
// nothing, else one statement per row in the default mode), and adds each device that
// the table refused a row of to `read`, once, with the first of its errors; `refused` gets how
// many of its rows were refused, by the device's position. Gives the failure of a store that
// failed, of Stage::kStop when the run was asked to stop before a part after the first.
std::expected<void, Failure> StoreRows(size_t count, size_t partRows,
                                       const std::function<Row(size_t)>& rowAt, BatchRun& run,
                                       BatchRead& read,
                                       std::vector<std::pair<size_t, size_t>>& refused) {
  Database::Session session = run.db->Hold();
  std::vector<Row> part;
  part.reserve(std::min(partRows, count));
  for (size_t first = 0; first < count; first += partRows) {
    if (first > 0 && run.stop != nullptr && run.stop->load()) {
      return std::unexpected(Failure{.stage = Stage::kStop, .error = {"stopped"}});
    }
    part.clear();
    for (size_t i = first; i < std::min(count, first + partRows); ++i) part.push_back(rowAt(i));
    const RowValues values = EncodeRows(part, run.source);
    auto stored = session.Store(*run.upsert, 8, values.values, run.policy.RefusedRows(),
                                run.policy.history ? Statements::kMultiRow : Statements::kEachRow);
    if (!stored) {
      return std::unexpected(Failure{.stage = Stage::kStore, .error = std::move(stored.error())});
    }
    for (RefusedRow& r : *stored) {
      const size_t position = part[r.row].position;
      auto seen = std::ranges::find(refused, position, &std::pair<size_t, size_t>::first);
      if (seen != refused.end()) {
        ++seen->second;
        continue;
      }
      refused.emplace_back(position, 1);
      read.parts.push_back(Failure{.stage = Stage::kStore,
                                   .first = position,
                                   .count = 1,
                                   .error = std::move(r.error),
                                   .fault = Fault::kDevice});
    }
  }
  return {};
}

// The rows of the latest readings, in id order: the server then fills its index pages one
// after the other instead of splitting them at random places, which keeps the table smaller and
// each insert cheaper.
std::vector<Row> LatestRows(const api::Meterings& readings, const Positions& positions,
                            std::vector<uint32_t>& strays) {
  std::vector<Row> rows;
  rows.reserve(readings.size());
  for (const auto& [device, reading] : readings) rows.push_back({device, &reading, 0});
  std::ranges::sort(rows, {}, &Row::device);
  for (Row& row : rows) row.position = positions.Of(row.device, strays);
  return rows;
}

// Every reading put in the order of its rows, day by day: the rows of one time in id order, then
// those of the next. So the first rows of a run are those of many devices, and a device whose
// readings the table refuses all is not taken for a table that refuses every row. Gives the
// number of devices that have a reading; their rows are made a part at a time, as they are
// stored, so that those of a long interval never stand in memory at once.
int SortEvery(api::Readings& readings, std::span<const uint32_t> batch, const Positions& positions,
              std::vector<uint32_t>& strays) {
  std::ranges::sort(readings, [](const api::Reading& a, const api::Reading& b) {
    return a.value.Timestamp != b.value.Timestamp ? a.value.Timestamp < b.value.Timestamp
                                                  : a.device < b.device;
  });
  std::vector<bool> seen(batch.size(), false);
  int devices = 0;
  for (const api::Reading& r : readings) {
    const size_t at = positions.Of(r.device, strays);
    if (at >= seen.size()) seen.resize(at + 1, false);
    if (!seen[at]) ++devices;
    seen[at] = true;
  }
  return devices;
}

}  // namespace

BatchRead ReadPart(std::span<const uint32_t> batch, BatchRun& run,
                   const std::function<void()>& narrowing) {
  BatchRead read;
  const auto fail = [&](Stage stage, api::Error e) {
    read.failed = Failure{.stage = stage, .first = 0, .count = batch.size(), .error = std::move(e)};
    return std::move(read);
  };
  if (!run.interval) return fail(Stage::kDate, run.interval.error());
  const Positions positions(batch);
  size_t count = 0, partRows = 0;
  std::function<Row(size_t)> rowAt;
  // What the rows point into, held until they are stored.
  api::Result<api::Meterings> latest;
  api::Result<api::History> every;
  std::vector<Row> rows;
  if (run.policy.history) {
    every = ReadHistory<api::History>(batch, *run.interval, run, read, narrowing);
    if (!every) return fail(Stage::kRead, std::move(every.error()));
    read.left = every->left;
    read.every = static_cast<int64_t>(every->readings.size());
    read.devices = SortEvery(every->readings, batch, positions, read.strays);
    count = every->readings.size();
    partRows = kHistoryRows;
    rowAt = [&](size_t i) {
      const api::Reading& r = every->readings[i];
      return Row{r.device, &r.value, positions.Of(r.device, read.strays)};
    };
  } else {
    latest = ReadHistory<api::Meterings>(batch, *run.interval, run, read, narrowing);
    if (!latest) return fail(Stage::kRead, std::move(latest.error()));
    read.devices = static_cast<int>(latest->size());
    rows = LatestRows(*latest, positions, read.strays);
    count = partRows = rows.size();
    rowAt = [&](size_t i) { return rows[i]; };
  }
  if (run.db == nullptr || count == 0) return read;
  if (!run.upsert) return fail(Stage::kStore, run.upsert.error());
  std::vector<std::pair<size_t, size_t>> refused;  // rows refused, by the device's position
  if (auto stored = StoreRows(count, partRows, rowAt, run, read, refused); !stored) {
    return fail(stored.error().stage, std::move(stored.error().error));
  }
  // A device whose rows the table refused counts as not read, as one that the platform refused;
  // with -history only one that kept none of its rows.
  if (refused.empty()) return read;
  std::vector<size_t> rowsAt(batch.size() + read.strays.size(), 0);  // rows of each position
  for (size_t i = 0; i < count; ++i) ++rowsAt[rowAt(i).position];
  for (const auto& [position, refusedRows] : refused) {
    if (rowsAt[position] == refusedRows) --read.devices;
  }
  return read;
}

}  // namespace vornakell
