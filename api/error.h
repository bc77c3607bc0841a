#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace api {

// What callers decide on: whether the request left, whether another try may pass.
enum class ErrorKind {
  kOther,         // refused on this side (bad input, a limit of its own)
  kNotSent,       // failed before the request left
  kMaybeSent,     // the connection failed after the request left: it may have run
  kTimeOut,       // a time limit ran out after the request left: it may have run
  kStatus,        // the platform answered with an HTTP status; code: the status
  kInvalidInput,  // the caller's input cannot be used (a malformed address, ...): another try
                  // with it fails alike
  kBadReply,      // a 200 reply that cannot be taken as the answer: not of the form asked for,
                  // or larger than the limit; a request that asks for less may pass
};

// An error carries the text that callers print, its kind and its code (0 when it has none); it
// is passed up unchanged. Decisions are taken on kind and code, never on the text.
struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::kOther;
  int code = 0;
  // The reply asked to be retried after a longer wait than the client's RetryPolicy makes (a
  // Retry-After above its maxWait): the platform is not to be asked again soon, with this
  // request or another one.
  bool longRetryAfter = false;
  // The request was tried as Tries::kAllButLast says, and its last try is left to the caller,
  // with the wait that the retry policy makes before it: what the reply's Retry-After asked
  // (lastTryWaitAsked), or a backoff drawn.
  bool lastTryLeft = false;
  std::chrono::milliseconds lastTryWait{0};
  bool lastTryWaitAsked = false;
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
