#pragma once

// How the client library's failures read in the tool's words: server errors with their number,
// network failures as the system describes them, other client errors with their own text.

#include <mysql.h>

#include <optional>
#include <string_view>

#include "api/error.h"

namespace vornakell {

// An error that the server sent (not one that the client library made up).
bool IsServerError(unsigned code);

// The system error number that the client library puts at the end of some messages, "(111)".
std::optional<int> TrailingErrno(std::string_view message);

api::Error MysqlError(MYSQL* mysql);
api::Error StmtError(MYSQL_STMT* stmt);

}  // namespace vornakell
