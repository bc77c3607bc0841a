/*
 * Compiled into the program or its shared object, includes the library's headers beside the
 * program's own api/error.h and returns 0 or 1 for main to exit with.
 */
#pragma once

#include <chrono>
#include <cstdio>

#include <vornakell/api/connection.h>
#include <vornakell/api/error.h>
#include <vornakell/api/retry.h>
#include <vornakell/api/version.h>

#include "api/error.h"

// Logs in to a port where nothing listens: the failure must be the library's "not sent".
inline int CheckLibrary(const char* how) {
  static_assert(VORNAKELL_API_VERSION_MAJOR == 1);
  auto conn = api::NewConnection("http://127.0.0.1", 1, "user", "pass", std::chrono::seconds(5));
  // A login that succeeds fails the check here, before error() is read.
  if (conn || conn.error().kind != api::ErrorKind::kNotSent ||
      conn.error().step != api::ErrorStep::kLogin || !api::Retryable(conn.error())) {
    std::fprintf(stderr, "%s: a login to a closed port is not a login 'not sent'\n", how);
    return 1;
  }
  // OwnErrorHeader is declared only if "api/error.h" above found the program's header, so a mix-up
  // stops the build.
  std::printf("%s: library %s, beside %s: %s (%s)\n", how, VORNAKELL_API_VERSION,
              consumer::OwnErrorHeader(), conn.error().text.c_str(),
              api::KindText(conn.error().kind).data());
  return 0;
}
