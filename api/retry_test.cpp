#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include <vornakell/api/http.h>
#include <vornakell/api/retry.h>
#include <vornakell/api/test_server.h>

namespace api {
namespace {

using testing::TestServer;
using namespace std::chrono_literals;

// Short waits, so that the tests take little time; four tries, the budget of -retry.
constexpr RetryPolicy kQuick{
    .tries = 4, .backoff = 20ms, .maxWait = 3s, .share = 0.1, .reserve = 20};

Result<HttpReply> Get(HttpClient& client, const std::string& url, bool repeatable = true) {
  return client.Do(HttpRequest{
      .method = "GET", .url = url, .headers = {}, .body = {}, .repeatable = repeatable});
}

TEST(RetryAfter, SecondsAndDates) {
  const auto now = std::chrono::sys_days{std::chrono::year{2019} / 3 / 1} + 12h;
  EXPECT_EQ(RetryAfter("1", now), 1s);
  EXPECT_EQ(RetryAfter(" 120 ", now), 120s);
  EXPECT_EQ(RetryAfter("0", now), 0s);
  EXPECT_EQ(RetryAfter("Fri, 01 Mar 2019 12:00:07 GMT", now), 7s);
  // The two obsolete date forms, which no sender may make any more, ask for nothing: the
  // backoff holds.
  EXPECT_EQ(RetryAfter("Friday, 01-Mar-19 12:00:30 GMT", now), std::nullopt);
  EXPECT_EQ(RetryAfter("Fri Mar  1 12:01:00 2019", now), std::nullopt);
  EXPECT_EQ(RetryAfter("Fri, 01 Mar 2019 11:00:00 GMT", now), 0s);  // past: no wait
  EXPECT_EQ(RetryAfter("99999999999999999999999", now), std::chrono::seconds(UINT32_MAX));
  EXPECT_EQ(RetryAfter("", now), std::nullopt);
  EXPECT_EQ(RetryAfter("-1", now), std::nullopt);
  EXPECT_EQ(RetryAfter("soon", now), std::nullopt);
}

// A date past what nanoseconds hold (2262) asks for its whole wait, not for none; the wait is
// rounded up to whole milliseconds.
TEST(RetryAfter, DatesOfAnyYear) {
  using namespace std::chrono;
  const auto now = sys_days{2019y / March / 1} + 12h + 250ms + 1ns;
  const auto far = sys_days{9999y / December / 31} + 23h + 59min + 59s;
  EXPECT_EQ(RetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", now),
            duration_cast<milliseconds>(far - sys_days{2019y / March / 1} - 12h) - 250ms);
  EXPECT_EQ(RetryAfter("Sat, 12 Apr 2262 00:00:00 GMT", now),
            duration_cast<milliseconds>(sys_days{2262y / April / 12} - sys_days{2019y / March / 1} -
                                        12h) -
                250ms);
  EXPECT_EQ(RetryAfter("Fri, 01 Mar 2019 12:00:01 GMT", now), 750ms);
  EXPECT_EQ(RetryAfter("Mon, 01 Jan 0001 00:00:00 GMT", now), 0ms);
  // At the ends of the clock's range.
  EXPECT_EQ(
      RetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", system_clock::time_point::max()),
      duration_cast<milliseconds>(far - floor<milliseconds>(system_clock::time_point::max())));
  EXPECT_EQ(RetryAfter("Mon, 01 Jan 0001 00:00:00 GMT", system_clock::time_point::min()), 0ms);
}

// What the reply asks for is waited for up to the cap itself; a longer wait is not made, and
// a reply that asks nothing readable gets the backoff.
TEST(RetryBudget, WaitBeforeARetryHoldsToTheCap) {
  using namespace std::chrono;
  RetryBudget budget(kRetryTransient);
  const auto now = sys_days{2019y / March / 1} + 12h;
  struct Case {
    std::string retryAfter;
    std::optional<milliseconds> want;  // nullopt: not retried; 0ms below: the backoff
  } cases[] = {
      {"10", 10s},
      {"11", std::nullopt},
      {"0", 0ms},
      {"Fri, 01 Mar 2019 12:00:10 GMT", 10s},
      {"Fri, 01 Mar 2019 12:00:11 GMT", std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(budget.WaitBefore(1, c.retryAfter, now), c.want) << c.retryAfter;
    EXPECT_EQ(budget.WaitBefore(3, c.retryAfter, now), c.want) << c.retryAfter;
  }
  for (const char* nothing : {"", "soon", "Friday, 01-Mar-19 12:00:30 GMT"}) {
    const auto wait = budget.WaitBefore(3, nothing, now);
    ASSERT_TRUE(wait) << nothing;
    EXPECT_GE(*wait, 0ms) << nothing;
    EXPECT_LE(*wait, 2s) << nothing;
  }
}

TEST(RetryBudget, HoldsToATenthOfTheRequestsAndTheReserve) {
  RetryBudget budget(kQuick);
  int granted = 0;
  for (int i = 0; i < 1000; ++i) {
    budget.CountRequest();
    granted += budget.TakeRetry() ? 1 : 0;
    granted += budget.TakeRetry() ? 1 : 0;  // a platform that is down: every request asks twice
  }
  EXPECT_EQ(granted, 100 + 20);
  EXPECT_EQ(budget.Retries(), 120u);
}

// 21 workers that fail at the same moment come back spread over the first backoff window, not
// together: their waits differ and cover most of it.
TEST(RetryBudget, JitterSpreadsTheWorkersRetries) {
  RetryBudget budget(kRetryTransient);
  std::set<int64_t> waits;
  for (int i = 0; i < 21; ++i) {
    const auto w = budget.Backoff(1);
    EXPECT_GE(w, 0ms);
    EXPECT_LE(w, 500ms);
    waits.insert(w.count());
  }
  EXPECT_GE(waits.size(), 15u);
  EXPECT_GE(*waits.rbegin() - *waits.begin(), 250);
  for (int n : {2, 3}) EXPECT_LE(budget.Backoff(n), 500ms * (1 << (n - 1)));
  EXPECT_LE(budget.Backoff(30), kRetryTransient.maxWait);
}

// A server whose path /N answers with status N the first time and 200 after; /drop drops the
// connection in mid-body the first time; /hold holds its first request until the second one
// comes (a time-out of the first try).
class FlakyServer {
 public:
  FlakyServer() {
    srv.http.Get(R"(/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (Count(req.path) == 1) {
        res.status = std::stoi(req.matches[1]);
        if (req.has_param("after")) res.set_header("Retry-After", req.get_param_value("after"));
        std::lock_guard lock(mu);
        firstAnswered = std::chrono::steady_clock::now();
        return;
      }
      {
        std::lock_guard lock(mu);
        secondArrived = std::chrono::steady_clock::now();
      }
      res.set_content("ok", "text/plain");
    });
    srv.http.Get("/drop", [this](const httplib::Request& req, httplib::Response& res) {
      if (Count(req.path) > 1) return res.set_content("ok", "text/plain");
      res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("0123456789", 10);
        return false;  // the connection is closed with 90 bytes missing
      });
    });
    srv.http.Get("/hold", [this](const httplib::Request& req, httplib::Response& res) {
      if (Count(req.path) == 1) {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return released; });
        return;
      }
      {
        std::lock_guard lock(mu);
        released = true;
      }
      cv.notify_all();
      res.set_content("ok", "text/plain");
    });
    srv.Start();
  }
  ~FlakyServer() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }

  int Count(const std::string& path) {
    std::lock_guard lock(mu);
    return ++tries[path];
  }
  int Tries(const std::string& path) {
    std::lock_guard lock(mu);
    return tries[path];
  }

  TestServer srv;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::map<std::string, int> tries;
  std::chrono::steady_clock::time_point firstAnswered, secondArrived;
};

