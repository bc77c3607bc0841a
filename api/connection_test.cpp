/*
 * Exercises the decoding of access tokens and the life of a connection: login, authorised
 * requests, renewal after a 401, logout, time limits and refused redirects. The token tests call
 * GetJWTData directly, while the connection tests go through NewConnection, with HTTP handlers in
 * the test process playing the platform. Tests on the fixture log in with Connect(), change how
 * the platform answers, send a request, and then compare the result with the requests, auth bodies
 * and counters that the platform recorded. The login has to come first, because a changed answer
 * is meant for what follows it. Gates hold a reply or a renewal half way where a test must act
 * meanwhile.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>

#include <vornakell/api/connection.h>
#include <vornakell/api/test_server.h>

namespace api {
namespace {

using testing::Base64;
using ::testing::ElementsAre;
using testing::FakePlatform;
using ::testing::HasSubstr;
using testing::MakeToken;
using namespace std::chrono_literals;

// Expected both when the token has no pieces to split and, at login, when the reply is not JSON at
// all. The login test compares the whole text, so a change of wording in the library shows up
// here.
constexpr const char* kMalformedToken = "access token is malformed";
constexpr const char* kMalformedPayload = "access token payload is malformed";

// The first and last pieces are bare letters: the decoding reads the middle piece alone and
// accepts a token whose signature is just "s".
std::string Token(std::string_view payloadPiece) { return "h." + std::string(payloadPiece) + ".s"; }

TEST(GetJWTData, DecodesExpiryAndKeys) {
  struct Case {
    std::string token;
    int64_t exp;
    std::vector<std::string> keys;
  };
  // "sub" is a member that the decoding does not use; its presence must not make the payload
  // malformed.
  const std::string json = R"({"exp":1700000000,"apiKeys":["k1","k2"],"sub":"x"})";
  // The third row has no signature piece and still decodes. The last two show that a fractional
  // expiry is cut towards zero, not rounded or floored: 1700000000.9 gives 1700000000, and -1.5
  // gives -1 where flooring would give -2.
  for (const Case& c : std::vector<Case>{
           {Token(Base64(json, false)), 1700000000, {"k1", "k2"}},
           {Token(Base64(json, true)), 1700000000, {"k1", "k2"}},
           {"h." + Base64(json, true), 1700000000, {"k1", "k2"}},
           {Token(Base64(R"({"exp":1700000000.9,"apiKeys":[]})", false)), 1700000000, {}},
           {Token(Base64(R"({"exp":-1.5,"apiKeys":[]})", false)), -1, {}},
       }) {
    auto d = GetJWTData(c.token);
    // The streamed operands are evaluated only when the assertion fails, so error() is not touched
    // on a result that holds a value.
    ASSERT_TRUE(d) << c.token << ": " << d.error().text;
    EXPECT_EQ(d->expired.time_since_epoch().count(), c.exp) << c.token;
    EXPECT_EQ(d->APIKeys, c.keys) << c.token;
  }
}

TEST(GetJWTData, BothAlphabetsWithOrWithoutPadding) {
  // Payload bytes chosen so that the encodings hold "+" / "-" and "/" / "_" and need padding.
  const std::string json = R"({"exp":1,"apiKeys":["?~~ü?>>?a"]})";
  // The JSON is 34 bytes in UTF-8, one more than a multiple of 3, so the standard form is 48
  // characters ending in "==" and the URL form, which carries no padding, is 46.
  const std::string standard = Base64(json, false), url = Base64(json, true);
  // These three checks guard the test's own input: if the JSON were edited so that one of the
  // characters vanished, the cases below would pass without testing both alphabets or the padding.
  ASSERT_NE(standard.find('+'), std::string::npos);
  ASSERT_NE(standard.find('/'), std::string::npos);
  ASSERT_NE(standard.find('='), std::string::npos);
  // The padding fills the last group of four: 46 % 4 is 2, so two "=" are added. The outer % 4
  // turns the 4 that a length already divisible by four would give into 0.
  std::string urlPadded = url + std::string((4 - url.size() % 4) % 4, '=');
  // "=" occurs in Base64 only as padding, so cutting at the first one removes just the padding.
  std::string stdUnpadded = standard.substr(0, standard.find('='));
  for (const std::string& piece : {standard, url, urlPadded, stdUnpadded}) {
    auto d = GetJWTData(Token(piece));
    ASSERT_TRUE(d) << piece << ": " << d.error().text;
    EXPECT_THAT(d->APIKeys, ElementsAre("?~~ü?>>?a")) << piece;
  }
}

TEST(GetJWTData, Errors) {
  // This payload is valid by itself. Its 22 bytes make 30 characters without padding, so the "*"
  // appended below stands at offset 30, counted from 0, and that is the position the error must
  // name.
  const std::string good = Base64(R"({"exp":1,"apiKeys":[]})", true);
  struct Case {
    std::string token, error;
  };
  // The rows follow the stages of decoding: splitting the token, reading Base64, then checking the
  // JSON. A length of 1 or 5 leaves a single character over, which holds 6 bits and so no whole
  // byte. The payload with "exp":100 is 24 bytes and needs no padding, so the "====" after it is a
  // group too many. The JSON rows show that both members are required, that "exp" must be a
  // number, and that one key that is not a string spoils the whole list.
  for (const Case& c : std::vector<Case>{
           {"", kMalformedToken},
           {"no-dots-at-all", kMalformedToken},
           {Token(good + "*"),
            "access token payload is not base64: bad byte at " + std::to_string(good.size())},
           {Token("e"), "access token payload is not base64: bad length 1"},
           {Token("eyJ9="), "access token payload is not base64: bad length 5"},
           {Token("e==="), "access token payload is not base64"},
           {Token(Base64(R"({"exp":100,"apiKeys":[]})", false) + "===="),
            "access token payload is not base64"},
           {Token(""), kMalformedPayload},
           {Token(Base64("[1,2]", true)), kMalformedPayload},
           {Token(Base64(R"({"apiKeys":[]})", true)), kMalformedPayload},
           {Token(Base64(R"({"exp":"1","apiKeys":[]})", true)), kMalformedPayload},
           {Token(Base64(R"({"exp":1})", true)), kMalformedPayload},
           {Token(Base64(R"({"exp":1,"apiKeys":null})", true)), kMalformedPayload},
           {Token(Base64(R"({"exp":1,"apiKeys":"k"})", true)), kMalformedPayload},
           {Token(Base64(R"({"exp":1,"apiKeys":["k",2]})", true)), kMalformedPayload},
       }) {
    auto d = GetJWTData(c.token);
    ASSERT_FALSE(d) << c.token;
    // A substring is enough because some rows give just the common start of the Base64 error,
    // without its detail.
    EXPECT_THAT(d.error().text, HasSubstr(c.error)) << c.token;
  }
}

// Each test gets a platform and gates of its own, so counters, recorded requests and token
// numbering start afresh and no test depends on another.
class ConnectionTest : public ::testing::Test {
 protected:
  // A login that fails is recorded as a test failure and gives nullptr. ASSERT_ macros cannot be
  // used here, since they return nothing from the function, so each caller has to stop by itself
  // with ASSERT_TRUE(conn) before using the pointer.
  std::unique_ptr<Connection> Connect(std::chrono::milliseconds timeout = 0ms) {
    auto c = NewConnection(platform.Url(), 0, "user", "secret", timeout);
    if (!c) ADD_FAILURE() << c.error().text;
    return c ? std::move(*c) : nullptr;
  }

  // Members are destroyed in reverse order of declaration, so the platform goes first and the
  // gates outlive its handlers.
  testing::Gate reply, renewal;  // before the platform, whose handlers may wait on them
  FakePlatform platform;
};

// The values of the first login, "rt-1", "sess-1" and "key-1", are the baseline for the renewal
// tests, where a new token brings "key-2".
TEST_F(ConnectionTest, NewConnectionLogsInAndDecodesTheToken) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Id(), "sess-1");
  EXPECT_EQ(conn->State(), ConnState::kReady);
  EXPECT_EQ(conn->LastTokens().JWT, platform.CurrentJWT());
  EXPECT_EQ(conn->LastTokens().RT, "rt-1");
  EXPECT_EQ(conn->JwtData().expired.time_since_epoch().count(), 1700000001);
  EXPECT_THAT(conn->JwtData().APIKeys, ElementsAre("key-1"));
}

TEST_F(ConnectionTest, NewConnectionFailures) {
  struct Case {
    std::string path, user;
    std::string error;
    ErrorKind kind;
    // Rows that leave the port out pass 0. The last row's 99999 lies above 65535, the highest TCP
    // port.
    int32_t port = 0;
  };
  // The kinds tell apart how far the login got: an answer with a refusing status, a connection
  // that was never made, and an address that cannot be used at all.
  for (const Case& c : std::vector<Case>{
           {platform.Url(), "intruder", "401 Unauthorized", ErrorKind::kStatus},
           {"http://127.0.0.1:1", "user", "Failed to connect to 127.0.0.1 port 1",
            ErrorKind::kNotSent},
           // An address that cannot be made of the host and port given: no try mends it.
           {"http://exa mple", "user", "Bad hostname", ErrorKind::kInvalidInput},
           {"127.0.0.1", "user", "Port number", ErrorKind::kInvalidInput, 99999},
       }) {
    auto conn = NewConnection(c.path, c.port, c.user, "secret", 0ms);
    ASSERT_FALSE(conn) << c.path;
    EXPECT_THAT(conn.error().text, HasSubstr(c.error)) << c.path;
    EXPECT_EQ(conn.error().kind, c.kind) << c.path;
    EXPECT_EQ(conn.error().step, ErrorStep::kLogin) << c.path;
  }
}

// A host name that does not resolve: the request never left, and another try soon is no use.
TEST(NewConnection, AHostThatDoesNotResolveIsNotSent) {
  // The top-level domain "invalid" is reserved never to resolve, so the outcome does not depend on
  // who has registered a name.
  auto conn = NewConnection("http://no-such-host.invalid", 0, "user", "secret", 10s);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, ErrorKind::kNotSent);
  EXPECT_TRUE(conn.error().unresolved);
  EXPECT_FALSE(Retryable(conn.error()));
  EXPECT_EQ(conn.error().step, ErrorStep::kLogin);
}

// The retries of a login that fails count in the budget that the caller keeps.
TEST(NewConnection, ALoginThatFailsLeavesItsRetriesInTheCallersBudget) {
  testing::TestServer srv;
  std::atomic<int> logins{0};
  srv.http.Post("/auth", [&](const httplib::Request&, httplib::Response& res) {
    ++logins;
    res.status = 503;
  });
  srv.Start();
  // Four tries are one first attempt and three retries, hence 4 logins but 3 in the budget. The
  // waits of 1 ms keep the test short.
  auto budget = std::make_shared<RetryBudget>(
      RetryPolicy{.tries = 4, .backoff = 1ms, .maxWait = 1ms, .share = 0.1, .reserve = 20});
  auto conn = NewConnection(srv.Url(), 0, "user", "secret", 1s, budget);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text, "503 Service Unavailable");
  EXPECT_EQ(logins, 4);
  // No Connection exists after the failure, so the count can be read only through the caller's own
  // share of the budget.
  EXPECT_EQ(budget->Retries(), 3u);
}

TEST(NewConnection, FailsOnAnUnusableAccessToken) {
  struct Case {
    std::string reply, error;
  };
  for (const Case& c : std::vector<Case>{
           {"<html>not json</html>", kMalformedToken},
           {R"({"KELVRA_JWT":"only-one-piece","sessid":"s"})", kMalformedToken},
           {R"({"KELVRA_JWT":"h.e30.s","sessid":"s"})", kMalformedPayload},
       }) {
    // A server per row: it is declared inside the loop and so is gone before the row that its
    // handler refers to.
    testing::TestServer srv;
    srv.http.Post("/auth", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.reply, "application/json");
    });
    srv.Start();
    auto conn = NewConnection(srv.Url(), 0, "user", "secret", 0ms);
    ASSERT_FALSE(conn) << c.reply;
    EXPECT_EQ(conn.error().text, c.error) << c.reply;
    // The HTTP exchange itself succeeded, so the kind is that of an unusable reply and not that of
    // a status.
    EXPECT_EQ(conn.error().kind, ErrorKind::kBadReply) << c.reply;
    EXPECT_EQ(conn.error().step, ErrorStep::kLogin) << c.reply;
  }
}

TEST_F(ConnectionTest, GETRequestSendsBearerAndContentTypeWithoutBody) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  auto body = conn->GETRequest("some/path?x=1");
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, "ok");
  const auto seen = platform.SeenRequests();
  // One entry, although a login came before: the platform records logins and renewals apart, in
  // AuthBodies().
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The path was given without a leading slash; the connection puts one between the base URL and
  // the path.
  EXPECT_EQ(seen[0].target, "/some/path?x=1");
  EXPECT_EQ(seen[0].authorization, "bearer " + platform.CurrentJWT());
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(ConnectionTest, CookiesSetAtLoginAreSentBack) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->GETRequest("a"));
  // The cookie arrives with the reply to the login, so login and later requests have to share one
  // cookie store.
  EXPECT_EQ(platform.SeenRequests().at(0).cookie, "route=r1");
}

TEST_F(ConnectionTest, OnlyAPathWithItsOwnSchemeIsAWholeURL) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  const std::string host = platform.Url().substr(std::string_view("http://").size());
  ASSERT_TRUE(conn->GETRequest("HTTP://" + host + "/absolute"));
  ASSERT_TRUE(conn->GETRequest("telecom/api/device?list=true&type=xhttp"));
  ASSERT_TRUE(conn->GETRequest("q?next=http://elsewhere.example/"));
  const auto seen = platform.SeenRequests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/absolute");
  EXPECT_EQ(seen[1].target, "/telecom/api/device?list=true&type=xhttp");
  EXPECT_EQ(seen[2].target, "/q?next=http://elsewhere.example/");
}

// The library's own secrets: a login answered with 307 and a request answered with 302, each
// to another origin, fail with the refusal, and the other server sees neither the password
// nor the access token.
TEST(Connection, SecretsAreNotRedirectedToAnotherOrigin) {
  std::atomic<int> elsewhere{0};
  // A second loopback address makes this server another origin. It is declared before the servers
  // that redirect to it, so it outlives the handlers that ask for its URL.
  testing::TestServer other("127.0.0.2");
  auto count = [&](const httplib::Request&, httplib::Response& res) {
    ++elsewhere;
    res.set_content("{}", "application/json");
  };
  other.http.Get(".*", count).Post(".*", count);
  other.Start();
  const std::string leaves = ": the request's credentials would leave their origin";

  testing::TestServer login;
  login.http.Post("/auth", [&](const httplib::Request&, httplib::Response& res) {
    // 307 obliges a client to repeat the same method and body, so following it would hand over the
    // login's body with the password.
    res.set_redirect(other.Url() + "/auth", 307);
  });
  login.Start();
  auto refused = NewConnection(login.Url(), 0, "user", "secret", 0ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "refused to follow a redirect from " + login.Url() + " to " + other.Url() + leaves);

  FakePlatform platform;
  // The platform's own login handler stays in place: NewConnection below succeeds, and just the
  // request after it meets the redirect.
  platform.SetApi([&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.Url() + "/x");
  });
  auto conn = NewConnection(platform.Url(), 0, "user", "secret", 0ms);
  ASSERT_TRUE(conn) << conn.error().text;
  auto body = (*conn)->GETRequest("x");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text,
            "refused to follow a redirect from " + platform.Url() + " to " + other.Url() + leaves);
  // Checked at the end so that one counter covers both halves, the login and the request.
  EXPECT_EQ(elsewhere, 0);
}

TEST_F(ConnectionTest, RequestsThatCannotBeBuiltSendNothing) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  // An HTTP method is a single token, so the space makes it invalid. The refusal comes before
  // sending, which the empty record below confirms.
  auto r = conn->Request("BAD METHOD", "x", "application/json", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "invalid HTTP method \"BAD METHOD\"");
  EXPECT_TRUE(platform.SeenRequests().empty());
}

TEST_F(ConnectionTest, RenewsOnceOn401AndRepeatsWithTheNewToken) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  // Saved before the renewal, since CurrentJWT() gives the new token afterwards.
  const std::string oldJWT = platform.CurrentJWT();
  platform.Expire();
  auto body = conn->Request("POST", "things", "text/plain", "payload");
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, "ok");
  EXPECT_EQ(platform.renewals, 1);
  const auto seen = platform.SeenRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "bearer " + oldJWT);
  EXPECT_EQ(seen[1].authorization, "bearer " + platform.CurrentJWT());
  EXPECT_NE(oldJWT, platform.CurrentJWT());
  // The repeat must match the first try in everything but the authorization, its body included, so
  // the connection has to keep the body until the second try is sent.
  for (const auto& s : seen) {
    EXPECT_EQ(std::tie(s.method, s.target, s.contentType, s.body),
              std::make_tuple("POST", "/things", "text/plain", "payload"));
  }
  // Entry 0 is the login and entry 1 the renewal, which identifies itself with the whole old token
  // set, the expired access token included.
  EXPECT_EQ(platform.AuthBodies().at(1),
            R"({"KELVRA_JWT":")" + oldJWT + R"(","rt":"rt-1","sc":"sc-1","sessid":"sess-1"})");
  EXPECT_EQ(conn->LastTokens().JWT, platform.CurrentJWT());
  EXPECT_THAT(conn->JwtData().APIKeys, ElementsAre("key-2"));
}

TEST_F(ConnectionTest, FailedRenewalLeavesTheTokensAlone) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  const Tokens before = conn->LastTokens();
  platform.Expire();
  platform.renewStatus = 500;
  auto body = conn->GETRequest("x");
  ASSERT_FALSE(body);
  // The caller gets the renewal's failure, not the 401 that led to it, and the step tells the two
  // apart. The request is not repeated, hence one entry in the record.
  EXPECT_EQ(body.error().text, "500 Internal Server Error");
  EXPECT_EQ(body.error().step, ErrorStep::kRenewal);
  EXPECT_EQ(platform.SeenRequests().size(), 1u);
  EXPECT_EQ(conn->LastTokens().JWT, before.JWT);
  EXPECT_EQ(conn->LastTokens().RT, before.RT);
}

TEST_F(ConnectionTest, A401AfterRenewalIsAStatusError) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  // This handler refuses new tokens as well. The sequence is request, renewal, repeat, and then
  // the second 401 is final; without that bound the two would alternate for ever.
  platform.SetApi([](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  auto body = conn->GETRequest("x");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "401 Unauthorized");
  EXPECT_EQ(platform.renewals, 1);
  EXPECT_EQ(platform.SeenRequests().size(), 2u);
}

TEST_F(ConnectionTest, OtherStatusesAreStatusErrors) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  for (int status : {404, 500}) {
    platform.SetApi([status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content("details", "text/plain");
    });
    auto body = conn->GETRequest("x");
    ASSERT_FALSE(body);
    // The text comes from the status; the reply's body, "details", is not part of it.
    EXPECT_EQ(body.error().text, status == 404 ? "404 Not Found" : "500 Internal Server Error");
    EXPECT_EQ(body.error().step, ErrorStep::kRequest);
    EXPECT_EQ(body.error().retryAfter, std::nullopt);
  }
  EXPECT_EQ(platform.renewals, 0);
}

// The wait that a reply's Retry-After asks for comes with its error in full, on any status,
// also when no retry policy would wait that long.
TEST_F(ConnectionTest, TheWaitThatAReplyAskedForComesWithItsError) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  struct Case {
    int status;
    std::string retryAfter;
    std::optional<std::chrono::milliseconds> wait;
    bool retryable;
  };
  // Wait and retryability are independent: "soon" gives no wait but 429 may still be retried,
  // while 404 carries its 2 seconds and may not.
  for (const Case& c : std::vector<Case>{
           {429, "7", 7s, true},
           {503, "3600", 3600s, true},
           {429, "soon", std::nullopt, true},
           {404, "2", 2s, false},
       }) {
    platform.SetApi([&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_header("Retry-After", c.retryAfter);
    });
    auto body = conn->GETRequest("x");
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, ErrorKind::kStatus) << c.status;
    EXPECT_EQ(body.error().code, c.status);
    EXPECT_EQ(body.error().retryAfter, c.wait) << c.status << " " << c.retryAfter;
    EXPECT_EQ(Retryable(body.error()), c.retryable) << c.status;
    EXPECT_EQ(body.error().step, ErrorStep::kRequest);
  }
}

TEST_F(ConnectionTest, ManyThreadsHitBy401CauseOneRenewal) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  platform.Expire();
  platform.renewDelayMs = 100;  // the others get their 401 while the renewal runs
  constexpr int kThreads = 20;
  std::latch start(kThreads);
  // Each thread writes just its own element of a vector that never grows, so no lock is needed,
  // and the results are read after the joins. Starting from a failure makes a thread that stored
  // nothing show up.
  std::vector<Result<std::string>> results(kThreads, Fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = conn->GETRequest("x");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(platform.renewals, 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, "ok");
  }
}

// 21 requests are answered 401 together, and the renewal that follows is refused slowly: the
// platform holds it until it has answered all of them. That one renewal's failure is the
// failure of each request refused with those tokens, a later one included; none of them
// renews again. A new token set is renewed again when it expires.
TEST_F(ConnectionTest, AFailedRenewalIsNotRepeatedForTheSameTokens) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  conn->SetRenewalPause(std::chrono::milliseconds::max());  // the failure stays fresh
  constexpr int kThreads = 21;
  // Guards both counters, as the handler runs on several server threads at once.
  std::mutex mu;
  std::condition_variable all;
  int arrived = 0, answered = 0;
  platform.SetApi([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lk(mu);
    ++arrived;
    all.notify_all();
    // Waiting releases the mutex, which lets the other handlers in to be counted. The 5 seconds
    // keep a missing request from blocking the test for good. The comparison is an exact one, so a
    // 22nd request in this phase would sit out the full wait.
    all.wait_for(lk, 5s, [&] { return arrived == kThreads; });
    res.status = 401;
    // The last of the 21 handlers lets the held renewal go on, so its failure cannot be known
    // before each of them has its 401 coming.
    if (++answered == kThreads) renewal.Open();
  });
  platform.renewStatus = 403;
  platform.HoldRenewals(renewal);
  std::vector<Result<std::string>> results(kThreads, Fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { results[i] = conn->GETRequest("x"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(platform.renewals, 1);
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "403 Forbidden");
  }

  // Brings back the platform's usual handler, so that from here a 401 depends on the token again.
  platform.SetApi(nullptr);
  platform.Expire();
  auto later = conn->GETRequest("x");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text, "403 Forbidden");
  EXPECT_EQ(platform.renewals, 1);
  EXPECT_EQ(platform.SeenRequests().size(), kThreads + 1u);  // none sent twice

  platform.renewStatus = 200;
  // An explicit Refresh goes to the platform despite the remembered failure. That is renewal 2,
  // and the expiry after it causes renewal 3.
  ASSERT_TRUE(conn->Refresh());
  platform.Expire();
  auto renewed = conn->GETRequest("x");
  ASSERT_TRUE(renewed) << renewed.error().text;
  EXPECT_EQ(platform.renewals, 3);
}

// A renewal that failed once stands only for its pause: the first request refused after it
// renews again, and passes once the platform renews. A pause of 0 makes every refusal "after".
TEST_F(ConnectionTest, ARenewalThatFailedOnceIsTriedAgainAfterThePause) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  conn->SetRenewalPause(0ms);
  platform.Expire();
  platform.renewStatus = 503;
  auto failed = conn->GETRequest("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "503 Service Unavailable");
  EXPECT_EQ(failed.error().step, ErrorStep::kRenewal);
  EXPECT_EQ(platform.renewals, 1);

  platform.renewStatus = 200;
  auto later = conn->GETRequest("x");
  ASSERT_TRUE(later) << later.error().text;
  EXPECT_EQ(*later, "ok");
  EXPECT_EQ(platform.renewals, 2);
  EXPECT_EQ(conn->LastTokens().JWT, platform.CurrentJWT());
}

// While a renewal is at the platform (with -retry, up to four tries of the time limit and the
// waits between them), the connection's state stays readable: its views answer at once with the
// tokens of before. A request started meanwhile is served by that same renewal.
TEST_F(ConnectionTest, ARenewalUnderWayHoldsNoReaderOfTheTokens) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  const Tokens before = conn->LastTokens();
  platform.Expire();
  platform.HoldRenewals(renewal);
  Result<std::string> first = Fail("not run"), second = Fail("not run");
  std::thread renewing([&] { first = conn->GETRequest("x"); });
  // From here the renewal is certain to be inside the platform. The reads that follow come before
  // Open(), so a view that waited for the renewal would hang the test.
  ASSERT_TRUE(renewal.AwaitHeld());
  EXPECT_EQ(conn->LastTokens().JWT, before.JWT);
  EXPECT_EQ(conn->JwtData().APIKeys, std::vector<std::string>{"key-1"});
  EXPECT_EQ(conn->Id(), "sess-1");
  // Whether this request is refused with the old token or starts late enough to carry the new one,
  // the count of renewals must stay at 1.
  std::thread waiting([&] { second = conn->GETRequest("y"); });
  renewal.Open();
  renewing.join();
  waiting.join();
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(platform.renewals, 1);
  EXPECT_EQ(conn->LastTokens().JWT, platform.CurrentJWT());
  EXPECT_NE(before.JWT, platform.CurrentJWT());
}

TEST_F(ConnectionTest, RenewalReplyWithOnlyTheAccessToken) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  platform.renewOnlyJWT = true;
  ASSERT_TRUE(conn->Refresh());
  const Tokens t = conn->LastTokens();
  EXPECT_EQ(t.JWT, platform.CurrentJWT());
  EXPECT_EQ(std::tie(t.RT, t.SC, t.SID), std::make_tuple("", "", ""));
  // The session id of the login is held apart from the token set, so a renewal that brings no
  // "sessid" does not change it.
  EXPECT_EQ(conn->Id(), "sess-1");
}

TEST(Connection, RenewalWithAnUndecodableTokenKeepsTheNewSetAndTheOldPayload) {
  testing::TestServer srv;
  std::atomic<int> calls{0};
  srv.http.Post("/auth", [&](const httplib::Request&, httplib::Response& res) {
    // The first call is the login and gets a token that decodes; the second is the renewal and
    // gets one that does not.
    const std::string jwt = ++calls == 1 ? MakeToken({{"exp", 5}, {"apiKeys", {"a"}}}) : "broken";
    res.set_content(nlohmann::json{{"KELVRA_JWT", jwt}, {"rt", "r"}}.dump(), "application/json");
  });
  srv.Start();
  auto conn = NewConnection(srv.Url(), 0, "user", "secret", 0ms);
  ASSERT_TRUE(conn) << conn.error().text;
  auto st = (*conn)->Refresh();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, kMalformedToken);
  EXPECT_EQ(st.error().kind, ErrorKind::kBadReply);
  EXPECT_EQ(st.error().step, ErrorStep::kRenewal);
  // The new set is stored before its payload is decoded, so after this failure the tokens and the
  // decoded data come from different replies.
  EXPECT_EQ((*conn)->LastTokens().JWT, "broken");
  EXPECT_THAT((*conn)->JwtData().APIKeys, ElementsAre("a"));
}

// Close logs out once and leaves the connection closed: the tokens stay readable, a second Close
// sends nothing, and a request is refused without being sent.
TEST_F(ConnectionTest, CloseLogsOutWithTheCurrentTokens) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Close());
  EXPECT_EQ(platform.logouts, 1);
  // "destroy" takes the place of "sc-1" in the logout's body alone; the stored set keeps its
  // value, as checked below. The text is compared whole, so the order of the members counts too.
  EXPECT_EQ(platform.AuthBodies().back(), R"({"KELVRA_JWT":")" + platform.CurrentJWT() +
                                              R"(","rt":"rt-1","sc":"destroy","sessid":"sess-1"})");
  EXPECT_EQ(conn->LastTokens().SC, "sc-1");
  EXPECT_EQ(conn->State(), ConnState::kClosed);

  // Counting the auth bodies as well catches a second Close that sends something the platform does
  // not count as a logout.
  const size_t authBodies = platform.AuthBodies().size();
  ASSERT_TRUE(conn->Close());
  EXPECT_EQ(platform.logouts, 1);
  EXPECT_EQ(platform.AuthBodies().size(), authBodies);
  auto body = conn->GETRequest("x");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "the connection is closed");
  EXPECT_EQ(body.error().kind, ErrorKind::kInvalidInput);
  EXPECT_TRUE(platform.SeenRequests().empty());
}

TEST_F(ConnectionTest, AFailedLogoutIsTheLogoutsStepAndStillCloses) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  platform.logoutStatus = 500;
  auto st = conn->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "500 Internal Server Error");
  EXPECT_EQ(st.error().step, ErrorStep::kLogout);
  EXPECT_EQ(conn->State(), ConnState::kClosed);
  // The failure is reported once, by the first Close; the second finds the connection closed and
  // succeeds without another logout.
  EXPECT_TRUE(conn->Close());
  EXPECT_EQ(platform.logouts, 1);
}

TEST_F(ConnectionTest, TheTimeLimitHoldsForRequests) {
  auto conn = Connect(3s);
  ASSERT_TRUE(conn);
  platform.SetApi([this](const httplib::Request&, httplib::Response& res) {
    reply.Wait();
    res.set_content("late", "text/plain");
  });
  auto body = conn->GETRequest("slow");
  // Opened before the assertions, because a failed one leaves the test at once and the handler
  // would still be waiting on the gate.
  reply.Open();
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().text, HasSubstr("Operation timed out after"));
  EXPECT_EQ(body.error().kind, ErrorKind::kTimeOut);
  EXPECT_TRUE(Retryable(body.error()));
}

TEST(Connection, BarePathGetsTheSchemeOnItsFirstRequest) {
  FakePlatform platform;
  const std::string host = platform.Url().substr(std::string_view("http://").size());
  auto conn = NewConnection(host, 0, "user", "secret", 0ms);
  ASSERT_TRUE(conn) << conn.error().text;
  auto body = (*conn)->GETRequest("x");
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(platform.SeenRequests().at(0).target, "/x");
}

}  // namespace
}  // namespace api
