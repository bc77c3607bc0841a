// Whole runs of the real binary against the simulator and the private MariaDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/batches.h"
#include "tests/e2e_fixture.h"

namespace {

using vktest::EndToEnd;
using vktest::kBanner;
using vktest::Sql;

// The seconds in a text as 0: how long a run takes depends on the machine (a sanitizer build
// is several times slower); everything around them is compared byte for byte.
std::string ZeroSeconds(const std::string& text) {
  return std::regex_replace(text, std::regex("[0-9]+ sec"), "0 sec");
}

// The whole table runs in both store modes: the default, one statement per reading, and bulk,
// one execution per batch.
class Runs : public EndToEnd, public testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    dsn_ += GetParam();
  }
  bool Bulk() const { return !GetParam().empty(); }
};

INSTANTIATE_TEST_SUITE_P(StoreModes, Runs, testing::Values("", "?bulk=true"),
                         [](const auto& info) { return info.index == 0 ? "plain" : "bulk"; });

TEST_P(Runs, StoresTheLatestReadingOfEveryDeviceAndUpdatesItLater) {
  sim::Config cfg;
  cfg.devices = 5000;
  cfg.duplicates = 40;
  cfg.missingEvery = 97;
  cfg.firstId = 2147483000u;  // ids on both sides of the largest signed 32-bit value
  StartSim(cfg);

  auto [o, today] = vktest::OnOneDay([&] { return Tool({"-date", "last30days"}); });
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_TRUE(o.out.starts_with(std::string(kBanner) + "Got list of 5000 devices\n")) << o.out;
  EXPECT_NE(o.out.find("Sucsessfully finished. Got "), std::string::npos);
  EXPECT_EQ(Rows(), ExpectedRows(today, "-host"));

  // A second run replaces every row.
  auto [again, day] = vktest::OnOneDay([&] { return Tool({"-date", "yesterday"}); });
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(Rows(), ExpectedRows(day - 86400, "-host"));
}

