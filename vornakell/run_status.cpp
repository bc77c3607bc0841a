#include "vornakell/run_status.h"

#include <mysqld_error.h>
#include <sysexits.h>

#include <algorithm>
#include <array>

namespace vornakell {
namespace {

static_assert(kExitDataError == EX_DATAERR && kExitWrongClock == EX_TEMPFAIL &&
              kExitLoginRefused == EX_NOPERM && kExitBadSetting == EX_CONFIG &&
              kExitUsage == EX_OK + 2);

// A setting that the run cannot use: input that no later try accepts, or a database that
// refuses the account, the database or the table for good.
bool IsSetting(const api::Error& e) {
  if (e.kind == api::ErrorKind::kInvalidInput) return true;
  if (e.kind != api::ErrorKind::kRefused) return false;
  switch (e.code) {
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

int StatusOf(Step step, const api::Error& e) {
  switch (step) {
    case Step::kOptions:
      return kExitUsage;
    case Step::kCredentials:
      return kExitBadSetting;
    case Step::kClock:
      return kExitWrongClock;
    case Step::kDevice:
      return kExitDataError;
    case Step::kLogin:
      if (e.kind == api::ErrorKind::kStatus && (e.code == 401 || e.code == 403)) {
        return kExitLoginRefused;
      }
      break;
    case Step::kDeviceList:
    case Step::kDatabase:
    case Step::kBatch:
      break;
  }
  return IsSetting(e) ? kExitBadSetting : kExitFailed;
}

// Higher ranks win; a signal's status (128 + signal) outranks all of these.
int Rank(int status) {
  constexpr std::array order = {
      0,         kExitDataError, kExitFailed, kExitWrongClock, kExitLoginRefused, kExitBadSetting,
      kExitUsage};
  auto it = std::ranges::find(order, status);
  return it == order.end() ? static_cast<int>(order.size()) : static_cast<int>(it - order.begin());
}

}  // namespace

void RunStatus::Raise(int status) {
  if (Rank(status) > Rank(status_)) status_ = status;
}

void RunStatus::Failed(Step step, const api::Error& error) { Raise(StatusOf(step, error)); }

// The first signal stands: a second one while the run winds down does not outrank it.
void RunStatus::Stopped(int signal) { Raise(128 + signal); }

}  // namespace vornakell
