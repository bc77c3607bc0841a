#pragma once

// The statement that stores a batch's rows, shared by the tool and the benchmarks.

#include <string>
#include <string_view>

#include "vornakell/db/statement.h"

namespace vornakell {

// The upsert of rows of eight values into `quotedTable` (already quoted, e.g. `db`.`t`): the
// row with the same key is updated with the new values.
inline RowsStatement UpsertRows(std::string_view quotedTable) {
  std::string head = "INSERT INTO ";
  head.append(quotedTable).append(" (`modem_id`,`ts`,`summ`,`T1`,`T2`,`T3`,`T4`,`ip`) VALUES ");
  return {std::move(head), "(?,?,?,?,?,?,?,?)",
          " ON DUPLICATE KEY UPDATE `modem_id`=VALUES(`modem_id`),`ts`=VALUES(`ts`),"
          "`summ`=VALUES(`summ`),`T1`=VALUES(`T1`),`T2`=VALUES(`T2`),`T3`=VALUES(`T3`),"
          "`T4`=VALUES(`T4`),`ip`=VALUES(`ip`)"};
}

}  // namespace vornakell
