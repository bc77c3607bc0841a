/*
 * Checks the history driver at three levels: the request path it builds, the parsing of a reply's
 * text, and whole calls that go through a connection to a FakePlatform server. The parser tests
 * feed hand-written replies to Read, which turns an error into a test failure, and compare the
 * short form made by Brief. ReadWithTree restates the same rules over a parsed JSON tree, and the
 * last test uses it as the reference for thousands of randomly damaged replies. In the server
 * tests a handler decides what each call gets, and its counters and flags are shared between the
 * server's threads and the test.
 */
#include "api/driver_tervane7.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "api/numbers.h"
#include "api/test_server.h"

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

// A reading written the way the platform writes it: {"1.0.0":ts,"1.8.0":a,...}.
std::string Entry(double ts, double summ, double t1 = 1, double t2 = 2, double t3 = 3,
                  double t4 = 4) {
  // A json object holds one value per key, so a reply with a doubled or missing member cannot be
  // made here and is written out as raw text in the tests. The arguments are doubles, so a time of
  // 200 goes out as 200.0 and the parser has to take times with a fraction part.
  return nlohmann::json{{"1.0.0", ts}, {"1.8.0", summ}, {"1.8.1", t1},
                        {"1.8.2", t2}, {"1.8.3", t3},   {"1.8.4", t4}}
      .dump();
}

// Device id -> (Timestamp, Aplus_summ) of a parsed reply, ordered for comparison.
std::map<uint32_t, std::pair<uint32_t, double>> Brief(const Meterings& m) {
  std::map<uint32_t, std::pair<uint32_t, double>> out;
  // Leaves out the four tariff values, so a mistake in those shows only in the tests that look at
  // the fields themselves.
  for (const auto& [id, r] : m) out[id] = {r.Timestamp, r.Aplus_summ};
  return out;
}

// The readings of a reply that must be readable.
Meterings Read(std::string_view body) {
  auto m = ParseHistory_1_0_98_2_0_255(body);
  if (!m) {
    // Records the failure but lets the test go on with an empty map. A case that expects no
    // devices therefore still fails when the reply was refused rather than read as empty.
    ADD_FAILURE() << m.error().text;
    return {};
  }
  return *m;
}

TEST(ParseHistory, ReadsAllFieldsOfALatestReading) {
  // The fraction of the time is cut off, not rounded: 1546300800.9 gives 1546300800. Energies are
  // divided by 1000, so 500 becomes 0.5 and 4e3 becomes 4, and a negative value is kept. The
  // unknown member "1.9.0" holds a string and must not spoil the entry.
  const auto m =
      Read(R"([{"modem":7,"meterings":[{"1.0.0":1546300800.9,"1.8.0":500,"1.8.1":1,"1.8.2":2.5,)"
           R"("1.8.3":-3,"1.8.4":4e3,"1.9.0":"x"}]}])");
  // Stops the test here if device 7 is missing, since at(7) would throw.
  ASSERT_EQ(m.size(), 1u);
  const METERINGS_1_0_98_2_0_255& r = m.at(7);
  EXPECT_EQ(r.Timestamp, 1546300800u);
  EXPECT_DOUBLE_EQ(r.Aplus_summ, 0.5);
  EXPECT_DOUBLE_EQ(r.AplusT1, 0.001);
  EXPECT_DOUBLE_EQ(r.AplusT2, 0.0025);
  EXPECT_DOUBLE_EQ(r.AplusT3, -0.003);
  EXPECT_DOUBLE_EQ(r.AplusT4, 4);
}

