/*
 * Opens a pool of server connections and lends them to sessions, which run their statements on one
 * connection until they end or lose it. A null `conn_` in a session means that it holds none, and
 * the next statement has to get one through the pool.
 */
#include "vornakell/db/database.h"

#include "vornakell/db/pool.h"
#include "vornakell/db/store_error.h"
#include "vornakell/db/writer.h"

namespace vornakell {

Database::Database(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
Database::~Database() = default;

api::Result<std::unique_ptr<Database>> Database::Open(const DSN& dsn) {
  auto settings = MakeSettings(dsn);
  if (!settings) return std::unexpected(settings.error());
  return OpenWith(std::move(*settings));
}

api::Result<std::unique_ptr<Database>> Database::OpenWith(Settings settings) {
  auto pool = std::make_unique<Pool>(std::move(settings));
  auto conn = pool->Take();
  if (!conn) return std::unexpected(conn.error());
  // On failure the connection and then the pool are destroyed on return, so a handle exists only
  // after a successful ping.
  if (auto ping = (*conn)->Ping(); !ping) return std::unexpected(ping.error());
  pool->Put(std::move(*conn));
  // `make_unique` could not reach the private constructor.
  return std::unique_ptr<Database>(new Database(std::move(pool)));
}

Database::Session Database::Hold() { return Session(*pool_); }

Database::Session::Session(Pool& pool) : pool_(pool) {}

Database::Session::~Session() {
  if (conn_) pool_.Put(std::move(conn_));
}

int64_t Database::RowsCommitted() const { return pool_->rowsCommitted.load(); }

api::Result<std::vector<RefusedRow>> Database::Session::Store(const RowsStatement& statement,
                                                              size_t width,
                                                              std::span<const Param> values,
                                                              OnRefusedRow onRefused,
                                                              Statements statements) {
  // `conn_` goes by reference, so the writer can fill, replace or drop the session's connection.
  return WriteRows(pool_, conn_, statement, width, values, onRefused, statements);
}

api::Result<std::string> Database::Session::Value(std::string_view query) {
  if (auto ready = pool_.Ready(conn_); !ready) return std::unexpected(ready.error());
  auto value = conn_->QueryValue(query);
  // Resetting destroys the connection, so the destructor cannot put it back into the pool; the
  // error is still returned, without another try.
  if (!value && !KeepsConnection(value.error(), pool_.settings().dsn.rejectReadOnly)) conn_.reset();
  return value;
}

}  // namespace vornakell
