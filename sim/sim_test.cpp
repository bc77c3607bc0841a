#include "sim/sim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sim {
namespace {

using nlohmann::json;

constexpr int64_t kJan1 = 1546300800;  // 2019-01-01 00:00:00 UTC
constexpr int64_t kDay = 86400;
constexpr size_t kIds = 512;  // ids per history request of a client that asks for 512 at once

class SimTest : public ::testing::Test {
 protected:
  // Starts a simulator with `cfg` and a keep-alive client to it.
  void Serve(Config cfg) {
    sim_ = std::make_unique<Simulator>(std::move(cfg));
    port_ = sim_->Start();
    ASSERT_GT(port_, 0);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_keep_alive(true);
    client_->set_tcp_nodelay(true);
  }

  httplib::Result Login(const std::string& login, const std::string& password) {
    return client_->Post("/auth", json{{"login", login}, {"password", password}}.dump(),
                         "application/json");
  }

  // Logs in and keeps the token set.
  void LogIn() {
    auto res = Login("admin", "");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    tokens_ = json::parse(res->body);
  }

  httplib::Result Get(const std::string& path, const std::string& token) {
    return client_->Get(path, {{"authorization", "bearer " + token}});
  }
  httplib::Result Get(const std::string& path) { return Get(path, Jwt()); }

  std::string Jwt() const { return tokens_["KELVRA_JWT"]; }

  static std::string HistoryPath(const std::vector<uint32_t>& ids, int64_t from, int64_t to) {
    std::string path =
        std::string(kHistoryPath) + "?profile=1.0.98.2.0.255&menu=drv_t7_view&modem=";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) path += ',';
      path += std::to_string(ids[i]);
    }
    return path + "&timefrom=" + std::to_string(from) + "&timeto=" + std::to_string(to);
  }

  static std::string DeviceListPath() {
    return std::string(kDevicePath) +
           "?list=true&ul_lasttime_from=1388534400&ul_lasttime_to=1546300800&limit=0";
  }

  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<httplib::Client> client_;
  int port_ = 0;
  json tokens_;
};

std::string DecodeBase64(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text += '=';
  std::string out;
  uint32_t bits = 0;
  int n = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = bits << 6 | static_cast<uint32_t>(
                           std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789+/")
                               .find(c));
    if ((n += 6) >= 8) out += static_cast<char>(bits >> (n -= 8) & 0xff);
  }
  return out;
}

std::string PayloadPiece(const std::string& token) {
  size_t dot = token.find('.');
  return token.substr(dot + 1, token.find('.', dot + 1) - dot - 1);
}

TEST(MakeTokenTest, PayloadInBothEncodings) {
  // Keys chosen so that the payload's length is not a multiple of three.
  std::vector<std::string> keys = {"k1", "key-2"};
  std::string url = PayloadPiece(MakeToken(1700000000, keys));
  std::string padded = PayloadPiece(MakeToken(1700000000, keys, true));
  EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(padded.size() % 4, 0u);
  EXPECT_THAT(padded, ::testing::EndsWith("="));
  for (const auto& piece : {url, padded}) {
    json payload = json::parse(DecodeBase64(piece));
    EXPECT_EQ(payload["exp"], 1700000000);
    EXPECT_EQ(payload["apiKeys"], json(keys));
  }
}

TEST(ReadingForTest, DeterministicRisingAndTotalIsSumOfTariffs) {
  Reading a = ReadingFor(77, kJan1), b = ReadingFor(77, kJan1 + kDay);
  EXPECT_EQ(a.ts, kJan1);
  EXPECT_EQ(a.thousandths, ReadingFor(77, kJan1).thousandths);
  EXPECT_NE(a.thousandths, ReadingFor(78, kJan1).thousandths);
  EXPECT_EQ(a.thousandths[0],
            a.thousandths[1] + a.thousandths[2] + a.thousandths[3] + a.thousandths[4]);
  for (int i = 0; i < 5; ++i) EXPECT_LE(a.thousandths[i], b.thousandths[i]) << i;
}