TEST(ParseHistory, Rules) {
  using Want = std::map<uint32_t, std::pair<uint32_t, double>>;
  struct Case {
    const char* name;
    std::string body;
    Want want;
  };
  // After the division by 1000 these two read as {200, 2} and {100, 1}, the pairs that most cases
  // below expect.
  const std::string a200 = Entry(200, 2000), a100 = Entry(100, 1000);
  // A reading replaces the kept one when its time is equal or later, also across elements: for
  // device 1 the times 200, 100, 200 leave the last one, with 9000 / 1000 = 9. An incomplete entry
  // is dropped whole, even if it is the newest, so time 300 without "1.8.4" gives way to time 100.
  // Ids and times lose their fraction and are held to the range of uint32_t: 12.7 becomes 12, -3
  // becomes 0, and 1e12 and 5e9 become UINT32_MAX.
  for (
      const Case& c : std::vector<Case>{
          {"latest wins",
           "[{\"modem\":1,\"meterings\":[" + a100 + "," + a200 + "]}]",
           {{1, {200, 2}}}},
          {"latest wins, other order",
           "[{\"modem\":1,\"meterings\":[" + a200 + "," + a100 + "]}]",
           {{1, {200, 2}}}},
          {"equal time: the later entry",
           "[{\"modem\":1,\"meterings\":[" + Entry(5, 1000) + "," + Entry(5, 3000) + "]}]",
           {{1, {5, 3}}}},
          {"across elements of one device",
           "[{\"modem\":1,\"meterings\":[" + a200 + "]},{\"modem\":1,\"meterings\":[" + a100 +
               "]},{\"modem\":1,\"meterings\":[" + Entry(200, 9000) + "]}]",
           {{1, {200, 9}}}},
          {"entry without 1.8.4 is skipped",
           R"([{"modem":1,"meterings":[{"1.0.0":300,"1.8.0":1,"1.8.1":1,"1.8.2":1,"1.8.3":1},)" +
               a100 + "]}]",
           {{1, {100, 1}}}},
          {"null member skips the entry",
           R"([{"modem":1,"meterings":[{"1.0.0":300,"1.8.0":null,"1.8.1":1,"1.8.2":1,"1.8.3":1,"1.8.4":1},)" +
               a100 + "]}]",
           {{1, {100, 1}}}},
          {"a later duplicate member counts",
           R"([{"modem":1,"meterings":[{"1.0.0":300,"1.8.0":null,"1.8.1":1,"1.8.2":1,"1.8.3":1,"1.8.4":1,"1.8.0":7000}]}])",
           {{1, {300, 7}}}},
          {"a later null member cancels an earlier number",
           R"([{"modem":1,"meterings":[{"1.0.0":300,"1.8.0":5,"1.8.1":1,"1.8.2":1,"1.8.3":1,"1.8.4":1,"1.8.0":null},)" +
               a100 + "]}]",
           {{1, {100, 1}}}},
          {"entries that are not objects",
           "[{\"modem\":1,\"meterings\":[1,null,[]," + a100 + "]}]",
           {{1, {100, 1}}}},
          {"no usable entry: no device",
           R"([{"modem":1,"meterings":[{"1.0.0":1}]},{"modem":2,"meterings":[]}])",
           {}},
          {"elements skipped",
           "[1,\"x\",null,[],{\"meterings\":[" + a100 + "]},{\"modem\":\"3\",\"meterings\":[" +
               a100 +
               "]},{\"modem\":4,\"meterings\":{}},{\"modem\":5},{\"modem\":null,\"meterings\":[" +
               a100 + "]},{\"modem\":6,\"meterings\":[" + a200 + "]}]",
           {{6, {200, 2}}}},
          {"members in any order, unknown ones skipped",
           "[{\"meterings\":[" + a100 + "],\"x\":{\"y\":[1,{\"z\":null}]},\"modem\":9}]",
           {{9, {100, 1}}}},
          {"ids and times converted",
           "[{\"modem\":12.7,\"meterings\":[" + Entry(-5, 0) + "]},{\"modem\":-3,\"meterings\":[" +
               Entry(5e9, 0) + "]},{\"modem\":1e12,\"meterings\":[" + a100 + "]}]",
           {{12, {0, 0}}, {0, {UINT32_MAX, 0}}, {UINT32_MAX, {100, 1}}}},
          {"escaped member names",
           R"([{"mod\u0065m":8,"meterings":[{"1.0.0":1,"1\u002e8.0":1000,"1.8.1":1,"1.8.2":1,"1.8.3":1,"1.8.4":1}]}])",
           {{8, {1, 1}}}},
          {"whitespace",
           "\n[ {\t\"modem\" : 1 ,\r\n \"meterings\" : [ " + a100 + " ] } ]\n",
           {{1, {100, 1}}}},
          {"empty array", "[]", {}},
      }) {
    EXPECT_EQ(Brief(Read(c.body)), c.want) << c.name;
  }
}

