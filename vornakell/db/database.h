#pragma once

// The store path: the database handle that the tool holds. The store's files, each using only
// the ones under it (none reaches up, and none reaches into the tool around it), are in the
// layer map of README.md ("Layout"), which scripts/check-includes.sh holds them to.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vornakell/api/error.h>

#include "vornakell/db/dsn.h"
#include "vornakell/db/refused_row.h"
#include "vornakell/db/statement.h"

namespace vornakell {

class Pool;
class Conn;
struct Settings;

// The database handle: a pool of server connections opened on demand, at most two
// kept idle (in bulk mode four, as many as bulk stores run at once), safe for use by many
// threads; each session holds a connection of its own.
class Database {
 public:
  class Session;

  // Creates the pool, opens the first connection and pings the server on it.
  [[nodiscard]] static api::Result<std::unique_ptr<Database>> Open(const DSN& dsn);
  ~Database();

  // A session for a sequence of statements of one thread; it must end before the handle.
  [[nodiscard]] Session Hold();

  // The rows that the stores of all sessions have committed so far: in bulk mode the rows of a
  // batch (or of a part of it) once its transaction is committed.
  [[nodiscard]] int64_t RowsCommitted() const;

 private:
  friend struct TestHooks;  // what the tests reach behind this interface (test_hooks.h)
  explicit Database(std::unique_ptr<Pool> pool);
  [[nodiscard]] static api::Result<std::unique_ptr<Database>> OpenWith(Settings settings);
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

  // Stores rows of `width` values each, as the batch writer does (WriteRows in writer.h):
  // by default one statement per row, each committed on its own, up to the first failure; with
  // bulk in the connection string or Statements::kMultiRow all rows or none. The statement must
  // be idempotent.
  // With OnRefusedRow::kSetApart a row that the table refuses for its own data fails only
  // itself: the others are stored, and the refused ones given back (in bulk mode each part of a
  // split batch all or nothing); but a table that refuses every row that the handle's stores
  // try alone, while none of their rows is stored, fails this store and every later one at its
  // first refusal, with the server's error of kind kInvalidInput.
  [[nodiscard]] api::Result<std::vector<RefusedRow>> Store(
      const RowsStatement& statement, size_t width, std::span<const Param> values,
      OnRefusedRow onRefused = OnRefusedRow::kFailStore,
      Statements statements = Statements::kEachRow);

  // Runs one statement as text and gives the first column of its first row as text (empty for
  // none or NULL).
  [[nodiscard]] api::Result<std::string> Value(std::string_view query);

 private:
  friend class Database;
  friend struct TestHooks;
  explicit Session(Pool& pool);
  Pool& pool_;
  std::unique_ptr<Conn> conn_;  // none before the first statement and after a lost connection
};

}  // namespace vornakell
