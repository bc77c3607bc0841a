#pragma once

// The settings of every new connection, worked out once from the connection string.

#include <mysql.h>

#include <chrono>
#include <string>

#include <vornakell/api/error.h>

#include "vornakell/db/dsn.h"

namespace vornakell {

// How a bulk store sends a batch: kBest is MariaDB's array binding of the single-row statement
// where the server can execute it, else one multi-row statement; kMultiRow always the latter.
enum class BulkForm { kBest, kMultiRow };

struct Settings {
  DSN dsn;
  std::string host;  // "localhost" for a Unix socket
  unsigned port = 0;
  std::string socket;
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  std::string charset;  // of the collation, used in the greeting when the client knows it
  BulkForm bulkForm = BulkForm::kBest;  // another only in tests (test_hooks.h)
  unsigned long flags = 0;
};

[[nodiscard]] api::Result<Settings> MakeSettings(const DSN& dsn);

// A time limit in whole seconds (0: none), rounded up and clamped to what the client library
// and poll() can wait: they count milliseconds in an int, so about 24.8 days at most.
[[nodiscard]] unsigned LimitSeconds(std::chrono::nanoseconds d);

}  // namespace vornakell
