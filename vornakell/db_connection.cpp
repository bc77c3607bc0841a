/*
 * Opens connections through the MariaDB client library and runs statements on them. MakeSettings
 * turns a DSN into settings, Conn::Open logs in with them, and Setup fixes the session's collation
 * and the packet limit before the connection is handed out. Run then sends a statement as plain
 * text, as text with values written in, or prepared, while StoreRows cuts a batch into parts and
 * sends these by Run or RunArray. Failed statements pass through Classify, which tells the caller
 * whether to keep the connection, drop it or try elsewhere. The calls share the connection's
 * scratch buffers and its statement cache, so a Conn serves one statement at a time.
 */
#include "vornakell/db_connection.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

#include "vornakell/db_error.h"
#include "vornakell/db_keepalive.h"
#include "vornakell/db_login.h"

namespace vornakell {
namespace {

#include "vornakell/collations.inc"

// Given by the checks against maxPacket_ made here before anything is sent, so such a refusal
// costs no round trip.
constexpr std::string_view kPacketTooLarge =
    "packet for query is too large. Try adjusting the 'max_allowed_packet' variable on the server";
// Prepare empties the whole cache when it is full. Multi-row statements have a different text for
// each row count, so batches of varying size would otherwise pile up statements on the server.
constexpr size_t kMaxCachedStatements = 32;

// Repeats a failed connect with a plain socket to learn the system's reason, which the client
// library does not always keep.
std::optional<std::string> SystemConnectError(const Settings& s) {
  // Gives 0 when the connect succeeds, else the errno. The socket is non-blocking so that the wait
  // is bounded by poll and not by the system's own connect time-out.
  auto attempt = [](int family, const sockaddr* addr, socklen_t len, int timeoutMs) -> int {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    int err = 0;
    if (connect(fd, addr, len) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // A socket turns writable when its connect has ended, well or badly. SO_ERROR then puts
        // the real result into err, 0 for success, in place of EINPROGRESS.
        int ready = poll(&p, 1, timeoutMs);
        socklen_t errLen = sizeof err;
        if (ready == 0) {
          err = ETIMEDOUT;
        } else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) {
          err = errno;
        }
      }
    }
    close(fd);
    return err;
  };
  // LimitSeconds rounds up, so a time-out of 1.5 s waits 2000 ms here. Its cap keeps the product
  // within an int: 2147483 * 1000 is just below INT_MAX. Without a time-out the wait is 30 s.
  int timeoutMs = s.dsn.timeout > std::chrono::nanoseconds::zero()
                      ? static_cast<int>(LimitSeconds(s.dsn.timeout) * 1000)
                      : 30000;
  int err = 0;
  if (s.protocol == MYSQL_PROTOCOL_SOCKET) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating null, which the copy below includes, so a path that
    // exactly fills sun_path is refused too.
    if (s.socket.size() >= sizeof addr.sun_path) return std::strerror(ENAMETOOLONG);
    std::memcpy(addr.sun_path, s.socket.c_str(), s.socket.size() + 1);
    err = attempt(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), sizeof addr, timeoutMs);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = s.dsn.net == "tcp4" ? AF_INET : s.dsn.net == "tcp6" ? AF_INET6 : AF_UNSPEC;
    addrinfo* list = nullptr;
    std::string port = std::to_string(s.port);
    if (int rc = getaddrinfo(s.host.c_str(), port.c_str(), &hints, &list); rc != 0)
      return gai_strerror(rc);
    // Each address gets the full time-out in turn. The first that answers ends the search; when
    // none does, the error of the last one is reported.
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      err = attempt(a->ai_family, a->ai_addr, a->ai_addrlen, timeoutMs);
      if (err == 0) break;
    }
    freeaddrinfo(list);
  }
  // The plain connect worked, so there is no system reason to give and LoginError falls back to
  // the library's own message.
  if (err == 0) return std::nullopt;
  return std::strerror(err);
}

// The reason of a failed connect and login, in the words that the tool reports.
api::Error LoginError(MYSQL* m, const Settings& s) {
  // Asked first, so that a refused login is reported as such and not by the library's general
  // error.
  if (auto refused = LoginRefusal(m, s.dsn)) return std::move(*refused);
  unsigned code = mysql_errno(m);
  if (code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR) {
    auto n = TrailingErrno(mysql_error(m));
    // An errno at the end of the library's message is good enough, unless it is EINPROGRESS, which
    // only says that a connect was under way. Only then is the connect repeated, which can take up
    // to the time-out for each address.
    if (!n || *n <= 0 || *n == EINPROGRESS) {
      if (auto reason = SystemConnectError(s)) return api::Error{std::move(*reason)};
    }
  }
  return MysqlError(m);
}

