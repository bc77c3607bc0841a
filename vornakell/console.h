#pragma once

// Where the tool's messages go, each written out at once with printf-style formats. Every
// message says what it is, so that a log that keeps priorities can file it: when a stream is
// the journal (JOURNAL_STREAM names it, as systemd sets it for a service), each line of a
// message goes out as a line of its own with sd-daemon's priority prefix, progress lines and
// repeats are left out, and the run's figures are added; anywhere else the texts go out as they
// are.

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

namespace vornakell {

enum class Message {
  kFailure,   // a failure of the run or of a batch, an option error, the usage: <3>, error
  kClosing,   // the closing line: <5>, notice
  kInfo,      // the banner, the device count and the rest: <6>, info
  kProgress,  // a batch's progress line: not in the journal
  kRepeat,    // a failure's text once more, after the failure: as kFailure, not in the journal
  kFigures,   // the run's figures after its end: <5>, notice; only in the journal
};

class Console {
 public:
  // Standard output and standard error, each in journal form when JOURNAL_STREAM names it. A
  // program that the service starts with its output elsewhere inherits the variable, so it
  // counts only for the stream that it names.
  static Console OfProcess();
  Console(bool journalOut, bool journalErr) : journalOut_(journalOut), journalErr_(journalErr) {}

  // Writes one message of `kind` to standard output, formatted as printf does.
  void Say(Message kind, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  // The same on standard error.
  void Complain(Message kind, const char* format, ...) const __attribute__((format(printf, 3, 4)));

 private:
  void Write(std::FILE* stream, bool journal, Message kind, const char* format, va_list args) const;

  bool journalOut_;
  bool journalErr_;
};

// A message as the journal gets it: every line of `text` that is not empty (lines end at a
// line feed or a carriage return) with the priority prefix of `kind` and one line feed;
// nothing for a progress line or a repeat.
[[nodiscard]] std::string JournalLines(Message kind, std::string_view text);

// Whether `journalStream` (JOURNAL_STREAM: "DEV:INODE", in decimal) names the file that `fd` is
// open on.
[[nodiscard]] bool IsJournalStream(const char* journalStream, int fd);

}  // namespace vornakell
