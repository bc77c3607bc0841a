/*
 * Lends connections last in, first out, testing each idle one when it is taken rather than when it
 * is returned.
 */
#include "vornakell/db/pool.h"

namespace vornakell {

api::Result<std::unique_ptr<Conn>> Pool::Take() {
  while (true) {
    std::unique_ptr<Conn> conn;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) break;
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    // Tested with the lock released, so other threads need not wait.
    if (conn->Alive()) return conn;
  }
  return Conn::Open(settings_);
}

void Pool::Put(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  if (idle_.size() < (settings_.dsn.bulk ? size_t{kBulkStores} : kMaxIdle)) {
    idle_.push_back(std::move(conn));
  }
  // Otherwise the connection closes as conn goes; the lock is held only briefly for that.
}

bool Pool::RefusedAlone() {
  // fetch_add gives the earlier count, so the third call sees 2 + 1 >= 3; later commits never
  // clear the flag.
  if (refusedAlone_.fetch_add(1) + 1 >= kTableFaultRows && rowsCommitted.load() == 0)
    tableAtFault_ = true;
  return tableAtFault_.load();
}

api::Status Pool::Ready(std::unique_ptr<Conn>& held) {
  // Dropped first, so a failed Take leaves held empty.
  if (held && !held->Alive()) held.reset();
  if (held) return {};
  auto taken = Take();
  if (!taken) return std::unexpected(taken.error());
  held = std::move(*taken);
  return {};
}

}  // namespace vornakell
