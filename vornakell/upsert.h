#pragma once

// The store step's fixed facts, shared by the tool, the simulator and the benchmarks: how many
// devices a batch holds, how many batches run at once, and the statement that stores rows.

#include <cstddef>
#include <string>
#include <string_view>

#include "vornakell/db/statement.h"

namespace vornakell {

inline constexpr int kBatchSize = 512;  // devices per history request and per batch
inline constexpr int kMaxRunning = 20;  // the scheduler waits once more than this many run
inline constexpr int kMaxWorkers = kMaxRunning + 1;  // batches that run at most at once
// The largest history reply that a batch takes: 512 devices over 31 days are about 2 MB, so this
// leaves eight times that, and 21 batches never hold more than 336 MiB of replies, a third of a
// board with 1 GiB and well inside the address space of a 32-bit process.
inline constexpr size_t kMaxHistoryReply = size_t{16} << 20;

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