TEST_P(Runs, StrictModeOutputIsExact) {
  sim::Config cfg;
  cfg.devices = 1500;
  StartSim(cfg);
  auto o = Tool({"-mode", "strict"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "1500/1500(100.000000%)\n");
  EXPECT_EQ(o.err, "");
}

TEST_P(Runs, EmptyDeviceListGivesNaN) {
  sim::Config cfg;
  cfg.devices = 0;
  StartSim(cfg);
  auto normal = Tool({});
  EXPECT_EQ(normal.status, 0);
  EXPECT_EQ(ZeroSeconds(normal.out),
            std::string(kBanner) + "Got list of 0 devices\n" +
                "Sucsessfully finished. Got NaN% of 0 devices. Elapsed 0 sec\n");
  auto strict = Tool({"-mode", "strict"});
  EXPECT_EQ(strict.out, "0/0(NaN%)\n");
}

TEST_P(Runs, ProgressLinesOfTwoBatchesInFlight) {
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
  while (std::getline(in, line, '\r')) lines.insert(ZeroSeconds(line));
  EXPECT_EQ(lines, (std::set<std::string>{
                       "512 of 512 daily meterings got(1024) 0 sec",
                       "488 of 488 daily meterings got(1024) 0 sec",
                       "Sucsessfully finished. Got 100.000000% of 1000 devices. Elapsed 0 sec\n"}));
}

TEST_P(Runs, FailedBatchPrintsItsTextTwiceAndEndsWithStatus1) {
  sim::Config cfg;
  cfg.devices = 1500;
  cfg.faults.push_back(sim::Fault{
      .path = std::string(sim::kHistoryPath), .status = 500, .device = vktest::FirstOfBatch(1)});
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

TEST_P(Runs, BadTableNameOrDateStoresNothing) {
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
    EXPECT_EQ(o.status, 78);  // a setting that another try would not mend
    EXPECT_EQ(o.out, c.out + "0/10(0.000000%)\n");
    EXPECT_TRUE(Rows().empty());
  }
  EXPECT_EQ(Sql(db_, "SELECT COUNT(*) FROM aplus"), "0\n");  // still there
}

TEST_P(Runs, WithoutDatabaseOnlyCounts) {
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

TEST_P(Runs, IpColumnHoldsTheFirstWordWithoutPasswords) {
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
      // A port value with trailing letters counts as 0: no port is added to the host's.
      {{"-host=http://127.0.0.1:" + port, "-p", "81x", "-pass", "pw-e2e"},
       "-host=http://127.0.0.1:" + port},
      {{"-mysql=" + dsn_, "-p", port, "-pass", "pw-e2e"},
       "-mysql=vk_native:@tcp(127.0.0.1:" + db_.port + ")/vornakell_test" + GetParam()},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{vktest::Binary("vornakell")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (!c.args[0].starts_with("-mysql")) args.insert(args.end(), {"-mysql", dsn_});
    args.insert(args.end(), {"-table", table_, "-mode", "strict"});
    auto o = vktest::Run(args);
    EXPECT_EQ(o.out, "3/3(100.000000%)\n");
    for (const auto& [id, row] : Rows()) EXPECT_EQ(row.back(), c.ip) << c.args[0];
  }
}

TEST_P(Runs, PasswordsAreHiddenFromTheProcessList) {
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

TEST_P(Runs, ManyBatchesShareFewConnections) {
  sim::Config cfg;
  cfg.devices = 30 * 512;
  StartSim(cfg);
  auto o = Tool({"-mode", "strict"}, false);
  EXPECT_EQ(o.out, "15360/15360(100.000000%)\n");
  auto c = sim_->Counters();
  EXPECT_EQ(c.Requests(sim::kHistoryPath), 30);
  EXPECT_LE(c.connections, 22);
}

TEST_P(Runs, StartupFailuresEndWithTheirStatus) {
  sim::Config cfg;
  cfg.devices = 10;
  cfg.faults.push_back(sim::Fault{.path = std::string(sim::kDevicePath), .status = 503});
  StartSim(cfg);
  auto o = Tool({});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, std::string(kBanner) + "Can't get list of devices: 503 Service Unavailable");

  sim_->SetFaults({});
  o = Tool({"-mysql", "nope"}, false);
  EXPECT_EQ(o.status, 78);
  EXPECT_EQ(o.out, std::string(kBanner) + "Got list of 10 devices\n" +
                       "Can't connect to mysql: invalid DSN: missing the slash separating the "
                       "database name");
  o = Tool(
      {"-mysql", "vk_native:wrong@tcp(127.0.0.1:" + db_.port + ")/vornakell_test" + GetParam()},
      false);
  EXPECT_EQ(o.status, 78);
  EXPECT_TRUE(
      o.out.ends_with("Got list of 10 devices\nCan't connect to mysql: Error 1045: "
                      "Access denied for user 'vk_native'@'127.0.0.1' (using password: "
                      "YES)"))
      << o.out;
}

// -steady changes only when the next batch starts: a run prints the same lines, stores the same
// rows and ends with the same status as without it.
TEST_P(Runs, SteadyRunPrintsAndStoresWhatTheDefaultDoes) {
  const std::string history(sim::kHistoryPath);
  struct Case {
    int devices;
    sim::Fault fault;
    std::vector<std::string> args;
  } cases[] = {
      // Slow replies keep both batches in flight, so both progress lines show the same offset.
      {1000, {.path = history, .delayMs = 300}, {}},
      // More than a round of batches, the second refused by the platform.
      {25 * 512 + 100,
       {.path = history, .status = 500, .device = vktest::FirstOfBatch(1)},
       {"-mode", "strict"}},
  };
  for (const Case& c : cases) {
    sim::Config cfg;
    cfg.devices = c.devices;
    cfg.missingEvery = 2;
    cfg.faults = {c.fault};
    StartSim(cfg);
    struct Run {
      vktest::Output output;
      std::multiset<std::string> lines;
      vktest::RowMap rows;
    };
    const auto runs = vktest::OnOneDay([&] {
                        std::array<Run, 2> runs;
                        for (int steady : {0, 1}) {
                          Sql(db_, "DELETE FROM " + table_);
                          std::vector<std::string> args = c.args;
                          if (steady) args.push_back("-steady");
                          runs[steady].output = Tool(args);
                          // Every line, ended by a carriage return or a line feed, in any order.
                          std::istringstream in(std::regex_replace(
                              ZeroSeconds(runs[steady].output.out), std::regex("\n"), "\n\r"));
                          for (std::string line; std::getline(in, line, '\r');)
                            runs[steady].lines.insert(line);
                          runs[steady].rows = Rows();
                        }
                        return runs;
                      }).first;
    const vktest::Output outputs[2] = {runs[0].output, runs[1].output};
    const std::multiset<std::string> lines[2] = {runs[0].lines, runs[1].lines};
    const vktest::RowMap rows[2] = {runs[0].rows, runs[1].rows};
    SCOPED_TRACE(outputs[1].out);
    EXPECT_EQ(outputs[1].status, outputs[0].status);
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(outputs[1].err, outputs[0].err);
    EXPECT_FALSE(rows[0].empty());
    EXPECT_EQ(rows[1], rows[0]);
  }
}

// A reading that the server refuses in the middle of the second batch: in bulk mode that batch
// stores none of its rows; by default the rows before it stay. Either way the batch is reported
// and counted as failed.
TEST_P(Runs, BatchRefusedInTheMiddle) {
  sim::Config cfg;
  cfg.devices = 1500;
  StartSim(cfg);
  auto ids = sim::DeviceIds(cfg);
  std::vector<uint32_t> sorted(ids.begin() + 512, ids.begin() + 1024);
  std::ranges::sort(sorted);
  const uint32_t refused = sorted[256];
  Sql(db_, "ALTER TABLE " + table_ + " ADD CONSTRAINT refuse CHECK (modem_id <> " +
               std::to_string(refused) + ")");
  auto o = Tool({"-mode", "strict"});
  EXPECT_EQ(o.status, 1);
  const std::string text =
      "Error 4025: CONSTRAINT `refuse` failed for `vornakell_test`.`" + table_ + "`";
  EXPECT_EQ(o.out, "Can't insert data: " + text + text + "988/1500(65.866669%)\n");
  auto rows = Rows();
  EXPECT_EQ(rows.size(), Bulk() ? 988u : 988u + 256u);
  for (size_t i = 0; i < sorted.size(); ++i)
    EXPECT_EQ(rows.count(sorted[i]), !Bulk() && i < 256 ? 1u : 0u);
}

// With -retry a CHECK constraint that refuses two devices costs only those two, in both store
// modes, and the right ones are named, though the list is not in id order (its ids wrap past
// 2^32 - 1, so a batch's rows, stored in id order, stand in another order than its devices).
TEST_P(Runs, RowsRefusedByAConstraintNameTheirDevicesWithRetry) {
  sim::Config cfg;
  cfg.devices = 1000;
  cfg.firstId = 4294967295u - 299;  // the 301st device is 0
  StartSim(cfg);
  const auto ids = sim::DeviceIds(cfg);
  const uint32_t before = ids[100], after = ids[400];  // before and after the wrap
  ASSERT_GT(before, after);
  Sql(db_, "ALTER TABLE " + table_ + " ADD CONSTRAINT refuse CHECK (modem_id NOT IN (" +
               std::to_string(before) + "," + std::to_string(after) + "))");
  const std::string metrics = testing::TempDir() + table_ + ".prom";
  auto [o, today] = vktest::OnOneDay([&] {
    return Tool({"-mode", "strict", "-retry", "-metrics", metrics});
  });
  EXPECT_EQ(o.status, 65) << o.out;
  const std::string text =
      "Error 4025: CONSTRAINT `refuse` failed for `vornakell_test`.`" + table_ + "`";
  for (uint32_t device : {before, after}) {
    EXPECT_EQ(vktest::Occurrences(
                  o.out, "Can't insert data: " + text + " (device " + std::to_string(device) + ")"),
              1u)
        << o.out;
  }
  EXPECT_EQ(vktest::Occurrences(o.out, "Can't insert data: "), 2u) << o.out;
  vktest::RowMap rows = ExpectedRows(today - 86400, "-host");
  rows.erase(before);
  rows.erase(after);
  EXPECT_EQ(Rows(), rows);
  auto line = [&](uint32_t device) {
    return "{\"first\":" + std::to_string(device) + ",\"last\":" + std::to_string(device) +
           ",\"devices\":1,\"error\":\"" + text + "\"}\n";
  };
  EXPECT_EQ(vktest::ReadFile(vktest::FailedBatchesFile(metrics)), line(before) + line(after));
  std::remove(metrics.c_str());
  std::remove(vktest::FailedBatchesFile(metrics).c_str());
}

// Four readings that the table refuses (a total out of its column's range), in four batches: a
// batch's first row, one in the middle, its last, and one of the short last batch. With -retry
// they cost only their own devices, which the failed file names one by one, and the run ends
// with 65; without it each costs its batch (bulk) or the rows of its batch after it (default),
// and the run ends with 1. Alike under both schedulers.
TEST_P(Runs, RowsRefusedForTheirDataCostOnlyTheirDevicesWithRetry) {
  sim::Config cfg;
  cfg.devices = 4 * 512 + 300;
  const auto ids = sim::DeviceIds(cfg);  // rising: a batch's rows go in this order
  const std::vector<size_t> refused = {0, 512 + 256, 2 * 512 + 511, 4 * 512 + 100};
  for (size_t at : refused) cfg.outOfRangeDevices.push_back(ids[at]);
  StartSim(cfg);
  const std::string metrics = testing::TempDir() + table_ + ".prom";
  const std::string text = "Error 1264: Out of range value for column 'summ' at row 1";
  for (bool retry : {false, true}) {
    for (bool steady : {false, true}) {
      SCOPED_TRACE(std::string(retry ? "-retry" : "") + (steady ? " -steady" : ""));
      Sql(db_, "DELETE FROM " + table_);
      std::vector<std::string> args{"-mode", "strict", "-metrics", metrics};
      if (retry) args.push_back("-retry");
      if (steady) args.push_back("-steady");
      auto [o, today] = vktest::OnOneDay([&] { return Tool(args); });
      // The rows that should be there, and the lines of the failed file.
      vktest::RowMap rows = ExpectedRows(today - 86400, "-host");
      std::string failed;
      int read = cfg.devices;
      for (size_t at : refused) {
        const size_t batch = at / vktest::kBatchSize * vktest::kBatchSize;
        const size_t end = std::min(batch + vktest::kBatchSize, ids.size());
        auto line = [&](size_t first, size_t last, const std::string& error) {
          failed += "{\"first\":" + std::to_string(ids[first]) +
                    ",\"last\":" + std::to_string(ids[last]) +
                    ",\"devices\":" + std::to_string(last - first + 1) + ",\"error\":\"" + error +
                    "\"}\n";
        };
        if (retry) {
          rows.erase(ids[at]);
          --read;
          line(at, at, text);
        } else {
          for (size_t i = Bulk() ? batch : at; i < end; ++i) rows.erase(ids[i]);
          read -= static_cast<int>(end - batch);
          line(batch, end - 1, text);
        }
      }
      EXPECT_EQ(o.status, retry ? 65 : 1);
      EXPECT_EQ(Rows(), rows);
      EXPECT_TRUE(o.out.ends_with(vktest::Summary(read, cfg.devices))) << o.out;
      EXPECT_EQ(vktest::Occurrences(o.out, "Can't insert data: "), 4u) << o.out;
      if (retry) {
        // Each refused device is named, once, in the order in which its batch ended.
        std::string each;
        for (size_t at : refused) {
          const std::string named =
              "Can't insert data: " + text + " (device " + std::to_string(ids[at]) + ")";
          EXPECT_EQ(vktest::Occurrences(o.out, named), 1u) << o.out;
          each += named;
        }
        EXPECT_EQ(o.out.size(), each.size() + vktest::Summary(read, cfg.devices).size()) << o.out;
      }
      // A bulk batch's statement names the row among its own that the table refused.
      const std::string written = vktest::ReadFile(vktest::FailedBatchesFile(metrics));
      EXPECT_EQ(retry || !Bulk()
                    ? written
                    : std::regex_replace(written, std::regex("at row [0-9]+"), "at row 1"),
                failed);
      auto m = vktest::Samples(vktest::ReadFile(metrics));
      EXPECT_EQ(m["vornakell_devices_failed"], retry ? "4" : "0");
      EXPECT_EQ(m["vornakell_rows_stored"], std::to_string(Count()));
    }
  }
  std::remove(metrics.c_str());
  std::remove(vktest::FailedBatchesFile(metrics).c_str());
}

// A table whose column is too small for any reading (here the total's): with -retry it is the
// table's fault, not every device's. Each batch fails with the server's error, printed once for
// it, no device is refused on its own, and the run ends with the status of a setting.
TEST_P(Runs, TableThatRefusesEveryReadingFailsEachBatchOnceWithRetry) {
  sim::Config cfg;
  cfg.devices = 8 * 512;
  StartSim(cfg);
  Sql(db_, "ALTER TABLE " + table_ + " MODIFY summ DECIMAL(3,2) NOT NULL");
  const std::string metrics = testing::TempDir() + table_ + ".prom";
  auto o = Tool({"-mode", "strict", "-retry", "-metrics", metrics});
  EXPECT_EQ(o.status, 78);
  // A failed batch prints its error twice (FailedBatchPrintsItsTextTwiceAndEndsWithStatus1).
  const std::string text = "Error 1264: Out of range value for column 'summ' at row 1";
  EXPECT_EQ(vktest::Occurrences(o.out, "Can't insert data: " + text), 8u) << o.out;
  EXPECT_EQ(vktest::Occurrences(o.out, text), 16u) << o.out;
  EXPECT_TRUE(o.out.ends_with(text + vktest::Summary(0, cfg.devices))) << o.out;
  EXPECT_EQ(Count(), 0);
  const std::string written = vktest::ReadFile(vktest::FailedBatchesFile(metrics));
  EXPECT_EQ(vktest::Occurrences(written, "\"devices\":512,"), 8u) << written;
  EXPECT_EQ(vktest::Samples(vktest::ReadFile(metrics))["vornakell_devices_failed"], "0");
  std::remove(metrics.c_str());
  std::remove(vktest::FailedBatchesFile(metrics).c_str());
}

}  // namespace

namespace {

// A bulk batch split by a small packet limit and refused in its third part: the parts before
// were sent in its transaction, and must not be stored when its connection serves the next
// batches. The other batches' replies come later, so that they find that connection in the pool.
TEST_F(EndToEnd, BulkBatchRefusedInALaterPartLeavesNothingOnItsReusedConnection) {
  sim::Config cfg;
  cfg.devices = 16 * 512;
  for (int b = 1; b < 16; ++b)
    cfg.faults.push_back(sim::Fault{
        .path = std::string(sim::kHistoryPath), .delayMs = 500, .device = vktest::FirstOfBatch(b)});
  StartSim(cfg);
  auto ids = sim::DeviceIds(cfg);
  std::vector<uint32_t> first(ids.begin(), ids.begin() + 512);
  std::ranges::sort(first);
  // Parts of 213 rows (the planned bytes of the simulator's rows): row 450 is in the third.
  dsn_ += "?bulk=true&maxAllowedPacket=40000";
  Sql(db_, "ALTER TABLE " + table_ + " ADD CONSTRAINT refuse CHECK (modem_id <> " +
               std::to_string(first[450]) + ")");
  auto o = Tool({"-mode", "strict"});
  EXPECT_EQ(o.status, 1);
  const std::string text =
      "Error 4025: CONSTRAINT `refuse` failed for `vornakell_test`.`" + table_ + "`";
  EXPECT_EQ(o.out, "Can't insert data: " + text + text + vktest::Summary(15 * 512, 16 * 512));
  auto rows = Rows();
  EXPECT_EQ(rows.size(), 15u * 512u);
  size_t left = 0;
  for (uint32_t id : first) left += rows.count(id);
  EXPECT_EQ(left, 0u);
}

// A server whose packet limit is below the connection string's (4 MiB by default): a bulk batch
// goes in parts that fit the server's limit, in each of the forms the tool sends.
TEST_F(EndToEnd, BulkRunAgainstAServerWithASmallerPacketLimit) {
  ASSERT_TRUE(UseOwnServer());
  Sql(db_, "SET GLOBAL max_allowed_packet = 16384");
  sim::Config cfg;
  cfg.devices = 1024;
  StartSim(cfg);
  for (const char* params : {"?bulk=true", "?bulk=true&interpolateParams=true"}) {
    ExpectStrictRunStoresAll(params);
  }
}

// A server whose init_connect turns autocommit off (it runs for every account without SUPER,
// such as the test account): what the run counts is in the table, in both store modes.
TEST_F(EndToEnd, RowsAreCommittedWhenTheServersInitConnectTurnsAutocommitOff) {
  ASSERT_TRUE(UseOwnServer());
  sim::Config cfg;
  cfg.devices = 1024;
  StartSim(cfg);
  Sql(db_, "SET GLOBAL init_connect = 'SET autocommit=0'");
  for (const char* params : {"", "?bulk=true"}) ExpectStrictRunStoresAll(params);
}

}  // namespace

namespace {

using HistoryRows = std::map<std::pair<uint32_t, int64_t>, vktest::Row>;  // by device and time

// The tests of -history, in both store modes, on a table made from the shipped history table
// (keyed by device and time).
class History : public Runs {
 protected:
  void SetUp() override {
    Runs::SetUp();
    std::string definition =
        vktest::ReadFile(std::string(VK_SOURCE_DIR) + "/sql/aplus_history.sql");
    definition = std::regex_replace(definition, std::regex("\\baplus_history\\b"), table_);
    Sql(db_, "DROP TABLE IF EXISTS " + table_ + "; " + definition);
  }
  HistoryRows Stored() {
    HistoryRows rows;
    std::istringstream in(Sql(db_, "SELECT modem_id, ts, summ, T1, T2, T3, T4, ip FROM " + table_));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string id, ts, f;
      std::getline(fields, id, '\t');
      std::getline(fields, ts, '\t');
      vktest::Row row;
      while (std::getline(fields, f, '\t')) row.push_back(f);
      rows[{static_cast<uint32_t>(std::stoul(id)), std::stoll(ts)}] = row;
    }
    return rows;
  }
  // Every reading of the simulator's devices from `from` to `to`, as rows.
  HistoryRows Served(int64_t from, int64_t to) const {
    HistoryRows rows;
    for (uint32_t id : sim::DeviceIds(cfg_)) {
      if (cfg_.missingEvery > 0 && id % cfg_.missingEvery == 0) continue;
      for (int64_t day = from; day <= to; day += 86400) {
        vktest::Row row = vktest::Expected(id, day, "-host");
        rows[{id, std::stoll(row[0])}] = {row.begin() + 1, row.end()};
      }
    }
    return rows;
  }
};

INSTANTIATE_TEST_SUITE_P(StoreModes, History, testing::Values("", "?bulk=true"),
                         [](const auto& info) { return info.index == 0 ? "plain" : "bulk"; });

// Every reading of the interval becomes a row: the table holds what the platform served, day by
// day; a second run over the same days writes the same rows again, and a longer interval adds
// the days before. The summary counts devices
// with a reading, and the metrics count the readings got and the rows stored.
TEST_P(History, StoresEveryReadingOfTheInterval) {
  sim::Config cfg;
  cfg.devices = 1100;
  cfg.missingEvery = 7;  // devices without readings
  StartSim(cfg);
  const std::string metrics = testing::TempDir() + table_ + ".prom";
  int withReadings = 0;
  for (uint32_t id : sim::DeviceIds(cfg)) withReadings += id % 7 != 0 ? 1 : 0;
  // The same week twice, then a month: 31 readings of a batch's 512 devices go in four parts.
  for (const auto& [date, days] :
       {std::pair{"last7days", 7}, {"last7days", 7}, {"last30days", 30}}) {
    SCOPED_TRACE(date);
    auto [o, today] = vktest::OnOneDay([&] {
      return Tool({"-mode", "strict", "-history", "-date", date, "-metrics", metrics});
    });
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out, vktest::Summary(withReadings, cfg.devices));
    const HistoryRows served = Served(today - days * 86400, today);
    EXPECT_EQ(served.size(), static_cast<size_t>(days + 1) * withReadings);
    EXPECT_EQ(Stored(), served);
    auto m = vktest::Samples(vktest::ReadFile(metrics));
    EXPECT_EQ(m["vornakell_history_readings"], std::to_string(served.size()));
    EXPECT_EQ(m["vornakell_rows_stored"], std::to_string(served.size()));
    EXPECT_EQ(m["vornakell_readings"], std::to_string(withReadings));
  }
  std::remove(metrics.c_str());
  std::remove(vktest::FailedBatchesFile(metrics).c_str());
}

