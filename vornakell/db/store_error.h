#pragma once

// The store's failures, in the tool's words and of the library's kinds, and what they mean for
// the store.
//
// A failure of the store travels as an api::Error, so that the tool passes it on and reports it
// as any other: its text reads as the tool prints it (a server's error with its number, a
// network failure as the system describes it, any other client error with its own text), its
// code is the error number of the server or of the client library (0 for the store's own), and
// its kind says what a caller may do about it:
//   kNotSent       the statement certainly did not run (it never left, or it found the
//                  connection closed): it may go again on another connection
//   kMaybeSent     the connection failed after the statement left: it may have run
//   kTimeOut       a time limit ran out after the statement left: it may have run
//   kInvalidInput  the server refuses the account, the database or the table for good, or the
//                  table refuses every row (TableFault): another try fails alike
//   kOther         any other refusal by the server (code: its number), or by the store
// What the store decides on beyond that, it reads from the number with the classifiers below.

#include <mysql.h>

#include <optional>
#include <string_view>

#include <vornakell/api/error.h>

namespace vornakell {

// An error that the server sent (not one that the client library made up).
[[nodiscard]] bool IsServerError(unsigned code);

// The system error number that the client library puts at the end of some messages, "(111)":
// the only place where it keeps the system's reason.
[[nodiscard]] std::optional<int> TrailingErrno(std::string_view message);

// The failure of the last call on `mysql` or `stmt`; `sent` when the request may have left.
[[nodiscard]] api::Error MysqlError(MYSQL* mysql, bool sent = true);
[[nodiscard]] api::Error StmtError(MYSQL_STMT* stmt, bool sent);

// Whether the connection of a failed statement serves the next one: after a refusal it does,
// unless the server closed it (a packet above its limit) or rejectReadOnly asks to move on from
// a read-only server; after a lost or doubtful exchange it does not.
[[nodiscard]] bool KeepsConnection(const api::Error& e, bool rejectReadOnly);

// Whether a failed statement certainly did not run and may go again on another connection.
[[nodiscard]] bool NeverRan(const api::Error& e, bool rejectReadOnly);

// Whether the server rolled the statement's transaction back for a conflict with another one
// (a deadlock, a lock wait time-out): the same statement may pass a moment later.
[[nodiscard]] bool Conflicts(const api::Error& e);

// Whether the server refused a statement for the data of one of its rows (a value out of range,
// truncated, too long or not of its column's type, a NULL, a CHECK or foreign key constraint):
// that row alone would be refused, and the statement's other rows may be stored without it.
[[nodiscard]] bool RefusesRowData(const api::Error& e);

// `refusal` (RefusesRowData) as the fault of the table: one that refuses every row for its data,
// whatever the row (a column too small for any reading), fails every store alike. The same text
// and number, of kind kInvalidInput.
[[nodiscard]] api::Error TableFault(api::Error refusal);

}  // namespace vornakell
