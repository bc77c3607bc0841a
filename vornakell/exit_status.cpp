#include "vornakell/exit_status.h"

#include <mysqld_error.h>
#include <sysexits.h>

namespace vornakell {

static_assert(kExitWrongClock == EX_TEMPFAIL && kExitLoginRefused == EX_NOPERM &&
              kExitBadSetting == EX_CONFIG);

int LoginFailureStatus(const api::Error& e) {
  const bool refused = e.kind == api::ErrorKind::kStatus && (e.code == 401 || e.code == 403);
  return refused ? kExitLoginRefused : kExitFailed;
}

int FailureStatus(const api::Error& e) {
  if (e.kind == api::ErrorKind::kSetting) return kExitBadSetting;
  if (e.kind != api::ErrorKind::kRefused) return kExitFailed;
  switch (e.code) {
    case ER_DBACCESS_DENIED_ERROR:            // 1044: no rights on the database
    case ER_ACCESS_DENIED_ERROR:              // 1045: user or password refused
    case ER_BAD_DB_ERROR:                     // 1049: no such database
    case ER_ACCESS_DENIED_NO_PASSWORD_ERROR:  // 1698: this login is not allowed
    case ER_TABLEACCESS_DENIED_ERROR:         // 1142: no rights on the table
    case ER_COLUMNACCESS_DENIED_ERROR:        // 1143: no rights on a column
    case ER_NO_SUCH_TABLE:                    // 1146
      return kExitBadSetting;
    default:
      return kExitFailed;
  }
}

}  // namespace vornakell