TEST(ParseHistory, AnyFaultInTheDocumentIsAnError) {
  // The closing bracket is left off so that each case can add its own fault after a complete
  // reading. The next check shows that the bracket alone makes the text valid, so a failure below
  // comes from the added part.
  const std::string good = "[{\"modem\":1,\"meterings\":[" + Entry(100, 1000) + "]}";
  ASSERT_EQ(Read(good + "]").size(), 1u);
  // Device 1 has been read in full before most of these faults appear. The parser must still
  // return an error and not the readings gathered so far, even if the fault sits in a member it
  // would otherwise skip.
  for (const std::string& body : std::vector<std::string>{
           "",
           good,                                   // cut short
           good.substr(0, good.size() - 5) + "]",  // cut inside
           good + "]]",
           good + "] x",
           good + ",]",
           good + "," + "{\"x\":tru}]",
           good + "," + "{\"x\":01}]",
           good + "," + "{\"x\":1.}]",
           good + "," + "{\"x\":-}]",
           good + "," + "{\"x\":.5}]",
           good + "," + "{\"x\":1e}]",
           good + "," + "{\"x\":1e400}]",
           good + "," + "{\"x\":\"\\x\"}]",
           good + "," + "{\"x\":\"\\ud800\"}]",
           good + "," + "{\"x\":\"\xff\"}]",
           good + "," + "{\"x\":\"\xc0\xaf\"}]",
           good + "," + "{\"x\":\"\xed\xa0\x80\"}]",
           good + "," + "{\"x\":\"a\nb\"}]",
           good + "," + "{\"x\" 1}]",
           good + "," + "{\"x\":1,}]",
           good + "," + "{1:1}]",
           good + "," + "[1 2]]",
           good + "," + "NaN]",
       }) {
    auto m = ParseHistory_1_0_98_2_0_255(body);
    ASSERT_FALSE(m) << body;
    // Both wordings, "reply is not a JSON array" and "reply is not valid JSON", begin this way;
    // the next test pins the exact texts.
    EXPECT_THAT(m.error().text, ::testing::StartsWith("reply is ")) << body;
  }
}

// What the error says about a reply that is not a JSON array: the kind of fault and the
// first 64 bytes, printable.
TEST(ParseHistory, ErrorTextNamesTheFaultAndShowsTheStart) {
  // Longer than 64 bytes, so the expected excerpt stops inside "<center>", after "<ce". Each
  // carriage return and line feed counts as a byte of its own and is shown as its own dot.
  const std::string page =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
      "Gateway</h1></center>\r\n</body>\r\n</html>\r\n";
  struct Case {
    std::string body, text;
  } cases[] = {
      {"", "reply is empty, not a JSON array"},
      {R"({"error":"Bad Gateway"})",
       R"(reply is not a JSON array (23 bytes), begins "{"error":"Bad Gateway"}")"},
      {page,
       "reply is not a JSON array (" + std::to_string(page.size()) +
           " bytes), begins \"<html>..<head><title>502 Bad Gateway</title></head>..<body>..<ce\""},
      {" \n\"text\"", "reply is not a JSON array (8 bytes), begins \" .\"text\"\""},
      {"\x1b[2J\xc3\xa9\x7f", "reply is not a JSON array (7 bytes), begins \".[2J...\""},
      {"[1,2", "reply is not valid JSON (fault near byte 4 of 4), begins \"[1,2\""},
      {"[1,x]", "reply is not valid JSON (fault near byte 3 of 5), begins \"[1,x]\""},
      {"[] []", "reply is not valid JSON (fault near byte 3 of 5), begins \"[] []\""},
  };
  // The cases that open with "[" are reported as invalid JSON with a position, the other non-empty
  // ones as not an array, even the valid JSON string. The position counts from 0: in "[1,x]" the x
  // is byte 3, and "[1,2" fails at byte 4, its end. A character of two bytes, such as \xc3\xa9,
  // gives two dots.
  for (const Case& c : cases) {
    auto m = ParseHistory_1_0_98_2_0_255(c.body);
    ASSERT_FALSE(m) << c.body;
    EXPECT_EQ(m.error().text, c.text);
    EXPECT_EQ(m.error().kind, ErrorKind::kBadReply);  // a smaller request may be answered
  }
}

