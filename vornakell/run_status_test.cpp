// The exit status of a run from what happened in it.
#include "vornakell/run_status.h"

#include <gtest/gtest.h>
#include <mysqld_error.h>

#include <csignal>
#include <vector>

namespace vornakell {
namespace {

using api::Error;
using api::ErrorKind;

struct Event {
  Step step;
  Error error;
};

int StatusAfter(const std::vector<Event>& events, int signal = 0) {
  RunStatus status;
  for (const Event& e : events) status.Failed(e.step, e.error);
  if (signal != 0) status.Stopped(signal);
  return status.Status();
}

// One failure alone: the step and the error's kind and code decide, never its text.
TEST(RunStatus, OneFailureByStepKindAndCode) {
  const Error unauthorized{"401 Unauthorized", ErrorKind::kStatus, 401};
  struct Case {
    Step step;
    Error error;
    int want;
  } cases[] = {
      {Step::kOptions, {}, 2},
      {Step::kCredentials, {"/run/credentials/x/pass: Permission denied"}, 78},
      {Step::kLogin, unauthorized, 77},
      {Step::kLogin, {"403 Forbidden", ErrorKind::kStatus, 403}, 77},
      {Step::kLogin, {"500 Internal Server Error", ErrorKind::kStatus, 500}, 1},
      {Step::kLogin, {"Could not connect", ErrorKind::kNotSent, 7}, 1},
      {Step::kLogin, {"Bad hostname", ErrorKind::kInvalidInput, 0}, 78},
      // The same text as a refusal, but not of that kind: the kind decides.
      {Step::kLogin, {"401 Unauthorized", ErrorKind::kOther, 0}, 1},
      {Step::kClock, {}, 75},
      // A renewal refused in the middle of the run is no refused password: it may mend.
      {Step::kDeviceList, unauthorized, 1},
      {Step::kBatch, unauthorized, 1},
      {Step::kDeviceList, {"500 Internal Server Error", ErrorKind::kStatus, 500}, 1},
      {Step::kDatabase, {"unknown collation", ErrorKind::kInvalidInput, 0}, 78},
      {Step::kDatabase,
       {"Error 1045: Access denied", ErrorKind::kInvalidInput, ER_ACCESS_DENIED_ERROR},
       78},
      {Step::kDatabase, {"Error 1044", ErrorKind::kInvalidInput, ER_DBACCESS_DENIED_ERROR}, 78},
      {Step::kDatabase, {"Error 1049", ErrorKind::kInvalidInput, ER_BAD_DB_ERROR}, 78},
      {Step::kDatabase,
       {"Error 1698", ErrorKind::kInvalidInput, ER_ACCESS_DENIED_NO_PASSWORD_ERROR},
       78},
      {Step::kDatabase, {"Can't connect", ErrorKind::kNotSent, 2002}, 1},
      {Step::kBatch, {"Wrong date format: x", ErrorKind::kInvalidInput, 0}, 78},
      {Step::kBatch, {"Error 1146", ErrorKind::kInvalidInput, ER_NO_SUCH_TABLE}, 78},
      {Step::kBatch, {"Error 1142", ErrorKind::kInvalidInput, ER_TABLEACCESS_DENIED_ERROR}, 78},
      {Step::kBatch, {"Error 1143", ErrorKind::kInvalidInput, ER_COLUMNACCESS_DENIED_ERROR}, 78},
      {Step::kBatch, {"Error 1213: Deadlock", ErrorKind::kOther, ER_LOCK_DEADLOCK}, 1},
      {Step::kBatch, {"Error 1146 as a client code", ErrorKind::kMaybeSent, ER_NO_SUCH_TABLE}, 1},
      {Step::kBatch, {"out of memory"}, 1},
      {Step::kDevice, {"500 Internal Server Error", ErrorKind::kStatus, 500}, 65},
      {Step::kDevice,
       {"Error 1264: Out of range", ErrorKind::kOther, ER_WARN_DATA_OUT_OF_RANGE},
       65},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusAfter({{c.step, c.error}}), c.want)
        << c.error.text << " at step " << static_cast<int>(c.step);
  }
  EXPECT_EQ(StatusAfter({}), 0);
}

// Several failures: the one that most needs a person decides, in whatever order they came.
TEST(RunStatus, PrecedenceOfMixedFailures) {
  const Event device{Step::kDevice, {"400 Bad Request", ErrorKind::kStatus, 400}};
  const Event platform{Step::kBatch, {"500 Internal Server Error", ErrorKind::kStatus, 500}};
  const Event table{Step::kBatch, {"Error 1146", ErrorKind::kInvalidInput, ER_NO_SUCH_TABLE}};
  const Event clock{Step::kClock, {}};
  const Event login{Step::kLogin, {"401 Unauthorized", ErrorKind::kStatus, 401}};
  const Event credential{Step::kCredentials, {"x: No such file or directory"}};
  const Event options{Step::kOptions, {}};
  struct Case {
    std::vector<Event> events;
    int signal;
    int want;
  } cases[] = {
      {{device, device}, 0, 65},
      {{device, platform, device}, 0, 1},  // 1 over 65: a later try may read the batch
      {{platform, device}, 0, 1},
      {{table, platform}, 0, 78},  // 78 over 1: retrying does not mend the table
      {{platform, table, platform}, 0, 78},
      {{device, table}, 0, 78},
      {{platform, clock}, 0, 75},
      {{clock, login}, 0, 77},
      {{login, credential}, 0, 78},
      {{credential, options}, 0, 2},
      {{}, SIGTERM, 143},
      {{}, SIGINT, 130},
      {{table, platform, device}, SIGTERM, 143},  // a stopped run says so over its failures
      {{options}, SIGINT, 130},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusAfter(c.events, c.signal), c.want) << "want " << c.want;
    std::vector<Event> reversed(c.events.rbegin(), c.events.rend());
    EXPECT_EQ(StatusAfter(reversed, c.signal), c.want) << "want " << c.want << ", reversed";
  }
}

// The first signal stands, and failures met while the run winds down do not replace it.
TEST(RunStatus, FirstSignalStands) {
  RunStatus status;
  status.Stopped(SIGTERM);
  status.Stopped(SIGINT);
  status.Failed(Step::kBatch, {"Error 1146", ErrorKind::kInvalidInput, ER_NO_SUCH_TABLE});
  EXPECT_EQ(status.Status(), 143);
}

}  // namespace
}  // namespace vornakell
