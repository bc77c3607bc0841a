// Whole runs of the real binary against the simulator and the private MariaDB.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim.h"
#include "tests/process.h"
#include "tests/test_db.h"

namespace {

using Row = std::vector<std::string>;  // ts, summ, T1..T4, ip

const char kBanner[] = "vornakell  v.0.95  Kelvra \r\n\r\n";

// Runs SQL as root on the private server; gives the tab-separated result.
std::string Sql(const vk_test::TestServer& db, const std::string& statements) {
  auto o = vktest::Run({"/usr/bin/mariadb", "--no-defaults", "-S", db.socket, "-uroot", "-B", "-N",
                        "vornakell_test", "-e", statements});
  EXPECT_EQ(o.status, 0) << o.err;
  return o.out;
}

// 00:00:00 UTC of today's local date, in Unix seconds.
int64_t TodayUtcMidnight() {
  std::time_t t = std::time(nullptr);
  std::tm lt{};
  localtime_r(&t, &lt);
  using namespace std::chrono;
  auto d = sys_days(year(lt.tm_year + 1900) / month(lt.tm_mon + 1) / day(lt.tm_mday));
  return d.time_since_epoch().count() * 86400;
}

// The row that the tool should store for a device's reading of a day.
Row Expected(uint32_t id, int64_t day, const std::string& ip) {
  sim::Reading r = sim::ReadingFor(id, day);
  Row row{std::to_string(r.ts)};
  for (int i = 0; i < 5; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", r.Number(i) / 1000);
    row.push_back(buf);
  }
  row.push_back(ip);
  return row;
}

class EndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    auto db = vk_test::FindServer();
    ASSERT_TRUE(db.has_value()) << "the private MariaDB is not running";
    db_ = *db;
    table_ = "t_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name());
    Sql(db_, "DROP TABLE IF EXISTS " + table_ + "; CREATE TABLE " + table_ + " LIKE aplus;");
  }
  void TearDown() override { Sql(db_, "DROP TABLE IF EXISTS " + table_); }

  void StartSim(sim::Config cfg) {
    cfg.password = "pw-e2e";
    cfg_ = cfg;
    sim_ = std::make_unique<sim::Simulator>(cfg);
    port_ = sim_->Start();
    ASSERT_GT(port_, 0);
  }

  // Runs the tool with the connection options first, then `extra`.
  vktest::Output Tool(std::vector<std::string> extra, bool withDb = true,
                      const std::function<void(pid_t)>& during = nullptr) {
    std::vector<std::string> args{vktest::Binary("vornakell"),
                                  "-host",
                                  "http://127.0.0.1",
                                  "-p",
                                  std::to_string(port_),
                                  "-pass",
                                  "pw-e2e"};
    if (withDb) args.insert(args.end(), {"-mysql", db_.dsn, "-table", table_});
    args.insert(args.end(), extra.begin(), extra.end());
    return vktest::Run(args, {}, during);
  }

  std::map<uint32_t, Row> Rows() {
    std::map<uint32_t, Row> rows;
    std::istringstream in(Sql(db_, "SELECT modem_id, ts, summ, T1, T2, T3, T4, ip FROM " + table_));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string id, f;
      std::getline(fields, id, '\t');
      Row row;
      while (std::getline(fields, f, '\t')) row.push_back(f);
      rows[static_cast<uint32_t>(std::stoul(id))] = row;
    }
    return rows;
  }

  // Every device of the simulator's list that has readings, with the reading of `day`.
  std::map<uint32_t, Row> ExpectedRows(int64_t day, const std::string& ip) {
    std::map<uint32_t, Row> rows;
    for (uint32_t id : sim::DeviceIds(cfg_)) {
      if (cfg_.missingEvery > 0 && id % cfg_.missingEvery == 0) continue;
      rows[id] = Expected(id, day, ip);
    }
    return rows;
  }

  vk_test::TestServer db_;
  std::string table_;
  sim::Config cfg_;
  std::unique_ptr<sim::Simulator> sim_;
  int port_ = 0;
};

