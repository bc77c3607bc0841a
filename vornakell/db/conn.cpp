#include "vornakell/db/conn.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "vornakell/db/keepalive.h"
#include "vornakell/db/login.h"
#include "vornakell/db/store_error.h"

namespace vornakell {
namespace {

constexpr std::string_view kPacketTooLarge =
    "packet for query is too large. Try adjusting the 'max_allowed_packet' variable on the server";
constexpr size_t kMaxCachedStatements = 32;

}  // namespace

api::Result<std::unique_ptr<Conn>> Conn::Open(const Settings& s) {
  if (auto guarded = InitClientLibrary(); !guarded) return std::unexpected(guarded.error());
  MysqlPtr mysql(mysql_init(nullptr));
  if (!mysql) return api::Fail("out of memory");
  MYSQL* m = mysql.get();
  const DSN& dsn = s.dsn;
  unsigned protocol = s.protocol, noFiles = 0;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noFiles);
  if (unsigned t = LimitSeconds(dsn.timeout)) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
  if (unsigned t = LimitSeconds(dsn.readTimeout)) mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &t);
  if (unsigned t = LimitSeconds(dsn.writeTimeout)) mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &t);
  const char* charset =
      mariadb_get_charset_by_name(s.charset.c_str()) ? s.charset.c_str() : "utf8mb4";
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, charset);
  if (mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, PermittedLogins(dsn).c_str()) != 0)
    return std::unexpected(MysqlError(m));
  if (dsn.tls != TLSMode::Off) {
    my_bool verify = dsn.tls == TLSMode::Verify, enforce = dsn.tls != TLSMode::Preferred;
    mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (verify) mysql_optionsv(m, MYSQL_OPT_SSL_CAPATH, "/etc/ssl/certs");
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    // Setting it off would switch TLS off altogether.
    if (enforce) mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
  }

  ArmLoginGuards(dsn);
  const char* db = dsn.dbname.empty() ? nullptr : dsn.dbname.c_str();
  const char* socket = s.socket.empty() ? nullptr : s.socket.c_str();
  if (!mysql_real_connect(m, s.host.c_str(), dsn.user.c_str(), dsn.password.c_str(), db, s.port,
                          socket, s.flags)) {
    return std::unexpected(LoginError(m, s));
  }
  KeepAlive(m);
  if (!(m->server_capabilities & CLIENT_PROTOCOL_41)) return api::Fail(std::string(kNoProtocol41));
  bool requireTLS = dsn.tls == TLSMode::Verify || dsn.tls == TLSMode::SkipVerify;
  if (requireTLS && mysql_get_ssl_cipher(m) == nullptr) return api::Fail(std::string(kNoTLS));
  std::unique_ptr<Conn> conn(new Conn(std::move(mysql), s));
  if (auto setup = conn->Setup(); !setup) return std::unexpected(setup.error());
  return conn;
}

bool Conn::Alive() const {
  pollfd p{static_cast<int>(mysql_get_socket(mysql_.get())), POLLIN, 0};
  return p.fd >= 0 && poll(&p, 1, 0) == 0;
}

api::Status Conn::Ping() {
  if (mysql_ping(mysql_.get()) != 0) return std::unexpected(MysqlError(mysql_.get()));
  return {};
}

api::Status Conn::Query(std::string_view text) {
  MYSQL* m = mysql_.get();
  if (mysql_real_query(m, text.data(), text.size()) != 0) return std::unexpected(MysqlError(m));
  // Read and drop whatever the statement returned, so that the connection stays in step.
  do {
    ResultPtr(mysql_store_result(m));
    if (mysql_errno(m) != 0) return std::unexpected(MysqlError(m));
  } while (mysql_next_result(m) == 0);
  if (mysql_errno(m) != 0) return std::unexpected(MysqlError(m));
  return {};
}