// Size of the protocol's length prefix before a string: 250 bytes need 1, 251 need 3, 65536 need 4
// and 16777216 need 9.
size_t LengthEncodedSize(size_t n) {
  return n < 251 ? 1 : n < (1u << 16) ? 3 : n < (1u << 24) ? 4 : 9;
}

// Sorts the outcome of a failed statement: server errors leave the connection usable (apart
// from the read-only ones when rejectReadOnly asks to move on); a request that never reached
// the server may be repeated elsewhere; anything else may have run and is only reported.
Outcome Classify(unsigned code, api::Error error, bool rejectReadOnly, bool mayHaveRun) {
  if (IsServerError(code)) {
    bool readOnly = code == ER_OPTION_PREVENTS_STATEMENT || code == 1792;
    if (rejectReadOnly && readOnly) return {std::unexpected(std::move(error)), After::Retry, code};
    return {std::unexpected(std::move(error)), After::Keep, code};
  }
  // mayHaveRun is false for steps that store nothing, such as a prepare, so a connection lost
  // there gives Retry. Lost while an execute waits for its reply, the same error gives Drop,
  // because the server may have done the work. CR_SERVER_GONE_ERROR counts as unsent in either
  // case.
  bool unsent = !mayHaveRun || code == CR_SERVER_GONE_ERROR;
  return {std::unexpected(std::move(error)), unsent ? After::Retry : After::Drop, code};
}

// The most bytes that one row adds to a multi-row statement's packet, as text with escaped values
// or as bound values: the worse of the two.
size_t RowBytes(const RowsStatement& st, std::span<const Param> row) {
  // For the row "(?,?)" with a number and a 10-byte string, text is 6 + 20 + 22 = 48 and bound is
  // 5 + 8 + 11 = 24, so 48 is returned. The 20 is the longest uint64_t in decimal; a string can
  // double when escaped and gains two quotes. The bound form starts with two type bytes per value
  // and the null bitmap.
  size_t text = st.row.size() + 1, bound = 2 * row.size() + (row.size() + 7) / 8;
  for (const Param& p : row) {
    if (const auto* v = std::get_if<std::string_view>(&p)) {
      text += 2 * v->size() + 2;
      bound += LengthEncodedSize(v->size()) + v->size();
    } else {
      text += 20;
      bound += 8;
    }
  }
  return std::max(text, bound);
}

}  // namespace

std::string RowsStatement::Rows(size_t n) const {
  // Rows(3) gives head, then "row,row,row", then tail. Rows(1) is the single-row text that
  // RunArray prepares.
  std::string q = head;
  q.reserve(head.size() + n * (row.size() + 1) + tail.size());
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) q += ',';
    q += row;
  }
  q += tail;
  return q;
}

unsigned LimitSeconds(std::chrono::nanoseconds d) {
  // The cap lets callers turn the result into milliseconds within an int.
  constexpr int64_t kMaxSeconds = INT_MAX / 1000;
  // 0 stands for no limit, and Open then leaves the option unset. This is why the rest is rounded
  // up: 1 ms becomes 1 s, where rounding down would remove the limit.
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<unsigned>(std::min<int64_t>(s, kMaxSeconds));
}

api::Result<Settings> MakeSettings(const DSN& dsn) {
  // The binary search needs kCollations in sorted order. Only listed names pass, and Setup relies
  // on that when it puts the name unquoted into SET NAMES.
  if (!std::ranges::binary_search(kCollations, std::string_view(dsn.collation)))
    return api::Fail("unknown collation");
  Settings s;
  s.dsn = dsn;
  if (dsn.net == "unix") {
    s.host = "localhost";
    s.socket = dsn.addr;
    s.protocol = MYSQL_PROTOCOL_SOCKET;
  } else if (dsn.net == "tcp" || dsn.net == "tcp4" || dsn.net == "tcp6") {
    auto hostPort = SplitHostPort(dsn.addr);
    if (!hostPort) return api::Fail("address " + dsn.addr + ": missing port in address");
    auto [host, port] = *hostPort;
    // The whole text must be a number: "3306x" stops before the end and is refused, as is 70000
    // for its range.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), s.port);
    if (ec != std::errc() || end != port.data() + port.size() || port.empty() || s.port > 65535)
      return api::Fail("address " + dsn.addr + ": invalid port");
    s.host = host;
  } else {
    return api::Fail("unknown network " + dsn.net);
  }
  std::string_view collation = dsn.collation;
  // A collation's name starts with its character set: "utf8mb4_unicode_ci" gives "utf8mb4".
  s.charset = collation == "binary" ? "binary" : collation.substr(0, collation.find('_'));
  s.permittedLogins = PermittedLogins(dsn);
  if (dsn.clientFoundRows) s.flags |= CLIENT_FOUND_ROWS;
  // Several statements in one text bring several results, so both flags go together; Query reads
  // them all.
  if (dsn.multiStatements) s.flags |= CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS;
  return s;
}