TEST(Retry, TransientFailuresAreTriedAgain) {
  FlakyServer flaky;
  HttpClient client(1s, kQuick);
  uint64_t retries = 0;
  for (const std::string path :
       {"/408", "/429", "/500", "/502", "/503", "/504", "/drop", "/hold"}) {
    SCOPED_TRACE(path);
    auto r = Get(client, flaky.srv.Url() + path);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(flaky.Tries(path), 2);
    EXPECT_EQ(client.Retries(), ++retries);
  }
}

TEST(Retry, OtherFailuresAndWholeRepliesAreNotTriedAgain) {
  FlakyServer flaky;
  flaky.srv.http.Get("/garbled", [&](const httplib::Request& req, httplib::Response& res) {
    flaky.Count(req.path);
    res.set_header("Content-Encoding", "gzip");
    res.set_content("not gzip at all", "application/octet-stream");
  });
  HttpClient client(1s, kQuick);
  for (const std::string path : {"/400", "/401", "/403", "/404", "/409", "/501", "/505"}) {
    auto r = Get(client, flaky.srv.Url() + path);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, std::stoi(path.substr(1))) << path;
    EXPECT_EQ(flaky.Tries(path), 1) << path;
  }
  auto garbled = Get(client, flaky.srv.Url() + "/garbled");
  ASSERT_FALSE(garbled);
  EXPECT_EQ(flaky.Tries("/garbled"), 1);
  // Nor is a request that is not marked as safe to repeat, nor one of a client without retries.
  auto once = Get(client, flaky.srv.Url() + "/503", false);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->status, 503);
  HttpClient plain(1s);
  auto plainly = Get(plain, flaky.srv.Url() + "/502");
  ASSERT_TRUE(plainly);
  EXPECT_EQ(plainly->status, 502);
  EXPECT_EQ(client.Retries() + plain.Retries(), 0u);
}

