/*
 * Checks the device list requests at three levels. The first tests build a request path and parse
 * a reply body as pure functions, with no server. The fixture's tests then send requests through a
 * real connection to an in-process HTTP platform, and compare the request target it recorded and
 * the result handed back. A test that needs another answer replaces the platform's handler before
 * it makes the call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vornakell/api/telecom.h>
#include <vornakell/api/test_server.h>

namespace api {
namespace {

using ::testing::ElementsAre;
using testing::FakePlatform;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Paths are built without a leading slash, while the target seen by the server has one; the
// comparisons on the server's side add it.
constexpr std::string_view kBase = "telecom/api/device?";
// The tests compare the whole error text, so a change of wording in the library has to be made
// here too.
constexpr const char* kLimitError = "device list limit must be -1 or a multiple of 32";
constexpr const char* kNoListError = "the device list reply holds no device id list";

// SetDefault runs on a fresh filter, so the cases built on this also check what it sets; the "as
// constructed" case leaves it out and expects the same query.
TelecomDeviceFilter Defaulted() {
  TelecomDeviceFilter f;
  f.SetDefault();
  return f;
}

TEST(TelecomDevicePath, Parameters) {
  struct Case {
    const char* name;
    TelecomDeviceGetMode mode;
    TelecomDeviceFilter filter;
    std::string query;
  };
  TelecomDeviceFilter all;
  all.Offset = 96;  // filled out of order on purpose
  all.Dl_phy = "d";
  all.Dev_ids = {5, -7, 9};
  all.Freq_plan = 3;
  all.Hw_type = "x1";
  all.Ul_lasttime_to = 20;
  all.Protocol = "p";
  all.Limit = 64;
  all.Ul_phy = "u";
  all.Ul_lasttime_from = 10;

  // Applies one change to a defaulted filter, so a case differs from the defaults only in the
  // fields it names.
  auto with = [](auto change) {
    TelecomDeviceFilter f = Defaulted();
    change(f);
    return f;
  };
  using enum TelecomDeviceGetMode;
  // The mode is the one parameter written without a leading "&". With kNone, or a mode of no name,
  // nothing takes its place, so an offset of 64 gives "device?&offset=64".
  for (const Case& c : std::vector<Case>{
           {"defaulted, list", kList, Defaulted(), "list=true"},
           {"defaulted, list=false", kNoList, Defaulted(), "list=false"},
           {"defaulted, total", kTotal, Defaulted(), "total=true"},
           {"as constructed: as defaulted", kList, TelecomDeviceFilter{}, "list=true"},
           {"zeros are sent", kList, with([](auto& f) {
              // Zero is a value and not "unset": only a negative bound or plan, or a limit or
              // offset of exactly -1, is left out. A limit of 0 also passes the check for a
              // multiple of 32.
              f.Ul_lasttime_from = f.Ul_lasttime_to = f.Freq_plan = f.Limit = f.Offset = 0;
            }),
            "list=true&ul_lasttime_from=0&ul_lasttime_to=0&freq_plan=0&limit=0&offset=0"},
           {"no mode", kNone, with([](auto& f) { f.Offset = 64; }), "&offset=64"},
           {"a mode of no name", TelecomDeviceGetMode{3}, Defaulted(), ""},
           {"one id", kList, with([](auto& f) { f.Dev_ids = {5}; }), "list=true&dev_ids=5"},
           {"ids", kList, with([](auto& f) {
              f.Dev_ids = {5, 7, 9};
            }),
            "list=true&dev_ids=5,7,9"},
           {"type", kList, with([](auto& f) { f.Hw_type = "x1"; }), "list=true&type=x1"},
           {"percent-encoding", kList, with([](auto& f) { f.Protocol = "a b&c=d/é~._-"; }),
            "list=true&protocol=a%20b%26c%3Dd%2F%C3%A9~._-"},
           {"bounds at 0", kList,
            with([](auto& f) { f.Ul_lasttime_from = f.Ul_lasttime_to = f.Freq_plan = 0; }),
            "list=true&ul_lasttime_from=0&ul_lasttime_to=0&freq_plan=0"},
           {"negative bounds are left out", kList,
            with([](auto& f) { f.Ul_lasttime_from = f.Ul_lasttime_to = f.Freq_plan = -7; }),
            "list=true"},
           {"limit -32", kList, with([](auto& f) { f.Limit = -32; }), "list=true&limit=-32"},
           {"offset -2", kList, with([](auto& f) { f.Offset = -2; }), "list=true&offset=-2"},
           {"everything in order", kList, all,
            "list=true&dev_ids=5,-7,9&type=x1&protocol=p&ul_phy=u&dl_phy=d&ul_lasttime_from=10"
            "&ul_lasttime_to=20&freq_plan=3&limit=64&offset=96"},
       }) {
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    auto path = TelecomDevicePath(c.mode, c.filter);
    ASSERT_TRUE(path) << c.name << ": " << path.error().text;
    EXPECT_EQ(*path, std::string(kBase) + c.query) << c.name;
  }
}

TEST(TelecomDevicePath, LimitMustBeAMultipleOf32) {
  // 48 is a multiple of 16 but leaves 16 when divided by 32. -5 shows that -1 is the only negative
  // value exempt from the rule; -32 passes above because it is a multiple.
  for (int32_t limit : {48, -5, 16, 1}) {
    TelecomDeviceFilter f = Defaulted();
    f.Limit = limit;
    auto path = TelecomDevicePath(TelecomDeviceGetMode::kList, f);
    ASSERT_FALSE(path) << limit;
    EXPECT_EQ(path.error().text, kLimitError);
  }
}

TEST(ParseDeviceList, Ids) {
  struct Case {
    std::string body;
    std::vector<uint32_t> ids;
  };
  // Order and duplicates are kept. 12.7 becomes 12, -3 and -0.5 become 0, and 4294967296 and 1e300
  // become UINT32_MAX. The clamp has to come before the conversion, since converting a double
  // outside the range of uint32_t is undefined.
  for (const Case& c : std::vector<Case>{
           {R"({"x_ids":[12,7,12]})", {12, 7, 12}},
           {R"({"x_ids":[12.7, -3, -0.5, 4294967295, 4294967296, 1e300], "other":"x"})",
            {12, 0, 0, UINT32_MAX, UINT32_MAX, UINT32_MAX}},
           {R"({"x_ids":[]})", {}},
           // Of repeated members the last counts; "x_ids" deeper down is someone else's.
           {R"({"x_ids":[1,"2"],"x_ids":[5]})", {5}},
           {R"({"a":{"x_ids":[9]},"x_ids":[3],"b":[[1],{"x_ids":[8]}]})", {3}},
       }) {
    auto ids = ParseDeviceList(c.body);
    ASSERT_TRUE(ids) << c.body << ": " << ids.error().text;
    EXPECT_EQ(*ids, c.ids) << c.body;
  }
}

TEST(ParseDeviceList, NoDeviceIdList) {
  // One bad element fails the whole list: [1,"2"] does not yield the 1. A repeated "x_ids" fails
  // when its last value is no array, even after a good one, and so does text after the closing
  // brace.
  for (const std::string body :
       {R"([1,2])", R"({"ids":[1]})", R"({"x_ids":null})", R"({"x_ids":"1,2"})",
        R"({"x_ids":[1,"2"]})", R"({"x_ids":[1,null]})", R"({"x_ids":[1,[2]]})",
        R"({"x_ids":[5],"x_ids":{}})", R"({"a":{"x_ids":[1]}})", R"({"x_ids":[1]} x)",
        R"({"x_ids":[1])", "not json", ""}) {
    auto ids = ParseDeviceList(body);
    ASSERT_FALSE(ids) << body;
    EXPECT_EQ(ids.error().text, kNoListError) << body;
  }
}

class TelecomTest : public ::testing::Test {
 protected:
  // The ASSERT macros return from a void function, so this work cannot sit in a constructor. When
  // one fails here, the test body is not run.
  void SetUp() override {
    platform.SetApi([](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"x_ids":[3,1,2]})", "application/json");
    });
    auto c = NewConnection(platform.Url(), 0, "user", "secret", 0ms);
    ASSERT_TRUE(c) << c.error().text;
    conn = std::move(*c);
  }
  // Needs at least one earlier request, as back() on an empty vector is undefined. Logins go to
  // /auth, which the platform does not record here.
  std::string LastTarget() { return platform.SeenRequests().back().target; }

  // Declared before the connection and so destroyed after it: the server still runs while the
  // connection is torn down.
  FakePlatform platform;
  std::unique_ptr<Connection> conn;
};

TEST_F(TelecomTest, FullListWithoutFilterAsksForLimit0) {
  auto ids = TelecomDeviceFullList(*conn, nullptr);
  ASSERT_TRUE(ids) << ids.error().text;
  EXPECT_THAT(*ids, ElementsAre(3, 1, 2));
  EXPECT_EQ(LastTarget(), "/telecom/api/device?list=true&limit=0");
}

// A given filter keeps its own limit: -1 sends none, unlike the limit of 0 sent for a null filter.
TEST_F(TelecomTest, FullListUsesTheFilterInListMode) {
  TelecomDeviceFilter f = Defaulted();
  f.Dev_ids = {4};
  ASSERT_TRUE(TelecomDeviceFullList(*conn, &f));
  EXPECT_EQ(LastTarget(), "/telecom/api/device?list=true&dev_ids=4");
  EXPECT_EQ(f.Limit, -1);
}

// The limit is checked while the path is built, before anything is sent, so the platform records
// no request.
TEST_F(TelecomTest, BadLimitSendsNothing) {
  TelecomDeviceFilter f = Defaulted();
  f.Limit = 48;
  auto ids = TelecomDeviceFullList(*conn, &f);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().text, kLimitError);
  auto body = TelecomDeviceReq(*conn, TelecomDeviceGetMode::kNoList, f);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, kLimitError);
  EXPECT_THAT(platform.SeenRequests(), IsEmpty());
}

// "42" is no device list and would fail ParseDeviceList; this call returns the body without
// parsing it.
TEST_F(TelecomTest, ReqHandsBackTheBodyUnread) {
  platform.SetApi([](const httplib::Request&, httplib::Response& res) {
    res.set_content("42", "application/json");
  });
  auto body = TelecomDeviceReq(*conn, TelecomDeviceGetMode::kTotal, Defaulted());
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, "42");
  EXPECT_EQ(LastTarget(), "/telecom/api/device?total=true");
}

// A reply that arrives but cannot be read is kBadReply, while a refused request keeps the
// connection's own HTTP status text.
TEST_F(TelecomTest, ListFailures) {
  platform.SetApi([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"x_ids":[1,"2"]})", "application/json");
  });
  auto bad = TelecomDeviceFullList(*conn, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, kNoListError);
  EXPECT_EQ(bad.error().kind, ErrorKind::kBadReply);
  EXPECT_EQ(bad.error().step, ErrorStep::kRequest);
  platform.SetApi([](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  auto failed = TelecomDeviceOnlineList(*conn, {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "503 Service Unavailable");
}

// Two million ten-digit ids: 22 MB, past the limit of a history reply but well within the
// device list's own.
TEST_F(TelecomTest, TheListHasALimitOfItsOwn) {
  // The reply is 2,000,000 x 10 digits, 1,999,999 commas and 12 bytes around them: 22,000,011
  // bytes. The id 4000000000 fits uint32_t but not int32_t.
  constexpr size_t kIds = 2'000'000;
  std::string reply = R"({"x_ids":[)";
  for (size_t i = 0; i < kIds; ++i) reply += i == 0 ? "4000000000" : ",4000000000";
  reply += "]}";
  // Should the general reply limit grow past this size, the test fails here instead of passing
  // without proving anything.
  ASSERT_GT(reply.size(), kMaxReplyBytes);
  // Binary, so that the test server does not spend its time compressing it.
  platform.SetApi([&](const httplib::Request&, httplib::Response& res) {
    // The handler refers to the local `reply`, so the requests it answers must come before this
    // body returns.
    res.set_content(reply, "application/octet-stream");
  });
  auto ids = TelecomDeviceFullList(*conn, nullptr);
  ASSERT_TRUE(ids) << ids.error().text;
  EXPECT_EQ(ids->size(), kIds);
}

TEST_F(TelecomTest, OnlineListSendsUnixSeconds) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point from, to;
    std::string query;
  };
  const auto jan1 = sys_days(2019y / January / 1);
  // Bounds are cut to whole seconds: 999 ms past 1546300800 stays there, and 1 ms before it gives
  // 1546300799. That pair also has `from` after `to`, and is sent as it stands. 2147483647 is the
  // last second that fits. With both bounds left out, the request equals the one for a null
  // filter.
  for (const Case& c : std::vector<Case>{
           {jan1, jan1 + days(1),
            "list=true&ul_lasttime_from=1546300800&ul_lasttime_to=1546387200&limit=0"},
           {jan1 + 999ms, jan1 - 1ms,
            "list=true&ul_lasttime_from=1546300800&ul_lasttime_to=1546300799&limit=0"},
           {sys_days(1969y / December / 31), jan1, "list=true&ul_lasttime_to=1546300800&limit=0"},
           // A bound past 2038-01-19 03:14:07 UTC does not fit the filter's 32 bits and is left
           // out (no bound), rather than held at that second: the list then asks for every
           // device heard up to the present, past 2038 and past 2043 alike.
           {sys_days(2035y / January / 1), sys_days(2038y / January / 19) + 3h + 14min + 7s,
            "list=true&ul_lasttime_from=2051222400&ul_lasttime_to=2147483647&limit=0"},
           {sys_days(2035y / January / 1), sys_days(2040y / February / 29) + 12h,
            "list=true&ul_lasttime_from=2051222400&limit=0"},
           {sys_days(2039y / March / 1), sys_days(2044y / March / 1), "list=true&limit=0"},
       }) {
    auto ids = TelecomDeviceOnlineList(*conn, c.from, c.to);
    ASSERT_TRUE(ids) << ids.error().text;
    EXPECT_EQ(LastTarget(), "/" + std::string(kBase) + c.query);
  }
}

}  // namespace
}  // namespace api
