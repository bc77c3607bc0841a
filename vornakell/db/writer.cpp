#include "vornakell/db/writer.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "vornakell/db/store_error.h"

namespace vornakell {
namespace {

constexpr size_t kMaxPlaceholders = 65535;  // of one prepared statement
constexpr int kConflictRetries = 3;

// The most bytes that one row adds to a multi-row statement's packet, as text with escaped values
// or as bound values: the worse of the two.
size_t RowBytes(const RowsStatement& st, std::span<const Param> row) {
  size_t text = st.row.size() + 1, bound = 2 * row.size() + (row.size() + 7) / 8;
  for (const Param& p : row) {
    if (const auto* v = std::get_if<std::string_view>(&p)) {
      text += 2 * v->size() + 2;
      bound += LengthEncodedSize(v->size()) + v->size();
    } else {
      text += 20;
      bound += 8;
    }
  }
  return std::max(text, bound);
}

// Where the parts of a batch end (indices into `values`): each within the packet limit and the
// placeholders of one statement. A row too large for any part goes alone and is refused with
// the packet limit's text.
std::vector<size_t> PlanParts(const RowsStatement& st, size_t width, std::span<const Param> values,
                              int64_t maxPacket) {
  const size_t fixed = st.head.size() + st.tail.size() + 16;
  const size_t maxValues = kMaxPlaceholders - kMaxPlaceholders % width;
  std::vector<size_t> ends;
  size_t bytes = fixed, begin = 0;
  for (size_t at = 0; at < values.size(); at += width) {
    size_t row = RowBytes(st, values.subspan(at, width));
    if (at > begin && (static_cast<int64_t>(bytes + row) > maxPacket || at - begin == maxValues)) {
      ends.push_back(at);
      begin = at;
      bytes = fixed;
    }
    bytes += row;
  }
  ends.push_back(values.size());
  return ends;
}

// One attempt at storing `values` all or nothing on `conn`.
[[nodiscard]] api::Status StoreOnce(Conn& conn, const RowsStatement& st, size_t width,
                                    std::span<const Param> values) {
  const Settings& settings = conn.settings();
  const std::vector<size_t> ends = PlanParts(st, width, values, conn.MaxPacket());
  const bool arrays = settings.bulkForm == BulkForm::kBest && !settings.dsn.interpolateParams &&
                      conn.ServerHasBulkExecution();
  // The server's reply to an array execution in autocommit can be a plain OK although the commit
  // after it failed (a Galera node that drops out of the cluster while the rows are replicated):
  // only an explicit COMMIT reports that, so array executions always run in a transaction.
  const bool transaction = arrays || ends.size() > 1;
  if (transaction) {
    if (auto begun = conn.Query("START TRANSACTION"); !begun) return begun;
  }
  size_t begin = 0;
  for (size_t end : ends) {
    auto part = values.subspan(begin, end - begin);
    auto done = arrays ? conn.RunArray(st.Rows(1), width, part)
                       : conn.Run(st.Rows(part.size() / width), part);
    if (!done) {
      // A connection that stays in use must not carry the parts before into its next
      // transaction; one that is let go has ended the transaction with it.
      if (transaction && KeepsConnection(done.error(), settings.dsn.rejectReadOnly))
        (void)conn.Query("ROLLBACK");
      return done;
    }
    begin = end;
  }
  if (transaction) return conn.Query("COMMIT");
  return {};
}

// What the stores of one bulk batch may still repeat, shared by the parts of a split batch.
struct Repeats {
  int conflicts = 0;
  bool reconnected = false;
};

// Stores `values` all or nothing on `held` (StoreOnce), going again after a conflict or a lost
// connection as far as `repeats` allow.
[[nodiscard]] api::Status StoreWhole(Pool& pool, std::unique_ptr<Conn>& held,
                                     const RowsStatement& statement, size_t width,
                                     std::span<const Param> values, Repeats& repeats) {
  const bool rejectReadOnly = pool.settings().dsn.rejectReadOnly;
  while (true) {
    if (auto ready = pool.Ready(held); !ready) return ready;
    auto stored = StoreOnce(*held, statement, width, values);
    if (stored) {
      pool.rowsCommitted += static_cast<int64_t>(values.size() / width);
      return {};
    }
    const api::Error& e = stored.error();
    const bool kept = KeepsConnection(e, rejectReadOnly);
    if (!kept) held.reset();
    // The server rolled the whole batch back: after a short pause, so that the other side can
    // finish, it goes again.
    if (Conflicts(e) && repeats.conflicts < kConflictRetries) {
      ++repeats.conflicts;
      ++pool.conflicts;
      thread_local std::minstd_rand random{std::random_device{}()};
      std::uniform_int_distribution<int> ms(10, 40 * repeats.conflicts);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms(random)));
      continue;
    }
    // The connection went while the batch was on the way: nothing or all of it was stored, and
    // storing the same values again changes nothing.
    if (!kept && !repeats.reconnected) {
      repeats.reconnected = true;
      ++pool.reconnects;
      continue;
    }
    return stored;
  }
}

