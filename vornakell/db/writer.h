#pragma once

// The batch writer: how the rows of a batch reach the table, and what is done when that fails.

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <vornakell/api/error.h>

#include "vornakell/db/pool.h"
#include "vornakell/db/refused_row.h"
#include "vornakell/db/statement.h"

namespace vornakell {

// Runs one statement on `held` (taken from `pool` when there is none or it died); one that
// certainly did not run goes once more on another connection. A connection that a failure
// leaves unusable is let go.
[[nodiscard]] api::Status RunStatement(Pool& pool, std::unique_ptr<Conn>& held,
                                       std::string_view query, std::span<const Param> params);

// Stores rows of `width` values each with `statement`, on `held` as RunStatement does, and
// counts the rows committed in the pool's rowsCommitted.
//
// By default one statement per row, each committed on its own, up to the first failure; with
// Statements::kMultiRow all rows or none, as in bulk mode (below), on `held` (which stays held)
// and without waiting for a turn among the bulk stores.
// In bulk mode all rows or none (on a table with transactions): the rows go in parts that keep
// to the connection's packet limit and to the placeholders of one statement, by MariaDB's array
// binding where the server has it and the settings allow, else as multi-row statements with
// bound values or, with interpolateParams, as text; in one transaction, committed when the last
// part is through and rolled back on a failure. A batch that a conflict rolled back (deadlock,
// lock wait time-out) goes again a few times after a short pause; one whose connection failed
// on the way goes once more on a fresh connection. At most Pool::kBulkStores bulk stores run at
// once, and `held` goes back to the pool at the end.
//
// With OnRefusedRow::kSetApart a row that the table refuses for its own data (RefusesRowData)
// fails only itself and is given back with its error. By default the rows after it are still
// written. In bulk mode and with Statements::kMultiRow rows refused so are isolated by halves: a
// refused part is split in two, each half stored all or nothing on its own (and split again when
// refused), down to single rows; a half whose other half was stored whole is known to be refused
// and is split at once.
// The parts stored before a later failure of another kind stay. For 1 refused row of 512 that
// makes 11 to 19 stores, the first of all rows included.
//
// A table that refuses every row is at fault rather than each row (Pool::RefusedAlone: the first
// rows that the pool's stores tried alone were all refused, and none of its rows was stored): the
// store fails with the refusal as TableFault gives it (the server's text and number, of kind
// kInvalidInput), and from then on every store of the pool fails so at its first refusal, without
// splitting.
//
// The statements must be idempotent (an upsert of the same values): a batch whose connection
// failed may have been stored before the failure, and storing it again must change nothing.
[[nodiscard]] api::Result<std::vector<RefusedRow>> WriteRows(
    Pool& pool, std::unique_ptr<Conn>& held, const RowsStatement& statement, size_t width,
    std::span<const Param> values, OnRefusedRow onRefused, Statements statements);

}  // namespace vornakell
