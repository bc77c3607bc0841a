#pragma once

#include <cstdio>
#include <cstdlib>

// Ends the fuzzing run with a report when a property of the code under test does not hold.
#define FUZZ_CHECK(cond) ((cond) ? void() : ::fuzz::CheckFailed(#cond, __FILE__, __LINE__))

namespace fuzz {

[[noreturn]] inline void CheckFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace fuzz
