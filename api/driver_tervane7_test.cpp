#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <tuple>

#include <vornakell/api/driver_tervane7.h>
#include <vornakell/api/test_history.h>
#include <vornakell/api/test_server.h>

namespace api {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::FakePlatform;

// Has no leading slash: the tests on the server's side put "/" in front when they compare the
// request target. The device ids follow directly after the last "=".
constexpr std::string_view kPrefix =
    "driver_tervane7/api/report/history?profile=1.0.98.2.0.255&menu=drv_t7_view&modem=";

// Ids keep the order given and are joined by commas without a trailing one; an empty list leaves
// nothing between "modem=" and "&timefrom". Times are signed decimal Unix seconds: 1 January 2019
// is 1546300800, one day later is 86400 more, 1546387200, and a day before 1970 goes out as
// -86400. The ids above 2^31 show that they are printed unsigned.
TEST(DriverTervane7HistoryPath, IdsAndTimes) {
  const sys_seconds jan1 = sys_days(2019y / January / 1);
  struct Case {
    std::vector<uint32_t> ids;
    sys_seconds from, to;
    std::string rest;
  };
  for (const Case& c : std::vector<Case>{
           {{101, 102}, jan1, jan1 + days(1), "101,102&timefrom=1546300800&timeto=1546387200"},
           {{}, jan1, jan1, "&timefrom=1546300800&timeto=1546300800"},
           {{2147483648u, UINT32_MAX, 0},
            jan1,
            jan1,
            "2147483648,4294967295,0&timefrom=1546300800&timeto=1546300800"},
           {{7}, sys_seconds(-86400s), sys_seconds(-1s), "7&timefrom=-86400&timeto=-1"},
       }) {
    EXPECT_EQ(DriverTervane7HistoryPath(c.ids, c.from, c.to), std::string(kPrefix) + c.rest);
  }
}

TEST(DriverTervane7History, OneRequestWithAllIds) {
  FakePlatform platform;
  // Answers for 101 and for 999, which was not asked for, but not for 102. The result holds just
  // what the reply names: 999 is not filtered out, and 102 gets no empty reading.
  platform.SetApi([](const httplib::Request&, httplib::Response& res) {
    res.set_content("[{\"modem\":101,\"meterings\":[" + Entry(1546300800, 1500) +
                        "]},{\"modem\":999,\"meterings\":[" + Entry(1546300800, 1) + "]}]",
                    "application/json");
  });
  auto conn = NewConnection(platform.Url(), 0, "user", "secret", 0ms);
  ASSERT_TRUE(conn) << conn.error().text;
  const std::vector<uint32_t> ids = {101, 102};
  const sys_seconds from = sys_days(2019y / January / 1);
  auto m = DriverTervane7History_1_0_98_2_0_255(**conn, ids, from, from + days(1));
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(Brief(*m), (std::map<uint32_t, std::pair<uint32_t, double>>{
                           {101, {1546300800, 1.5}}, {999, {1546300800, 0.001}}}));
  // Two ids make one request, not one request each.
  ASSERT_EQ(platform.SeenRequests().size(), 1u);
  EXPECT_EQ(platform.SeenRequests()[0].target,
            "/" + std::string(kPrefix) + "101,102&timefrom=1546300800&timeto=1546387200");

  // Swaps the handler under the open connection, so the second call fails on the status alone. Its
  // text is the status code and the reason phrase.
  platform.SetApi([](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  auto failed = DriverTervane7History_1_0_98_2_0_255(**conn, ids, from, from);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "500 Internal Server Error");
}

// A request carries at most kMaxHistoryIds ids: one with more is refused unsent, with a text
// that names the limit; one with that many is sent.
TEST(DriverTervane7History, AtMostTheLimitOfIdsInARequest) {
  FakePlatform platform;
  platform.SetApi([](const httplib::Request&, httplib::Response& res) {
    res.set_content("[]", "application/json");
  });
  auto conn = NewConnection(platform.Url(), 0, "user", "secret", 0ms);
  ASSERT_TRUE(conn) << conn.error().text;
  std::vector<uint32_t> ids(kMaxHistoryIds + 1, 4294967295u);
  const sys_seconds from = sys_days(2019y / January / 1);
  auto refused = DriverTervane7History_1_0_98_2_0_255(**conn, ids, from, from);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "a history request carries at most 512 device ids, not 513");
  auto every = DriverTervane7HistoryReadings_1_0_98_2_0_255(**conn, ids, from, from);
  ASSERT_FALSE(every);
  EXPECT_EQ(every.error().text, refused.error().text);
  EXPECT_TRUE(platform.SeenRequests().empty());

  ids.pop_back();
  auto sent = DriverTervane7History_1_0_98_2_0_255(**conn, ids, from, from);
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(platform.SeenRequests().size(), 1u);
}

// Every reading of a reply comes from the same request as the latest reading: the same path,
// the same failures; but it holds only what the request asked for, and counts the rest.
TEST(DriverTervane7History, EveryReadingComesFromTheSameRequest) {
  constexpr double kDay = 1546300800;  // 2019-01-01
  FakePlatform platform;
  platform.SetApi([](const httplib::Request&, httplib::Response& res) {
    res.set_content("[{\"modem\":101,\"meterings\":[" + Entry(kDay + 200, 2000) + "," +
                        Entry(kDay + 100, 1000) + "," + Entry(kDay + 2 * 86400, 5) +
                        "]},{\"modem\":999,\"meterings\":[" + Entry(kDay + 100, 1) + "]}]",
                    "application/json");
  });
  auto conn = NewConnection(platform.Url(), 0, "user", "secret", 0ms);
  ASSERT_TRUE(conn) << conn.error().text;
  const std::vector<uint32_t> ids = {101, 102};
  const sys_seconds from = sys_days(2019y / January / 1);
  auto every = DriverTervane7HistoryReadings_1_0_98_2_0_255(**conn, ids, from, from + days(1));
  ASSERT_TRUE(every) << every.error().text;
  std::vector<std::tuple<uint32_t, uint32_t, double>> rows;
  for (const Reading& r : every->readings)
    rows.emplace_back(r.device, r.value.Timestamp, r.value.Aplus_summ);
  EXPECT_EQ(rows, (std::vector<std::tuple<uint32_t, uint32_t, double>>{{101, kDay + 200, 2},
                                                                       {101, kDay + 100, 1}}));
  // The day after the request's last is not one that it asked for; device 999 is not either.
  EXPECT_EQ(every->left[static_cast<size_t>(Unasked::kOtherDay)].count, 1);
  EXPECT_EQ(every->left[static_cast<size_t>(Unasked::kOtherDevice)].count, 1);
  EXPECT_EQ(every->left[static_cast<size_t>(Unasked::kOtherDevice)].device, 999u);
  auto latest = DriverTervane7History_1_0_98_2_0_255(**conn, ids, from, from + days(1));
  ASSERT_TRUE(latest) << latest.error().text;
  EXPECT_EQ(Brief(*latest), (std::map<uint32_t, std::pair<uint32_t, double>>{
                                {101, {kDay + 2 * 86400, 0.005}}, {999, {kDay + 100, 0.001}}}));
  const auto seen = platform.SeenRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target,
            "/" + std::string(kPrefix) + "101,102&timefrom=1546300800&timeto=1546387200");
  EXPECT_EQ(seen[1].target, seen[0].target);