// Collation, packet limit, character sets and session variables, after the login.
api::Status Conn::Setup() {
  MYSQL* m = mysql_.get();
  const DSN& dsn = settings_.dsn;
  MY_CHARSET_INFO current;
  mysql_get_character_set_info(m, &current);
  if (current.name == nullptr || dsn.collation != current.name) {
    auto set = Query("SET NAMES " + settings_.charset + " COLLATE " + dsn.collation);
    if (!set) return set;
  }
  maxPacket_ = dsn.maxAllowedPacket;
  // Bulk statements are as large as the limit allows, so they keep to the server's limit too:
  // a packet above it is refused and the connection closed.
  if (maxPacket_ <= 0 || dsn.bulk) {
    auto value = QueryValue("SELECT @@max_allowed_packet");
    if (!value) return std::unexpected(value.error());
    int64_t server = std::strtoll(value->c_str(), nullptr, 10) - 1;
    maxPacket_ = maxPacket_ <= 0 ? server : std::min(maxPacket_, server);
  }
  api::Status charset;
  for (const auto& name : dsn.charsets) {
    // The client's own switch also makes it escape for the new character set.
    if (mariadb_get_charset_by_name(name.c_str()) != nullptr) {
      charset = mysql_set_character_set(m, name.c_str()) == 0
                    ? api::Status{}
                    : api::Status{std::unexpected(MysqlError(m))};
    } else {
      charset = Query("SET NAMES " + name);
    }
    if (charset) break;
  }
  if (!charset) return charset;
  for (const auto& [name, value] : dsn.params) {
    auto set = Query("SET " + name + "=" + value);
    if (!set) return set;
  }
  // A value that the table would have to change (held to its column's range, cut short, turned
  // into a zero date) is refused, never stored changed and counted: every session adds
  // STRICT_ALL_TABLES to its sql_mode, whatever the session variables or the server's default
  // say. (A multi-row or array statement would otherwise only warn of such a value in a row after
  // its first on a table without transactions, and store it changed.)
  //
  // Every statement that the tool counts must be committed: the default mode relies on each
  // statement committing on its own, and the bulk mode opens its transactions itself. So
  // autocommit is turned on in the same statement, whatever the session variables, the server's
  // default or its init_connect (which the server runs before this) say.
  return Query(
      "SET SESSION sql_mode=CONCAT_WS(',',NULLIF(@@SESSION.sql_mode,''),'STRICT_ALL_TABLES'),"
      "autocommit=1");
}

api::Result<std::string> Conn::QueryValue(std::string_view query) {
  MYSQL* m = mysql_.get();
  if (mysql_real_query(m, query.data(), query.size()) != 0) return std::unexpected(MysqlError(m));
  ResultPtr res(mysql_store_result(m));
  if (!res) {
    if (mysql_errno(m) != 0) return std::unexpected(MysqlError(m));
    return std::string();
  }
  MYSQL_ROW row = mysql_fetch_row(res.get());
  if (row == nullptr || mysql_num_fields(res.get()) == 0 || row[0] == nullptr) return std::string();
  return std::string(row[0], mysql_fetch_lengths(res.get())[0]);
}

api::Status Conn::Run(std::string_view query, std::span<const Param> params) {
  if (params.empty()) return RunText(query);
  if (settings_.dsn.interpolateParams) {
    auto done = Interpolate(query, params);
    if (!done) return done;
    return RunText(text_);
  }
  return RunPrepared(query, params);
}

bool Conn::ServerHasBulkExecution() const {
  size_t extended = 0;
  mariadb_get_infov(mysql_.get(), MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extended);
  return ((static_cast<uint64_t>(extended) << 32) & MARIADB_CLIENT_STMT_BULK_OPERATIONS) != 0;
}

api::Status Conn::RunText(std::string_view text) {
  if (static_cast<int64_t>(text.size()) + 1 > maxPacket_)
    return api::Fail(std::string(kPacketTooLarge));
  return Query(text);
}

api::Status Conn::Interpolate(std::string_view query, std::span<const Param> params) {
  text_.clear();
  size_t next = 0;
  for (char c : query) {
    if (c != '?') {
      text_ += c;
      continue;
    }
    if (next == params.size()) break;
    const Param& p = params[next++];
    if (const auto* n = std::get_if<uint64_t>(&p)) {
      char digits[24];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *n);
      text_.append(digits, end);
    } else {
      std::string_view v = std::get<std::string_view>(p);
      size_t at = text_.size();
      text_.resize(at + 2 * v.size() + 3);
      text_[at] = '\'';
      unsigned long len =
          mysql_real_escape_string(mysql_.get(), &text_[at + 1], v.data(), v.size());
      text_.resize(at + 1 + len);
      text_ += '\'';
    }
  }
  size_t marks = std::ranges::count(query, '?');
  if (marks != params.size()) {
    return api::Fail("statement has " + std::to_string(marks) + " placeholders but " +
                     std::to_string(params.size()) + " values");
  }
  return {};
}

