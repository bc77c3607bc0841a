#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "api/error.h"
#include "vornakell/dsn.h"
#include "vornakell/upsert.h"

namespace vornakell {

class Pool;

// A bound value: an unsigned integer or a text.
using Param = std::variant<uint64_t, std::string_view>;

// What a bulk store had to repeat, counted over the handle's life.
struct Retries {
  int conflicts = 0;   // deadlocks, certification conflicts, lock wait time-outs
  int reconnects = 0;  // connections lost while a batch was in flight
};

// How a bulk store sends a batch: kBest is MariaDB's array binding of the single-row statement
// where the server can execute it, else one multi-row statement; kMultiRow always the latter.
enum class BulkForm { kBest, kMultiRow };

// The database handle: a pool of server connections opened on demand, at most two
// kept idle (in bulk mode four, as many as bulk stores run at once), safe for use by many
// threads; each statement runs on a connection of its own.
class Database {
 public:
  class Session;

  // Creates the pool, opens the first connection and pings the server on it.
  static api::Result<std::unique_ptr<Database>> Open(const DSN& dsn,
                                                     BulkForm form = BulkForm::kBest);
  ~Database();

  // Executes one statement with bound values (a prepared statement, or with
  // interpolateParams the client-side escaped text).
  api::Status Execute(std::string_view query, std::span<const Param> params);

  // A session for a sequence of statements of one thread; it must end before the handle.
  Session Hold();

  // What bulk stores have repeated so far.
  vornakell::Retries Retries() const;

  // Runs one query and returns the first column of its first row as text (empty for none or
  // NULL); for checks of the session and for tests.
  api::Result<std::string> QueryValue(std::string_view query);

 private:
  explicit Database(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

// One pooled connection held for a sequence of statements, so that they skip the pool and
// re-use the connection's prepared statements; each statement still commits on its own.
// The connection is taken at the first statement and goes back to the pool when the session
// ends; before each statement it gets the pool's check that it is alive, and a dead one is
// replaced. Not for use by several threads at once.
class Database::Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // As Database::Execute, on the held connection.
  api::Status Execute(std::string_view query, std::span<const Param> params);

  // Stores rows of `width` values each, as the batch writer does (WriteRows in db_writer.h):
  // by default one statement per row, each committed on its own, up to the first failure; with
  // bulk in the connection string all rows or none. The statement must be idempotent.
  api::Status Store(const RowsStatement& statement, size_t width, std::span<const Param> values);

 private:
  friend class Database;
  struct Held;
  explicit Session(Pool& pool);
  Pool& pool_;
  std::unique_ptr<Held> held_;
};

}  // namespace vornakell