TEST(ParseFaultTest, Forms) {
  auto f = ParseFault(
      "path=/driver_tervane7/api/report/history,status=500,device=4294967295,nth=2,after=3,"
      "delay=30,body=truncated");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path, kHistoryPath);
  EXPECT_EQ(f->status, 500);
  EXPECT_EQ(f->device, UINT32_MAX);
  EXPECT_EQ(f->nth, 2);
  EXPECT_EQ(f->after, 3);
  EXPECT_EQ(f->delayMs, 30);
  EXPECT_EQ(f->body, BodyMode::kTruncated);
  EXPECT_EQ(ParseFault("path=/auth,body=empty")->body, BodyMode::kEmpty);
  EXPECT_EQ(ParseFault("path=/auth,body=badgzip")->body, BodyMode::kBadGzip);
  auto flaky = ParseFault(
      "path=/driver_tervane7/api/report/history,status=503,retryafter=1,first=1,share=0.05,"
      "offset=0.03");
  ASSERT_TRUE(flaky);
  EXPECT_EQ(flaky->retryAfter, "1");
  EXPECT_TRUE(flaky->firstTry);
  EXPECT_EQ(flaky->share, 0.05);
  EXPECT_EQ(flaky->offset, 0.03);
  EXPECT_EQ(ParseFault("path=/auth,body=dropped")->body, BodyMode::kDropped);
  for (const char* bad :
       {"", "status=500", "path=/auth,status=x", "path=/auth,colour=red", "path=/auth,body=cut",
        "path=auth", "path=/auth,first=2", "path=/auth,share=1.5", "path=/auth,offset=-0.1"}) {
    EXPECT_FALSE(ParseFault(bad)) << bad;
  }
}

TEST(PoolMakespanTest, EachRequestTakesTheFirstFreeWorkerInTurn) {
  struct Case {
    std::vector<double> times;
    int slots;
    double makespan;
  };
  for (const Case& c : std::vector<Case>{{{}, 21, 0},
                                         {{3, 3, 3, 3}, 21, 3},
                                         {{1, 1, 1}, 2, 2},
                                         {{5, 1, 1, 1, 1}, 2, 5},
                                         {{1, 2, 3, 4}, 2, 6},
                                         {{4, 3, 2, 1}, 2, 5}}) {
    EXPECT_EQ(PoolMakespan(c.times, c.slots), c.makespan) << c.times.size() << " " << c.slots;
  }
}

TEST(SimulatorStartTest, RefusesNonLoopbackAndMissingCertificate) {
  Config outside;
  outside.host = "0.0.0.0";
  EXPECT_EQ(Simulator(outside).Start(), -1);
  Config tls;
  tls.certFile = "/nonexistent/cert.pem";
  tls.keyFile = "/nonexistent/key.pem";
  EXPECT_EQ(Simulator(tls).Start(), -1);
}

// The queue of pending connections of the listening socket, which the kernel reports as
// tcpi_sacked of a listening socket's TCP_INFO; the socket is found among this process's
// descriptors by its port.
int ListenQueue(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    int listening = 0;
    socklen_t flagLength = sizeof listening;
    tcp_info info{};
    socklen_t infoLength = sizeof info;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port &&
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagLength) == 0 && listening &&
        getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0) {
      return static_cast<int>(info.tcpi_sacked);
    }
  }
  return -1;
}

// A collector connects up to 21 workers at once; with a shorter queue the kernel drops the
// surplus SYNs and those workers wait a second for their retry.
TEST(SimulatorStartTest, ListenQueueHoldsAWaveOfConnects) {
  Simulator sim(Config{});
  const int port = sim.Start();
  ASSERT_GT(port, 0);
  EXPECT_GE(ListenQueue(port), 64);
}