// The retry comes no sooner than Retry-After asks; a longer wait than the cap is not made, and
// the reply stands.
TEST(Retry, RetryAfterIsHonoured) {
  FlakyServer flaky;
  HttpClient client(5s, kQuick);
  auto r = Get(client, flaky.srv.Url() + "/503?after=1");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_GE(flaky.secondArrived - flaky.firstAnswered, 1s);
  auto tooLong = Get(client, flaky.srv.Url() + "/429?after=60");
  ASSERT_TRUE(tooLong);
  EXPECT_EQ(tooLong->status, 429);
  EXPECT_EQ(tooLong->retryAfter, "60");
  EXPECT_EQ(flaky.Tries("/429"), 1);
}

// A reply's status error says when its Retry-After asked for a longer wait than the policy's cap
// (3 s here), in seconds or as a date, whether the request was tried as the policy says or once;
// not when it asked for the cap or less, or for nothing, nor for a policy without retries. Its
// text is as ever.
TEST(Retry, AReplySaysWhenItAskedForALongerWaitThanTheCap) {
  FlakyServer flaky;
  HttpClient client(1s, kQuick);
  HttpClient plain(1s);
  struct Case {
    HttpClient* client;
    std::string path;
    bool repeatable;
    bool longWait;
  } cases[] = {
      {&client, "/503?after=60", true, true},
      {&client, "/504?after=4", false, true},
      {&client, "/429?after=Fri%2C%2031%20Dec%209999%2023%3A59%3A59%20GMT", false, true},
      {&client, "/502?after=3", false, false},
      {&client, "/500", false, false},
      {&plain, "/408?after=60", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Get(*c.client, flaky.srv.Url() + c.path, c.repeatable);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, std::stoi(c.path.substr(1, 3)));
    const Error e = StatusError(*r);
    EXPECT_EQ(AsksLongerWait(e, c.client == &plain ? RetryPolicy{} : kQuick), c.longWait);
    EXPECT_EQ(e.text, std::to_string(r->status) + " " + r->reason);
  }
  EXPECT_EQ(flaky.Tries("/503"), 1);
  EXPECT_EQ(client.Retries(), 0u);
}