api::Result<std::unique_ptr<Conn>> Conn::Open(const Settings& s) {
  // The library must be set up before the first handle is made. From mysql_init on, the options
  // have to be in place before mysql_real_connect, which is where they take effect.
  if (auto guarded = InitClientLibrary(); !guarded) return std::unexpected(guarded.error());
  MysqlPtr mysql(mysql_init(nullptr));
  if (!mysql) return api::Fail("out of memory");
  MYSQL* m = mysql.get();
  const DSN& dsn = s.dsn;
  unsigned protocol = s.protocol, noFiles = 0;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  // With this off, the server cannot have the client send it local files by LOAD DATA LOCAL.
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noFiles);
  if (unsigned t = LimitSeconds(dsn.timeout)) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
  if (unsigned t = LimitSeconds(dsn.readTimeout)) mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &t);
  if (unsigned t = LimitSeconds(dsn.writeTimeout)) mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &t);
  // A character set that the client library does not know cannot be asked for at login. The login
  // then uses utf8mb4, and Setup switches with SET NAMES because the collation differs.
  const char* charset =
      mariadb_get_charset_by_name(s.charset.c_str()) ? s.charset.c_str() : "utf8mb4";
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, charset);
  if (mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, s.permittedLogins.c_str()) != 0)
    return std::unexpected(MysqlError(m));
  if (dsn.tls != TLSMode::Off) {
    // Verify both checks the certificate and insists on TLS, SkipVerify only insists, and
    // Preferred does neither, so its login may go on without TLS.
    my_bool verify = dsn.tls == TLSMode::Verify, enforce = dsn.tls != TLSMode::Preferred;
    mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (verify) mysql_optionsv(m, MYSQL_OPT_SSL_CAPATH, "/etc/ssl/certs");
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    // Setting it off would switch TLS off altogether.
    if (enforce) mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
  }

  ArmLoginGuards(dsn);
  // A null name logs in without selecting a database.
  const char* db = dsn.dbname.empty() ? nullptr : dsn.dbname.c_str();
  const char* socket = s.socket.empty() ? nullptr : s.socket.c_str();
  if (!mysql_real_connect(m, s.host.c_str(), dsn.user.c_str(), dsn.password.c_str(), db, s.port,
                          socket, s.flags)) {
    // The error is built while the handle still exists; mysql closes it on return.
    return std::unexpected(LoginError(m, s));
  }
  KeepAlive(m);
  if (!(m->server_capabilities & CLIENT_PROTOCOL_41)) return api::Fail(std::string(kNoProtocol41));
  // The session itself is checked as well: without a cipher it is not encrypted, and a mode that
  // demands TLS gives the connection up here.
  bool requireTLS = dsn.tls == TLSMode::Verify || dsn.tls == TLSMode::SkipVerify;
  if (requireTLS && mysql_get_ssl_cipher(m) == nullptr) return api::Fail(std::string(kNoTLS));
  // The Conn owns the handle from here on, so a failed Setup closes the connection as conn goes
  // out of scope.
  std::unique_ptr<Conn> conn(new Conn(std::move(mysql), s));
  if (auto setup = conn->Setup(); !setup) return std::unexpected(setup.error());
  return conn;
}

bool Conn::Alive() const {
  // An idle connection has nothing to read. Readable means that the server closed it or sent
  // something unasked, and either rules it out, as does a poll error. This costs no round trip,
  // but a peer that vanished without closing goes unnoticed; Ping finds that.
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
    // A null result is normal for a statement that returns no rows; only mysql_errno tells that
    // from a failed read.
    if (MYSQL_RES* res = mysql_store_result(m)) mysql_free_result(res);
    if (mysql_errno(m) != 0) return std::unexpected(MysqlError(m));
  } while (mysql_next_result(m) == 0);
  // mysql_next_result ends the loop both when nothing is left and when a later statement of the
  // text failed. This check tells the two apart.
  if (mysql_errno(m) != 0) return std::unexpected(MysqlError(m));
  return {};
}

