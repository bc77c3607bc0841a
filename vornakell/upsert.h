#pragma once

// The store step's fixed facts, shared by the tool, the simulator and the benchmarks: how many
// devices a batch holds, how many batches run at once, and the statement that stores a row.

#include <string>
#include <string_view>

namespace vornakell {

inline constexpr int kBatchSize = 512;  // devices per history request and per batch
inline constexpr int kMaxRunning = 20;  // the scheduler waits once more than this many run
inline constexpr int kMaxWorkers = kMaxRunning + 1;  // batches that run at most at once

// The upsert of one row of eight values into `quotedTable` (already quoted, e.g. `db`.`t`).
inline std::string UpsertStatement(std::string_view quotedTable) {
  std::string q = "INSERT INTO ";
  q += quotedTable;
  q += " (`modem_id`,`ts`,`summ`,`T1`,`T2`,`T3`,`T4`,`ip`) VALUES (?,?,?,?,?,?,?,?)"
       " ON DUPLICATE KEY UPDATE `modem_id`=VALUES(`modem_id`),`ts`=VALUES(`ts`),"
       "`summ`=VALUES(`summ`),`T1`=VALUES(`T1`),`T2`=VALUES(`T2`),`T3`=VALUES(`T3`),"
       "`T4`=VALUES(`T4`),`ip`=VALUES(`ip`)";
  return q;
}

}  // namespace vornakell
