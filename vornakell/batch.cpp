#include "vornakell/batch.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "api/driver_tervane7.h"
#include "vornakell/table.h"

namespace vornakell {
namespace {

// The readings of `batch`: one request for all of it, and with -retry its narrowing when that
// fails so that a smaller request could pass. `read` gets the parts that were not read. A
// narrowing that reads nothing and finds no single device fails the batch as its request did.
api::Result<api::Meterings> ReadHistory(std::span<const uint32_t> batch, const Interval& interval,
                                        BatchRun& run, BatchRead& read) {
  auto readings =
      api::DriverTervane7History_1_0_98_2_0_255(run.conn, batch, interval.from, interval.to);
  read.answered = readings.has_value();
  if (readings || !run.policy.retry || !Narrowable(readings.error())) return readings;
  const auto ask = [&](std::span<const uint32_t> part) {
    return api::DriverTervane7History_1_0_98_2_0_255(run.conn, part, interval.from, interval.to,
                                                     api::Tries::kOnce);
  };
  Narrowed narrowed = Narrow(batch, readings.error(), ask, run.narrow);
  if (!narrowed.answered && !std::ranges::any_of(narrowed.unread, &UnreadPart::device)) {
    return readings;
  }
  read.answered = narrowed.answered;
  for (UnreadPart& part : narrowed.unread) {
    read.parts.push_back(Failure{.stage = Stage::kRead,
                                 .first = part.first,
                                 .count = part.count,
                                 .error = std::move(part.error),
                                 .device = part.device});
  }
  return std::move(narrowed.readings);
}

// The rows of `readings` in id order, each with its device's position in the batch (a device
// that the reply added gets one past the batch's end, listed in `strays`). In id order the
// server fills its index pages one after the other instead of splitting them at random places,
// which keeps the table smaller and each insert cheaper.
std::vector<Row> SortedRows(std::span<const uint32_t> batch, const api::Meterings& readings,
                            std::vector<uint32_t>& strays) {
  std::vector<std::pair<uint32_t, size_t>> positions;
  positions.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) positions.emplace_back(batch[i], i);
  std::ranges::stable_sort(positions, {}, &std::pair<uint32_t, size_t>::first);
  std::vector<Row> rows;
  rows.reserve(readings.size());
  for (const auto& [device, reading] : readings) rows.push_back({device, &reading, 0});
  std::ranges::sort(rows, {}, &Row::device);
  for (Row& row : rows) {
    auto at =
        std::ranges::lower_bound(positions, row.device, {}, &std::pair<uint32_t, size_t>::first);
    if (at != positions.end() && at->first == row.device) {
      row.position = at->second;
    } else {
      row.position = batch.size() + strays.size();
      strays.push_back(row.device);
    }
  }
  return rows;
}

}  // namespace

BatchRead ReadPart(std::span<const uint32_t> batch, BatchRun& run) {
  BatchRead read;
  const auto fail = [&](Stage stage, api::Error e) {
    read.failed = Failure{.stage = stage, .first = 0, .count = batch.size(), .error = std::move(e)};
    return std::move(read);
  };
  if (!run.interval) return fail(Stage::kDate, run.interval.error());
  auto readings = ReadHistory(batch, *run.interval, run, read);
  if (!readings) return fail(Stage::kRead, std::move(readings.error()));
  read.readings = static_cast<int>(readings->size());
  if (run.db == nullptr || readings->empty()) return read;
  if (!run.upsert) return fail(Stage::kStore, run.upsert.error());

  const std::vector<Row> rows = SortedRows(batch, *readings, read.strays);
  const RowValues values = EncodeRows(rows, run.source);
  auto refused = run.db->Hold().Store(*run.upsert, 8, values.values, run.policy.RefusedRows());
  if (!refused) return fail(Stage::kStore, std::move(refused.error()));
  // A refused device counts as not read, as one that the platform refused.
  read.readings -= static_cast<int>(refused->size());
  for (RefusedRow& r : *refused) {
    read.parts.push_back(Failure{.stage = Stage::kStore,
                                 .first = rows[r.row].position,
                                 .count = 1,
                                 .error = std::move(r.error),
                                 .device = true});
  }
  return read;
}

}  // namespace vornakell
