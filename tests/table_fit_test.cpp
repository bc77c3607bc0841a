// Runs against a stand-in platform with odd but valid replies and tables that do or do not fit
// the run: what the table holds is what the run says it stored.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <vornakell/api/test_history.h>
#include <vornakell/api/test_server.h>

#include "tests/e2e_fixture.h"

namespace {

using vktest::Sql;

// A platform whose device list and history reply a test sets; it counts the history requests.
class StandIn {
 public:
  StandIn() {
    platform_.SetApi([this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (req.path == sim::kDevicePath) {
        res.set_content(devices_, "application/json");
      } else {
        ++historyRequests_;
        res.set_content(history_, "application/json");
      }
    });
  }
  void Set(const std::string& devices, const std::string& history) {
    std::lock_guard lock(mu_);
    devices_ = devices;
    history_ = history;
  }
  int HistoryRequests() {
    std::lock_guard lock(mu_);
    return historyRequests_;
  }
  std::string Url() { return platform_.Url(); }

 private:
  std::mutex mu_;
  std::string devices_ = R"({"x_ids":[]})", history_ = "[]";
  int historyRequests_ = 0;
  api::testing::FakePlatform platform_;  // last: it stops before what its handler uses
};

// An element of a history reply: `modem` with a reading at each of `times`, the A+ total 1000
// times the reading's place (so the values tell the readings apart).
std::string Element(uint32_t modem, const std::vector<double>& times) {
  std::string out = "{\"modem\":" + std::to_string(modem) + ",\"meterings\":[";
  for (size_t i = 0; i < times.size(); ++i) {
    out += (i > 0 ? "," : "") + api::Entry(times[i], 1000.0 * static_cast<double>(i + 1));
  }
  return out + "]}";
}

// One test's table on the shared server and runs of the tool into it, in a store mode.
class TableFit : public vktest::EndToEnd, public testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    dsn_ += GetParam();
    metrics_ = testing::TempDir() + table_ + ".prom";
  }
  void TearDown() override {
    std::remove(metrics_.c_str());
    std::remove(vktest::FailedBatchesFile(metrics_).c_str());
    EndToEnd::TearDown();
  }
  // The table made as the shipped history table, or as `definition` (its columns and keys).
  void MakeTable(const std::string& definition = "") {
    std::string sql = definition.empty()
                          ? vktest::ReadFile(std::string(VK_SOURCE_DIR) + "/sql/aplus_history.sql")
                          : "CREATE TABLE aplus_history (" + definition + ")";
    sql = std::regex_replace(sql, std::regex("\\baplus_history\\b"), table_);
    Sql(db_, "DROP TABLE IF EXISTS " + table_ + "; " + sql);
  }
  vktest::Output Run(StandIn& platform, std::vector<std::string> extra) {
    std::vector<std::string> args{vktest::Binary("vornakell"),
                                  "-host",
                                  platform.Url(),
                                  "-p",
                                  "0",
                                  "-user",
                                  "user",
                                  "-pass",
                                  "secret",
                                  "-mysql",
                                  dsn_,
                                  "-table",
                                  table_,
                                  "-metrics",
                                  metrics_};
    args.insert(args.end(), extra.begin(), extra.end());
    return vktest::Run(args);
  }
  std::map<std::string, std::string> Metrics() {
    return vktest::Samples(vktest::ReadFile(metrics_));
  }
  // The rows of the table: device and time -> A+ total.
  std::map<std::pair<uint32_t, int64_t>, std::string> Stored() {
    std::map<std::pair<uint32_t, int64_t>, std::string> rows;
    std::istringstream in(Sql(db_, "SELECT modem_id, ts, summ FROM " + table_));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string id, ts, summ;
      std::getline(fields, id, '\t');
      std::getline(fields, ts, '\t');
      std::getline(fields, summ, '\t');
      rows[{static_cast<uint32_t>(std::stoul(id)), std::stoll(ts)}] = summ;
    }
    return rows;
  }
  std::string metrics_;
};

