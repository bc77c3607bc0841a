#pragma once

// A header of the program's own that bears the name of one of the library's: the library's
// headers must never take it for theirs.
namespace consumer {

inline const char* OwnErrorHeader() { return "the program's own api/error.h"; }

}  // namespace consumer