// A refused connection is tried four times, and the last error is the request's, as it was.
TEST(Retry, TriesAreAtMostFour) {
  HttpClient client(1s, kQuick);
  auto r = Get(client, "http://127.0.0.1:1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::kNotSent);
  EXPECT_EQ(client.Retries(), 3u);
}

// A request whose last try is left to the caller: after three failed tries (the fourth's retry
// counted) the failure comes back at once, marked, with the wait that the fourth try would have
// had: a backoff drawn, or what the third reply's Retry-After asks; a failure that is not tried
// again, a reply that asks for a longer wait and a client without retries leave nothing, and a
// request that passes on a later try is an answer as ever.
TEST(Retry, TheLastTryCanBeLeftToTheCaller) {
  FlakyServer flaky;
  std::atomic<int> refusals{0}, asks{0};
  flaky.srv.http.Get("/always", [&](const httplib::Request&, httplib::Response& res) {
    ++refusals;
    res.status = 500;
  });
  flaky.srv.http.Get("/asks", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    if (++asks == 3) res.set_header("Retry-After", "2");
  });
  HttpClient client(1s, kQuick);
  HttpClient plain(1s);
  auto leaving = [&](HttpClient& c, const std::string& url) {
    return c.Do(
        HttpRequest{.method = "GET", .url = url, .headers = {}, .body = {}, .repeatable = true},
        kLeaveLastTry);
  };
  auto refused = leaving(client, flaky.srv.Url() + "/always");
  ASSERT_TRUE(refused.result) << refused.result.error().text;
  EXPECT_EQ(refused.result->status, 500);
  ASSERT_TRUE(refused.lastTry);
  EXPECT_LE(refused.lastTry->wait, 4 * kQuick.backoff);
  EXPECT_FALSE(refused.lastTry->asked);
  EXPECT_EQ(refusals.load(), 3);
  EXPECT_EQ(client.Retries(), 3u);
  const auto start = std::chrono::steady_clock::now();
  auto asked = leaving(client, flaky.srv.Url() + "/asks");
  ASSERT_TRUE(asked.result) << asked.result.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // the wait is the caller's
  ASSERT_TRUE(asked.lastTry);
  EXPECT_EQ(asked.lastTry->wait, 2s);
  EXPECT_TRUE(asked.lastTry->asked);
  EXPECT_EQ(client.Retries(), 6u);
  auto unreachable = leaving(client, "http://127.0.0.1:1/x");
  ASSERT_FALSE(unreachable.result);
  EXPECT_EQ(unreachable.result.error().kind, ErrorKind::kNotSent);
  ASSERT_TRUE(unreachable.lastTry);
  EXPECT_FALSE(unreachable.lastTry->asked);
  EXPECT_EQ(client.Retries(), 9u);

  struct Case {
    HttpClient* client;
    std::string path;
    int status;  // of the reply given back
    int tries;
  } cases[] = {
      {&client, "/503", 200, 2},
      {&client, "/404", 404, 1},
      {&client, "/429?after=60", 429, 1},
      {&plain, "/502", 502, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = leaving(*c.client, flaky.srv.Url() + c.path);
    ASSERT_TRUE(r.result) << r.result.error().text;
    EXPECT_EQ(r.result->status, c.status);
    EXPECT_FALSE(r.lastTry);
    EXPECT_EQ(flaky.Tries(c.path.substr(0, 4)), c.tries);
  }
}

// A platform that is down: 200 requests get at most a tenth more tries and the reserve.
TEST(Retry, TheBudgetHoldsAgainstAPlatformThatIsDown) {
  TestServer down;
  std::atomic<int> tries{0};
  down.http.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++tries;
    res.status = 503;
  });
  down.Start();
  HttpClient client(1s, RetryPolicy{kQuick.tries, 1ms, 1ms, kQuick.share, kQuick.reserve});
  for (int i = 0; i < 200; ++i) {
    auto r = Get(client, down.Url() + "/x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
  }
  EXPECT_LE(tries.load(), 200 + 20 + 20);
  EXPECT_EQ(client.Retries(), static_cast<uint64_t>(tries.load() - 200));
}

}  // namespace
}  // namespace api