INSTANTIATE_TEST_SUITE_P(StoreModes, TableFit, testing::Values("", "?bulk=true"),
                         [](const auto& info) { return info.index == 0 ? "plain" : "bulk"; });

// With -history a reading is stored only under the key that it truly has: on a day that its
// request asked for, in whole Unix seconds of 32 bits, of a device that it named. The others
// are left out without blame, counted by kind and told once; the readings asked for are all
// stored, also those of the same devices. Without -history the latest reading of each device
// that the reply names is stored, as before.
TEST_P(TableFit, HistoryStoresOnlyTheReadingsThatItsRequestsAskedFor) {
  StandIn platform;
  auto [runs, today] = vktest::OnOneDay([&] {
    const double y = static_cast<double>(vktest::TodayUtcMidnight() - 86400);  // yesterday
    platform.Set(R"({"x_ids":[1,2,3,2]})",
                 "[" + Element(1, {y, -86400, y - 30 * 86400, y + 3600, -1, y + 10 * 86400}) + "," +
                     Element(2, {y * 1000, y + 86399, y + 86400, 4294967296.0}) + "," +
                     Element(99, {y, y + 1}) + "]");
    MakeTable();
    auto history = Run(platform, {"-history"});
    const auto stored = Stored();
    const auto metrics = Metrics();
    Sql(db_, "DROP TABLE " + table_ + "; CREATE TABLE " + table_ + " LIKE aplus");
    auto latest = Run(platform, {"-mode", "strict"});
    return std::tuple{history, stored, metrics, latest, Stored(), Metrics()};
  });
  const auto& [history, stored, m, latest, latestRows, latestMetrics] = runs;
  const int64_t y = today - 86400;
  EXPECT_EQ(history.status, 0) << history.out;
  EXPECT_EQ(stored,
            (std::map<std::pair<uint32_t, int64_t>, std::string>{
                {{1, y}, "1.000000"}, {{1, y + 3600}, "4.000000"}, {{2, y + 86399}, "2.000000"}}));
  const std::string left =
      "Left out 9 readings that no request asked for: 4 with a time outside 32-bit Unix seconds "
      "(device 1 at -86400), 3 of another day (device 1 at " +
      std::to_string(y - 30 * 86400) + "), 2 of a device not asked for (device 99 at " +
      std::to_string(y) + ")\n";
  EXPECT_NE(history.out.find("\r" + left + "Sucsessfully finished. Got 50.000000% of 4 devices."),
            std::string::npos)
      << history.out;
  EXPECT_EQ(vktest::Occurrences(history.out, "Left out"), 1u);
  EXPECT_EQ(m.at("vornakell_history_readings"), "3");
  EXPECT_EQ(m.at("vornakell_rows_stored"), "3");
  EXPECT_EQ(m.at("vornakell_readings"), "2");
  EXPECT_EQ(m.at("vornakell_devices_repeated"), "1");
  EXPECT_EQ(m.at("vornakell_history_readings_left{reason=\"time_range\"}"), "4");
  EXPECT_EQ(m.at("vornakell_history_readings_left{reason=\"other_day\"}"), "3");
  EXPECT_EQ(m.at("vornakell_history_readings_left{reason=\"other_device\"}"), "2");

  // Without -history: the latest reading of every device that the reply names.
  EXPECT_EQ(latest.status, 0) << latest.out;
  EXPECT_EQ(latest.out, vktest::Summary(3, 4));
  EXPECT_EQ(latestRows,
            (std::map<std::pair<uint32_t, int64_t>, std::string>{{{1, y + 10 * 86400}, "6.000000"},
                                                                 {{2, 4294967295}, "4.000000"},
                                                                 {{99, y + 1}, "2.000000"}}));
  EXPECT_EQ(latestMetrics.count("vornakell_history_readings"), 0u);
  EXPECT_EQ(latestMetrics.at("vornakell_rows_stored"), "3");
}

