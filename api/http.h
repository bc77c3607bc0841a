#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/error.h"

namespace api {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string_view body;                                     // empty: no body
};

struct HttpReply {
  long status = 0;
  std::string reason;  // reason phrase as the server sent it
  std::string body;    // read only when the status is 200
};

// An HTTP client over libcurl. One share handle holds cookies (RFC 6265, no public
// suffix list), DNS, TLS sessions and the connection cache, so every thread that uses
// the client shares them. Proxies come from HTTP_PROXY/HTTPS_PROXY/NO_PROXY (either
// case), TLS is verified against the system roots (or the bundle that SSL_CERT_FILE
// names), and `timeout` (0 = none) bounds each exchange as a whole, redirects included; a
// limit above 2^31-1 ms (about 24.8 days) is held there. At most 10 redirects are followed,
// and only within the request's origin (scheme, host and port) or from http up to https on
// the same host: any other one would carry the request's body, headers or cookies elsewhere
// and fails the request.
class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Transport failures and requests that cannot be built come back as errors with
  // the client's own text. A reply with any status is a success.
  // When a 200 reply's body cannot be read completely, the error is returned.
  Result<HttpReply> Do(const HttpRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Equal when ASCII letters are compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

// "401 Unauthorized": the status error of a reply.
Error StatusError(const HttpReply& reply);

}  // namespace api
