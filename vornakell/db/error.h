#pragma once

// How the client library's failures read in the tool's words (server errors with their number,
// network failures as the system describes them, other client errors with their own text), of
// which kind they are, and what a failed statement's kind means for its connection.

#include <mysql.h>

#include <optional>
#include <string_view>

#include "api/error.h"

namespace vornakell {

// An error that the server sent (not one that the client library made up).
bool IsServerError(unsigned code);

// The system error number that the client library puts at the end of some messages, "(111)":
// the only place where it keeps the system's reason.
std::optional<int> TrailingErrno(std::string_view message);

// The failure of the last call on `mysql` or `stmt`; `sent` when the request may have left.
api::Error MysqlError(MYSQL* mysql, bool sent = true);
api::Error StmtError(MYSQL_STMT* stmt, bool sent);

// Whether the connection of a failed statement serves the next one: after a refusal it does,
// unless the server closed it (a packet above its limit) or rejectReadOnly asks to move on from
// a read-only server; after a lost or doubtful exchange it does not.
bool KeepsConnection(const api::Error& e, bool rejectReadOnly);

// Whether a failed statement certainly did not run and may go again on another connection.
bool NeverRan(const api::Error& e, bool rejectReadOnly);

// Whether the server refused a statement for the data of one of its rows (a value out of range,
// truncated, too long or not of its column's type, a NULL, a CHECK or foreign key constraint):
// that row alone would be refused, and the statement's other rows may be stored without it.
bool RefusesRowData(const api::Error& e);

}  // namespace vornakell
