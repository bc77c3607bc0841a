#include "vornakell/database.h"

#include <mutex>
#include <vector>

#include "vornakell/db_connection.h"

namespace vornakell {

// The pool: server connections opened on demand, at most kMaxIdle kept idle.
struct Database::Impl {
  Settings settings;
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;  // at most kMaxIdle

  static constexpr size_t kMaxIdle = 2;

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
    if (idle.size() < kMaxIdle) idle.push_back(std::move(conn));
    // Otherwise the connection closes as conn goes; the lock is held only briefly for that.
  }
};

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() = default;

api::Result<std::unique_ptr<Database>> Database::Open(const DSN& dsn) {
  auto settings = MakeSettings(dsn);
  if (!settings) return std::unexpected(settings.error());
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

struct Database::Session::Held {
  std::unique_ptr<Conn> conn;  // none before the first statement and after a lost connection
};

Database::Session::Session(Impl& pool) : pool_(pool), held_(std::make_unique<Held>()) {}

Database::Session::~Session() {
  if (held_->conn) pool_.Put(std::move(held_->conn));
}

api::Status Database::Session::Execute(std::string_view query, std::span<const Param> params) {
  for (bool retried = false;; retried = true) {
    // The server may have closed the held connection since the last statement.
    if (held_->conn && !held_->conn->Alive()) held_->conn.reset();
    if (!held_->conn) {
      auto conn = pool_.Take();
      if (!conn) return std::unexpected(conn.error());
      held_->conn = std::move(*conn);
    }
    Outcome outcome = held_->conn->Run(query, params);
    if (outcome.after != After::Keep) held_->conn.reset();
    if (outcome.after != After::Retry || retried) return std::move(outcome.status);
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
