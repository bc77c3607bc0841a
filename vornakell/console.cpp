#include "vornakell/console.h"

#include <cstdarg>
#include <cstdio>

namespace vornakell {

void Say(Message, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

}  // namespace vornakell