TEST_F(SimTest, LoginRenewalAndLogout) {
  Config cfg;
  cfg.login = "meter";
  cfg.password = "s3cret";
  Serve(cfg);

  auto refused = Login("meter", "wrong");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->reason, "Unauthorized");

  auto res = Login("meter", "s3cret");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json login = json::parse(res->body);
  for (const char* key : {"KELVRA_JWT", "rt", "sc", "sessid"}) {
    ASSERT_TRUE(login.contains(key) && login[key].is_string()) << key;
  }
  std::string sessid = login["sessid"];
  EXPECT_THAT(res->get_header_value("Set-Cookie"), ::testing::HasSubstr(sessid));
  json payload = json::parse(DecodeBase64(PayloadPiece(login["KELVRA_JWT"])));
  EXPECT_GT(payload["exp"].get<int64_t>(), std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  EXPECT_EQ(payload["apiKeys"], json(cfg.apiKeys));

  // Renewal: the four keys in; a new JWT and rt out, same session.
  auto renewed = client_->Post("/auth", login.dump(), "application/json");
  ASSERT_TRUE(renewed);
  ASSERT_EQ(renewed->status, 200);
  json fresh = json::parse(renewed->body);
  EXPECT_NE(fresh["KELVRA_JWT"], login["KELVRA_JWT"]);
  EXPECT_NE(fresh["rt"], login["rt"]);
  EXPECT_EQ(fresh["sessid"], sessid);
  EXPECT_EQ(fresh["sc"], login["sc"]);
  // The old access token lives on; the used refresh token does not.
  EXPECT_EQ(Get(DeviceListPath(), login["KELVRA_JWT"])->status, 200);
  EXPECT_EQ(client_->Post("/auth", login.dump(), "application/json")->status, 401);

  json logout = fresh;
  logout["sc"] = "destroy";
  EXPECT_EQ(client_->Post("/auth", logout.dump(), "application/json")->status, 200);
  EXPECT_EQ(Get(DeviceListPath(), fresh["KELVRA_JWT"])->status, 401);
  EXPECT_EQ(Get(DeviceListPath(), login["KELVRA_JWT"])->status, 401);

  Counters c = sim_->Counters();
  EXPECT_EQ(c.logins, 1);
  EXPECT_EQ(c.failedLogins, 1);
  EXPECT_EQ(c.renewals, 1);
  EXPECT_EQ(c.logouts, 1);
  EXPECT_EQ(c.unauthorized, 4);
  EXPECT_EQ(c.Requests(kAuthPath), 5);
  ASSERT_FALSE(c.recent.empty());
  EXPECT_EQ(c.recent.front().method, "POST");
  EXPECT_EQ(json::parse(c.recent.front().body), json({{"login", "meter"}, {"password", "wrong"}}));
}

TEST_F(SimTest, TokenDiesAfterItsRequestsAndRenewalRevivesAccess) {
  Config cfg;
  cfg.tokenRequests = 2;
  Serve(cfg);
  LogIn();
  std::string old = Jwt();
  EXPECT_EQ(Get(DeviceListPath())->status, 200);
  EXPECT_EQ(Get(DeviceListPath())->status, 200);
  auto dead = Get(DeviceListPath());
  EXPECT_EQ(dead->status, 401);
  EXPECT_EQ(dead->reason, "Unauthorized");

  auto renewed = client_->Post("/auth", tokens_.dump(), "application/json");
  ASSERT_EQ(renewed->status, 200);
  tokens_ = json::parse(renewed->body);
  EXPECT_EQ(Get(DeviceListPath())->status, 200);
  EXPECT_EQ(Get(DeviceListPath(), old)->status, 401);
  EXPECT_EQ(Get(DeviceListPath(), "garbage")->status, 401);
  EXPECT_EQ(client_->Get(DeviceListPath())->status, 401);  // no authorization header

  Counters c = sim_->Counters();
  EXPECT_EQ(c.renewals, 1);
  EXPECT_EQ(c.unauthorized, 4);
  EXPECT_EQ(c.Requests(kDevicePath), 7);
  // The log keeps the authorization header as sent.
  EXPECT_EQ(c.recent[c.recent.size() - 4].Header("Authorization"), "bearer " + Jwt());
}

