#pragma once

// The failures of the library: every function that can fail gives an Error (or a value) in a
// Result or Status, never an exception, and the library prints nothing. An Error is a plain value,
// the caller's, to copy and keep.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace api {

// What callers decide on: whether the request left, whether another try may pass (Retryable in
// retry.h says it in one call). KindText gives each a text.
enum class ErrorKind {
  kOther,         // refused on this side (bad input, a limit of its own)
  kNotSent,       // failed before the request left: no connection, or a host name that does not
                  // resolve (`unresolved`)
  kMaybeSent,     // the connection failed after the request left: it may have run
  kTimeOut,       // a time limit ran out after the request left: it may have run
  kStatus,        // the platform answered with an HTTP status; code: the status
  kInvalidInput,  // the caller's input cannot be used (a malformed address, ...): another try
                  // with it fails alike
  kBadReply,      // a reply that cannot be taken as the answer (a login's, a renewal's, a device
                  // list's or a history's): not of the form asked for, or larger than the limit;
                  // a request that asks for less may pass
};

// The step of a connection that failed: its login (NewConnection), the renewal of its tokens, a
// request with them (and the reading of its reply), or its logout (Close). kNone: no step of a
// connection (an HttpClient's own request, a path that cannot be built, ...).
enum class ErrorStep { kNone, kLogin, kRenewal, kRequest, kLogout };

// "not sent", "bad reply", ...: a kind as a text, for logs.
constexpr std::string_view KindText(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther:
      return "refused";
    case ErrorKind::kNotSent:
      return "not sent";
    case ErrorKind::kMaybeSent:
      return "maybe sent";
    case ErrorKind::kTimeOut:
      return "timed out";
    case ErrorKind::kStatus:
      return "HTTP status";
    case ErrorKind::kInvalidInput:
      return "invalid input";
    case ErrorKind::kBadReply:
      return "bad reply";
  }
  return "unknown";
}

// An error carries the text that callers print, its kind and its code (0 when it has none); it
// is passed up unchanged. Decisions are taken on kind and code, never on the text.
struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::kOther;
  int code = 0;
  ErrorStep step = ErrorStep::kNone;  // the step of a connection that failed
  // What the reply's Retry-After asked for (a reply with any status, 429 and 503 among them), in
  // full, whatever the retry policy waits; none when it sent none or none that can be read. One
  // above the client's RetryPolicy's maxWait (AsksLongerWait in retry.h) says that the platform is
  // not to be asked again soon, with this request or another one.
  std::optional<std::chrono::milliseconds> retryAfter{};
  bool unresolved = false;  // kNotSent: the host's name did not resolve
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

inline std::unexpected<Error> Invalid(std::string text) {
  return std::unexpected(Error{std::move(text), ErrorKind::kInvalidInput});
}

}  // namespace api
