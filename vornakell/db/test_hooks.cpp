/*
 * Lets tests open a database with a chosen bulk form, run their own statements through its
 * sessions and pool, and read the pool's repeat counters.
 */
#include "vornakell/db/test_hooks.h"

#include "vornakell/db/pool.h"
#include "vornakell/db/writer.h"

namespace vornakell {

api::Result<std::unique_ptr<Database>> TestHooks::Open(const DSN& dsn, BulkForm form) {
  auto settings = MakeSettings(dsn);
  if (!settings) return std::unexpected(settings.error());
  // Has to happen before the handle is opened, since a Pool keeps its settings const.
  settings->bulkForm = form;
  return Database::OpenWith(std::move(*settings));
}

api::Status TestHooks::Execute(Database& db, std::string_view query,
                               std::span<const Param> params) {
  auto session = db.Hold();
  return Execute(session, query, params);
}

api::Status TestHooks::Execute(Database::Session& session, std::string_view query,
                               std::span<const Param> params) {
  return RunStatement(session.pool_, session.conn_, query, params);
}

api::Result<std::string> TestHooks::QueryValue(Database& db, std::string_view query) {
  auto conn = db.pool_->Take();
  if (!conn) return std::unexpected(conn.error());
  auto value = (*conn)->QueryValue(query);
  // The connection goes back after a failed query too; the error is returned in value.
  db.pool_->Put(std::move(*conn));
  return value;
}

// The counters are loaded one after the other, so while stores run the pair may mix two moments.
vornakell::Retries TestHooks::Retries(const Database& db) {
  return {db.pool_->conflicts.load(), db.pool_->reconnects.load()};
}

}  // namespace vornakell
