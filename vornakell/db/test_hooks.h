#pragma once

// What the tests reach behind the database handle: statements of their own, the form of a
// bulk store, and what bulk stores repeated. The tool uses none of it.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <vornakell/api/error.h>

#include "vornakell/db/database.h"
#include "vornakell/db/dsn.h"
#include "vornakell/db/settings.h"

namespace vornakell {

// What bulk stores had to repeat, counted over the handle's life.
struct Retries {
  int conflicts = 0;   // deadlocks, certification conflicts, lock wait time-outs
  int reconnects = 0;  // connections lost while a batch was in flight
};

struct TestHooks {
  // As Database::Open, with bulk stores sent in `form`.
  [[nodiscard]] static api::Result<std::unique_ptr<Database>> Open(const DSN& dsn, BulkForm form);

  // Executes one statement with bound values (a prepared statement, or with interpolateParams
  // the client-side escaped text), on a connection of the pool or on the session's.
  [[nodiscard]] static api::Status Execute(Database& db, std::string_view query,
                                           std::span<const Param> params);
  [[nodiscard]] static api::Status Execute(Database::Session& session, std::string_view query,
                                           std::span<const Param> params);

  // Runs one query and returns the first column of its first row as text (empty for none or
  // NULL).
  [[nodiscard]] static api::Result<std::string> QueryValue(Database& db, std::string_view query);

  // What bulk stores have repeated so far.
  [[nodiscard]] static vornakell::Retries Retries(const Database& db);
};

}  // namespace vornakell