TEST_F(SimTest, TokenDiesAfterItsSeconds) {
  Config cfg;
  cfg.tokenSeconds = 1;
  Serve(cfg);
  LogIn();
  json payload = json::parse(DecodeBase64(PayloadPiece(Jwt())));
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  EXPECT_NEAR(payload["exp"].get<int64_t>(), now + 1, 1);
  EXPECT_EQ(Get(DeviceListPath())->status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Get(DeviceListPath())->status, 401);
}

TEST_F(SimTest, DeviceListInOrderWithDuplicates) {
  Config cfg;
  cfg.devices = 6;
  cfg.firstId = 0x80000000u;
  cfg.idStride = 3;
  cfg.duplicates = 2;
  const std::vector<uint32_t> want = {0x80000000u, 0x80000003u, 0x80000006u,
                                      0x80000009u, 0x80000000u, 0x80000003u};
  EXPECT_EQ(DeviceIds(cfg), want);
  Serve(cfg);
  LogIn();
  auto res = Get(DeviceListPath());
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_TRUE(res->has_header("Content-Length"));
  EXPECT_EQ(json::parse(res->body)["x_ids"].get<std::vector<uint32_t>>(), want);

  json total = json::parse(Get(std::string(kDevicePath) + "?total=true")->body);
  EXPECT_EQ(total["total"], 6);
  json page = json::parse(Get(std::string(kDevicePath) + "?list=true&limit=32&offset=4")->body);
  EXPECT_EQ(page["x_ids"], json({0x80000000u, 0x80000003u}));
}

TEST_F(SimTest, HistoryHoldsOneReadingPerDayAsReadingForGivesIt) {
  Config cfg;
  cfg.missingEvery = 5;
  Serve(cfg);
  LogIn();
  // 0x80000005 lies above the signed range; 1000 is a multiple of 5 and has no readings.
  std::vector<uint32_t> ids = {0x80000005u, 10001, 1000};
  auto res = Get(HistoryPath(ids, kJan1, kJan1 + 2 * kDay));
  ASSERT_EQ(res->status, 200);
  json reply = json::parse(res->body);
  ASSERT_EQ(reply.size(), 3u);

  bool latestEarlier = false;
  for (size_t m = 0; m < 2; ++m) {
    EXPECT_EQ(reply[m]["modem"], ids[m]);
    const json& meterings = reply[m]["meterings"];
    ASSERT_EQ(meterings.size(), 3u);
    std::set<int64_t> days;
    for (const json& entry : meterings) {
      int64_t ts = entry["1.0.0"];
      days.insert(ts);
      Reading want = ReadingFor(ids[m], ts);
      int i = 0;
      for (const char* key : {"1.8.0", "1.8.1", "1.8.2", "1.8.3", "1.8.4"}) {
        EXPECT_EQ(entry[key].get<double>(), want.Number(i++)) << ids[m] << " " << ts << key;
      }
    }
    EXPECT_EQ(days, (std::set<int64_t>{kJan1, kJan1 + kDay, kJan1 + 2 * kDay}));
    latestEarlier |= meterings.back()["1.0.0"] != kJan1 + 2 * kDay;
  }
  EXPECT_TRUE(latestEarlier) << "the latest reading always comes last";
  EXPECT_EQ(reply[2]["modem"], 1000);
  EXPECT_TRUE(reply[2]["meterings"].empty());

  // An interval that ends before it starts holds no readings.
  json none = json::parse(Get(HistoryPath({5}, kJan1, kJan1 - kDay))->body);
  EXPECT_TRUE(none[0]["meterings"].empty());
}