// Collation, packet limit, character sets and session variables, after the login.
api::Status Conn::Setup() {
  MYSQL* m = mysql_.get();
  const DSN& dsn = settings_.dsn;
  MY_CHARSET_INFO current;
  mysql_get_character_set_info(m, &current);
  // Saves a round trip when the login already chose the wanted collation.
  if (current.name == nullptr || dsn.collation != current.name) {
    auto set = Query("SET NAMES " + settings_.charset + " COLLATE " + dsn.collation);
    if (!set) return set;
  }
  maxPacket_ = dsn.maxAllowedPacket;
  // A limit in the DSN wins; otherwise the server is asked. 16777216 becomes 16777215, and RunText
  // then takes texts of up to 16777214 bytes, as it adds one for the command.
  if (maxPacket_ <= 0) {
    auto value = QueryValue("SELECT @@max_allowed_packet");
    if (!value) return std::unexpected(value.error());
    maxPacket_ = std::strtoll(value->c_str(), nullptr, 10) - 1;
  }
  api::Status charset;
  // The character sets are alternatives in order of preference: the first that the server accepts
  // ends the loop, and only when all fail is the error of the last returned. An empty list leaves
  // the status good.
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
  // Names and values go into the statement as written, so a string value must bring its own
  // quotes. This comes last, so these settings win over the ones made above.
  for (const auto& [name, value] : dsn.params) {
    auto set = Query("SET " + name + "=" + value);
    if (!set) return set;
  }
  return {};
}

// Gives the first column of the first row. No result, no row and NULL all come back as an empty
// string, so the caller cannot tell them apart.
api::Result<std::string> Conn::QueryValue(std::string_view query) {
  MYSQL* m = mysql_.get();
  if (mysql_real_query(m, query.data(), query.size()) != 0) return std::unexpected(MysqlError(m));
  std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> res(mysql_store_result(m), mysql_free_result);
  if (!res) {
    if (mysql_errno(m) != 0) return std::unexpected(MysqlError(m));
    return std::string();
  }
  MYSQL_ROW row = mysql_fetch_row(res.get());
  if (row == nullptr || mysql_num_fields(res.get()) == 0 || row[0] == nullptr) return std::string();
  // The length comes from the library and not from a terminating null, so a value with null bytes
  // stays whole. It belongs to the row fetched last.
  return std::string(row[0], mysql_fetch_lengths(res.get())[0]);
}

Outcome Conn::Run(std::string_view query, std::span<const Param> params) {
  // Without values nothing needs to be prepared, and text takes a single round trip.
  if (params.empty()) return RunText(query);
  if (settings_.dsn.interpolateParams) {
    if (auto built = Interpolate(query, params); !built) return {std::unexpected(built.error())};
    // text_ holds the statement that Interpolate has just built and is overwritten by the next
    // one.
    return RunText(text_);
  }
  return RunPrepared(query, params);
}

bool Conn::ServerHasBulkExecution() const {
  size_t extended = 0;
  mariadb_get_infov(mysql_.get(), MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extended);
  // The call gives only the upper 32 bits of the 64-bit capabilities, so they are shifted back
  // before the test. A server that reports none leaves extended at 0 and gets multi-row
  // statements.
  return ((static_cast<uint64_t>(extended) << 32) & MARIADB_CLIENT_STMT_BULK_OPERATIONS) != 0;
}

