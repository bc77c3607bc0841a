#pragma once

// The pool of server connections behind the database handle.

#include <atomic>
#include <memory>
#include <mutex>
#include <semaphore>
#include <vector>

#include <vornakell/api/error.h>

#include "vornakell/db/conn.h"
#include "vornakell/db/settings.h"

namespace vornakell {

// Server connections opened on demand, at most kMaxIdle kept idle (in bulk mode kBulkStores,
// so that the connections of the stores outlive the waves of batches); safe for use by many
// threads.
class Pool {
 public:
  static constexpr size_t kMaxIdle = 2;
  // Bulk stores that run at once. A bulk store keeps the server busy on its own; more of them
  // at once only contend for the same index pages (measured: 512-row executions on 21
  // connections give half the rows/s of 4 connections, for twice the server CPU).
  static constexpr int kBulkStores = 4;

  explicit Pool(Settings settings) : settings_(std::move(settings)) {}

  const Settings& settings() const { return settings_; }

  // An idle connection that is still alive, or else a new one.
  [[nodiscard]] api::Result<std::unique_ptr<Conn>> Take();
  // Keeps the connection idle, or closes it when enough are.
  void Put(std::unique_ptr<Conn> conn);
  // Makes sure that `held` is a live connection: the server may have closed it since its last
  // statement, and a dead one is replaced.
  [[nodiscard]] api::Status Ready(std::unique_ptr<Conn>& held);

  // The rows that the stores try alone (by default every row; in bulk mode a row of a refused
  // part, split down to itself) and that the table refuses for their data. When it refuses each
  // of the first kTableFaultRows of them while no row of the handle's stores has been stored, it
  // refuses every row (a column too small for any reading): from then on the table is at fault,
  // for every store of the handle.
  static constexpr int kTableFaultRows = 3;

  // Notes such a row; gives whether the table is at fault now.
  [[nodiscard]] bool RefusedAlone();
  [[nodiscard]] bool TableAtFault() const { return tableAtFault_.load(); }

  std::counting_semaphore<kBulkStores> bulkSlots{kBulkStores};
  std::atomic<int> conflicts{0}, reconnects{0};  // what bulk stores repeated
  std::atomic<int64_t> rowsCommitted{0};         // by the stores of the batch writer

 private:
  const Settings settings_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::atomic<int> refusedAlone_{0};
  std::atomic<bool> tableAtFault_{false};
};

}  // namespace vornakell
