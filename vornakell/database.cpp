#include "vornakell/database.h"

#include <mysqld_error.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <semaphore>
#include <thread>
#include <vector>

#include "vornakell/db_connection.h"

namespace vornakell {

// The pool: server connections opened on demand, at most kMaxIdle kept idle (in bulk mode
// kBulkStores, so that the connections of the stores outlive the waves of batches).
struct Database::Impl {
  Settings settings;
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;
  std::atomic<int> conflicts{0}, reconnects{0};

  static constexpr size_t kMaxIdle = 2;
  // Bulk stores that run at once. A bulk store keeps the server busy on its own; more of them
  // at once only contend for the same index pages (measured: 512-row executions on 21
  // connections give half the rows/s of 4 connections, for twice the server CPU).
  static constexpr int kBulkStores = 4;
  std::counting_semaphore<kBulkStores> bulkSlots{kBulkStores};

  api::Result<std::unique_ptr<Conn>> Take() {
    while (true) {
      std::unique_ptr<Conn> conn;
      {
        std::lock_guard lock(mu);
        if (idle.empty()) break;
        conn = std::move(idle.back());
        idle.pop_back();
      }
      if (conn->Alive()) return conn;
    }
    return Conn::Open(settings);
  }

  void Put(std::unique_ptr<Conn> conn) {
    std::lock_guard lock(mu);
    if (idle.size() < (settings.dsn.bulk ? size_t{kBulkStores} : kMaxIdle)) {
      idle.push_back(std::move(conn));
    }
    // Otherwise the connection closes as conn goes; the lock is held only briefly for that.
  }
};

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() = default;

api::Result<std::unique_ptr<Database>> Database::Open(const DSN& dsn, BulkForm form) {
  auto settings = MakeSettings(dsn);
  if (!settings) return std::unexpected(settings.error());
  settings->bulkForm = form;
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(*settings);
  auto conn = impl->Take();
  if (!conn) return std::unexpected(conn.error());
  if (auto ping = (*conn)->Ping(); !ping) return std::unexpected(ping.error());
  impl->Put(std::move(*conn));
  return std::unique_ptr<Database>(new Database(std::move(impl)));
}

api::Status Database::Execute(std::string_view query, std::span<const Param> params) {
  return Hold().Execute(query, params);
}

Database::Session Database::Hold() { return Session(*impl_); }

vornakell::Retries Database::Retries() const {
  return {impl_->conflicts.load(), impl_->reconnects.load()};
}

struct Database::Session::Held {
  std::unique_ptr<Conn> conn;  // none before the first statement and after a lost connection

  // Makes sure that a live connection is held.
  api::Status Ready(Impl& pool) {
    // The server may have closed the held connection since the last statement.
    if (conn && !conn->Alive()) conn.reset();
    if (conn) return {};
    auto taken = pool.Take();
    if (!taken) return std::unexpected(taken.error());
    conn = std::move(*taken);
    return {};
  }
};

Database::Session::Session(Impl& pool) : pool_(pool), held_(std::make_unique<Held>()) {}

Database::Session::~Session() {
  if (held_->conn) pool_.Put(std::move(held_->conn));
}

api::Status Database::Session::Execute(std::string_view query, std::span<const Param> params) {
  for (bool retried = false;; retried = true) {
    if (auto ready = held_->Ready(pool_); !ready) return ready;
    Outcome outcome = held_->conn->Run(query, params);
    if (outcome.after != After::Keep) held_->conn.reset();
    if (outcome.after != After::Retry || retried) return std::move(outcome.status);
  }
}

api::Status Database::Session::Store(const RowsStatement& statement, size_t width,
                                     std::span<const Param> values) {
  if (values.empty()) return {};
  if (!pool_.settings.dsn.bulk) {
    const std::string query = statement.Rows(1);
    for (size_t at = 0; at < values.size(); at += width) {
      if (auto done = Execute(query, values.subspan(at, width)); !done) return done;
    }
    return {};
  }
  // One of the few slots for the whole store, retries included; the connection goes back to
  // the pool before the slot is free, so that the next store finds it there.
  pool_.bulkSlots.acquire();
  struct Slot {
    Session& session;
    ~Slot() {
      if (session.held_->conn) session.pool_.Put(std::move(session.held_->conn));
      session.pool_.bulkSlots.release();
    }
  } slot{*this};
  constexpr int kConflictRetries = 3;
  int conflicts = 0;
  bool reconnected = false;
  while (true) {
    if (auto ready = held_->Ready(pool_); !ready) return ready;
    Outcome outcome = held_->conn->StoreRows(statement, width, values);
    if (outcome.status) return {};
    if (outcome.after != After::Keep) held_->conn.reset();
    // The server rolled the whole batch back: after a short pause, so that the other side can
    // finish, it goes again.
    bool conflict = outcome.code == ER_LOCK_DEADLOCK || outcome.code == ER_LOCK_WAIT_TIMEOUT;
    if (conflict && conflicts < kConflictRetries) {
      ++conflicts;
      ++pool_.conflicts;
      thread_local std::minstd_rand random{std::random_device{}()};
      std::uniform_int_distribution<int> ms(10, 40 * conflicts);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms(random)));
      continue;
    }
    // The connection went while the batch was in flight: nothing or all of it was stored, and
    // storing the same values again changes nothing.
    if (outcome.after != After::Keep && !reconnected) {
      reconnected = true;
      ++pool_.reconnects;
      continue;
    }
    return std::move(outcome.status);
  }
}

api::Result<std::string> Database::QueryValue(std::string_view query) {
  auto conn = impl_->Take();
  if (!conn) return std::unexpected(conn.error());
  auto value = (*conn)->QueryValue(query);
  impl_->Put(std::move(*conn));
  return value;
}

}  // namespace vornakell