// With -retry a reading that the table refuses costs only that reading: its device keeps its
// other days and is still counted; a device whose readings the table refuses all is not. Each
// is named once, and the run ends with 65.
TEST_P(History, ARefusedReadingCostsOnlyThatReadingWithRetry) {
  sim::Config cfg;
  cfg.devices = 600;
  const auto ids = sim::DeviceIds(cfg);
  const uint32_t allRefused = ids[300];
  cfg.outOfRangeDevices = {allRefused};
  StartSim(cfg);
  const uint32_t oneRefused = ids[520];
  const int64_t today = vktest::TodayUtcMidnight();
  const int64_t day = std::stoll(vktest::Expected(oneRefused, today - 3 * 86400, "")[0]);
  Sql(db_, "ALTER TABLE " + table_ + " ADD CONSTRAINT refuse CHECK (NOT (modem_id = " +
               std::to_string(oneRefused) + " AND ts = " + std::to_string(day) + "))");
  auto [o, ranOn] = vktest::OnOneDay([&] {
    return Tool({"-mode", "strict", "-history", "-date", "last7days", "-retry"});
  });
  ASSERT_EQ(ranOn, today) << "the run began on another day";
  EXPECT_EQ(o.status, 65) << o.out;
  EXPECT_TRUE(o.out.ends_with(vktest::Summary(cfg.devices - 1, cfg.devices))) << o.out;
  EXPECT_EQ(vktest::Occurrences(o.out, "Can't insert data: "), 2u) << o.out;
  for (uint32_t device : {allRefused, oneRefused}) {
    EXPECT_EQ(vktest::Occurrences(o.out, "(device " + std::to_string(device) + ")"), 1u) << o.out;
  }
  HistoryRows expected = Served(today - 7 * 86400, today);
  std::erase_if(expected, [&](const auto& row) {
    return row.first.first == allRefused || row.first == std::pair{oneRefused, day};
  });
  EXPECT_EQ(Stored(), expected);
}