// A device of outOfRangeDevices has a total of 1e18 in every reading, its tariffs and the other
// devices as ReadingFor gives them.
TEST_F(SimTest, OutOfRangeDevicesHoldATotalOfTenToTheEighteen) {
  Config cfg;
  cfg.outOfRangeDevices = {10002};
  Serve(cfg);
  LogIn();
  json reply = json::parse(Get(HistoryPath({10001, 10002}, kJan1, kJan1 + kDay))->body);
  ASSERT_EQ(reply.size(), 2u);
  for (size_t m = 0; m < 2; ++m) {
    const uint32_t id = reply[m]["modem"];
    ASSERT_EQ(reply[m]["meterings"].size(), 2u);
    for (const json& entry : reply[m]["meterings"]) {
      Reading want = ReadingFor(id, entry["1.0.0"]);
      EXPECT_EQ(entry["1.8.0"].get<double>(), id == 10002 ? 1e18 : want.Number(0)) << id;
      EXPECT_EQ(entry["1.8.4"].get<double>(), want.Number(4)) << id;
    }
  }
}

// A fault on a device answers every history request that names it, whatever else the request
// names and wherever the device stands in it, and no other; nth counts the requests selected.
TEST_F(SimTest, FaultsByPathNthAndDevice) {
  Config cfg;
  cfg.devices = 1100;
  const std::vector<uint32_t> ids = DeviceIds(cfg);
  cfg.faults = {{.path = std::string(kDevicePath), .status = 500, .nth = 2},
                {.path = std::string(kHistoryPath), .status = 503, .device = ids[700]},
                {.path = std::string(kHistoryPath), .status = 400, .nth = 2, .device = ids[0]}};
  Serve(cfg);
  LogIn();
  EXPECT_EQ(Get(DeviceListPath())->status, 200);
  auto failed = Get(DeviceListPath());
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->reason, "Internal Server Error");
  EXPECT_EQ(Get(DeviceListPath())->status, 200);

  auto status = [&](size_t from, size_t to) {
    std::vector<uint32_t> part(ids.begin() + from, ids.begin() + std::min(ids.size(), to));
    return Get(HistoryPath(part, kJan1, kJan1))->status;
  };
  EXPECT_EQ(status(0, kIds), 200);         // names ids[0] for the first time
  EXPECT_EQ(status(kIds, 2 * kIds), 503);  // ids[700] in the middle
  EXPECT_EQ(status(2 * kIds, 1100), 200);
  EXPECT_EQ(status(700, 701), 503);  // the device alone
  EXPECT_EQ(status(600, 700), 200);  // its neighbours
  EXPECT_EQ(status(701, 800), 200);
  EXPECT_EQ(status(0, 1), 400);  // the second request that names ids[0]
  EXPECT_EQ(status(0, kIds), 200);
  EXPECT_EQ(status(688, 1100), 503);
}

// A platform that answers the first requests of a fault's path and refuses every one after
// them: the history requests after the first 3, the device list after its first.
TEST_F(SimTest, FaultsAfterTheFirstRequests) {
  Config cfg;
  cfg.faults = {{.path = std::string(kHistoryPath), .status = 503, .after = 3},
                {.path = std::string(kDevicePath), .status = 400, .after = 1}};
  Serve(cfg);
  LogIn();
  std::vector<int> history;
  for (uint32_t id = 10001; id < 10007; ++id) {
    history.push_back(Get(HistoryPath({id}, kJan1, kJan1))->status);
  }
  EXPECT_EQ(history, (std::vector<int>{200, 200, 200, 503, 503, 503}));
  EXPECT_EQ(Get(DeviceListPath())->status, 200);
  EXPECT_EQ(Get(DeviceListPath())->status, 400);
  EXPECT_EQ(Get(DeviceListPath())->status, 400);
}

