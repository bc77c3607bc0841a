/*
 * Formats printf-style messages and either passes them straight to the stream or reshapes them
 * into prefixed journal lines. OfProcess makes that choice once for each stream, by comparing
 * JOURNAL_STREAM with the file open on it. Say and Complain then hand their arguments to Write,
 * which branches on the stored flag and flushes either way.
 */
#include "vornakell/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace vornakell {

namespace {

std::optional<uint64_t> Decimal(std::string_view s) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Text after the digits fails here, as do an empty part, a sign and a number over 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Console Console::OfProcess() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  return Console(IsJournalStream(stream, STDOUT_FILENO), IsJournalStream(stream, STDERR_FILENO));
}

void Console::Say(Message kind, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  Write(stdout, journalOut_, kind, format, args);
  va_end(args);
}

void Console::Complain(Message kind, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  Write(stderr, journalErr_, kind, format, args);
  va_end(args);
}

void Console::Write(std::FILE* stream, bool journal, Message kind, const char* format,
                    va_list args) const {
  if (!journal) {
    if (kind == Message::kFigures) return;
    std::vfprintf(stream, format, args);
    std::fflush(stream);
    return;
  }
  // The measuring pass uses up args, so the formatting pass needs its own copy.
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  // The size plus one lets the closing null land on the string's own terminator.
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  // One write for the whole message, so that the lines of two workers never mix.
  const std::string lines = JournalLines(kind, text);
  std::fwrite(lines.data(), 1, lines.size(), stream);
  std::fflush(stream);
}

std::string JournalLines(Message kind, std::string_view text) {
  const char* prefix = "<6>";
  switch (kind) {
    case Message::kFailure:
      prefix = "<3>";
      break;
    case Message::kClosing:
    case Message::kFigures:
      prefix = "<5>";
      break;
    case Message::kInfo:
      break;
    case Message::kProgress:
    case Message::kRepeat:
      return {};
  }
  std::string out;
  while (!text.empty()) {
    // With "a\r\nb" the carriage return ends "a", the line feed then yields an empty line that is
    // skipped, and "b" runs to the end.
    const size_t end = text.find_first_of("\r\n");
    const std::string_view line = text.substr(0, end);
    if (!line.empty()) out.append(prefix).append(line).push_back('\n');
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

bool IsJournalStream(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  const std::string_view s = journalStream;
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  const auto dev = Decimal(s.substr(0, colon));
  const auto ino = Decimal(s.substr(colon + 1));
  struct stat st {};
  // A failing fstat, as on a closed descriptor, counts as no match, so the stream gets plain text.
  if (!dev || !ino || fstat(fd, &st) != 0) return false;
  return st.st_dev == *dev && st.st_ino == *ino;
}

}  // namespace vornakell
