#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vornakell/api/auth.h>
#include <vornakell/api/error.h>
#include <vornakell/api/http.h>
#include <vornakell/api/retry.h>

namespace api {

struct JWTData {
  std::chrono::sys_seconds expired{};  // "exp", fraction dropped
  std::vector<std::string> APIKeys;    // "apiKeys"
};

// Decodes the payload of a "header.payload.signature" access token. The payload may
// be standard base64 or base64url, with or without padding.
[[nodiscard]] Result<JWTData> GetJWTData(std::string_view token);

// kReady from the login on; kClosed once Close has run.
enum class ConnState : int32_t { kReady = 0, kClosed = 2 };

// How long a failed renewal stands for the requests refused with its token set, unless a
// connection sets a pause of its own (Connection::SetRenewalPause).
inline constexpr std::chrono::milliseconds kRenewalPause = std::chrono::seconds(5);

class Connection;

// Logs in and decodes the access token. timeout bounds each HTTP exchange (0 = none). With a
// `retry` policy, the requests that are safe to repeat (the login and renewals, every GET) are
// tried again after a transient failure; each try is an exchange with its own time limit.
[[nodiscard]] Result<std::unique_ptr<Connection>> NewConnection(std::string path, int32_t port,
                                                                std::string user,
                                                                std::string password,
                                                                std::chrono::milliseconds timeout,
                                                                const RetryPolicy& retry = {});
// The same with the retries drawn from `retry` (null: every request is tried once), which the
// caller keeps: its count holds the login's retries also when the login fails, and it may serve
// several connections.
[[nodiscard]] Result<std::unique_ptr<Connection>> NewConnection(std::string path, int32_t port,
                                                                std::string user,
                                                                std::string password,
                                                                std::chrono::milliseconds timeout,
                                                                std::shared_ptr<RetryBudget> retry);

// An authenticated connection, safe for use by many threads at once (every member may be called
// from any thread); its owner holds it in the unique_ptr that NewConnection gives, and it must
// outlive the calls made on it. A request answered with 401 renews the tokens once (renewals are
// serialised; a thread that finds the token already replaced just retries with the new one) and
// is sent again. Once the renewal of a token set has failed, every request refused with that set
// within the renewal pause (kRenewalPause from the failure, measured on the steady clock, or
// what SetRenewalPause set) fails at once with the same error, without a renewal of its own; the
// first one refused after the pause renews again, and so does the next token set (from a
// successful Refresh) when it is refused. A renewal under way holds up only the requests that
// wait for it: the tokens stay readable, with the set of before, until it ends. Only
// NewConnection makes one, so every connection has logged in. It holds its own HTTP client with
// its cookie store.
//
// Errors: each failure is an Error whose `step` says what failed: kLogin (NewConnection),
// kRenewal, kRequest (the request or the reading of its reply) or kLogout (Close).
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // maxBody bounds the reply body (after decoding), by default to MaxReplyBytes; a longer one is
  // an error. A GET is tried again after a transient failure under the connection's retry
  // policy, unless `tries` says once.
  [[nodiscard]] Result<std::string> Request(std::string_view method, std::string_view path,
                                            std::string_view contentType, std::string_view body,
                                            std::optional<size_t> maxBody = std::nullopt,
                                            Tries tries = Tries::kPolicy);
  [[nodiscard]] Result<std::string> GETRequest(std::string_view path,
                                               std::optional<size_t> maxBody = std::nullopt,
                                               Tries tries = Tries::kPolicy);
  // A GET whose last try under the retry policy is the caller's (AllButLast in retry.h): after a
  // renewal the request sent again says whether it left its last try.
  [[nodiscard]] AllButLast<std::string> GETRequest(std::string_view path,
                                                   std::optional<size_t> maxBody, LeaveLastTry);
  // The reply limit of the requests that name none of their own (the history requests among
  // them), kMaxReplyBytes until set. A caller that holds several replies at once bounds their
  // sum with it. Takes effect for the requests sent after it.
  void SetMaxReplyBytes(size_t limit);
  size_t MaxReplyBytes() const;
  // How long a failed renewal stands (kRenewalPause until set): 0 renews again at the next
  // refusal; milliseconds::max() keeps the failure for the connection's life, so that a run
  // that wants its requests to fail at once after one failed renewal never renews again.
  void SetRenewalPause(std::chrono::milliseconds pause);
  [[nodiscard]] Status Refresh();
  // Logs out, once: the state is kClosed afterwards, whatever the logout's outcome. A second
  // Close sends nothing and succeeds; a request on a closed connection fails at once
  // (kInvalidInput) without being sent.
  [[nodiscard]] Status Close();

  // Read-only views for callers that need them (copies, taken under the lock).
  std::string Id() const;
  Tokens LastTokens() const;
  JWTData JwtData() const;
  ConnState State() const;
  // The tries beyond the first that the connection's requests have made (with a budget of the
  // caller's: that all of the budget's requests have made).
  uint64_t Retries() const;
  // The Date header of the login reply as the platform sent it (empty when it sent none): the
  // platform's clock at the login, for a caller that checks its own.
  std::string LoginDate() const;

 private:
  friend Result<std::unique_ptr<Connection>> NewConnection(std::string, int32_t, std::string,
                                                           std::string, std::chrono::milliseconds,
                                                           std::shared_ptr<RetryBudget>);
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace api
