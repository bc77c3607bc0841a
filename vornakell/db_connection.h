#pragma once

// One server connection: login, session set-up, statements with a cache of prepared ones.

#include <mysql.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "api/error.h"
#include "vornakell/database.h"
#include "vornakell/dsn.h"

namespace vornakell {

// Settings for each new connection, worked out once from the connection string.
struct Settings {
  DSN dsn;
  std::string host;  // "localhost" for a Unix socket
  unsigned port = 0;
  std::string socket;
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  std::string charset;  // of the collation, used in the greeting when the client knows it
  std::string permittedLogins;
  BulkForm bulkForm = BulkForm::kBest;
  unsigned long flags = 0;
};

api::Result<Settings> MakeSettings(const DSN& dsn);

// A time limit in whole seconds (0: none), rounded up and clamped to what the client library
// and poll() can wait: they count milliseconds in an int, so about 24.8 days at most.
unsigned LimitSeconds(std::chrono::nanoseconds d);

// What to do with a connection after a statement.
enum class After { Keep, Drop, Retry };

struct Outcome {
  api::Status status;
  After after = After::Keep;
  unsigned code = 0;  // the client library's or the server's error number of a failure
};

class Conn {
 public:
  static api::Result<std::unique_ptr<Conn>> Open(const Settings& s);

  // A connection that the server closed, or that has anything unread, is not used again.
  bool Alive() const;

  Outcome Run(std::string_view query, std::span<const Param> params);
  // All rows of `width` values or none: multi-row statements within the packet limit, in one
  // transaction when there are several or when they are array executions.
  Outcome StoreRows(const RowsStatement& statement, size_t width, std::span<const Param> values);
  api::Result<std::string> QueryValue(std::string_view query);
  api::Status Ping();

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct MysqlCloser {
    void operator()(MYSQL* m) const { mysql_close(m); }
  };
  struct StmtCloser {
    void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
  };
  using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;
  using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

  Conn(MysqlPtr mysql, const Settings& s) : mysql_(std::move(mysql)), settings_(s) {}
  api::Status Setup();
  bool ServerHasBulkExecution() const;
  api::Status Query(std::string_view text);
  Outcome RunText(std::string_view text);
  Outcome RunPrepared(std::string_view query, std::span<const Param> params);
  Outcome RunArray(std::string_view query, size_t width, std::span<const Param> values);
  // The statement from the cache, prepared on first use.
  std::variant<MYSQL_STMT*, Outcome> Prepare(std::string_view query);
  api::Status Interpolate(std::string_view query, std::span<const Param> params);

  MysqlPtr mysql_;
  const Settings& settings_;
  int64_t maxPacket_ = 0;
  std::unordered_map<std::string, StmtPtr, TextHash, std::equal_to<>> stmts_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<uint64_t> numbers_;  // the columns of an array binding, one after the other
  std::vector<char*> texts_;
  std::vector<unsigned long> lengths_;
  std::string text_;
};

}  // namespace vornakell