TEST_F(EndToEnd, StoresTheLatestReadingOfEveryDeviceAndUpdatesItLater) {
  sim::Config cfg;
  cfg.devices = 5000;
  cfg.duplicates = 40;
  cfg.missingEvery = 97;
  cfg.firstId = 2147483000u;  // ids on both sides of the largest signed 32-bit value
  StartSim(cfg);
  const int64_t today = TodayUtcMidnight();

  auto o = Tool({"-date", "last30days"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_TRUE(o.out.starts_with(std::string(kBanner) + "Got list of 5000 devices\n")) << o.out;
  EXPECT_NE(o.out.find("Sucsessfully finished. Got "), std::string::npos);
  EXPECT_EQ(Rows(), ExpectedRows(today, "-host"));

  // A second run replaces every row.
  o = Tool({"-date", "yesterday"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(Rows(), ExpectedRows(today - 86400, "-host"));
}

TEST_F(EndToEnd, StrictModeOutputIsExact) {
  sim::Config cfg;
  cfg.devices = 1500;
  StartSim(cfg);
  auto o = Tool({"-mode", "strict"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "1500/1500(100.000000%)\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(EndToEnd, EmptyDeviceListGivesNaN) {
  sim::Config cfg;
  cfg.devices = 0;
  StartSim(cfg);
  auto normal = Tool({});
  EXPECT_EQ(normal.status, 0);
  EXPECT_EQ(normal.out, std::string(kBanner) + "Got list of 0 devices\n" +
                            "Sucsessfully finished. Got NaN% of 0 devices. Elapsed 0 sec\n");
  auto strict = Tool({"-mode", "strict"});
  EXPECT_EQ(strict.out, "0/0(NaN%)\n");
}

TEST_F(EndToEnd, ProgressLinesOfTwoBatchesInFlight) {
  sim::Config cfg;
  cfg.devices = 1000;
  // Slow replies keep both batches in flight, so the scheduler has moved past both.
  cfg.faults.push_back(sim::Fault{.path = std::string(sim::kHistoryPath), .delayMs = 300});
  StartSim(cfg);
  auto o = Tool({}, false);
  EXPECT_EQ(o.status, 0);
  std::string rest = o.out.substr(o.out.find("Got list of 1000 devices\n") + 25);
  std::set<std::string> lines;
  std::istringstream in(rest);
  std::string line;
  while (std::getline(in, line, '\r')) lines.insert(line);
  EXPECT_EQ(lines, (std::set<std::string>{
                       "512 of 512 daily meterings got(1024) 0 sec",
                       "488 of 488 daily meterings got(1024) 0 sec",
                       "Sucsessfully finished. Got 100.000000% of 1000 devices. Elapsed 0 sec\n"}));
}

TEST_F(EndToEnd, FailedBatchPrintsItsTextTwiceAndEndsWithStatus1) {
  sim::Config cfg;
  cfg.devices = 1500;
  cfg.faults.push_back(
      sim::Fault{.path = std::string(sim::kHistoryPath), .status = 500, .batch = 1});
  StartSim(cfg);
  auto o = Tool({"-mode", "strict"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out,
            "Can't read meterings: 500 Internal Server Error500 Internal Server Error"
            "988/1500(65.866669%)\n");
  auto rows = Rows();
  EXPECT_EQ(rows.size(), 988u);
  auto ids = sim::DeviceIds(cfg);
  for (int i = 512; i < 1024; ++i) EXPECT_EQ(rows.count(ids[i]), 0u);
}

TEST_F(EndToEnd, BadTableNameOrDateStoresNothing) {
  sim::Config cfg;
  cfg.devices = 10;
  StartSim(cfg);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-table", "aplus`; DROP TABLE aplus; --"},
       "Can't insert data: table name is not a plain identifier: aplus`; DROP TABLE aplus; --"
       "table name is not a plain identifier: aplus`; DROP TABLE aplus; --"},
      {{"-date", "Yesterday"}, "Wrong date format: YesterdayWrong date format: Yesterday"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"-mode", "strict"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = Tool(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, c.out + "0/10(0.000000%)\n");
    EXPECT_TRUE(Rows().empty());
  }
  EXPECT_EQ(Sql(db_, "SELECT COUNT(*) FROM aplus"), "0\n");  // still there
}

TEST_F(EndToEnd, WithoutDatabaseOnlyCounts) {
  sim::Config cfg;
  cfg.devices = 600;
  cfg.missingEvery = 10;
  StartSim(cfg);
  auto o = Tool({"-mode", "strict"}, false);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "540/600(90.000000%)\n");
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(sim_->Counters().Requests(sim::kHistoryPath), 2);
}

TEST_F(EndToEnd, IpColumnHoldsTheFirstWordWithoutPasswords) {
  sim::Config cfg;
  cfg.devices = 3;
  StartSim(cfg);
  std::string port = std::to_string(port_);
  struct Case {
    std::vector<std::string> args;
    std::string ip;
  } cases[] = {
      {{"-host=http://127.0.0.1", "-p", port, "-pass", "pw-e2e"}, "-host=http://127.0.0.1"},
      {{"-pass=pw-e2e", "-p", port}, "-pass="},
      {{"--pass=pw-e2e", "-p", port}, "--pass="},
      {{"-p", port, "-pass", "pw-e2e"}, "-p"},
      {{"-mysql=" + db_.dsn, "-p", port, "-pass", "pw-e2e"},
       "-mysql=vk_native:@tcp(127.0.0.1:" + db_.port + ")/vornakell_test"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{vktest::Binary("vornakell")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (!c.args[0].starts_with("-mysql")) args.insert(args.end(), {"-mysql", db_.dsn});
    args.insert(args.end(), {"-table", table_, "-mode", "strict"});
    auto o = vktest::Run(args);
    EXPECT_EQ(o.out, "3/3(100.000000%)\n");
    for (const auto& [id, row] : Rows()) EXPECT_EQ(row.back(), c.ip) << c.args[0];
  }
}

TEST_F(EndToEnd, PasswordsAreHiddenFromTheProcessList) {
  sim::Config cfg;
  cfg.devices = 10;
  cfg.faults.push_back(sim::Fault{.path = std::string(sim::kHistoryPath), .delayMs = 1500});
  StartSim(cfg);
  std::string cmdline;
  auto o = Tool({}, true, [&](pid_t pid) {
    // Wait until the run is in its history request, well after the options were read.
    for (int i = 0; i < 100 && sim_->Counters().Requests(sim::kHistoryPath) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    cmdline.assign(std::istreambuf_iterator<char>(f), {});
  });
  EXPECT_EQ(o.status, 0) << o.out;
  ASSERT_FALSE(cmdline.empty());
  EXPECT_EQ(cmdline.find("pw-e2e"), std::string::npos);
  EXPECT_EQ(cmdline.find("native-pw"), std::string::npos);
  EXPECT_NE(cmdline.find(std::string("-pass") + '\0' + "xxxxxx"), std::string::npos);
  EXPECT_NE(cmdline.find("vk_native:xxxxxxxxx@tcp("), std::string::npos);
}

TEST_F(EndToEnd, ManyBatchesShareFewConnections) {
  sim::Config cfg;
  cfg.devices = 30 * 512;
  StartSim(cfg);
  auto o = Tool({"-mode", "strict"}, false);
  EXPECT_EQ(o.out, "15360/15360(100.000000%)\n");
  auto c = sim_->Counters();
  EXPECT_EQ(c.Requests(sim::kHistoryPath), 30);
  EXPECT_LE(c.connections, 22);
}

TEST_F(EndToEnd, StartupFailuresEndWithStatus1) {
  sim::Config cfg;
  cfg.devices = 10;
  cfg.faults.push_back(sim::Fault{.path = std::string(sim::kDevicePath), .status = 503});
  StartSim(cfg);
  auto o = Tool({});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, std::string(kBanner) + "Can't get list of devices: 503 Service Unavailable");

  sim_->SetFaults({});
  o = Tool({"-mysql", "nope"}, false);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, std::string(kBanner) + "Got list of 10 devices\n" +
                       "Can't connect to mysql: invalid DSN: missing the slash separating the "
                       "database name");
  o = Tool({"-mysql", "vk_native:wrong@tcp(127.0.0.1:" + db_.port + ")/vornakell_test"}, false);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(
      o.out.ends_with("Got list of 10 devices\nCan't connect to mysql: Error 1045: "
                      "Access denied for user 'vk_native'@'127.0.0.1' (using password: "
                      "YES)"))
      << o.out;
}

}  // namespace
