#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth.h"
#include "api/error.h"
#include "api/http.h"

namespace api {

struct JWTData {
  std::chrono::sys_seconds expired{};  // "exp", fraction dropped
  std::vector<std::string> APIKeys;    // "apiKeys"
};

// Decodes the payload of a "header.payload.signature" access token. The payload may
// be standard base64 or base64url, with or without padding.
Result<JWTData> GetJWTData(std::string_view token);

using ConnState = int32_t;  // 1 while logging in, 0 when ready

class Connection;

// Logs in and decodes the access token. timeout bounds each HTTP exchange (0 = none).
Result<std::unique_ptr<Connection>> NewConnection(std::string path, int32_t port, std::string user,
                                                  std::string password,
                                                  std::chrono::milliseconds timeout);

// An authenticated connection, safe for use by many threads at once. A request
// answered with 401 renews the tokens once (renewals are serialised; a thread that
// finds the token already replaced just retries with the new one) and is sent again.
class Connection {
 public:
  explicit Connection(std::chrono::milliseconds timeout);

  HttpClient& Client;

  Result<std::string> Request(std::string_view method, std::string_view path,
                              std::string_view contentType, std::string_view body);
  Result<std::string> GETRequest(std::string_view path);
  Status Refresh();
  Status Close();

  // Read-only views for callers that need them (copies, taken under the lock).
  std::string Id() const;
  Tokens LastTokens() const;
  JWTData JwtData() const;
  ConnState State() const;

 private:
  friend Result<std::unique_ptr<Connection>> NewConnection(std::string, int32_t, std::string,
                                                           std::string, std::chrono::milliseconds);
  Status RefreshLocked();  // a renewal; the caller holds the connection lock

  std::unique_ptr<HttpClient> client_;
  mutable std::mutex mu_;  // the connection lock
  std::string id;
  APIServer apiServer;
  std::string username;
  ConnState connState = 1;
  Tokens lastTokens;
  JWTData jwtData;
};

}  // namespace api
