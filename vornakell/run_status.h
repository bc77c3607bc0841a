#pragma once

// The exit status of a run, decided here alone from what happened in it (sysexits.h): a failure
// that a later try may mend (1, 75) from one that needs a person (77, 78) and from devices that
// the platform or the table refuses (65), which no whole-run retry mends either. Decided on an
// error's kind and code, never its text.

#include <vornakell/api/error.h>

namespace vornakell {

inline constexpr int kExitFailed = 1;         // a later try may mend it: a server unreachable, ...
inline constexpr int kExitUsage = 2;          // an option error
inline constexpr int kExitDataError = 65;     // EX_DATAERR: only devices were refused
inline constexpr int kExitWrongClock = 75;    // EX_TEMPFAIL: the clock is off the platform's
inline constexpr int kExitLoginRefused = 77;  // EX_NOPERM: the platform refused the credentials
inline constexpr int kExitBadSetting = 78;    // EX_CONFIG: a setting that the run cannot use

// Where a run met a failure: the same error means one thing at the login and another at a batch.
enum class Step {
  kOptions,      // the command line
  kCredentials,  // the secrets handed over by systemd
  kLogin,
  kClock,  // the board's clock against the platform's
  kDeviceList,
  kDatabase,  // the connection string and the opening of the database
  kBatch,     // a batch that was not read or not stored
  kDevice,    // one device that the platform or the table refused
};

// What happened in a run, as it is reported; Status() is the exit status that follows. When
// several things failed, the one that most needs a person decides: a signal that stopped the
// run over everything, then an option error (2), a setting (78), a refused login (77), the
// clock (75), a failure that a later try may mend (1), and refused devices (65) last.
// Not safe for use by several threads at once.
class RunStatus {
 public:
  void Failed(Step step, const api::Error& error);
  // The run was stopped by `signal` (SIGTERM, SIGINT, SIGHUP): it ends with 128 + signal.
  void Stopped(int signal);
  [[nodiscard]] int Status() const { return status_; }

 private:
  void Raise(int status);
  int status_ = 0;
};

}  // namespace vornakell
