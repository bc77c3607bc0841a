#pragma once

// The tool's messages on standard output, each written out at once with printf-style formats.
// Every message says what it is, so that a log that keeps priorities can file it.

namespace vornakell {

enum class Message {
  kFailure,   // a failure of the run or of a batch
  kRetried,   // what was tried again or narrowed down
  kClosing,   // the closing line
  kInfo,      // the banner, the device count and the rest
  kProgress,  // a batch's progress line
};

// Writes one message of `kind`, formatted as printf does.
void Say(Message kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vornakell