// The table is checked right after the database opens: a table that does not fit ends the run
// with 78 and one line that names it and what it lacks, before any history request. A key-less
// table without -history, and a surrogate key beside the series key with it, pass.
TEST_P(TableFit, TableThatDoesNotFitIsRefusedBeforeThePlatformIsAsked) {
  StandIn platform;
  platform.Set(R"({"x_ids":[1,2]})", "[" + Element(1, {1546300800}) + "]");
  const std::string columns =
      "modem_id INT UNSIGNED NOT NULL, ts INT UNSIGNED NOT NULL, summ DECIMAL(20,6) NOT NULL, "
      "T1 DECIMAL(20,6) NOT NULL, T2 DECIMAL(20,6) NOT NULL, T3 DECIMAL(20,6) NOT NULL, "
      "T4 DECIMAL(20,6) NOT NULL, ip VARCHAR(255) NOT NULL";
  const std::string user = "vk_fit_" + std::string(GetParam().empty() ? "plain" : "bulk");
  Sql(db_,
      "DROP USER IF EXISTS " + user + "@'%'; CREATE USER " + user + "@'%' IDENTIFIED BY 'own-pw'");
  const std::string ownAccount = user + ":own-pw@tcp(127.0.0.1:" + db_.port + ")/vornakell_test";
  const std::string seriesKey =
      "-history needs a primary or unique key on (modem_id, ts), as aplus_history of "
      "sql/aplus_history.sql (/usr/share/vornakell/aplus_history.sql) has";
  struct Case {
    const char* name;
    std::string definition;  // empty: none, the table is missing
    bool history;
    std::string refusal;  // empty: the run goes on
    bool ownAccount = false;
  } cases[] = {
      {"the plain table with -history", columns + ", PRIMARY KEY (modem_id)", true,
       "its unique key is modem_id alone, so -history would keep one row per device; " + seriesKey},
      {"the plain table without -history", columns + ", PRIMARY KEY (modem_id)", false, ""},
      {"no unique key with -history", columns + ", KEY (modem_id, ts)", true,
       "it has no unique key, so -history would add the same readings again on every run; " +
           seriesKey},
      {"no unique key without -history", columns, false, ""},
      {"a unique key of other columns with -history", columns + ", UNIQUE KEY (ts, ip)", true,
       "its unique key (ts,ip) would merge readings of other devices or times into one row; " +
           seriesKey},
      {"a surrogate key beside the series key",
       "id BIGINT AUTO_INCREMENT PRIMARY KEY, " + columns + ", UNIQUE KEY (ts, modem_id)", true,
       ""},
      {"the series key and a wider one",
       columns + ", PRIMARY KEY (modem_id, ts), UNIQUE (modem_id, ts, ip)", true, ""},
      {"missing with -history", "", true,
       "Error 1146: Table 'vornakell_test." + table_ + "' doesn't exist"},
      {"missing without -history", "", false,
       "Error 1146: Table 'vornakell_test." + table_ + "' doesn't exist"},
      {"a column missing", "modem_id INT UNSIGNED PRIMARY KEY, ts INT UNSIGNED", false,
       "Error 1054: Unknown column 'summ' in 'INSERT INTO'"},
      {"no UPDATE right with -history", columns + ", PRIMARY KEY (modem_id, ts)", true,
       "Error 1142: UPDATE command denied to user '" + user +
           "'@'127.0.0.1' for table `vornakell_test`.`" + table_ + "`",
       true},
      {"no UPDATE right without -history", columns + ", PRIMARY KEY (modem_id)", false,
       "Error 1142: UPDATE command denied to user '" + user +
           "'@'127.0.0.1' for table `vornakell_test`.`" + table_ + "`",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql(db_, "DROP TABLE IF EXISTS " + table_);
    if (!c.definition.empty()) MakeTable(c.definition);
    if (c.ownAccount) {
      Sql(db_, "GRANT SELECT, INSERT ON vornakell_test." + table_ + " TO " + user + "@'%'");
    }
    const std::string dsn = dsn_;
    if (c.ownAccount) dsn_ = ownAccount + GetParam();
    const int before = platform.HistoryRequests();
    std::vector<std::string> args{"-mode", "strict", "-date", "1"};
    if (c.history) args.push_back("-history");
    auto o = Run(platform, args);
    dsn_ = dsn;
    if (c.refusal.empty()) {
      EXPECT_EQ(o.status, 0) << o.out;
      EXPECT_EQ(platform.HistoryRequests(), before + 1);
      continue;
    }
    EXPECT_EQ(o.status, 78) << o.out;
    EXPECT_EQ(o.out, "Can't use table " + table_ + ": " + c.refusal);
    EXPECT_EQ(platform.HistoryRequests(), before);
    EXPECT_EQ(Metrics().at("vornakell_last_run_exit_status"), "78");
  }
  Sql(db_, "DROP USER IF EXISTS " + user + "@'%'");
}

}  // namespace

