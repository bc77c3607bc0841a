#pragma once

// One server connection: login, session set-up, statements with a cache of prepared ones.

#include <mysql.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <vornakell/api/error.h>

#include "vornakell/db/handles.h"
#include "vornakell/db/settings.h"
#include "vornakell/db/statement.h"

namespace vornakell {

// The bytes of the length prefix of a value of n bytes in the protocol.
constexpr size_t LengthEncodedSize(size_t n) {
  return n < 251 ? 1 : n < (1u << 16) ? 3 : n < (1u << 24) ? 4 : 9;
}

class Conn {
 public:
  [[nodiscard]] static api::Result<std::unique_ptr<Conn>> Open(const Settings& s);

  const Settings& settings() const { return settings_; }
  // The packet limit of this connection.
  [[nodiscard]] int64_t MaxPacket() const { return maxPacket_; }
  // Whether the server executes a statement for arrays of values (MariaDB's bulk execution).
  [[nodiscard]] bool ServerHasBulkExecution() const;

  // A connection that the server closed, or that has anything unread, is not used again.
  [[nodiscard]] bool Alive() const;
  [[nodiscard]] api::Status Ping();

  // A statement as text, whatever it returns read and dropped.
  [[nodiscard]] api::Status Query(std::string_view text);
  // Runs one query and returns the first column of its first row as text (empty for none or
  // NULL).
  [[nodiscard]] api::Result<std::string> QueryValue(std::string_view query);
  // One statement with bound values (a prepared statement, or with interpolateParams the
  // client-side escaped text); without values as text.
  [[nodiscard]] api::Status Run(std::string_view query, std::span<const Param> params);
  // MariaDB's array binding: `query`, a statement of one row of `width` values, once for all
  // rows, which go in one packet column by column.
  [[nodiscard]] api::Status RunArray(std::string_view query, size_t width,
                                     std::span<const Param> values);

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Conn(MysqlPtr mysql, const Settings& s) : mysql_(std::move(mysql)), settings_(s) {}
  [[nodiscard]] api::Status Setup();
  [[nodiscard]] api::Status RunText(std::string_view text);
  [[nodiscard]] api::Status RunPrepared(std::string_view query, std::span<const Param> params);
  // The statement from the cache, prepared on first use.
  [[nodiscard]] api::Result<MYSQL_STMT*> Prepare(std::string_view query);
  [[nodiscard]] api::Status Interpolate(std::string_view query, std::span<const Param> params);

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
