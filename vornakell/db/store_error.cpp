#include "vornakell/db/store_error.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <netdb.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace vornakell {
namespace {

constexpr int kReadOnlyTransaction = 1792;      // ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION
constexpr int kCheckConstraintViolated = 3819;  // MySQL's ER_CHECK_CONSTRAINT_VIOLATED

// Errors of the server whose meaning is that the connection goes away: a shutdown in progress,
// a thread closed or a connection aborted, a connection killed (what a cluster node or a proxy
// in front of it answers in a rolling restart), and MySQL's own numbers for a killed session
// (3169) and for a connection closed after its idle time (4031, which MariaDB gives to an error
// of trigger definitions that the tool's statements never meet).
bool EndsConnection(unsigned code) {
  switch (code) {
    case ER_SERVER_SHUTDOWN:
    case ER_FORCING_CLOSE:
    case ER_ABORTING_CONNECTION:
    case ER_NEW_ABORTING_CONNECTION:
    case ER_CONNECTION_KILLED:
    case 3169:  // ER_SESSION_WAS_KILLED
    case 4031:  // ER_CLIENT_INTERACTION_TIMEOUT
      return true;
    default:
      return false;
  }
}

// Refusals of the server that no later try mends: the account, the database or the table.
bool RefusesForGood(unsigned code) {
  switch (code) {
    case ER_DBACCESS_DENIED_ERROR:            // 1044: no rights on the database
    case ER_ACCESS_DENIED_ERROR:              // 1045: user or password refused
    case ER_BAD_DB_ERROR:                     // 1049: no such database
    case ER_ACCESS_DENIED_NO_PASSWORD_ERROR:  // 1698: this login is not allowed
    case ER_TABLEACCESS_DENIED_ERROR:         // 1142: no rights on the table
    case ER_COLUMNACCESS_DENIED_ERROR:        // 1143: no rights on a column
    case ER_NO_SUCH_TABLE:                    // 1146
      return true;
    default:
      return false;
  }
}

bool IsNetworkError(unsigned code) {
  return code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR || code == CR_SERVER_LOST ||
         code == CR_SERVER_GONE_ERROR || code == CR_ERR_NET_READ || code == CR_ERR_NET_WRITE;
}

api::Error MakeError(unsigned code, const char* message, bool sent) {
  const int lastErrno = errno;  // as the failed call left it: a time limit shows only there
  using enum api::ErrorKind;
  if (IsServerError(code)) {
    // One that ends the connection counts as a lost connection, whose request may have run.
    api::ErrorKind kind = EndsConnection(code)   ? (sent ? kMaybeSent : kNotSent)
                          : RefusesForGood(code) ? kInvalidInput
                                                 : kOther;
    return {"Error " + std::to_string(code) + ": " + message, kind, static_cast<int>(code)};
  }
  const bool network = IsNetworkError(code);
  const bool timedOut = network && lastErrno == ETIMEDOUT;
  // A connection found closed when the request was to leave: the request did not leave.
  api::ErrorKind kind = !sent || code == CR_SERVER_GONE_ERROR ? kNotSent
                        : timedOut                            ? kTimeOut
                                                              : kMaybeSent;
  // Network failures read as the system describes them; other client errors keep their text.
  std::string text = message;
  auto n = TrailingErrno(message);
  if (code == CR_UNKNOWN_HOST && n && *n < 0) {
    text = gai_strerror(*n);
  } else if (network && n && *n > 0 && *n != EINPROGRESS) {
    text = std::strerror(*n);
  } else if (timedOut) {
    text = std::strerror(ETIMEDOUT);
  }
  return {std::move(text), kind, static_cast<int>(code)};
}

bool ReadOnlyRejected(const api::Error& e, bool rejectReadOnly) {
  return rejectReadOnly && e.kind == api::ErrorKind::kOther &&
         (e.code == ER_OPTION_PREVENTS_STATEMENT || e.code == kReadOnlyTransaction);
}

}  // namespace

bool IsServerError(unsigned code) {
  return !(code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) &&
         !(code >= CER_MIN_ERROR && code <= CER_MAX_ERROR);
}

std::optional<int> TrailingErrno(std::string_view message) {
  if (!message.ends_with(')')) return std::nullopt;
  size_t open = message.rfind('(');
  if (open == std::string_view::npos) return std::nullopt;
  int n = 0;
  auto digits = message.substr(open + 1, message.size() - open - 2);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

api::Error MysqlError(MYSQL* mysql, bool sent) {
  return MakeError(mysql_errno(mysql), mysql_error(mysql), sent);
}

api::Error StmtError(MYSQL_STMT* stmt, bool sent) {
  return MakeError(mysql_stmt_errno(stmt), mysql_stmt_error(stmt), sent);
}

bool KeepsConnection(const api::Error& e, bool rejectReadOnly) {
  switch (e.kind) {
    case api::ErrorKind::kOther:
    case api::ErrorKind::kInvalidInput:
      return e.code != ER_NET_PACKET_TOO_LARGE && !ReadOnlyRejected(e, rejectReadOnly);
    default:
      return false;
  }
}

bool NeverRan(const api::Error& e, bool rejectReadOnly) {
  return e.kind == api::ErrorKind::kNotSent || ReadOnlyRejected(e, rejectReadOnly);
}

bool Conflicts(const api::Error& e) {
  return e.kind == api::ErrorKind::kOther &&
         (e.code == ER_LOCK_DEADLOCK || e.code == ER_LOCK_WAIT_TIMEOUT);
}

// Decided by the number alone: the server sends these for a value of the statement's rows,
// whatever else happens around it. (ER_ROW_IS_REFERENCED, the other side of a foreign key, does
// not occur here: an upsert keeps the key of the row it updates.)
bool RefusesRowData(const api::Error& e) {
  if (e.kind != api::ErrorKind::kOther) return false;
  switch (e.code) {
    case ER_BAD_NULL_ERROR:                   // 1048: NULL in a NOT NULL column
    case ER_NO_REFERENCED_ROW:                // 1216: a foreign key without its row
    case ER_WARN_NULL_TO_NOTNULL:             // 1263
    case ER_WARN_DATA_OUT_OF_RANGE:           // 1264: out of the column's range
    case WARN_DATA_TRUNCATED:                 // 1265
    case ER_TRUNCATED_WRONG_VALUE:            // 1292: incorrect value
    case ER_INVALID_CHARACTER_STRING:         // 1300: not a text of the column's character set
    case ER_DIVISION_BY_ZERO:                 // 1365: in a generated column or trigger
    case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD:  // 1366: incorrect value for the column
    case ER_DATA_TOO_LONG:                    // 1406
    case ER_NO_REFERENCED_ROW_2:              // 1452: a foreign key without its row
    case ER_CANNOT_CONVERT_CHARACTER:         // 1977
    case kCheckConstraintViolated:            // 3819: MySQL's CHECK constraint
    case ER_CONSTRAINT_FAILED:                // 4025: MariaDB's CHECK constraint
      return true;
    default:
      return false;
  }
}

api::Error TableFault(api::Error refusal) {
  refusal.kind = api::ErrorKind::kInvalidInput;
  return refusal;
}

}  // namespace vornakell
