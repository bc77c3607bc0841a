/*
 * Puts the handle and its sessions on top of the connection pool. A one-off statement runs through
 * a temporary session, so it shares the path of held ones, and the session's destructor gives the
 * connection back.
 */
#include "vornakell/database.h"

#include "vornakell/db_pool.h"
#include "vornakell/db_writer.h"

namespace vornakell {

Database::Database(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
// Defined here because destroying pool_ needs the complete Pool, which the header only declares.
Database::~Database() = default;

api::Result<std::unique_ptr<Database>> Database::Open(const DSN& dsn, BulkForm form) {
  auto settings = MakeSettings(dsn);
  if (!settings) return std::unexpected(settings.error());
  settings->bulkForm = form;
  auto pool = std::make_unique<Pool>(std::move(*settings));
  auto conn = pool->Take();
  if (!conn) return std::unexpected(conn.error());
  // A failed ping returns before Put, so the connection is destroyed, ahead of the pool declared
  // before it.
  if (auto ping = (*conn)->Ping(); !ping) return std::unexpected(ping.error());
  pool->Put(std::move(*conn));
  return std::unique_ptr<Database>(new Database(std::move(pool)));
}

api::Status Database::Execute(std::string_view query, std::span<const Param> params) {
  return Hold().Execute(query, params);
}

Database::Session Database::Hold() { return Session(*pool_); }

vornakell::Retries Database::Retries() const {
  // Two separate loads: while stores run, the pair need not be one snapshot.
  return {pool_->conflicts.load(), pool_->reconnects.load()};
}

api::Result<std::string> Database::QueryValue(std::string_view query) {
  auto conn = pool_->Take();
  if (!conn) return std::unexpected(conn.error());
  auto value = (*conn)->QueryValue(query);
  // Goes back even when the query failed; value owns its text.
  pool_->Put(std::move(*conn));
  return value;
}

struct Database::Session::Held {
  std::unique_ptr<Conn> conn;  // none before the first statement and after a lost connection
};

Database::Session::Session(Pool& pool) : pool_(pool), held_(std::make_unique<Held>()) {}

Database::Session::~Session() {
  if (held_->conn) pool_.Put(std::move(held_->conn));
}

api::Status Database::Session::Execute(std::string_view query, std::span<const Param> params) {
  // held_->conn is still empty at the first statement and is filled through this reference.
  return RunStatement(pool_, held_->conn, query, params);
}

api::Status Database::Session::Store(const RowsStatement& statement, size_t width,
                                     std::span<const Param> values) {
  return WriteRows(pool_, held_->conn, statement, width, values);
}

}  // namespace vornakell
