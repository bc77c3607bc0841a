#pragma once

// Whether the target table fits the run, checked once, right after the database opens and before
// the platform is asked for any history: a table that cannot take the rows, or would keep other
// rows than the run stores, fails the run at once instead of every batch after its request.

#include <string>
#include <string_view>

#include <vornakell/api/error.h>

#include "vornakell/db/database.h"

namespace vornakell {

struct TargetTable {
  std::string_view schema;  // empty: the connection's database
  std::string_view name;
  // The upsert of no row into the table: the server checks the table, its columns and the
  // account's rights to insert and update them as for the rows, and changes nothing.
  std::string_view probe;
  // Every reading a row (-history): the table must keep a row per device and time.
  bool series = false;
};

// Runs the probe and, for a series, reads the table's unique keys; two statements in all, whatever
// the number of rows. A series table needs a unique key (primary or unique) on exactly `modem_id`
// and `ts`; a further unique key may stand beside it only when it cannot merge rows of other keys:
// one that holds both columns too, or one with an AUTO_INCREMENT column (a surrogate key).
// Without a series any table that takes the rows passes, with whatever keys.
//
// A table that does not fit is an error of kind kInvalidInput (a setting to mend): the server's
// own for a missing table, a missing column or a missing right, else a text that says what the
// table lacks. A failure that says nothing of the table (a lost connection, a read-only server)
// is no verdict: the check passes, and the batches meet that failure as they would without it.
[[nodiscard]] api::Status CheckTable(Database& db, const TargetTable& table);

}  // namespace vornakell