// Stores `values`, whose first row is row `first` of the batch, setting apart the rows that the
// table refuses for their own data (WriteRows). `refusedKnown`: the part is known to hold such a
// row, so it is split without being tried whole; a single row is always tried, for its error.
[[nodiscard]] api::Status StoreSettingApart(Pool& pool, std::unique_ptr<Conn>& held,
                                            const RowsStatement& statement, size_t width,
                                            std::span<const Param> values, size_t first,
                                            bool refusedKnown, Repeats& repeats,
                                            std::vector<RefusedRow>& refused) {
  const size_t rows = values.size() / width;
  if (!refusedKnown || rows == 1) {
    auto stored = StoreWhole(pool, held, statement, width, values, repeats);
    if (stored || !RefusesRowData(stored.error())) return stored;
    if (rows == 1 ? pool.RefusedAlone() : pool.TableAtFault())
      return std::unexpected(TableFault(std::move(stored.error())));
    if (rows == 1) {
      refused.push_back(RefusedRow{.row = first, .error = stored.error()});
      return {};
    }
  }
  const size_t half = rows / 2;
  const size_t before = refused.size();
  if (auto done = StoreSettingApart(pool, held, statement, width, values.first(half * width), first,
                                    false, repeats, refused);
      !done) {
    return done;
  }
  return StoreSettingApart(pool, held, statement, width, values.subspan(half * width), first + half,
                           refused.size() == before, repeats, refused);
}

// Stores `values` all or nothing, or with OnRefusedRow::kSetApart all but the rows that the
// table refuses (given back).
[[nodiscard]] api::Result<std::vector<RefusedRow>> StoreAll(Pool& pool, std::unique_ptr<Conn>& held,
                                                            const RowsStatement& statement,
                                                            size_t width,
                                                            std::span<const Param> values,
                                                            OnRefusedRow onRefused) {
  Repeats repeats;
  std::vector<RefusedRow> refused;
  auto stored =
      onRefused == OnRefusedRow::kSetApart
          ? StoreSettingApart(pool, held, statement, width, values, 0, false, repeats, refused)
          : StoreWhole(pool, held, statement, width, values, repeats);
  if (!stored) return std::unexpected(stored.error());
  return refused;
}

[[nodiscard]] api::Result<std::vector<RefusedRow>> WriteBulk(
    Pool& pool, std::unique_ptr<Conn>& held, const RowsStatement& statement, size_t width,
    std::span<const Param> values, OnRefusedRow onRefused) {
  // One of the few slots for the whole store, retries included; the connection goes back to
  // the pool before the slot is free, so that the next store finds it there.
  pool.bulkSlots.acquire();
  struct Slot {
    Pool& pool;
    std::unique_ptr<Conn>& held;
    ~Slot() {
      if (held) pool.Put(std::move(held));
      pool.bulkSlots.release();
    }
  } slot{pool, held};
  return StoreAll(pool, held, statement, width, values, onRefused);
}

}  // namespace

api::Status RunStatement(Pool& pool, std::unique_ptr<Conn>& held, std::string_view query,
                         std::span<const Param> params) {
  const bool rejectReadOnly = pool.settings().dsn.rejectReadOnly;
  for (bool retried = false;; retried = true) {
    if (auto ready = pool.Ready(held); !ready) return ready;
    auto done = held->Run(query, params);
    if (done) return done;
    if (!KeepsConnection(done.error(), rejectReadOnly)) held.reset();
    if (!NeverRan(done.error(), rejectReadOnly) || retried) return done;
  }
}

api::Result<std::vector<RefusedRow>> WriteRows(Pool& pool, std::unique_ptr<Conn>& held,
                                               const RowsStatement& statement, size_t width,
                                               std::span<const Param> values,
                                               OnRefusedRow onRefused, Statements statements) {
  if (values.empty()) return {};
  if (pool.settings().dsn.bulk) return WriteBulk(pool, held, statement, width, values, onRefused);
  if (statements == Statements::kMultiRow) {
    return StoreAll(pool, held, statement, width, values, onRefused);
  }
  const std::string query = statement.Rows(1);
  std::vector<RefusedRow> refused;
  for (size_t at = 0; at < values.size(); at += width) {
    auto done = RunStatement(pool, held, query, values.subspan(at, width));
    if (done) {
      ++pool.rowsCommitted;
    } else if (onRefused == OnRefusedRow::kSetApart && RefusesRowData(done.error())) {
      if (pool.RefusedAlone()) return std::unexpected(TableFault(std::move(done.error())));
      refused.push_back(RefusedRow{.row = at / width, .error = done.error()});
    } else {
      return std::unexpected(done.error());
    }
  }
  return refused;
}

}  // namespace vornakell
