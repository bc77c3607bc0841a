#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "api/error.h"
#include "vornakell/dsn.h"

namespace vornakell {

// A bound value: an unsigned integer or a text.
using Param = std::variant<uint64_t, std::string_view>;

// The database handle: a pool of server connections opened on demand, at most two
// kept idle, safe for use by many threads; each statement runs on a connection of
// its own.
class Database {
 public:
  // Creates the pool, opens the first connection and pings the server on it.
  static api::Result<std::unique_ptr<Database>> Open(const DSN& dsn);
  ~Database();

  // Executes one statement with bound values (a prepared statement, or with
  // interpolateParams the client-side escaped text).
  api::Status Execute(std::string_view query, std::span<const Param> params);

  // Runs one query and returns the first column of its first row as text (empty for none or
  // NULL); for checks of the session and for tests.
  api::Result<std::string> QueryValue(std::string_view query);

 private:
  struct Impl;
  explicit Database(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornakell
