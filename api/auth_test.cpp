/*
 * Checks URL building, JSON bodies and token parsing directly, and the login, renewal and logout
 * exchanges over HTTP to servers on the same machine. AuthServer gives a fixed answer and keeps
 * the latest request, so a test first makes its exchange and then compares Got() with what should
 * have been sent. One test uses a RawServer as a proxy to see where a login is headed, and the
 * failure tests at the end of the Refresh and AuthExchange groups need no server at all.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vornakell/api/auth.h>
#include <vornakell/api/test_server.h>

namespace api {
namespace {

using ::testing::HasSubstr;
using testing::RawServer;
using ::testing::StartsWith;
using testing::TestServer;
using namespace std::chrono_literals;

// Pins how little FullPath interprets its input: a trailing slash in the path is kept and gives
// "//", a port inside the path passes through when Port is 80 or 0, and a negative port is printed
// as it is.
TEST(APIServer, FullPath) {
  struct Case {
    std::string path;
    int32_t port;
    std::string url, pathAfter;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", 80, "http://127.0.0.1/", "http://127.0.0.1"},
           {"http://127.0.0.1", 81, "http://127.0.0.1:81/", "http://127.0.0.1"},
           {"http://127.0.0.1", 0, "http://127.0.0.1/", "http://127.0.0.1"},
           {"https://h.example", 80, "https://h.example/", "https://h.example"},
           {"https://h.example", 443, "https://h.example:443/", "https://h.example"},
           {"http://127.0.0.1/", 80, "http://127.0.0.1//", "http://127.0.0.1/"},
           {"127.0.0.1:81", 80, "http://127.0.0.1:81/", "http://127.0.0.1:81"},
           {"h.example", -5, "http://h.example:-5/", "http://h.example"},
           {"", 0, "http:///", "http://"},
       }) {
    APIServer s{c.path, c.port};
    EXPECT_EQ(s.FullPath(), c.url) << c.path;
    EXPECT_EQ(s.Path, c.pathAfter) << c.path;
    // The first call may have changed Path, so the second one shows that the scheme is added only
    // once.
    EXPECT_EQ(s.FullPath(), c.url) << "second call, " << c.path;
    EXPECT_EQ(s.Path, c.pathAfter) << "second call, " << c.path;
  }
}

TEST(APIServer, SetDefault) {
  APIServer s{"http://127.0.0.1", 8080};
  s.SetDefault();
  EXPECT_EQ(s.Path, kPublicEndpoint);
  EXPECT_EQ(s.Port, 80);
  // With an https path, port 80 means "no port in the URL", so the request goes to 443, the
  // default of https.
  EXPECT_THAT(s.Path, StartsWith("https://"));
}

// The literals below are split after \xff and \xBD because a hex escape takes every hex digit that
// follows, and the next letter, "b", is one.
TEST(AuthJSON, BodiesAreCompactWithKeysInFieldOrder) {
  EXPECT_EQ(ToJSON(LoginPass{"u\"1", ""}), R"({"login":"u\"1","password":""})");
  EXPECT_EQ(ToJSON(Tokens{"j", "r", "s", "i"}),
            R"({"KELVRA_JWT":"j","rt":"r","sc":"s","sessid":"i"})");
  // Bytes that are not UTF-8 become U+FFFD; valid UTF-8 stays as it is.
  EXPECT_EQ(ToJSON(LoginPass{"a\xff"
                             "b",
                             "ä"}),
            "{\"login\":\"a\xEF\xBF\xBD"
            "b\",\"password\":\"ä\"}");
}

// A value that is null, a number or an array counts as missing and leaves its field empty, without
// spoiling the others. A body that is no JSON object gives four empty fields.
TEST(AuthJSON, TokenRepliesAreMatchedWithoutRegardToCase) {
  struct Case {
    std::string body;
    Tokens want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"KELVRA_JWT":"j","rt":"r","sc":"s","sessid":"i"})", {"j", "r", "s", "i"}},
           {R"({"kelvra_jwt":"j","RT":"r","Sc":"s","SESSID":"i","other":1})", {"j", "r", "s", "i"}},
           {R"({"KELVRA_JWT":"j","rt":null,"sc":5,"sessid":["i"]})", {"j", "", "", ""}},
           {R"({"KELVRA_JWT":"j"})", {"j", "", "", ""}},
           {R"(["j"])", {}},
           {"not json", {}},
           {"", {}},
       }) {
    const Tokens t = ParseTokens(c.body);
    // std::tie compares the four fields at once, as Tokens defines no operator==.
    EXPECT_EQ(std::tie(t.JWT, t.RT, t.SC, t.SID),
              std::tie(c.want.JWT, c.want.RT, c.want.SC, c.want.SID))
        << c.body;
  }
}

// An /auth endpoint that answers with a fixed status and body and keeps what it got.
struct AuthServer {
  explicit AuthServer(int status, std::string body = "") {
    // The handler runs on the server's side after this constructor has returned, so it holds its
    // own copies of `status` and `body`; `mu` guards `got_`, which the test reads from its own
    // thread. The route is set before Start, so no request can arrive without it.
    srv.http.Post("/auth", [=, this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      got_ = req;
      res.status = status;
      res.set_content(body, "application/json");
    });
    srv.Start();
  }
  // Port 0 keeps FullPath from adding a port to the one that the test server's URL carries.
  APIServer Server() const { return APIServer{srv.Url(), 0}; }
  // Returns a copy made under the lock, so the test can look at it while the server goes on
  // running.
  httplib::Request Got() {
    std::lock_guard lk(mu);
    return got_;
  }

  std::mutex mu;
  httplib::Request got_;
  TestServer srv;  // last: it stops before what its handler uses goes away
};

// The quote in the password shows that the body is escaped as JSON, not pasted together.
TEST(Login, SendsTheLoginBodyWithItsHeaders) {
  AuthServer auth(200, R"({"KELVRA_JWT":"a.b.c","rt":"r","sc":"s","sessid":"i"})");
  HttpClient client(0ms);
  auto t = Login(client, auth.Server(), "user", "pa\"ss");
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_EQ(t->JWT, "a.b.c");
  EXPECT_EQ(t->SID, "i");
  EXPECT_EQ(auth.Got().method, "POST");
  EXPECT_EQ(auth.Got().target, "/auth");
  EXPECT_EQ(auth.Got().body, R"({"login":"user","password":"pa\"ss"})");
  EXPECT_EQ(auth.Got().get_header_value("user-agent"), "myvalue");
  EXPECT_EQ(auth.Got().get_header_value("x-requested-with"), "XMLHttpRequest");
  EXPECT_EQ(auth.Got().get_header_value("Content-Type"), "application/json");
}

// The refused reply carries a token on purpose: the status is checked before the body is parsed,
// so the token must not get through.
TEST(Login, RefusedLoginGivesAStatusError) {
  AuthServer auth(401, R"({"KELVRA_JWT":"a.b.c"})");
  HttpClient client(0ms);
  auto t = Login(client, auth.Server(), "user", "wrong");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text, "401 Unauthorized");
}

// Login judges by the status alone. Neither body has a "sessid", so SID stays empty in both
// rounds; whether the JWT is usable is for GetJWTData to find out.
TEST(Login, A200WithAnyBodyIsAccepted) {
  for (const std::string body : {"<html>garbage</html>", R"({"KELVRA_JWT":"a.b.c"})"}) {
    AuthServer auth(200, body);
    HttpClient client(0ms);
    auto t = Login(client, auth.Server(), "user", "secret");
    ASSERT_TRUE(t) << t.error().text;
    EXPECT_EQ(t->SID, "") << body;
  }
}

TEST(Login, EmptyPathGoesToThePublicEndpointOnItsOwnPort) {
  // The HTTPS proxy sees where the login goes: a CONNECT to the endpoint's host on 443.
  RawServer proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  // The variable is set only while the client is constructed, so the client has to take the proxy
  // from the environment there; it is gone again before Login and cannot affect later tests.
  setenv("HTTPS_PROXY", proxy.Url().c_str(), 1);
  HttpClient client(0ms);
  unsetenv("HTTPS_PROXY");
  APIServer server{"", 8081};
  auto t = Login(client, server, "user", "secret");
  // The proxy answers CONNECT with 403, so no tunnel opens and the login never reaches the
  // endpoint.
  ASSERT_FALSE(t);
  // Login fills in the default on its own copy; the caller's server keeps its empty path and its
  // port.
  EXPECT_EQ(server.Path, "");
  EXPECT_EQ(server.Port, 8081);
  std::string host = std::string(kPublicEndpoint).substr(std::string_view("https://").size());
  ASSERT_EQ(proxy.Heads().size(), 1u);
  // Port 443 here shows that the 8081 given with the empty path was dropped along with it.
  EXPECT_THAT(proxy.Heads()[0], StartsWith("CONNECT " + host + ":443 HTTP/1.1\r\n"));
}

// Fields that the reply leaves out come back empty and are not filled from the old set.
// Connection's renewal stores this result whole, so it relies on the same rule.
TEST(Refresh, SendsTheTokenSetAndTakesOnlyTheReply) {
  AuthServer auth(200, R"({"KELVRA_JWT":"new"})");
  HttpClient client(0ms);
  auto t = Refresh(client, auth.Server(), Tokens{"old", "r1", "s1", "i1"});
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_EQ(std::tie(t->JWT, t->RT, t->SC, t->SID), std::make_tuple("new", "", "", ""));
  EXPECT_EQ(auth.Got().body, R"({"KELVRA_JWT":"old","rt":"r1","sc":"s1","sessid":"i1"})");
  EXPECT_EQ(auth.Got().get_header_value("user-agent"), "myvalue");
}

TEST(Refresh, EmptyPathIsNotDefaulted) {
  HttpClient client(0ms);
  auto t = Refresh(client, APIServer{"", 0}, Tokens{});
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().text, HasSubstr("No host part in the URL"));
}

// The second token set has an empty SC, and the body is still the same: "destroy" replaces
// whatever was there. The server's empty 200 body is enough, since Logout parses nothing.
TEST(Logout, SendsDestroyAndChecksTheStatus) {
  for (const Tokens& in : {Tokens{"j", "r", "s", "i"}, Tokens{"j", "r", "", "i"}}) {
    AuthServer ok(200);
    HttpClient client(0ms);
    ASSERT_TRUE(Logout(client, ok.Server(), in));
    EXPECT_EQ(ok.Got().body, R"({"KELVRA_JWT":"j","rt":"r","sc":"destroy","sessid":"i"})");
  }
  AuthServer refused(403);
  HttpClient client(0ms);
  auto st = Logout(client, refused.Server(), Tokens{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "403 Forbidden");
}

TEST(AuthExchange, TransportFailuresArePassedUp) {
  HttpClient client(0ms);
  // Relies on nothing listening on port 1 of the local machine.
  auto t = Login(client, APIServer{"http://127.0.0.1", 1}, "user", "secret");
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().text, HasSubstr("Failed to connect to 127.0.0.1 port 1"));
  auto bad = Login(client, APIServer{"http://exa mple", 0}, "user", "secret");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "Bad hostname");
}

}  // namespace
}  // namespace api
