#pragma once

// The statement that stores a batch's rows, shared by the tool and the benchmarks.

#include <string>
#include <string_view>

#include "vornakell/db/statement.h"

namespace vornakell {

inline constexpr std::string_view kUpsertColumns =
    " (`modem_id`,`ts`,`summ`,`T1`,`T2`,`T3`,`T4`,`ip`) ";
inline constexpr std::string_view kUpsertUpdate =
    " ON DUPLICATE KEY UPDATE `modem_id`=VALUES(`modem_id`),`ts`=VALUES(`ts`),"
    "`summ`=VALUES(`summ`),`T1`=VALUES(`T1`),`T2`=VALUES(`T2`),`T3`=VALUES(`T3`),"
    "`T4`=VALUES(`T4`),`ip`=VALUES(`ip`)";

// The upsert of rows of eight values into `quotedTable` (already quoted, e.g. `db`.`t`): the
// row with the same key is updated with the new values.
inline RowsStatement UpsertRows(std::string_view quotedTable) {
  std::string head = "INSERT INTO ";
  head.append(quotedTable).append(kUpsertColumns).append("VALUES ");
  return {std::move(head), "(?,?,?,?,?,?,?,?)", std::string(kUpsertUpdate)};
}

// The same upsert of no row at all: the server checks the table, its columns and the account's
// rights to insert and update them as for the upsert, and changes nothing.
inline std::string UpsertNoRow(std::string_view quotedTable) {
  std::string probe = "INSERT INTO ";
  probe.append(quotedTable).append(kUpsertColumns);
  probe.append("SELECT 0,0,0,0,0,0,0,'' FROM DUAL WHERE 0").append(kUpsertUpdate);
  return probe;
}

}  // namespace vornakell