Outcome Conn::StoreRows(const RowsStatement& st, size_t width, std::span<const Param> values) {
  // Cut the rows into parts that fit the packet limit; a row too large for any part goes alone
  // and is refused with the packet limit's text.
  const size_t fixed = st.head.size() + st.tail.size() + 16;
  // Each end is an index into values and so a multiple of width. With a limit of 1000, fixed at
  // 100 and three rows of 400 bytes and 3 values, two rows reach 900 and the third would make
  // 1300, so ends becomes {6, 9}.
  std::vector<size_t> ends;
  size_t bytes = fixed;
  for (size_t at = 0; at < values.size(); at += width) {
    size_t row = RowBytes(st, values.subspan(at, width));
    // The test for at > 0 keeps an oversized first row from leaving an empty part before it.
    if (at > 0 && static_cast<int64_t>(bytes + row) > maxPacket_) {
      ends.push_back(at);
      bytes = fixed;
    }
    bytes += row;
  }
  ends.push_back(values.size());

  const bool arrays = settings_.bulkForm == BulkForm::kBest && !settings_.dsn.interpolateParams &&
                      ServerHasBulkExecution();
  // The server's reply to an array execution in autocommit can be a plain OK although the commit
  // after it failed (a Galera node that drops out of the cluster while the rows are replicated):
  // only an explicit COMMIT reports that, so array executions always run in a transaction.
  const bool transaction = arrays || ends.size() > 1;
  // A single part sent as one statement needs no transaction, since autocommit stores it whole or
  // not at all.
  if (transaction) {
    // No row has been sent yet, so a connection lost here may be replaced and the batch repeated.
    if (auto begun = Query("START TRANSACTION"); !begun)
      return Classify(mysql_errno(mysql_.get()), begun.error(), false, false);
  }
  size_t begin = 0;
  for (size_t end : ends) {
    auto part = values.subspan(begin, end - begin);
    // The array form uses the same text for every part, so it is prepared once. The multi-row text
    // depends on the number of rows, and the last part often needs a statement of its own.
    Outcome outcome =
        arrays ? RunArray(st.Rows(1), width, part) : Run(st.Rows(part.size() / width), part);
    if (!outcome.status) {
      // A server error leaves the connection in the transaction; a lost one has ended it.
      if (transaction && outcome.after == After::Keep) (void)Query("ROLLBACK");
      return outcome;
    }
    begin = end;
  }
  if (transaction) {
    // When the connection breaks while the reply is awaited, the commit may have happened.
    // mayHaveRun is therefore true, and the caller is not told to repeat the batch.
    if (auto done = Query("COMMIT"); !done)
      return Classify(mysql_errno(mysql_.get()), done.error(), false, true);
  }
  return {};
}

Outcome Conn::RunText(std::string_view text) {
  // The extra byte is the command that precedes the text in its packet.
  if (static_cast<int64_t>(text.size()) + 1 > maxPacket_)
    return {api::Fail(std::string(kPacketTooLarge))};
  MYSQL* m = mysql_.get();
  if (auto done = Query(text); !done)
    return Classify(mysql_errno(m), done.error(), settings_.dsn.rejectReadOnly, true);
  return {};
}

