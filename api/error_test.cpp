/*
 * Runs a table of hand-built errors through KindText, which depends on the kind alone, and
 * Retryable, whose answer can also turn on the code or the unresolved flag.
 */
#include <gtest/gtest.h>

#include <vornakell/api/error.h>
#include <vornakell/api/retry.h>

namespace api {
namespace {

// Each kind has a text of its own, and one call tells whether another try may pass.
TEST(Error, EachKindHasItsTextAndSaysWhetherARetryMayPass) {
  struct Case {
    Error error;
    std::string_view text;
    bool retryable;
  };
  auto of = [](ErrorKind kind, int code = 0) { return Error{"", kind, code}; };
  // Shares its kind and text with the plain kNotSent row but expects no retry, so Retryable has to
  // look past the kind.
  Error unresolved = of(ErrorKind::kNotSent);
  unresolved.unresolved = true;
  for (const Case& c : std::vector<Case>{
           {of(ErrorKind::kOther), "refused", false},
           {of(ErrorKind::kNotSent), "not sent", true},
           {unresolved, "not sent", false},
           {of(ErrorKind::kMaybeSent), "maybe sent", true},
           {of(ErrorKind::kTimeOut), "timed out", true},
           {of(ErrorKind::kStatus, 503), "HTTP status", true},
           {of(ErrorKind::kStatus, 429), "HTTP status", true},
           {of(ErrorKind::kStatus, 404), "HTTP status", false},
           {of(ErrorKind::kStatus, 401), "HTTP status", false},
           {of(ErrorKind::kInvalidInput), "invalid input", false},
           {of(ErrorKind::kBadReply), "bad reply", false},
       }) {
    EXPECT_EQ(KindText(c.error.kind), c.text) << c.text;
    // The code is printed too because four rows share the text "HTTP status": 503 and 429 expect
    // true, 404 and 401 false.
    EXPECT_EQ(Retryable(c.error), c.retryable) << c.text << " " << c.error.code;
  }
}

}  // namespace
}  // namespace api