namespace {

// A session that is not strict (the server's or the connection string's sql_mode) stores no value
// that the table would change: a value past a too narrow column is refused as a row, in both
// store modes alike, and a time that a DATETIME column would turn into a zero date too. Without
// -retry the batch fails as for any refused row; with it the device is refused on its own, and a
// table that refuses every reading is at fault (78). What is stored is what is counted.
TEST_P(TableFit, ANonStrictSessionStoresNoValueThatTheTableWouldChange) {
  StandIn platform;
  dsn_ += std::string(GetParam().empty() ? "?" : "&") + "sql_mode=%27%27";
  const std::string range = "Error 1264: Out of range value for column 'summ' at row 1";
  const std::string rangeOf2 = std::regex_replace(range, std::regex("row 1"), "row 2");
  struct Case {
    const char* name;
    std::string alter;
    bool retry;
    int status;
    std::string out;  // ts stands for the time of device 1's reading
    std::vector<uint32_t> stored;
  } cases[] = {
      // A part of the batch's rows is stored all or nothing, in a multi-row statement that names
      // the refused row's place in it.
      {"a too narrow column, without -retry",
       "MODIFY summ DECIMAL(8,6) NOT NULL",
       false,
       1,
       "Can't insert data: " + rangeOf2 + rangeOf2 + "0/4(0.000000%)\n",
       {}},
      {"a too narrow column, with -retry",
       "MODIFY summ DECIMAL(8,6) NOT NULL",
       true,
       65,
       "Can't insert data: " + range + " (device 2)Can't insert data: " + range +
           " (device 4)2/4(50.000000%)\n",
       {1, 3}},
      {"a DATETIME time, without -retry",
       "MODIFY ts DATETIME NOT NULL",
       false,
       1,
       "Can't insert data: DATETIMEDATETIME0/4(0.000000%)\n",
       {}},
      // The table refuses the first three readings tried alone, each a device: it is at fault.
      {"a DATETIME time, with -retry",
       "MODIFY ts DATETIME NOT NULL",
       true,
       78,
       "Can't insert data: DATETIME3DATETIME30/4(0.000000%)\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [run, today] = vktest::OnOneDay([&] {
      // A+ totals of 50, 500, 1 and 2000: a DECIMAL(8,6) column holds up to 99.999999.
      const double y = static_cast<double>(vktest::TodayUtcMidnight() - 86400);
      const std::vector<double> totals = {50000, 500000, 1000, 2000000};
      std::string reply = "[";
      for (uint32_t id = 1; id <= 4; ++id) {
        reply += (id > 1 ? "," : "") + std::string("{\"modem\":") + std::to_string(id) +
                 ",\"meterings\":[" + api::Entry(y + id, totals[id - 1]) + "]}";
      }
      platform.Set(R"({"x_ids":[1,2,3,4]})", reply + "]");
      MakeTable();
      Sql(db_, "ALTER TABLE " + table_ + " " + c.alter);
      std::vector<std::string> args = {"-mode", "strict", "-history"};
      if (c.retry) args.push_back("-retry");
      auto o = Run(platform, args);
      return std::pair{o, Sql(db_, "SELECT modem_id, ts, summ FROM " + table_ + " ORDER BY 1")};
    });
    const auto& [o, rows] = run;
    const int64_t y = today - 86400;
    const auto datetime = [&](int64_t ts) {
      return "Error 1292: Incorrect datetime value: '" + std::to_string(ts) +
             "' for column `vornakell_test`.`" + table_ + "`.`ts` at row 1";
    };
    EXPECT_EQ(o.status, c.status) << o.out;
    EXPECT_EQ(o.out, std::regex_replace(
                         std::regex_replace(c.out, std::regex("DATETIME3"), datetime(y + 3)),
                         std::regex("DATETIME"), datetime(y + 1)));
    std::string expected;
    for (uint32_t id : c.stored) {
      expected += std::to_string(id) + "\t" + std::to_string(y + id) + "\t" +
                  (id == 1 ? "50.000000" : "1.000000") + "\n";
    }
    EXPECT_EQ(rows, expected);
    const auto m = Metrics();
    EXPECT_EQ(m.at("vornakell_rows_stored"), std::to_string(c.stored.size()));
    EXPECT_EQ(m.at("vornakell_history_readings"), "4");
  }
}