api::Status Conn::Interpolate(std::string_view query, std::span<const Param> params) {
  text_.clear();
  size_t next = 0;
  // Every '?' counts as a placeholder, even one inside a quoted literal, so statements must not
  // use it for anything else. Numbers are written bare and strings quoted.
  for (char c : query) {
    if (c != '?') {
      text_ += c;
      continue;
    }
    // Too few values: the count below refuses the statement, so the half-built text_ is never
    // sent.
    if (next == params.size()) break;
    const Param& p = params[next++];
    if (const auto* n = std::get_if<uint64_t>(&p)) {
      char digits[24];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *n);
      text_.append(digits, end);
    } else {
      std::string_view v = std::get<std::string_view>(p);
      size_t at = text_.size();
      // Room for the worst case, with every byte escaped, plus two quotes and the null that the
      // library writes. For the 3 bytes a'b that is 9; the escaped form takes 4, and the text is
      // then cut back to its real end.
      text_.resize(at + 2 * v.size() + 3);
      text_[at] = '\'';
      // Escaping goes by the connection's character set, which is why Setup switches that through
      // the library where it can.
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

std::variant<MYSQL_STMT*, Outcome> Conn::Prepare(std::string_view query) {
  // The cache is keyed by the exact text. It owns the statements: the pointer returned holds only
  // until a later Prepare of a new text empties the cache.
  auto it = stmts_.find(query);
  if (it == stmts_.end()) {
    if (static_cast<int64_t>(query.size()) + 1 > maxPacket_)
      return Outcome{api::Fail(std::string(kPacketTooLarge))};
    if (stmts_.size() >= kMaxCachedStatements) stmts_.clear();
    StmtPtr stmt(mysql_stmt_init(mysql_.get()));
    if (!stmt) return Outcome{api::Fail("out of memory")};
    // A statement that fails here is closed on return and never cached, so the next call prepares
    // it afresh.
    if (mysql_stmt_prepare(stmt.get(), query.data(), query.size()) != 0)
      return Classify(mysql_stmt_errno(stmt.get()), StmtError(stmt.get()),
                      settings_.dsn.rejectReadOnly, false);
    it = stmts_.emplace(std::string(query), std::move(stmt)).first;
  }
  return it->second.get();
}

Outcome Conn::RunPrepared(std::string_view query, std::span<const Param> params) {
  const bool rejectReadOnly = settings_.dsn.rejectReadOnly;
  auto prepared = Prepare(query);
  if (auto* failed = std::get_if<Outcome>(&prepared)) return std::move(*failed);
  MYSQL_STMT* stmt = std::get<MYSQL_STMT*>(prepared);
  if (mysql_stmt_param_count(stmt) != params.size()) {
    return {api::Fail("statement has " + std::to_string(mysql_stmt_param_count(stmt)) +
                      " placeholders but " + std::to_string(params.size()) + " values")};
  }

  // The execute packet: command, statement id, flags, iteration count, null bitmap, the
  // new-types flag, two bytes of type per value, then the values.
  size_t packet = 1 + 4 + 1 + 4 + (params.size() + 7) / 8 + 1 + 2 * params.size();
  binds_.assign(params.size(), MYSQL_BIND{});
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds_[i];
    if (const auto* n = std::get_if<uint64_t>(&params[i])) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      // The binds point into the caller's values without copying them, so these must stay in place
      // until the execute is done.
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
  if (static_cast<int64_t>(packet) > maxPacket_) return {api::Fail(std::string(kPacketTooLarge))};
  if (mysql_stmt_bind_param(stmt, binds_.data()) != 0)
    return Classify(mysql_stmt_errno(stmt), StmtError(stmt), rejectReadOnly, false);
  if (mysql_stmt_execute(stmt) != 0)
    return Classify(mysql_stmt_errno(stmt), StmtError(stmt), rejectReadOnly, true);
  // Rows that the statement returns are read and dropped, or the connection could not take the
  // next command.
  if (mysql_stmt_field_count(stmt) > 0) {
    if (mysql_stmt_store_result(stmt) != 0)
      return Classify(mysql_stmt_errno(stmt), StmtError(stmt), rejectReadOnly, true);
    mysql_stmt_free_result(stmt);
  }
  return {};
}

// MariaDB's array binding: the single-row statement once, executed for all rows in one
// packet, column by column from arrays.
Outcome Conn::RunArray(std::string_view query, size_t width, std::span<const Param> values) {
  const bool rejectReadOnly = settings_.dsn.rejectReadOnly;
  auto prepared = Prepare(query);
  if (auto* failed = std::get_if<Outcome>(&prepared)) return std::move(*failed);
  MYSQL_STMT* stmt = std::get<MYSQL_STMT*>(prepared);
  if (mysql_stmt_param_count(stmt) != width) {
    return {api::Fail("statement has " + std::to_string(mysql_stmt_param_count(stmt)) +
                      " placeholders but " + std::to_string(width) + " values")};
  }
  const size_t rows = values.size() / width;
  // All arrays get their full size before the binds take addresses in them, as a later resize
  // could move them. They are members so that their memory serves the next batch too.
  numbers_.resize(values.size());
  texts_.resize(values.size());
  lengths_.resize(values.size());
  binds_.assign(width, MYSQL_BIND{});
  for (size_t c = 0; c < width; ++c) {
    MYSQL_BIND& b = binds_[c];
    // The first row sets the column's type, so there must be at least one row. An array bind has
    // one type for the whole column, hence the refusal of mixed ones below.
    const bool number = std::holds_alternative<uint64_t>(values[c]);
    for (size_t r = 0; r < rows; ++r) {
      const Param& p = values[r * width + c];
      if (std::holds_alternative<uint64_t>(p) != number)
        return {api::Fail("the values of a column differ in type")};
      // Turns rows into columns: with width 3 and 4 rows, column 2 of row 1 is read from values[5]
      // and stored at 2 * 4 + 1 = 9.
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
      // For strings the library expects an array of pointers with an array of lengths beside it,
      // while numbers lie directly in theirs.
      b.buffer = &texts_[c * rows];
      b.length = &lengths_[c * rows];
    }
  }
  unsigned int size = static_cast<unsigned int>(rows);
  Outcome outcome;
  if (mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &size) != 0 ||
      mysql_stmt_bind_param(stmt, binds_.data()) != 0) {
    // The error is taken before the array size is reset below, as that call works on the same
    // statement.
    outcome = Classify(mysql_stmt_errno(stmt), StmtError(stmt), rejectReadOnly, false);
  } else if (mysql_stmt_execute(stmt) != 0) {
    outcome = Classify(mysql_stmt_errno(stmt), StmtError(stmt), rejectReadOnly, true);
  }
  // The statement may serve single rows later.
  size = 0;
  mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &size);
  return outcome;
}

}  // namespace vornakell