TEST(ParseHistory, NumbersAndStringsThatAreValid) {
  // The first element has no "modem" and yields no device, yet all of it must pass the grammar:
  // every escape, a surrogate pair, raw UTF-8, and an integer too long for 64 bits. A number too
  // small for a double, 1e-400, is valid and reads as 0, whereas 1e400 is a fault in the test
  // above.
  const std::string body =
      "[{\"x\":[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00 é😀\",true,false,null,-0,0.5e-3,"
      "1E+2,1e-400,123456789012345678901234567890]},"
      "{\"modem\":1,\"meterings\":[{\"1.0.0\":1,\"1.8.0\":1.7976931348623157e308,\"1.8.1\":0.1,"
      "\"1.8.2\":1234567.891,\"1.8.3\":1e-400,\"1.8.4\":123456789012345678}]}]";
  const auto m = Read(body);
  ASSERT_EQ(m.size(), 1u);
  const auto& r = m.at(1);
  // Compared exactly, not within a tolerance: the parser must round the text to the nearest double
  // as the compiler does, and then divide by 1000. Multiplying by 0.001 instead could differ in
  // the last bit.
  EXPECT_EQ(r.Aplus_summ, 1.7976931348623157e308 / 1000);
  EXPECT_EQ(r.AplusT1, 0.1 / 1000);
  EXPECT_EQ(r.AplusT2, 1234567.891 / 1000);
  EXPECT_EQ(r.AplusT3, 0);
  EXPECT_EQ(r.AplusT4, 123456789012345678.0 / 1000);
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

// The rules of the reply read from a document tree: what the single-pass reader must match.
Meterings ReadWithTree(std::string_view body) {
  Meterings out;
  // The last argument turns exceptions off: a faulty document gives a discarded value, which is
  // not an array, so the result is empty. Of a doubled member the tree keeps the last value, which
  // is the rule the parser has to follow.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_array()) return out;
  for (const auto& element : doc) {
    if (!element.is_object()) continue;
    const auto modem = element.find("modem"), meterings = element.find("meterings");
    if (modem == element.end() || !modem->is_number() || meterings == element.end() ||
        !meterings->is_array()) {
      continue;
    }
    for (const auto& entry : *meterings) {
      if (!entry.is_object()) continue;
      double v[6];
      bool complete = true;
      // Stops at the first member that is missing or not a number. The later slots of v then stay
      // unset, which does no harm because an incomplete entry is passed over before v is used.
      for (int i = 0; i < 6 && complete; ++i) {
        static constexpr const char* kKeys[6] = {"1.0.0", "1.8.0", "1.8.1",
                                                 "1.8.2", "1.8.3", "1.8.4"};
        const auto it = entry.find(kKeys[i]);
        complete = it != entry.end() && it->is_number();
        if (complete) v[i] = it->get<double>();
      }
      if (!complete) continue;
      // The order of kKeys is the order of the struct's fields, since the values are placed by
      // position. The time goes through ToId, like the device id, and is not divided.
      const METERINGS_1_0_98_2_0_255 r{ToId(v[0]),  v[1] / 1000, v[2] / 1000,
                                       v[3] / 1000, v[4] / 1000, v[5] / 1000};
      // Leaves an existing reading alone and reports it through inserted; the next line then
      // replaces it if the new time is equal or later.
      auto [it, inserted] = out.try_emplace(ToId(modem->get<double>()), r);
      if (!inserted && it->second.Timestamp <= r.Timestamp) it->second = r;
    }
  }
  return out;
}

bool Same(const Meterings& a, const Meterings& b) {
  // With equal sizes, finding each id of a in b is enough to show that both hold the same ids.
  if (a.size() != b.size()) return false;
  for (const auto& [id, r] : a) {
    const auto it = b.find(id);
    if (it == b.end()) return false;
    const auto& o = it->second;
    // Exact comparison on purpose: both readers must arrive at the same double for the same text.
    if (r.Timestamp != o.Timestamp || r.Aplus_summ != o.Aplus_summ || r.AplusT1 != o.AplusT1 ||
        r.AplusT2 != o.AplusT2 || r.AplusT3 != o.AplusT3 || r.AplusT4 != o.AplusT4) {
      return false;
    }
  }
  return true;
}

// Random edits of a reply that uses every feature of the grammar: wherever an edit leaves
// valid JSON, both readings agree, and wherever it breaks the document, neither gives anything.
TEST(ParseHistory, AgreesWithADocumentTreeOnEditedReplies) {
  // Device 7 has two readings, of which the later, 1546387200.5, wins. The next element names
  // "modem" twice, 8.9 before its readings and 9 after them, so its id is settled only at the end
  // of the element and is 9. The elements after it yield nothing.
  const std::string seed =
      "[{\"modem\":7,\"meterings\":[{\"1.0.0\":1546300800,\"1.8.0\":12345.678,\"1.8.1\":0.5,"
      "\"1.8.2\":-1e3,\"1.8.3\":2E+2,\"1.8.4\":123456789012345678901,\"x\":[true,false,null]},"
      "{\"1.0.0\":1546387200.5,\"1.8.0\":1,\"1.8.1\":2,\"1.8.2\":3,\"1.8.3\":4,\"1.8.4\":5}]},"
      " {\"x\":{\"y\":[[],{}],\"z\":\"a\\\"b\\\\c\\/\\u00e9\\ud83d\\ude00 \xc3\xa9\"},"
      "\"modem\":8.9,\"meterings\":[{\"1.0.0\":0,\"1.8.0\":0,\"1.8.1\":0,\"1.8.2\":0,"
      "\"1.8.3\":0,\"1.8.4\":0,\"1.8.0\":7}],\"modem\":9},\n\t{\"modem\":-1,\"meterings\":[]},"
      "5,\"s\",[{\"modem\":1}]]";
  ASSERT_TRUE(Same(Read(seed), ReadWithTree(seed)));
  // Guards against both readers agreeing merely because neither found anything: devices 7 and 9
  // must be there.
  ASSERT_EQ(Read(seed).size(), 2u);
  // Mostly characters that JSON itself uses, so that many edits stay valid, plus control bytes and
  // pieces of UTF-8. The length 10 is given because the second string starts with a zero byte,
  // which would otherwise end it.
  const std::string alphabet = std::string("{}[],:\"\\/ \t\n0123456789.-+eEtrufalsn") +
                               std::string("\x00\x1f\x7f\x80\xbf\xc3\xe9\xed\xf4\xff", 10);
  // The fixed seed, together with plain remainders instead of a library distribution, gives the
  // same edits on every platform, so a failing round can be repeated.
  std::mt19937 rng(20240601);
  int valid = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string body = seed;
    for (int edits = 1 + rng() % 3; edits > 0; --edits) {
      // The size is never 0 here, because at most three characters are removed from a much longer
      // text. An insertion goes in front of an existing character, so nothing is appended after
      // the last one.
      const size_t at = rng() % body.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          body[at] = c;
          break;
        case 1:
          body.insert(body.begin() + at, c);
          break;
        default:
          body.erase(at, 1);
      }
    }
    // An error becomes an empty map, the same as ReadWithTree gives for a faulty document, so one
    // comparison covers both valid and broken texts. A broken text for which the parser returned
    // partial readings would fail it.
    const Meterings fast = ParseHistory_1_0_98_2_0_255(body).value_or(Meterings{});
    const Meterings tree = ReadWithTree(body);
    valid += nlohmann::json::accept(body);
    ASSERT_TRUE(Same(fast, tree)) << "round " << round << ": " << body;
  }
  EXPECT_GT(valid, 1000);  // enough edits keep the document valid to compare readings
}

}  // namespace
}  // namespace api
