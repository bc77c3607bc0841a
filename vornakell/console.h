#pragma once

// The tool's messages on standard output, each written out at once with printf-style formats.
// Every message says what it is, so that a log that keeps priorities can file it: when standard
// output is the journal (JOURNAL_STREAM names it, as systemd sets it for a service), each line
// of a message goes out as a line of its own with sd-daemon's priority prefix, and progress
// lines are left out; anywhere else the texts go out as they are.

#include <string>
#include <string_view>

namespace vornakell {

enum class Message {
  kFailure,   // a failure of the run or of a batch: <3>, error
  kClosing,   // the closing line: <5>, notice
  kInfo,      // the banner, the device count and the rest: <6>, info
  kProgress,  // a batch's progress line: not in the journal
};

// Writes one message of `kind`, formatted as printf does.
void Say(Message kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A message as the journal gets it: every line of `text` that is not empty (lines end at a
// line feed or a carriage return) with the priority prefix of `kind` and one line feed;
// nothing for a progress line.
std::string JournalLines(Message kind, std::string_view text);

// Whether `journalStream` (JOURNAL_STREAM: "DEV:INODE", in decimal) names the file that `fd` is
// open on.
bool IsJournalStream(const char* journalStream, int fd);

}  // namespace vornakell
