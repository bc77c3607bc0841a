#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <vornakell/api/error.h>
#include <vornakell/api/http.h>

namespace api {

// The exchanges of the authentication address (login, renewal, logout) and their records, plain
// values. Each call may run in any thread, with a client shared by several; its errors are the
// client's, or the reply's status (kStatus).

// The platform's public API endpoint; SetDefault points an APIServer at it.
extern const char* const kPublicEndpoint;

struct APIServer {
  std::string Path;  // e.g. "http://127.0.0.1"; a bare host gets "http://"
  int32_t Port = 0;  // 0 and 80: no port in the URL

  std::string FullPath();
  void SetDefault();
};

struct LoginPass {
  std::string Login;     // "login"
  std::string Password;  // "password"
};

struct Tokens {
  std::string JWT;  // "KELVRA_JWT"
  std::string RT;   // "rt"
  std::string SC;   // "sc"
  std::string SID;  // "sessid"
};

// Compact JSON bodies, keys in field order; invalid UTF-8 is written as U+FFFD.
std::string ToJSON(const LoginPass& lp);
std::string ToJSON(const Tokens& t);
// Reads a token reply: keys matched without regard to case, anything missing stays empty.
Tokens ParseTokens(std::string_view body);

// `date`, when given, receives the reply's Date header (empty when it has none).
[[nodiscard]] Result<Tokens> Login(HttpClient& client, APIServer server, std::string_view login,
                                   std::string_view password, std::string* date = nullptr);
[[nodiscard]] Result<Tokens> Refresh(HttpClient& client, APIServer server, Tokens tokens);
[[nodiscard]] Status Logout(HttpClient& client, APIServer server, Tokens tokens);

}  // namespace api