// A reading that the table refuses on a later day of a batch, without -retry: the batch fails,
// and the rows that were stored before it stay, a part of 512 rows at a time: in bulk mode every
// part before the refused one (each a transaction of its own), by default every row before it.
// The other batch stores all of its rows.
TEST_P(History, ARefusedReadingLeavesTheRowsStoredBeforeIt) {
  sim::Config cfg;
  cfg.devices = 600;
  StartSim(cfg);
  const auto ids = sim::DeviceIds(cfg);
  const uint32_t device = ids[100];
  const int64_t today = vktest::TodayUtcMidnight();
  const int64_t day = std::stoll(vktest::Expected(device, today - 2 * 86400, "")[0]);
  Sql(db_, "ALTER TABLE " + table_ + " ADD CONSTRAINT refuse CHECK (NOT (modem_id = " +
               std::to_string(device) + " AND ts = " + std::to_string(day) + "))");
  auto [o, ranOn] = vktest::OnOneDay([&] {
    return Tool({"-mode", "strict", "-history", "-date", "last7days"});
  });
  ASSERT_EQ(ranOn, today) << "the run began on another day";
  EXPECT_EQ(o.status, 1) << o.out;
  // The first batch's rows in the order they are stored: by time, then by device.
  const std::set<uint32_t> first(ids.begin(), ids.begin() + 512);
  HistoryRows expected = Served(today - 7 * 86400, today);
  std::vector<std::pair<int64_t, uint32_t>> order;
  for (const auto& [key, row] : expected) {
    if (first.contains(key.first)) order.emplace_back(key.second, key.first);
  }
  std::ranges::sort(order);
  const size_t at =
      static_cast<size_t>(std::ranges::find(order, std::pair{day, device}) - order.begin());
  ASSERT_GE(at, 1024u) << "the refused reading is not in a later part";
  const size_t kept = Bulk() ? at - at % 512 : at;
  for (size_t i = kept; i < order.size(); ++i) expected.erase({order[i].second, order[i].first});
  EXPECT_EQ(Stored(), expected);
}

}  // namespace
