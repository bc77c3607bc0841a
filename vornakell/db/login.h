#pragma once

// Which login methods a connection may use, and the words for a failed connect and login.
//
// The client library itself refuses every method outside the list that a connection permits
// (MARIADB_OPT_RESTRICTED_AUTH), but its refusal does not say reliably which method the server
// asked for. So the methods whose refusal has words of its own (the cleartext password, whose
// use depends on the settings, and the ones the tool never speaks) are listed too, but only
// once a guard of ours stands in place under each of those names: the guard refuses and notes
// what it refused. Without every guard in place no login goes ahead.

#include <mysql.h>

#include <optional>
#include <string>
#include <string_view>

#include <vornakell/api/error.h>

#include "vornakell/db/dsn.h"
#include "vornakell/db/settings.h"

namespace vornakell {

inline constexpr std::string_view kNoProtocol41 =
    "MySQL server does not support required protocol 41+";
inline constexpr std::string_view kNoTLS = "TLS requested but server does not support TLS";

// Initialises the client library and puts the guards in place, once per process; gives that
// first attempt's outcome to every caller.
[[nodiscard]] api::Status InitClientLibrary();

// The list for MARIADB_OPT_RESTRICTED_AUTH.
[[nodiscard]] std::string PermittedLogins(const DSN& dsn);

// Readies the guards for the next login on this thread.
void ArmLoginGuards(const DSN& dsn);

// The reason of a failed connect and login, in the words that the tool reports.
[[nodiscard]] api::Error LoginError(MYSQL* mysql, const Settings& s);

}  // namespace vornakell
