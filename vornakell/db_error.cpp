/*
 * Turns the failure held by a connection or statement handle into an api::Error. MysqlError and
 * StmtError take the number from their handle, and its range decides between the server's wording
 * and ClientError. That second path also reads errno, so both belong straight after the failed
 * call, before other code changes it.
 */
#include "vornakell/db_error.h"

#include <errmsg.h>
#include <netdb.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace vornakell {
namespace {

api::Error ServerError(unsigned code, const char* message) {
  return api::Error{"Error " + std::to_string(code) + ": " + message};
}

// Network failures read as the system describes them; other client errors keep their text.
api::Error ClientError(unsigned code, const char* message) {
  const int lastErrno = errno;  // as the failed call left it: a time limit shows only there
  auto n = TrailingErrno(message);
  // Resolver codes are negative, which strerror does not know, so gai_strerror words them.
  if (code == CR_UNKNOWN_HOST && n && *n < 0) return api::Error{gai_strerror(*n)};
  bool network = code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR ||
                 code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR ||
                 code == CR_ERR_NET_READ || code == CR_ERR_NET_WRITE;
  // EINPROGRESS only says that a connect was still under way, so it falls through to the errno
  // check.
  if (network && n && *n > 0 && *n != EINPROGRESS) return api::Error{std::strerror(*n)};
  if (network && lastErrno == ETIMEDOUT) return api::Error{std::strerror(ETIMEDOUT)};
  return api::Error{message};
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
  // A minus sign is accepted, so "(-2)" gives -2; "()" and "(12 s)" give nothing, as the whole
  // text between the brackets must be a number.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

api::Error MysqlError(MYSQL* mysql) {
  unsigned code = mysql_errno(mysql);
  if (IsServerError(code)) return ServerError(code, mysql_error(mysql));
  return ClientError(code, mysql_error(mysql));
}

api::Error StmtError(MYSQL_STMT* stmt) {
  unsigned code = mysql_stmt_errno(stmt);
  if (IsServerError(code)) return ServerError(code, mysql_stmt_error(stmt));
  return ClientError(code, mysql_stmt_error(stmt));
}

}  // namespace vornakell
