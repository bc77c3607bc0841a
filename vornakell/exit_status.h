#pragma once

// The exit statuses of a run (sysexits.h), which tell a failure that a later try may mend (1,
// 75) from one that needs a person (77, 78). Decided on an error's kind and code, never its text.

#include "api/error.h"

namespace vornakell {

inline constexpr int kExitFailed = 1;         // a later try may mend it: a server unreachable, ...
inline constexpr int kExitUsage = 2;          // an option error
inline constexpr int kExitWrongClock = 75;    // EX_TEMPFAIL: the clock is off the platform's
inline constexpr int kExitLoginRefused = 77;  // EX_NOPERM: the platform refused the credentials
inline constexpr int kExitBadSetting = 78;    // EX_CONFIG: a setting that the run cannot use

// The status of a run whose login failed with `e`.
int LoginFailureStatus(const api::Error& e);

// The status of a run that the database connection or a batch failed with `e`: a setting (a
// date selector, a table name, a database login or a table that the server refused for good)
// gives kExitBadSetting, anything else kExitFailed.
int FailureStatus(const api::Error& e);

}  // namespace vornakell