// Without -retry a batch whose store fails midway fails whole, but what it stored is counted:
// the rows stored are the table's rows, and the readings got are those rows and the ones that
// it did not store. A device that the list names twice is read and written twice, and counted
// so; the metrics count the repeated ids.
TEST_P(TableFit, CountsAgreeWithTheTableAfterAStoreThatFailsMidway) {
  sim::Config cfg;
  cfg.devices = 600;
  cfg.duplicates = 10;  // the last 10 ids of the list repeat its first 10
  StartSim(cfg);
  const auto ids = sim::DeviceIds(cfg);
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "a store that fails midway" : "a run that stores all");
    auto [o, today] = vktest::OnOneDay([&] {
      MakeTable();
      if (fails) {
        // A reading of the first batch's fifth day (the fifth of its parts of 512 rows).
        const int64_t day = vktest::TodayUtcMidnight() - 3 * 86400;
        const std::string ts = vktest::Expected(ids[200], day, "")[0];
        Sql(db_, "ALTER TABLE " + table_ + " ADD CONSTRAINT refuse CHECK (NOT (modem_id = " +
                     std::to_string(ids[200]) + " AND ts = " + ts + "))");
      }
      return Tool({"-mode", "strict", "-history", "-date", "last7days", "-metrics", metrics_});
    });
    const auto m = Metrics();
    const int rows = Count();
    EXPECT_EQ(m.at("vornakell_history_readings"), std::to_string(600 * 8));
    EXPECT_EQ(m.at("vornakell_devices_repeated"), "10");
    if (!fails) {
      EXPECT_EQ(o.status, 0) << o.out;
      EXPECT_EQ(rows, 590 * 8);
      // The repeated devices' rows are written twice.
      EXPECT_EQ(m.at("vornakell_rows_stored"), std::to_string(rows + 10 * 8));
      EXPECT_EQ(m.at("vornakell_readings"), "600");
      continue;
    }
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_EQ(m.at("vornakell_readings"), "88");
    // The first batch stored four whole parts (each all or nothing), the second batch all its
    // rows, of which those of the repeated devices (the first batch's first ten) that the first
    // batch had stored are written twice.
    const int first = 4 * 512, twice = 10 * 4;
    EXPECT_EQ(m.at("vornakell_rows_stored"), std::to_string(first + 88 * 8));
    EXPECT_EQ(rows, first + 88 * 8 - twice);
    EXPECT_TRUE(vktest::ReadFile(vktest::FailedBatchesFile(metrics_))
                    .starts_with("{\"first\":" + std::to_string(ids[0]) +
                                 ",\"last\":" + std::to_string(ids[511]) + ",\"devices\":512,"));
  }
}

}  // namespace