api::Result<MYSQL_STMT*> Conn::Prepare(std::string_view query) {
  auto it = stmts_.find(query);
  if (it == stmts_.end()) {
    if (static_cast<int64_t>(query.size()) + 1 > maxPacket_)
      return api::Fail(std::string(kPacketTooLarge));
    if (stmts_.size() >= kMaxCachedStatements) stmts_.clear();
    StmtPtr stmt(mysql_stmt_init(mysql_.get()));
    if (!stmt) return api::Fail("out of memory");
    if (mysql_stmt_prepare(stmt.get(), query.data(), query.size()) != 0)
      return std::unexpected(StmtError(stmt.get(), false));
    it = stmts_.emplace(std::string(query), std::move(stmt)).first;
  }
  return it->second.get();
}

api::Status Conn::RunPrepared(std::string_view query, std::span<const Param> params) {
  auto prepared = Prepare(query);
  if (!prepared) return std::unexpected(prepared.error());
  MYSQL_STMT* stmt = *prepared;
  if (mysql_stmt_param_count(stmt) != params.size()) {
    return api::Fail("statement has " + std::to_string(mysql_stmt_param_count(stmt)) +
                     " placeholders but " + std::to_string(params.size()) + " values");
  }

  // The execute packet: command, statement id, flags, iteration count, null bitmap, the
  // new-types flag, two bytes of type per value, then the values.
  size_t packet = 1 + 4 + 1 + 4 + (params.size() + 7) / 8 + 1 + 2 * params.size();
  binds_.assign(params.size(), MYSQL_BIND{});
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds_[i];
    if (const auto* n = std::get_if<uint64_t>(&params[i])) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<uint64_t*>(n);
      b.is_unsigned = 1;
      packet += 8;
    } else {
      std::string_view v = std::get<std::string_view>(params[i]);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(v.data());
      b.buffer_length = v.size();
      packet += LengthEncodedSize(v.size()) + v.size();
    }
  }
  if (static_cast<int64_t>(packet) > maxPacket_) return api::Fail(std::string(kPacketTooLarge));
  if (mysql_stmt_bind_param(stmt, binds_.data()) != 0)
    return std::unexpected(StmtError(stmt, false));
  if (mysql_stmt_execute(stmt) != 0) return std::unexpected(StmtError(stmt, true));
  if (mysql_stmt_field_count(stmt) > 0) {
    if (mysql_stmt_store_result(stmt) != 0) return std::unexpected(StmtError(stmt, true));
    mysql_stmt_free_result(stmt);
  }
  return {};
}

api::Status Conn::RunArray(std::string_view query, size_t width, std::span<const Param> values) {
  auto prepared = Prepare(query);
  if (!prepared) return std::unexpected(prepared.error());
  MYSQL_STMT* stmt = *prepared;
  if (mysql_stmt_param_count(stmt) != width) {
    return api::Fail("statement has " + std::to_string(mysql_stmt_param_count(stmt)) +
                     " placeholders but " + std::to_string(width) + " values");
  }
  const size_t rows = values.size() / width;
  numbers_.resize(values.size());
  texts_.resize(values.size());
  lengths_.resize(values.size());
  binds_.assign(width, MYSQL_BIND{});
  for (size_t c = 0; c < width; ++c) {
    MYSQL_BIND& b = binds_[c];
    const bool number = std::holds_alternative<uint64_t>(values[c]);
    for (size_t r = 0; r < rows; ++r) {
      const Param& p = values[r * width + c];
      if (std::holds_alternative<uint64_t>(p) != number)
        return api::Fail("the values of a column differ in type");
      size_t at = c * rows + r;
      if (number) {
        numbers_[at] = std::get<uint64_t>(p);
      } else {
        std::string_view v = std::get<std::string_view>(p);
        texts_[at] = const_cast<char*>(v.data());
        lengths_[at] = v.size();
      }
    }
    if (number) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &numbers_[c * rows];
      b.is_unsigned = 1;
    } else {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = &texts_[c * rows];
      b.length = &lengths_[c * rows];
    }
  }
  unsigned int size = static_cast<unsigned int>(rows);
  api::Status outcome;
  if (mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &size) != 0 ||
      mysql_stmt_bind_param(stmt, binds_.data()) != 0) {
    outcome = std::unexpected(StmtError(stmt, false));
  } else if (mysql_stmt_execute(stmt) != 0) {
    outcome = std::unexpected(StmtError(stmt, true));
  }
  // The statement may serve single rows later.
  size = 0;
  mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &size);
  return outcome;
}

}  // namespace vornakell
