#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vornakell/api/error.h>
#include <vornakell/api/retry.h>

namespace api {

// An HttpClient is safe for use by many threads at once; its owner keeps it alive while any call
// on it runs. Replies are the caller's values.

// The largest reply body (after decoding) that a request takes by default: 16 MiB, the memory
// that one request may hold. A history reply carries a daily reading in about 113 bytes, so
// this takes some 148 000 readings (4 800 devices over 31 days). A caller that holds several
// replies at once sets a limit of its own (Connection::SetMaxReplyBytes) to bound their sum.
inline constexpr size_t kMaxReplyBytes = size_t{16} << 20;

// The body of a reply with another status than 200 is not kept, only read to its end so that
// the connection serves again; a longer one ends the exchange, and the reply gives its status.
inline constexpr size_t kMaxErrorBodyBytes = size_t{64} << 10;

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string_view body;                                     // empty: no body
  // A 200 reply whose decoded body would pass this many bytes ends the exchange with an
  // error as soon as it does.
  size_t maxBody = kMaxReplyBytes;
  // Safe to send again: tried again after a transient failure under the client's RetryPolicy.
  bool repeatable = false;
};

struct HttpReply {
  long status = 0;
  std::string reason;      // reason phrase as the server sent it
  std::string body;        // read only when the status is 200
  std::string retryAfter;  // the Retry-After header as sent, or ""
  std::string date;        // the Date header, as sent (empty when there is none)
};

// An HTTP client over libcurl. One share handle holds cookies (RFC 6265, no public
// suffix list), DNS, TLS sessions and the connection cache, so every thread that uses
// the client shares them. Proxies come from HTTP_PROXY/HTTPS_PROXY/NO_PROXY (either
// case), TLS is verified against the system roots (or the bundle that SSL_CERT_FILE
// names), and `timeout` (0 = none) bounds each exchange as a whole, redirects included; a
// limit above 2^31-1 ms (about 24.8 days) is held there. At most 10 redirects are followed,
// and only within the request's origin (scheme, host and port) or from http up to https on
// the same host: any other one would carry the request's body, headers or cookies elsewhere
// and fails the request. Every request asks for a compressed reply in any encoding that
// libcurl decodes (gzip, deflate and what else it was built with); callers see the decoded
// body, and a reply that does not decode as its Content-Encoding says is an error.
class HttpClient {
 public:
  // `retry`: how requests marked repeatable are tried again; by default once only. `timeout`
  // holds for each try, which is an exchange of its own.
  explicit HttpClient(std::chrono::milliseconds timeout, const RetryPolicy& retry = {});
  // Counts its requests and retries in `retry`, which may serve other clients too (null: every
  // request is tried once).
  HttpClient(std::chrono::milliseconds timeout, std::shared_ptr<RetryBudget> retry);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Transport failures and requests that cannot be built come back as errors with
  // the client's own text; a request URL that cannot be read, or that names a scheme other than
  // http and https, is kInvalidInput. A reply with any status is a success.
  // When a 200 reply's body cannot be read completely, the error is returned.
  [[nodiscard]] Result<HttpReply> Do(const HttpRequest& request);
  // The same, but a repeatable request's last try is the caller's (AllButLast in retry.h): its
  // `lastTry` says so, with the wait before it; the reply then is the one with a status that the
  // policy tries again, or the error, of the try before.
  [[nodiscard]] AllButLast<HttpReply> Do(const HttpRequest& request, LeaveLastTry);

  // The tries beyond the first that this client has made (with a budget that it shares: that
  // all of its clients have made).
  uint64_t Retries() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Equal when ASCII letters are compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

// "401 Unauthorized": the status error of a reply, with the wait that its Retry-After asks for.
Error StatusError(const HttpReply& reply);

}  // namespace api
