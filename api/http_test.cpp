/*
 * Drives HttpClient over real sockets against servers running in the test process and checks what
 * arrives at each end. TestServer runs handlers, which a test registers before Start and whose Url
 * it reads afterwards; RawServer answers with fixed bytes and keeps the request heads it received,
 * so a test can also show that nothing was sent. Handlers run on server threads, so what they
 * record is guarded by a mutex that the test takes only once its request has returned. Tests of
 * proxies and certificates change the process environment through ScopedEnv before they build
 * their client. The tests of large replies measure the peak memory of the whole process, server
 * included.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <vornakell/api/http.h>
#include <vornakell/api/test_server.h>

#include "sim/gzip.h"
#include "tests/process.h"

namespace api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RawServer;
using ::testing::StartsWith;
using testing::TestServer;
using namespace std::chrono_literals;

// The fields of HttpRequest not named here, such as repeatable and maxBody, keep their defaults,
// so tests of retries or of a smaller body limit call Do themselves.
Result<HttpReply> Get(HttpClient& client, const std::string& url) {
  return client.Do(HttpRequest{.method = "GET", .url = url, .headers = {}, .body = {}});
}

// An HTTP error status is not a failed Result: the 404 comes back as a value whose status and
// reason are filled in, and StatusError turns those into text. Only a failed exchange gives an
// error.
TEST(HttpClient, KeepsTheBodyOnlyFor200) {
  TestServer srv;
  srv.http.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    // curl hands a body over in pieces of at most 16 KiB by default, so 100000 bytes arrive in
    // several and the client has to join them.
    res.set_content(std::string(100000, 'x'), "text/plain");
  });
  srv.http.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    // The two writes go out as separate chunks. The client must return the 6 + 5 = 11 payload
    // bytes joined, without the chunk framing, and done() is what ends the body.
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      sink.write("hello ", 6);
      sink.write("world", 5);
      sink.done();
      return true;
    });
  });
  srv.http.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  srv.Start();
  // A limit of 0 ms stands for no time limit here, not for one that runs out at once.
  HttpClient client(0ms);

  auto ok = Get(client, srv.Url() + "/ok");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->reason, "OK");
  EXPECT_EQ(ok->body.size(), 100000u);

  auto chunked = Get(client, srv.Url() + "/chunked");
  ASSERT_TRUE(chunked) << chunked.error().text;
  EXPECT_EQ(chunked->body, "hello world");

  auto missing = Get(client, srv.Url() + "/missing");
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_EQ(missing->status, 404);
  // The server did send the eight bytes "not here"; the client drops them because the status is
  // not 200.
  EXPECT_EQ(missing->body, "");
  EXPECT_EQ(StatusError(*missing).text, "404 Not Found");
}

TEST(HttpClient, StatusErrorCarriesTheReasonPhraseAsSent) {
  // The reply is raw so that the test controls the status line. The double space inside the phrase
  // shows that it is passed on byte for byte, neither collapsed nor replaced by the standard
  // phrase for 503.
  RawServer srv("HTTP/1.1 503 Down For  Maintenance\r\nContent-Length: 0\r\n\r\n");
  HttpClient client(0ms);
  auto r = Get(client, srv.Url() + "/x");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(StatusError(*r).text, "503 Down For  Maintenance");
}

TEST(HttpClient, KeepsTheDateHeaderOfTheReply) {
  // The second head has a lower-case name, no space after the colon and one after the value: names
  // match in any case and the value is trimmed. "Dated" begins with "Date" but is another header,
  // so the whole name must match; without a Date header the field is empty.
  for (auto [head, date] :
       {std::pair{"Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n", "Sun, 06 Nov 1994 08:49:37 GMT"},
        std::pair{"date:Sun, 06 Nov 1994 08:49:37 GMT \r\n", "Sun, 06 Nov 1994 08:49:37 GMT"},
        std::pair{"Dated: x\r\n", ""}, std::pair{"", ""}}) {
    RawServer srv(std::string("HTTP/1.1 200 OK\r\n") + head + "Content-Length: 0\r\n\r\n");
    HttpClient client(0ms);
    auto r = Get(client, srv.Url() + "/x");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->date, date) << head;
  }
}

TEST(HttpClient, ABodyCutShortIsAnError) {
  // The head promises 100 bytes but only the 11 of "only a part" follow, which leaves the 89 named
  // in the error. A short body must never pass for a complete reply.
  RawServer srv("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part");
  HttpClient client(0ms);
  auto r = Get(client, srv.Url() + "/x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("transfer closed with 89 bytes remaining"));
}

TEST(HttpClient, SendsMethodHeadersInOrderAndBody) {
  RawServer srv("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  HttpClient client(0ms);
  // These are 7 bytes, the Content-Length expected below.
  const std::string body = R"({"a":1})";
  auto r = client.Do(HttpRequest{.method = "PUT",
                                 .url = srv.Url() + "/p?q=1",
                                 .headers = {{"x-first", "1"}, {"X-Second", "2"}},
                                 .body = body});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "ok");
  const auto heads = srv.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_THAT(heads[0], StartsWith("PUT /p?q=1 HTTP/1.1\r\n"));
  // The leading line break ties the match to the start of a header line, and the single string
  // checks that both headers are adjacent, in the given order and with the case of their names
  // unchanged.
  EXPECT_THAT(heads[0], HasSubstr("\r\nx-first: 1\r\nX-Second: 2\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("Content-Length: 7\r\n"));
  // curl can add "Expect: 100-continue" to a request with a body and then hold the body back for
  // an interim reply; the client must not let that header out.
  EXPECT_THAT(heads[0], Not(HasSubstr("Expect:")));
}

// A URL that cannot be used is the caller's input: another try fails alike.
TEST(HttpClient, RequestsThatCannotBeBuiltSendNothing) {
  RawServer srv("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // Four tries here and repeatable requests below leave a retry permitted, so zero retries at the
  // end shows that these errors are judged not worth repeating.
  HttpClient client(0ms, RetryPolicy{.tries = 4});
  struct Case {
    std::string method, url, error;
    // A bad URL is invalid input, the default for the table; the two rows with a bad method
    // override it with kOther.
    ErrorKind kind = ErrorKind::kInvalidInput;
  };
  // The rows fail at different steps: the method check, then the URL parser (a space in the host,
  // a port above 65535, no scheme, no host), then the protocol. The ftp row names the live
  // server's port, so only the refusal of the protocol keeps it from being contacted.
  for (const Case& c : std::vector<Case>{
           {"GE T", srv.Url() + "/", "invalid HTTP method \"GE T\"", ErrorKind::kOther},
           {"", srv.Url() + "/", "invalid HTTP method \"\"", ErrorKind::kOther},
           {"GET", "http://exa mple/auth", "Bad hostname"},
           {"GET", "http://127.0.0.1:99999/auth", "Port number"},
           {"GET", "telecom/api/device?list=true&type=xhttp", "Bad scheme"},
           {"GET", "http://", "No host part in the URL"},
           {"GET", "http:///auth", "No host part in the URL"},
           {"GET", "ftp://127.0.0.1:" + std::to_string(srv.port) + "/",
            "Protocol \"ftp\" not supported"},
       }) {
    auto r = client.Do(HttpRequest{
        .method = c.method, .url = c.url, .headers = {}, .body = {}, .repeatable = true});
    ASSERT_FALSE(r) << c.url;
    EXPECT_THAT(r.error().text, HasSubstr(c.error)) << c.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.url;
  }
  // No head was recorded in any of the cases, so each request failed before it reached the server.
  EXPECT_TRUE(srv.Heads().empty());
  EXPECT_EQ(client.Retries(), 0u);
}

// A redirect to a URL that cannot be read is the server's fault, not the caller's input.
TEST(HttpClient, AnUnreadableRedirectIsNoInvalidInput) {
  RawServer srv("HTTP/1.1 302 Found\r\nLocation: http://exa mple/x\r\nContent-Length: 0\r\n\r\n");
  HttpClient client(0ms);
  auto r = Get(client, srv.Url() + "/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().kind, ErrorKind::kInvalidInput) << r.error().text;
  // The first request did reach the server; only the target of the redirect failed.
  EXPECT_EQ(srv.Heads().size(), 1u);
}

TEST(HttpClient, UnreachableHostGivesCurlsText) {
  HttpClient client(0ms);
  // The test relies on nothing listening on port 1 of the loopback address, so the connection is
  // refused.
  auto r = Get(client, "http://127.0.0.1:1/auth");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("Failed to connect to 127.0.0.1 port 1"));
}

// The connection is made at once and the server is merely slow to answer, so a limit on connecting
// alone would not end this request.
TEST(HttpClient, TimeLimitCoversTheWholeExchange) {
  TestServer srv;
  srv.http.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(800ms);
    res.set_content("late", "text/plain");
  });
  srv.Start();
  HttpClient client(100ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = Get(client, srv.Url() + "/slow");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("timed out"));
  // The handler sleeps 800 ms. Returning within 700 ms shows that the client gave up on its own
  // 100 ms limit and did not wait for the late reply.
  EXPECT_LT(took, 700ms);
}

// Limits beyond what a 32-bit long holds in milliseconds must not wrap into a short or
// negative one: each of these lets a reply that takes a moment arrive.
TEST(HttpClient, LimitsOfWeeksAndYearsDoNotWrap) {
  TestServer srv;
  srv.http.Get("/moment", [](const httplib::Request&, httplib::Response& res) {
    // The 300 ms matter: 2^32 + 100 ms cut to 32 bits is 100 ms, which would run out before this
    // reply. A handler that answered at once could hide the wrap.
    std::this_thread::sleep_for(300ms);
    res.set_content("here", "text/plain");
  });
  srv.Start();
  using days = std::chrono::days;
  // The largest value covers another overflow as well: added to a clock that counts nanoseconds it
  // does not fit in 64 bits, so a deadline must be capped before it is computed.
  for (std::chrono::milliseconds limit : {
           std::chrono::milliseconds(INT32_MAX),               // about 24.8 days, the largest held
           std::chrono::milliseconds(int64_t{INT32_MAX} + 1),  // -2^31 as 32 bits
           std::chrono::milliseconds((int64_t{1} << 32) + 100),  // 100 ms as 32 bits
           std::chrono::milliseconds(days(365 * 100)),
           std::chrono::milliseconds::max(),
       }) {
    HttpClient client(limit);
    auto r = Get(client, srv.Url() + "/moment");
    ASSERT_TRUE(r) << limit.count() << ": " << r.error().text;
    EXPECT_EQ(r->body, "here") << limit.count();
  }
}

TEST(HttpClient, FollowsAtMostTenRedirects) {
  TestServer srv;
  // Each hop lowers the number by one, so /r/N takes exactly N redirects to arrive: /r/10 uses up
  // the allowance and /r/11 needs one more than it.
  srv.http.Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/r/" + std::to_string(n - 1));
    }
  });
  srv.Start();
  HttpClient client(0ms);
  auto ten = Get(client, srv.Url() + "/r/10");
  ASSERT_TRUE(ten) << ten.error().text;
  EXPECT_EQ(ten->body, "arrived");
  auto eleven = Get(client, srv.Url() + "/r/11");
  ASSERT_FALSE(eleven);
  EXPECT_THAT(eleven.error().text, HasSubstr("Maximum (10) redirects followed"));
}

// Redirects are followed by hand with curl's own rules for the method and the body.
TEST(HttpClient, RedirectsKeepCurlsMethodRules) {
  TestServer srv;
  std::mutex mu;
  std::vector<std::string> landed;
  // The path carries the status to redirect with: a request for /302 is sent to /land with status
  // 302. At /land the handler records the method and body that arrive, so "GET " with nothing
  // after the space means the body was dropped.
  auto handle = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/land") {
      std::lock_guard lk(mu);
      landed.push_back(req.method + " " + req.body);
      res.set_content("landed", "text/plain");
    } else {
      res.set_redirect("/land", std::stoi(req.path.substr(1)));
    }
  };
  // All four methods accept every path, since it is the client that decides which method it lands
  // with.
  srv.http.Get(".*", handle).Post(".*", handle).Put(".*", handle).Delete(".*", handle);
  srv.Start();
  HttpClient client(0ms);
  struct Case {
    int status;
    std::string method, body, arrived;
  };
  // 301, 302 and 303 turn a POST into a GET without its body, while 307 and 308 repeat method and
  // body. A DELETE keeps its method even through 302 and 303 but loses its body, so the method and
  // the body follow separate rules.
  for (const Case& c : std::vector<Case>{
           {301, "POST", "b", "GET "},
           {302, "POST", "b", "GET "},
           {303, "POST", "b", "GET "},
           {307, "POST", "b", "POST b"},
           {308, "POST", "b", "POST b"},
           {302, "DELETE", "b", "DELETE "},
           {301, "GET", "b", "GET "},
           {303, "DELETE", "", "DELETE "},
           {307, "PUT", "b", "PUT b"},
       }) {
    const std::string name = std::to_string(c.status) + " " + c.method;
    auto r = client.Do(HttpRequest{.method = c.method,
                                   .url = srv.Url() + "/" + std::to_string(c.status),
                                   .headers = {},
                                   .body = c.body});
    ASSERT_TRUE(r) << name << ": " << r.error().text;
    EXPECT_EQ(r->body, "landed") << name;
    // Taken only after Do has returned. Held during the request, it would block the handler at
    // /land, and the client has no time limit to break that wait.
    std::lock_guard lk(mu);
    // Comparing the whole vector also checks that /land was reached exactly once.
    EXPECT_EQ(landed, std::vector<std::string>{c.arrived}) << name;
    // The next case expects only its own entry.
    landed.clear();
  }
}

// Each hop takes most of the limit: the second one runs out of it.
TEST(HttpClient, TimeLimitCoversRedirects) {
  TestServer srv;
  srv.http.Get(R"(/hop/(\d))", [](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(300ms);
    if (req.matches[1] == "1") {
      res.set_redirect("/hop/2");
    } else {
      res.set_content("late", "text/plain");
    }
  });
  srv.Start();
  // Each hop sleeps 300 ms, which fits in 500 ms; the two together need 600 ms. The test fails if
  // the limit starts anew with every redirect.
  HttpClient client(500ms);
  auto r = Get(client, srv.Url() + "/hop/1");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("timed out"));
}

TEST(HttpClient, CookiesSetByAReplyAreSentBack) {
  TestServer srv;
  std::mutex mu;
  std::vector<std::string> cookies;
  srv.http.Get("/set", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "a=1; Path=/");
    res.set_content("", "text/plain");
  });
  srv.http.Get("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    cookies.push_back(req.get_header_value("Cookie"));
    res.set_content("", "text/plain");
  });
  srv.Start();
  HttpClient client(0ms);
  // Asked before any cookie is set, so this records the empty first entry and shows that the later
  // "a=1" comes from the reply of /set.
  ASSERT_TRUE(Get(client, srv.Url() + "/echo"));
  ASSERT_TRUE(Get(client, srv.Url() + "/set"));
  // From another thread too: the cookie store is the client's, not a handle's.
  std::thread([&] { ASSERT_TRUE(Get(client, srv.Url() + "/echo")); }).join();
  std::lock_guard lk(mu);
  EXPECT_EQ(cookies, (std::vector<std::string>{"", "a=1"}));
}

TEST(HttpClient, IdleConnectionsAreReusedAcrossThreads) {
  TestServer srv;
  std::mutex mu;
  std::set<int> ports;
  int requests = 0;
  srv.http.Get("/n", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    // Each open connection has its own client port, so the number of distinct ports is the number
    // of connections the client opened.
    ports.insert(req.remote_port);
    ++requests;
    res.set_content("n", "text/plain");
  });
  srv.Start();
  HttpClient client(0ms);
  for (int round = 0; round < 3; ++round) {
    // Every round starts new threads after the old ones have ended, so from the second round on a
    // connection can only be reused if the client keeps it, not the thread.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(Get(client, srv.Url() + "/n"));
      });
    }
    for (auto& t : threads) t.join();
  }
  std::lock_guard lk(mu);
  // 3 rounds of 4 threads with 5 requests each.
  EXPECT_EQ(requests, 60);
  // At most four requests run at once, so four connections are enough for all 60. Fewer is fine
  // when the threads happen not to overlap.
  EXPECT_LE(ports.size(), 4u);
}

// Three requests at once leave three open connections. Requests one at a time then take
// them in turn, so none of them idles long enough for the server to close it.
TEST(HttpClient, IdleConnectionsAreTakenInTurn) {
  TestServer srv;
  std::mutex mu;
  std::condition_variable all;
  int waiting = 0;
  std::vector<int> ports;
  srv.http.Get("/n", [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lk(mu);
    if (req.get_param_value("together") == "1") {
      ++waiting;
      all.notify_all();
      // Holds each of the three replies back until all three requests are in, which forces three
      // connections to be open together. Waiting releases the mutex so that the other handlers can
      // enter, and the 10 s keep the test from hanging if fewer arrive.
      all.wait_for(lk, 10s, [&] { return waiting == 3; });
    } else {
      ports.push_back(req.remote_port);
    }
    res.set_content("n", "text/plain");
  });
  srv.Start();
  HttpClient client(0ms);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] { ASSERT_TRUE(Get(client, srv.Url() + "/n?together=1")); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(Get(client, srv.Url() + "/n"));
  std::lock_guard lk(mu);
  ASSERT_EQ(ports.size(), 6u);
  // Reusing the connection returned last would put all six requests on a single port.
  EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 3u);
  // The ports must repeat with a period of three: the fourth request takes the connection of the
  // first, the fifth that of the second, and so on.
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(ports[i], ports[i - 3]) << i;
}

// Sets environment variables (proxies, trusted certificates) for the life of a test and
// restores them after it.
class ScopedEnv {
 public:
  // Clears every listed variable first, so a test sees only what it passes in and not the settings
  // of the machine. A name in vars has to be in the list too, because the destructor undoes just
  // the listed ones.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_FILE"}) {
      // The value is copied before unsetenv, after which the pointer from getenv can no longer be
      // relied on. A variable that was not set gets no entry.
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
      names_.push_back(name);
    }
    for (auto [name, value] : vars) setenv(name, value, 1);
  }
  ~ScopedEnv() {
    // Everything is unset before the saved values return, so a variable that was absent before the
    // test is absent again and not left empty.
    for (const char* name : names_) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // Plain pointers are enough, as they point to the string literals in the constructor.
  std::vector<const char*> names_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// curl by itself ignores HTTP_PROXY in upper case and reads only http_proxy, so the client has to
// pick this one up on its own.
TEST(HttpClient, UpperCaseHttpProxyIsUsed) {
  RawServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
  ScopedEnv env({{"HTTP_PROXY", proxy.Url().c_str()}});
  HttpClient client(0ms);
  auto r = Get(client, "http://platform.example/x?y=1");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "proxied");
  ASSERT_EQ(proxy.Heads().size(), 1u);
  // A proxy is sent the absolute URL in the request line, where a server reached directly would
  // get just the path.
  EXPECT_THAT(proxy.Heads()[0], StartsWith("GET http://platform.example/x?y=1 HTTP/1.1\r\n"));
}

TEST(HttpClient, HttpsGoesThroughHttpsProxyOnly) {
  RawServer proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  // HTTP_PROXY points to a port where nothing answers: had the https request used it, the
  // recording proxy would have seen no request at all.
  ScopedEnv env({{"https_proxy", proxy.Url().c_str()}, {"HTTP_PROXY", "http://127.0.0.1:1"}});
  HttpClient client(0ms);
  auto r = Get(client, "https://platform.example/x");
  // The proxy refuses the tunnel with 403, so there is no reply from the host to return and the
  // exchange counts as failed.
  ASSERT_FALSE(r);
  ASSERT_EQ(proxy.Heads().size(), 1u);
  EXPECT_THAT(proxy.Heads()[0], StartsWith("CONNECT platform.example:443 HTTP/1.1\r\n"));
}

TEST(HttpClient, LoopbackIsNeverProxied) {
  TestServer srv;
  srv.http.Get("/d", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  srv.Start();
  // Both spellings name a dead proxy, so the request can succeed only by going direct. ScopedEnv
  // has also cleared NO_PROXY, which leaves the exemption to the client's own rule.
  ScopedEnv env({{"HTTP_PROXY", "http://127.0.0.1:1"}, {"http_proxy", "http://127.0.0.1:1"}});
  HttpClient client(0ms);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto r = Get(client, "http://" + host + ":" + std::to_string(srv.port) + "/d");
    ASSERT_TRUE(r) << host << ": " << r.error().text;
    EXPECT_EQ(r->body, "direct");
  }
}

// Every spelling of a loopback host goes straight to it, never through the proxy (which would
// get the login body with the password); a host of another network does go through it.
TEST(HttpClient, LoopbackIsNeverProxiedHoweverSpelled) {
  RawServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
  ScopedEnv env({{"HTTP_PROXY", proxy.Url().c_str()}, {"http_proxy", proxy.Url().c_str()}});
  // The limit bounds each attempt, as the loopback cases connect to a port that gives no reply.
  HttpClient client(2s);
  struct Case {
    std::string host;
    bool loopback;
  };
  for (const Case& c : std::vector<Case>{{"localhost.", true},
                                         {"LOCALHOST", true},
                                         {"LocalHost.", true},
                                         {"db.localhost", true},
                                         {"127.0.0.1", true},
                                         {"127.0.0.1.", true},
                                         {"127.1", true},
                                         {"127.255.255.254", true},
                                         {"2130706433", true},
                                         {"0x7f.1", true},
                                         {"0x7F000001", true},
                                         {"0177.0.0.1", true},
                                         {"127.000.000.001", true},
                                         {"[::1]", true},
                                         {"[0:0:0:0:0:0:0:1]", true},
                                         {"[::ffff:127.0.0.1]", true},
                                         {"[::FFFF:7f00:2]", true},
                                         {"128.0.0.1", false},
                                         {"platform.example", false},
                                         {"localhost.example", false},
                                         {"[::ffff:10.0.0.1]", false}}) {
    SCOPED_TRACE(c.host);
    // One proxy serves all the cases and its list keeps growing, so each case counts only what it
    // adds.
    const size_t before = proxy.Heads().size();
    (void)Get(client, "http://" + c.host + ":1/x");  // port 1: nothing answers there directly
    EXPECT_EQ(proxy.Heads().size() - before, c.loopback ? 0u : 1u);
  }
}

// A request that carries every kind of secret (a password in its body, the access token in
// a header, a cookie of its host) is redirected with 307 from one server to another. It is
// followed within the origin and up from http to https on the same host; a redirect to any
// other origin (another port of the host, another host on the same port), down to http
// included, fails before anything reaches that server.
TEST(HttpClient, RedirectsCarrySecretsOnlyWithinTheOrigin) {
  // The process id keeps test processes running at the same time out of each other's files.
  const std::string dir = std::string(VK_BINARY_DIR) + "/redirect-tls-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const testing::Certificate cert{dir + "/cert.pem", dir + "/key.pem"};
  const auto made = vktest::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                 "/CN=loopback", "-addext", "subjectAltName=IP:127.0.0.1",
                                 "-keyout", cert.keyFile, "-out", cert.certFile});
  ASSERT_EQ(made.status, 0) << made.err;
  // Makes the client trust that certificate; without it the redirect to https would fail on
  // verification rather than show the redirect rule.
  ScopedEnv env({{"SSL_CERT_FILE", cert.certFile.c_str()}});

  std::mutex mu;
  std::vector<std::string> landed;  // "server body authorization cookie"
  // A deque builds its elements in place and does not move them as it grows, which a vector would
  // have to be able to do.
  std::deque<TestServer> servers;
  servers.emplace_back("127.0.0.1");
  servers.emplace_back("127.0.0.1");  // the same host on another port
  servers.emplace_back("127.0.0.2");
  servers.emplace_back("127.0.0.1", &cert);
  servers.emplace_back("127.0.0.2");  // another host on the first one's port
  for (size_t i = 0; i < servers.size(); ++i) {
    httplib::Server& http = servers[i].http;
    http.Get("/cookie", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "sid=cookie-secret; Path=/");
      res.set_content("", "text/plain");
    });
    http.Post("/go", [](const httplib::Request& req, httplib::Response& res) {
      // 307 makes the client repeat the POST with its body, so the password would travel to
      // whatever target the query names.
      res.set_redirect(req.get_param_value("to"), 307);
    });
    // The index is captured by value: the handler runs long after the loop has moved on, and it
    // has to report which server was reached.
    http.Post("/land", [&, i](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      landed.push_back(std::to_string(i) + " " + req.body + " " +
                       req.get_header_value("authorization") + " " +
                       req.get_header_value("Cookie"));
      res.set_content("landed", "text/plain");
    });
    // The last server asks for the port of the first, which is known because the loop has started
    // that one already.
    servers[i].Start(i == 4 ? servers[0].port : 0);
  }
  ASSERT_EQ(servers[4].port, servers[0].port) << "127.0.0.2 has that port in use";
  HttpClient client(0ms);
  ASSERT_TRUE(Get(client, servers[0].Url() + "/cookie"));
  const std::string body = R"({"login":"user","password":"pw-secret"})";
  const std::string leaves = ": the request's credentials would leave their origin";
  struct Case {
    size_t from, to;
    std::string why;  // empty: followed
  };
  // The numbers are indexes into servers. From 0 to 3 the port changes too, yet the step up to
  // https on the same host is followed; the way back from 3 to 0 is refused with its own message
  // about encryption.
  for (const Case& c : std::vector<Case>{
           {0, 0, ""},
           {0, 3, ""},
           {0, 1, leaves},
           {0, 2, leaves},
           {0, 4, leaves},
           {3, 0, ": the request's credentials would go out unencrypted"},
       }) {
    const std::string from = servers[c.from].Url(), to = servers[c.to].Url();
    SCOPED_TRACE(from + " to " + to);
    auto r = client.Do(HttpRequest{
        .method = "POST",
        .url = from + "/go?to=" + to + "/land",
        .headers = {{"authorization", "bearer token-secret"}, {"Content-Type", "application/json"}},
        .body = body});
    std::lock_guard lk(mu);
    if (c.why.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->body, "landed");
      // For the case from 0 to 3 the entry is "3", the body, the token and the cookie: everything
      // the first request carried arrives with the redirected one.
      EXPECT_EQ(landed, std::vector<std::string>{std::to_string(c.to) + " " + body +
                                                 " bearer token-secret sid=cookie-secret"});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "refused to follow a redirect from " + from + " to " + to + c.why);
      // Refusing is not enough if it comes late: the target must not have seen the request at all.
      EXPECT_THAT(landed, ::testing::IsEmpty());
    }
    landed.clear();
  }
  std::filesystem::remove_all(dir);
}

TEST(HttpClient, CompressedRepliesAreDecoded) {
  const std::string json = R"({"x_ids":[)" + std::string(20000, '1') + "]}";
  TestServer srv;
  std::mutex mu;
  std::vector<std::string> accepted;
  // Compressed by the test, and by the server library in the encoding it picks.
  srv.http.Get("/gzip", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lk(mu);
      accepted.push_back(req.get_header_value("Accept-Encoding"));
    }
    res.set_header("Content-Encoding", "gzip");
    // The binary content type keeps the server library from compressing the data a second time.
    res.set_content(sim::Gzip(json), "application/octet-stream");
  });
  srv.http.Get("/library", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(json, "application/json");
  });
  srv.Start();
  HttpClient client(0ms);
  for (const std::string path : {"/gzip", "/library"}) {
    auto r = Get(client, srv.Url() + path);
    ASSERT_TRUE(r) << path << ": " << r.error().text;
    EXPECT_EQ(r->body, json) << path;
  }
  // Only the /gzip handler records the header, hence one entry for two requests.
  ASSERT_EQ(accepted.size(), 1u);
  // The client has to offer gzip itself, as a server may compress only what the request says it
  // accepts.
  EXPECT_THAT(accepted[0], HasSubstr("gzip"));
}

TEST(HttpClient, AReplyThatDoesNotDecodeAsItSaysIsAnError) {
  for (const std::string encoding : {"gzip", "deflate", "x-unheard-of"}) {
    SCOPED_TRACE(encoding);
    // The 13 bytes are plain JSON under a header that claims otherwise. Passing them on undecoded
    // would look like a good reply, so both a decoder that fails and an encoding nobody knows must
    // end in an error.
    RawServer srv("HTTP/1.1 200 OK\r\nContent-Encoding: " + encoding +
                  "\r\nContent-Length: 13\r\n\r\n{\"x_ids\":[1]}");
    HttpClient client(0ms);
    auto r = Get(client, srv.Url() + "/x");
    ASSERT_FALSE(r) << r->body;
    // What follows the prefix depends on the encoding, so it is left unchecked.
    EXPECT_THAT(r.error().text, StartsWith("reply does not decode as its Content-Encoding says: "));
  }
}

TEST(HttpClient, BodiesUpToTheLimitAreRead) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
  // The limit is inclusive: 1000 bytes pass with maxBody = 1000 and 1001 do not.
  RawServer atLimit(head + "1000\r\n\r\n" + std::string(1000, 'a'));
  RawServer above(head + "1001\r\n\r\n" + std::string(1001, 'a'));
  HttpClient client(0ms);
  auto get = [&](const RawServer& srv) {
    return client.Do(
        HttpRequest{.method = "GET", .url = srv.Url(), .headers = {}, .body = {}, .maxBody = 1000});
  };
  auto r = get(atLimit);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body.size(), 1000u);
  r = get(above);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "reply body larger than the limit of 1000 bytes");
  EXPECT_EQ(r.error().kind, ErrorKind::kBadReply);  // a request that asks for less may pass
}

// The peak resident memory of this process (VmHWM) in KiB since the last ResetPeak.
long PeakKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}
// On Linux, writing 5 to this file sets the peak back to the memory resident now. The temporary
// stream is destroyed at the end of the statement, which flushes the write before the next
// reading.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

constexpr size_t kGiB = size_t{1} << 30;
// 64 KiB divides a GiB evenly into 16384 pieces, so a count that grows by pieces hits kGiB
// exactly.
constexpr size_t kPiece = size_t{1} << 16;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep shadow memory beside the body (four bytes a byte under TSan), and ASan
// a quarantine of freed blocks.
constexpr long kGrowthKiB = 5 * (64 << 10);
#else
// In KiB like PeakKiB: 64 << 10 is 65536 KiB, or 64 MiB.
constexpr long kGrowthKiB = 64 << 10;
#endif

// Replies of a GiB: a compression bomb (about 1 MB of gzip), a body without end (chunked),
// and one with its length declared. Each ends when the decoded body passes the default limit
// of 16 MiB, and the peak memory of the process grows by less than 64 MiB: the body at the
// limit, the half-size buffer it was copied from, and what the allocator keeps of earlier
// requests (a GiB and more when nothing bounds the body).
TEST(HttpClient, RepliesPastTheLimitEndAtOnce) {
  TestServer srv;
  // Binary content types: the server library compresses none of these itself.
  srv.http.Get("/bomb", [&](const httplib::Request&, httplib::Response& res) {
    struct Bomb {
      sim::GzipWriter gzip{1};
      size_t fed = 0;  // zeros given to the compressor
    };
    // The content provider runs after the handler has returned and is called many times, so the
    // compressor and its count live on the heap, owned by the provider's copies of the pointer.
    auto bomb = std::make_shared<Bomb>();
    res.set_header("Content-Encoding", "gzip");
    res.set_chunked_content_provider(
        "application/octet-stream", [bomb](size_t, httplib::DataSink& sink) {
          static const std::string zeros(kPiece, '\0');
          if (bomb->fed == kGiB) {
            sink.done();
            return true;
          }
          // Counted before the write, so that the piece which completes the GiB is also the one
          // that tells the compressor to finish. The call after that ends the body.
          bomb->fed += kPiece;
          const std::string out = bomb->gzip.Write(zeros, bomb->fed == kGiB);
          // The compressor may take input without giving any output yet; that means carry on. A
          // failed write, as when the client has hung up, returns false and stops the provider.
          return out.empty() || sink.write(out.data(), out.size());
        });
  });
  static const std::string blanks(kPiece, ' ');
  srv.http.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](size_t offset, httplib::DataSink& sink) {
                                       // The offset is what has been sent so far. Stopping at a
                                       // GiB lets the test end with a failure, not a hang, if the
                                       // client keeps reading.
                                       if (offset >= kGiB) {
                                         sink.done();
                                         return true;
                                       }
                                       return sink.write(blanks.data(), blanks.size());
                                     });
  });
  srv.http.Get("/declared", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kGiB, "application/octet-stream",
                             [](size_t, size_t length, httplib::DataSink& sink) {
                               return sink.write(blanks.data(), std::min(length, kPiece));
                             });
  });
  srv.Start();
  HttpClient client(0ms);
  for (const std::string path : {"/bomb", "/endless", "/declared"}) {
    SCOPED_TRACE(path);
    ResetPeak();
    // Read right after the reset, so this is the present memory use and earlier cases do not count
    // towards the growth.
    const long before = PeakKiB();
    auto r = Get(client, srv.Url() + path);
    const long grown = PeakKiB() - before;
    ASSERT_FALSE(r) << r->body.size();
    // A limit that is a round number of MiB is worded as such, while the 1000 of the test above is
    // given in bytes.
    EXPECT_EQ(r.error().text, "reply body larger than the limit of 16 MiB");
    EXPECT_LT(grown, kGrowthKiB);
    std::printf("%s: peak memory grew by %ld KiB\n", path.c_str(), grown);
  }
}

// Replies of another status than 200 whose bodies have no end, plain and as a compression bomb,
// end once the body passes 64 KiB: the reply gives its status, at once, and the process holds
// no more memory than before (before the bound, such a reply held its request until the time
// limit ran out).
TEST(HttpClient, BodiesOfOtherStatusesAreBounded) {
  TestServer srv;
  static const std::string zeros(kPiece, '\0');
  for (int status : {500, 503}) {
    srv.http.Get("/endless/" + std::to_string(status),
                 [status](const httplib::Request&, httplib::Response& res) {
                   res.status = status;
                   res.set_chunked_content_provider("application/octet-stream",
                                                    [](size_t, httplib::DataSink& sink) {
                                                      // The provider never calls done(), so the body ends
                                                      // only when a write fails because the client has
                                                      // closed the connection.
                                                      return sink.write(zeros.data(), zeros.size());
                                                    });
                 });
    srv.http.Get("/bomb/" + std::to_string(status),
                 [status](const httplib::Request&, httplib::Response& res) {
                   res.status = status;
                   res.set_header("Content-Encoding", "gzip");
                   auto gzip = std::make_shared<sim::GzipWriter>(1);
                   res.set_chunked_content_provider(
                       "application/octet-stream", [gzip](size_t, httplib::DataSink& sink) {
                         // The finish flag stays false, so the gzip stream has no end either; each
                         // 64 KiB of zeros shrinks to a few bytes at most on the wire.
                         const std::string out = gzip->Write(zeros, false);
                         return out.empty() || sink.write(out.data(), out.size());
                       });
                 });
  }
  srv.Start();
  // With no limit at all, a client that read such a body to its end would hang the test; 20 s turn
  // that into a failure.
  HttpClient client(20s);
  const std::array<std::string, 4> paths{"/endless/500", "/endless/503", "/bomb/500", "/bomb/503"};
  // Each exchange once unmeasured first: what the first one sets up and every later one reuses
  // (the connection, the server's threads, the decoder, and under an emulator its translated
  // code) is no growth of a reply's.
  for (const std::string& path : paths) ASSERT_TRUE(Get(client, srv.Url() + path));
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ResetPeak();
    const long before = PeakKiB();
    auto r = Get(client, srv.Url() + path);
    const long grown = PeakKiB() - before;
    // Unlike a 200 reply past its limit, this is a success: the body would be dropped anyway, so
    // cutting it off loses nothing the caller would see.
    ASSERT_TRUE(r) << r.error().text;
    // The expected status is the part after the last slash: "/bomb/503" gives 503.
    EXPECT_EQ(r->status, std::stol(path.substr(path.rfind('/') + 1)));
    EXPECT_EQ(r->body, "");
    // An eighth is 8 MiB without sanitizers, less than the 16 MiB allowed to a 200 body, so
    // holding one of these bodies up to that larger limit would fail the test.
    EXPECT_LT(grown, kGrowthKiB / 8);
    std::printf("%s: peak memory grew by %ld KiB\n", path.c_str(), grown);
  }
}

}  // namespace
}  // namespace api
