/*
 * Sends logins, renewals and logouts as JSON POSTs to one address, FullPath() plus "auth", and
 * reads the tokens from the replies. Login and Refresh go through TokenExchange, which adds the
 * status check and the parsing to AuthExchange; Logout calls AuthExchange itself, since it needs
 * only the status. The server and the tokens are taken by value, so changes made to them during a
 * call stay out of the caller's copies.
 */
#include <nlohmann/json.hpp>

#include <vornakell/api/auth.h>

namespace api {

const char* const kPublicEndpoint = API_PUBLIC_ENDPOINT;

namespace {

using ordered_json = nlohmann::ordered_json;

// The library's default error handler throws on a string that is not valid UTF-8, which a login or
// password given by the caller may be.
std::string Dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The POST of a JSON body to the authentication address, common to login, renewal and logout.
// A login or a renewal may be sent again (`repeatable`); a logout is sent once.
Result<HttpReply> AuthExchange(HttpClient& client, APIServer& server, const std::string& body,
                               bool repeatable) {
  HttpRequest req{.method = "POST",
                  .url = server.FullPath() + "auth",
                  .headers = {{"user-agent", "myvalue"},
                              {"x-requested-with", "XMLHttpRequest"},
                              {"Content-Type", "application/json"}},
                  .body = body,
                  .repeatable = repeatable};
  return client.Do(req);
}

Result<Tokens> TokenExchange(HttpClient& client, APIServer& server, const std::string& body,
                             std::string* date = nullptr) {
  auto reply = AuthExchange(client, server, body, true);
  if (!reply) return std::unexpected(reply.error());
  // Stored before the status check, so a refused login still yields its date; a transport failure
  // leaves `*date` untouched.
  if (date != nullptr) *date = reply->date;
  if (reply->status != 200) return std::unexpected(StatusError(*reply));
  // A 200 whose body holds no tokens is no error here: it gives empty fields, and NewConnection
  // then fails on the empty JWT.
  return ParseTokens(reply->body);
}

}  // namespace

std::string APIServer::FullPath() {
  if (Path.find("://") == std::string::npos) Path = "http://" + Path;
  if (Port == 80 || Port == 0) return Path + "/";
  return Path + ":" + std::to_string(Port) + "/";
}

void APIServer::SetDefault() {
  Path = kPublicEndpoint;
  Port = 80;
}

std::string ToJSON(const LoginPass& lp) {
  return Dump(ordered_json{{"login", lp.Login}, {"password", lp.Password}});
}

std::string ToJSON(const Tokens& t) {
  return Dump(ordered_json{{"KELVRA_JWT", t.JWT}, {"rt", t.RT}, {"sc", t.SC}, {"sessid", t.SID}});
}

Tokens ParseTokens(std::string_view body) {
  Tokens t;
  // The `false` turns off exceptions: text that is not JSON gives a discarded value, which is not
  // an object either.
  const ordered_json j = ordered_json::parse(body, nullptr, false);
  if (!j.is_object()) return t;
  for (const auto& [key, value] : j.items()) {
    if (!value.is_string()) continue;
    for (auto [name, field] : {std::pair{"KELVRA_JWT", &t.JWT}, std::pair{"rt", &t.RT},
                               std::pair{"sc", &t.SC}, std::pair{"sessid", &t.SID}}) {
      // If a reply has both "rt" and "RT", the later one wins, as ordered_json keeps the reply's
      // order.
      if (EqualFold(key, name)) *field = value.get<std::string>();
    }
  }
  return t;
}

Result<Tokens> Login(HttpClient& client, APIServer server, std::string_view login,
                     std::string_view password, std::string* date) {
  // SetDefault replaces the port as well, so a port given with an empty path is ignored. Refresh
  // has no such default.
  if (server.Path.empty()) server.SetDefault();
  return TokenExchange(client, server, ToJSON(LoginPass{std::string(login), std::string(password)}),
                       date);
}

Result<Tokens> Refresh(HttpClient& client, APIServer server, Tokens tokens) {
  return TokenExchange(client, server, ToJSON(tokens));
}

Status Logout(HttpClient& client, APIServer server, Tokens tokens) {
  tokens.SC = "destroy";
  auto reply = AuthExchange(client, server, ToJSON(tokens), false);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return std::unexpected(StatusError(*reply));
  return {};
}

}  // namespace api
