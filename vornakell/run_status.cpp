#include "vornakell/run_status.h"

#include <sysexits.h>

#include <algorithm>
#include <array>

namespace vornakell {
namespace {

static_assert(kExitDataError == EX_DATAERR && kExitWrongClock == EX_TEMPFAIL &&
              kExitLoginRefused == EX_NOPERM && kExitBadSetting == EX_CONFIG &&
              kExitUsage == EX_OK + 2);

// A setting that the run cannot use: input that no later try accepts, or a database that
// refuses the account, the database or the table for good (the store gives those this kind).
bool IsSetting(const api::Error& e) { return e.kind == api::ErrorKind::kInvalidInput; }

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