  platform.SetApi([](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  auto failed = DriverTervane7HistoryReadings_1_0_98_2_0_255(**conn, ids, from, from);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "500 Internal Server Error");
}

// Both history requests hold their reply to the connection's limit, which the caller sets: a
// reply past it fails them as a bad reply (a smaller request may pass); a request that names a
// limit of its own keeps that one.
TEST(DriverTervane7History, ReplyHeldToTheConnectionsLimit) {
  const std::string body = "[{\"modem\":101,\"meterings\":[" + Entry(1546300800, 1500) + "]}]";
  FakePlatform platform;
  platform.SetApi([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  auto conn = NewConnection(platform.Url(), 0, "user", "secret", 0ms);
  ASSERT_TRUE(conn) << conn.error().text;
  Connection& c = **conn;
  EXPECT_EQ(c.MaxReplyBytes(), kMaxReplyBytes);
  const std::vector<uint32_t> ids = {101};
  const sys_seconds day = sys_days(2019y / January / 1);
  struct Case {
    size_t limit;
    std::string error;  // empty: read
  } cases[] = {
      {body.size() - 1,
       "reply body larger than the limit of " + std::to_string(body.size() - 1) + " bytes"},
      {body.size(), ""},
  };
  for (const Case& k : cases) {
    c.SetMaxReplyBytes(k.limit);
    EXPECT_EQ(c.MaxReplyBytes(), k.limit);
    auto latest = DriverTervane7History_1_0_98_2_0_255(c, ids, day, day);
    auto every = DriverTervane7HistoryReadings_1_0_98_2_0_255(c, ids, day, day);
    if (k.error.empty()) {
      ASSERT_TRUE(latest) << latest.error().text;
      ASSERT_TRUE(every) << every.error().text;
      EXPECT_EQ(latest->size(), 1u);
      EXPECT_EQ(every->readings.size(), 1u);
      continue;
    }
    ASSERT_FALSE(latest);
    ASSERT_FALSE(every);
    for (const Error& e : {latest.error(), every.error()}) {
      EXPECT_EQ(e.text, k.error);
      EXPECT_EQ(e.kind, ErrorKind::kBadReply);
      EXPECT_EQ(e.step, ErrorStep::kRequest);
    }
    auto own = c.GETRequest(DriverTervane7HistoryPath(ids, day, day), body.size());
    ASSERT_TRUE(own) << own.error().text;
    EXPECT_EQ(*own, body);
  }
}

// On a connection that retries, a request with Tries::kOnce is sent once: its transient failure
// stands. The same request with the default tries again and succeeds; the calls of the
// library that name no tries keep the policy.
TEST(DriverTervane7History, OnceIsSentOnceWhateverThePolicy) {
  FakePlatform platform;
  // Atomic because the handler counts on a server thread while the test reads the value on its
  // own.
  std::atomic<int> calls{0};
  platform.SetApi([&](const httplib::Request&, httplib::Response& res) {
    // Odd calls fail with 503 and even ones succeed, so the checks below depend on the exact
    // number of requests sent before them.
    if (++calls % 2 == 1) {
      res.status = 503;
      return;
    }
    res.set_content("[{\"modem\":101,\"meterings\":[" + Entry(1546300800, 1500) + "]}]",
                    "application/json");
  });
  // Four tries leave room for a retry, and the backoff of 1ms keeps the wait short.
  const RetryPolicy quick{.tries = 4, .backoff = 1ms, .maxWait = 1s, .share = 0.1, .reserve = 20};
  auto conn = NewConnection(platform.Url(), 0, "user", "secret", 0ms, quick);
  ASSERT_TRUE(conn) << conn.error().text;
  const std::vector<uint32_t> ids = {101};
  const sys_seconds from = sys_days(2019y / January / 1);
  auto once = DriverTervane7History_1_0_98_2_0_255(**conn, ids, from, from, Tries::kOnce);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().kind, ErrorKind::kStatus);
  EXPECT_EQ(once.error().code, 503);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ((*conn)->Retries(), 0u);
  // Uses up the even, successful call. Without it the next request would be call 2 and succeed at
  // once, and the test would show nothing about retrying.
  EXPECT_TRUE((*conn)->GETRequest("x", kMaxReplyBytes, Tries::kOnce));  // the second call: 200
  EXPECT_EQ(calls, 2);
  auto tried = DriverTervane7History_1_0_98_2_0_255(**conn, ids, from, from);
  ASSERT_TRUE(tried) << tried.error().text;
  EXPECT_EQ(tried->size(), 1u);
  // Call 3 got the 503 and call 4, its retry, the reading; hence one retry counted in all.
  EXPECT_EQ(calls, 4);
  EXPECT_EQ((*conn)->Retries(), 1u);
}

// Day bounds far from 1970, as far as 32-bit day numbers of the date selector reach, go out
// as the right Unix seconds.
TEST(DriverTervane7History, BoundsFarFrom1970) {
  FakePlatform platform;
  platform.SetApi([](const httplib::Request&, httplib::Response& res) {
    res.set_content("[]", "application/json");
  });
  auto conn = NewConnection(platform.Url(), 0, "user", "secret", 0ms);
  ASSERT_TRUE(conn) << conn.error().text;
  const std::vector<uint32_t> ids = {7};
  // A signed 64-bit count of nanoseconds ends at about 9223372036.85 seconds, so the last two
  // values lie just past it on either side and would wrap if the bounds were ever converted to
  // nanoseconds. The larger ones would wrap as well.
  for (int64_t secs : {int64_t{10435996800}, int64_t{185544383097600}, int64_t{-185540791190400},
                       int64_t{9223372037} /* 2^63 ns */, int64_t{-9223372037}}) {
    const sys_seconds bound{seconds(secs)};
    auto m = DriverTervane7History_1_0_98_2_0_255(**conn, ids, bound, bound);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_TRUE(m->empty());
    const std::string s = std::to_string(secs);
    // The server is shared by all rounds, so the last request seen is the one of this round.
    EXPECT_EQ(platform.SeenRequests().back().target,
              "/" + std::string(kPrefix) + "7&timefrom=" + s + "&timeto=" + s);
  }
}

// A reply slower than the time limit fails the call with the client's text, whether its head
// comes late or its body trickles in; the connection serves the next call as usual.
TEST(DriverTervane7History, ReplySlowerThanTheTimeLimit) {
  const std::string body = "[{\"modem\":101,\"meterings\":[" + Entry(1546300800, 1500) + "]}]";
  std::atomic<int> mode{0};  // 0: in time, 1: head held back, 2: second half of the body held back
  std::atomic<bool> released{false};  // the held part goes out once the call has returned
  auto hold = [&] {
    // Waits at most 500 times 10 ms, about 5 s, which is well over the connection's limit of 2 s,
    // yet ends by itself if the test stops early and never sets the flag.
    for (int i = 0; i < 500 && !released; ++i) std::this_thread::sleep_for(10ms);
  };
  FakePlatform platform;  // after what its handler uses, so that it stops first
  platform.SetApi([&](const httplib::Request&, httplib::Response& res) {
    if (mode == 1) hold();
    if (mode != 2) {
      res.set_content(body, "application/json");
      return;
    }
    // The body is sent in two calls of the provider: the first, at offset 0, writes half of it at
    // once, and the next waits before it writes the rest. The client thus has the status, the
    // headers and part of the body when its time runs out.
    res.set_content_provider(body.size(), "application/json",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) hold();
                               size_t n = offset == 0 ? body.size() / 2 : body.size() - offset;
                               return sink.write(body.data() + offset, n);
                             });
  });
  auto conn = NewConnection(platform.Url(), 0, "user", "secret", 2s);
  ASSERT_TRUE(conn) << conn.error().text;
  const std::vector<uint32_t> ids = {101};
  const sys_seconds day = sys_days(2019y / January / 1);
  for (int slow : {1, 2}) {
    mode = slow;
    // Must be reset before each slow call: the flag is still true from the round before, and hold
    // would return at once and let the reply arrive in time.
    released = false;
    auto m = DriverTervane7History_1_0_98_2_0_255(**conn, ids, day, day);
    // Set only after the call has returned, so the held part cannot beat the limit. It also frees
    // the server's thread early instead of leaving it to wait out the 5 s.
    released = true;
    ASSERT_FALSE(m) << slow;
    EXPECT_THAT(m.error().text, ::testing::StartsWith("Operation timed out after ")) << slow;
    mode = 0;
    // Goes over the same connection, so anything left behind by the aborted transfer, such as half
    // a body, would show up in this reading.
    auto next = DriverTervane7History_1_0_98_2_0_255(**conn, ids, day, day);
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(Brief(*next),
              (std::map<uint32_t, std::pair<uint32_t, double>>{{101, {1546300800, 1.5}}}));
  }
}

}  // namespace
}  // namespace api