// Faults on a batch's first try alone, for seeded shares of the batches that do not overlap:
// each chosen batch fails once (503 with Retry-After, or a dropped connection) and is answered
// when asked again; the same batches are chosen in every run with the same seed; the stats
// count the tries per batch and the shortest time before a retry.
TEST_F(SimTest, FirstTryFaultsOfASeededShareOfBatches) {
  Config cfg;
  cfg.devices = 200 * static_cast<int>(kIds);
  cfg.faultSeed = 7;
  const std::string history(kHistoryPath);
  cfg.faults = {{.path = history, .status = 503, .retryAfter = "1", .firstTry = true, .share = 0.1},
                {.path = history,
                 .body = BodyMode::kDropped,
                 .firstTry = true,
                 .share = 0.05,
                 .offset = 0.1}};
  Serve(cfg);
  LogIn();
  const std::vector<uint32_t> ids = DeviceIds(cfg);
  auto path = [&](size_t b) {
    std::vector<uint32_t> part(ids.begin() + b * kIds, ids.begin() + (b + 1) * kIds);
    return HistoryPath(part, kJan1, kJan1);
  };
  std::vector<size_t> refused, dropped;
  for (size_t b = 0; b < 200; ++b) {
    auto first = Get(path(b));
    if (!first) {
      dropped.push_back(b);
    } else if (first->status == 503) {
      EXPECT_EQ(first->get_header_value("Retry-After"), "1");
      refused.push_back(b);
    } else {
      EXPECT_EQ(first->status, 200);
    }
  }
  // About a tenth and a twentieth of 200, none both.
  EXPECT_THAT(refused.size(), ::testing::AllOf(::testing::Ge(8u), ::testing::Le(35u)));
  EXPECT_THAT(dropped.size(), ::testing::AllOf(::testing::Ge(3u), ::testing::Le(20u)));
  EXPECT_EQ(sim_->Counters().shortestRetryWaitMs, -1);
  for (size_t b : refused) EXPECT_EQ(Get(path(b))->status, 200);
  for (size_t b : dropped) EXPECT_EQ(Get(path(b))->status, 200);
  const Counters c = sim_->Counters();
  EXPECT_EQ(c.batchesByTries.at(1), static_cast<int64_t>(200 - refused.size() - dropped.size()));
  EXPECT_EQ(c.batchesByTries.at(2), static_cast<int64_t>(refused.size() + dropped.size()));
  EXPECT_GE(c.shortestRetryWaitMs, 0);
  EXPECT_EQ(c.retryAfterAskedMs, 1000.0 * static_cast<double>(refused.size()));

  // The same seed chooses the same batches; another seed others.
  for (uint64_t seed : {uint64_t{7}, uint64_t{8}}) {
    Config again = cfg;
    again.faultSeed = seed;
    Serve(again);
    LogIn();
    std::vector<size_t> refusedAgain;
    for (size_t b = 0; b < 200; ++b) {
      auto r = Get(path(b));
      if (r && r->status == 503) refusedAgain.push_back(b);
    }
    if (seed == 7) {
      EXPECT_EQ(refusedAgain, refused);
    } else {
      EXPECT_NE(refusedAgain, refused);
    }
  }
}

// A platform that refuses every history request, however often it is asked.
TEST_F(SimTest, EveryHistoryRequestRefused) {
  Config cfg;
  cfg.faults = {*ParseFault("path=" + std::string(kHistoryPath) + ",status=503")};
  Serve(cfg);
  LogIn();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(HistoryPath({10001}, kJan1, kJan1))->status, 503);
  EXPECT_EQ(Get(DeviceListPath())->status, 200);
  EXPECT_EQ(sim_->Counters().batchesByTries.at(3), 1);
}

TEST_F(SimTest, MalformedTruncatedAndEmptyBodies) {
  Config cfg;
  Serve(cfg);
  LogIn();
  sim_->SetFaults({{.path = std::string(kDevicePath), .body = BodyMode::kMalformed, .nth = 1},
                   {.path = std::string(kDevicePath), .body = BodyMode::kTruncated, .nth = 2},
                   {.path = std::string(kDevicePath), .body = BodyMode::kEmpty, .nth = 3}});
  auto malformed = Get(DeviceListPath());
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 200);
  EXPECT_TRUE(json::parse(malformed->body, nullptr, false).is_discarded());

  auto truncated = Get(DeviceListPath());
  EXPECT_FALSE(truncated);  // the body ends before its Content-Length

  auto empty = Get(DeviceListPath());  // on a new connection
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "[]");

  auto whole = Get(DeviceListPath());
  ASSERT_TRUE(whole);
  EXPECT_EQ(json::parse(whole->body)["x_ids"].size(), 1000u);
  EXPECT_EQ(sim_->Counters().connections, 2);
}

// A platform far away: history answers wait seeded lognormal times, all bodies share one
// slow link, and replies are compressed for a client that asks.
TEST_F(SimTest, FarPlatformWaitsPacesAndCompresses) {
  Config cfg;
  cfg.answerMedianMs = 2;
  cfg.answerSigma = 0.8;
  cfg.answerSeed = 7;
  cfg.linkBytesPerSecond = 1'000'000;
  cfg.gzip = true;
  Serve(cfg);
  LogIn();
  Simulator plain(Config{});  // the same replies, uncompressed, at once
  const int plainPort = plain.Start();
  ASSERT_GT(plainPort, 0);
  httplib::Client plainClient("127.0.0.1", plainPort);
  auto plainToken = json::parse(
      plainClient
          .Post("/auth", json{{"login", "admin"}, {"password", ""}}.dump(), "application/json")
          ->body)["KELVRA_JWT"];

  const auto start = std::chrono::steady_clock::now();
  size_t bodyBytes = 0;
  for (uint32_t first : {10001u, 10200u, 10400u, 10600u}) {
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 200; ++i) ids.push_back(first + i);
    const std::string path = HistoryPath(ids, kJan1, kJan1 + 29 * kDay);
    auto res =
        client_->Get(path, {{"authorization", "bearer " + Jwt()}, {"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
    auto expected =
        plainClient.Get(path, {{"authorization", "bearer " + plainToken.get<std::string>()}});
    ASSERT_TRUE(expected);
    EXPECT_EQ(res->body, expected->body);  // decoded by the client
    bodyBytes += expected->body.size();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Counters c = sim_->Counters();
  // The login reply and four compressed history replies went over the link.
  EXPECT_LT(c.wireBytes * 3, static_cast<int64_t>(bodyBytes));
  EXPECT_GE(seconds, static_cast<double>(c.wireBytes) / cfg.linkBytesPerSecond);
  ASSERT_EQ(c.answerMs.size(), 4u);
  EXPECT_EQ(plain.Counters().answerMs.size(), 0u);

  // Another simulator with the same seed draws the same waits.
  Serve(cfg);
  LogIn();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Get(HistoryPath({10001}, kJan1, kJan1)));
  EXPECT_EQ(sim_->Counters().answerMs, c.answerMs);
}

TEST_F(SimTest, KeepAliveConnectionsAreReusedByParallelClients) {
  Config cfg;
  cfg.devices = 100;
  Serve(cfg);
  LogIn();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Get(DeviceListPath())->status, 200);
  EXPECT_EQ(sim_->Counters().connections, 1);

  // 21 clients at once, each over its own keep-alive connection, more requests each
  // than httplib's default keep-alive count.
  std::vector<std::thread> workers;
  std::atomic<int> ok{0};
  for (int w = 0; w < 21; ++w) {
    workers.emplace_back([&] {
      httplib::Client c("127.0.0.1", port_);
      c.set_keep_alive(true);
      for (int i = 0; i < 12; ++i) {
        auto res = c.Get(HistoryPath({1, 2, 3}, kJan1, kJan1 + 30 * kDay),
                         {{"authorization", "bearer " + Jwt()}});
        ok += res && res->status == 200;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(ok, 21 * 12);
  EXPECT_EQ(sim_->Counters().connections, 22);
}

TEST_F(SimTest, StopEndsIdleKeepAliveConnectionsAtOnce) {
  Config cfg;
  cfg.keepAliveSeconds = 60;
  Serve(cfg);
  ASSERT_TRUE(Login("admin", ""));  // leaves an idle keep-alive connection open
  auto start = std::chrono::steady_clock::now();
  sim_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace sim
