// What a run leaves for the operators of many boards: its exit status, the metrics file that
// node_exporter serves, the batches that it left out, the clock check and the secrets taken
// from systemd's credentials.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <vornakell/api/clock.h>

#include "tests/batches.h"
#include "tests/e2e_fixture.h"

namespace {

namespace fs = std::filesystem;
using vktest::EndToEnd;
using vktest::ReadFile;
using vktest::Samples;
using vktest::Sql;

const char kFaketime[] = "/usr/lib/" VK_LIBRARY_ARCH "/faketime/libfaketime.so.1";

// The source revision that the build found for the tool (cmake/revision.cmake writes it into
// the build tree at every build of the tool).
std::string BuildRevision() {
  const std::string text = ReadFile(fs::path(VK_BINARY_DIR) / "revision" / "vk_revision.h");
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("#define VK_REVISION \"([^\"]*)\""))) return "";
  return m[1];
}

// A folder of the test's own, removed at its end.
struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vk-outcome-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

class Outcome : public EndToEnd {
 protected:
  std::string Metrics() const { return (dir_.path / "vornakell.prom").string(); }
  TempDir dir_;
};

// node_exporter with the textfile collector alone, on a free loopback port.
class NodeExporter {
 public:
  explicit NodeExporter(const fs::path& textDir) {
    port_ = vktest::UnusedLoopbackPort();
    std::vector<std::string> args{"/usr/bin/prometheus-node-exporter",
                                  "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                  "--collector.disable-defaults", "--collector.textfile",
                                  "--collector.textfile.directory=" + textDir.string()};
    runner_ = std::thread([this, args] { vktest::Run(args, {}, [this](pid_t p) { pid_ = p; }); });
  }
  ~NodeExporter() {
    if (vktest::WaitFor([this] { return pid_ > 0; })) kill(pid_, SIGTERM);
    runner_.join();
  }
  // The body of /metrics, once the exporter answers.
  std::string Scrape() {
    httplib::Client client("127.0.0.1", port_);
    std::string body;
    vktest::WaitFor([&] {
      auto r = client.Get("/metrics");
      if (r && r->status == 200) body = r->body;
      return !body.empty();
    });
    return body;
  }

 private:
  int port_ = 0;
  std::atomic<pid_t> pid_{0};
  std::thread runner_;
};

TEST_F(Outcome, MetricsAndFailedBatchesOfARunReachNodeExporter) {
  sim::Config cfg;
  cfg.devices = 1500;
  cfg.missingEvery = 100;
  cfg.faults.push_back(sim::Fault{
      .path = std::string(sim::kHistoryPath), .status = 500, .device = vktest::FirstOfBatch(1)});
  StartSim(cfg);
  const auto before = std::chrono::system_clock::now();
  auto o = Tool({"-mode", "strict", "-metrics", Metrics()});
  EXPECT_EQ(o.status, 1);
  const auto ids = sim::DeviceIds(cfg);
  int read = 0;
  for (size_t i = 0; i < ids.size(); ++i) read += (i / 512 != 1 && ids[i] % 100 != 0) ? 1 : 0;
  EXPECT_EQ(o.out, "Can't read meterings: 500 Internal Server Error500 Internal Server Error" +
                       vktest::Summary(read, 1500));

  const std::string text = ReadFile(Metrics());
  auto m = Samples(text);
  const auto at = std::stoll(m["vornakell_last_run_timestamp_seconds"]);
  EXPECT_GE(at, std::chrono::floor<std::chrono::seconds>(before).time_since_epoch().count());
  EXPECT_GE(std::stod(m["vornakell_last_run_duration_seconds"]), 0.0);
  const auto started = std::stoll(m["vornakell_last_run_start_timestamp_seconds"]);
  EXPECT_GE(started, std::chrono::floor<std::chrono::seconds>(before).time_since_epoch().count());
  EXPECT_LE(started, at);
  EXPECT_EQ(m["vornakell_last_run_exit_status"], "1");
  EXPECT_FALSE(m.contains("vornakell_last_success_timestamp_seconds"));
  EXPECT_EQ(m["vornakell_devices"], "1500");
  EXPECT_EQ(m["vornakell_readings"], std::to_string(read));
  EXPECT_EQ(m["vornakell_rows_stored"], std::to_string(read));
  EXPECT_EQ(m["vornakell_batches"], "3");
  EXPECT_EQ(m["vornakell_batches_failed"], "1");
  EXPECT_EQ(m["vornakell_retries"], "0");
  EXPECT_EQ(m["vornakell_build_info{version=\"0.95-4\",revision=\"" + BuildRevision() + "\"}"], "1")
      << text;
  EXPECT_EQ(static_cast<int>(Rows().size()), read);

  // The devices it left out, beside the metrics.
  const std::string failed = ReadFile(dir_.path / "vornakell.failed.jsonl");
  nlohmann::ordered_json line{{"first", ids[512]},
                              {"last", ids[1023]},
                              {"devices", 512},
                              {"error", "500 Internal Server Error"}};
  EXPECT_EQ(failed, line.dump() + "\n");

  // Both files readable by node_exporter's user, and nothing else left in the folder.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path)) {
    names.insert(e.path().filename().string());
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
  }
  EXPECT_EQ(names, (std::set<std::string>{"vornakell.prom", "vornakell.failed.jsonl"}));

  auto check = vktest::Run({"/bin/sh", "-c", "promtool check metrics < \"$0\"", Metrics()});
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  {
    NodeExporter exporter(dir_.path);
    auto served = Samples(exporter.Scrape());
    for (const char* name :
         {"vornakell_devices", "vornakell_readings", "vornakell_rows_stored", "vornakell_batches",
          "vornakell_batches_failed", "vornakell_last_run_exit_status", "vornakell_retries"}) {
      EXPECT_EQ(std::stod(served[name]), std::stod(m[name])) << name;
    }
    EXPECT_EQ(std::stod(served["vornakell_last_run_timestamp_seconds"]), static_cast<double>(at));
    EXPECT_EQ(served["node_textfile_scrape_error"], "0");
  }

  // A run that succeeds (here with -retry, after one retry of the batch that failed its first
  // try) sets the last success; a failed one after it keeps it.
  cfg.faults = {sim::Fault{.path = std::string(sim::kHistoryPath),
                           .status = 503,
                           .device = vktest::FirstOfBatch(1),
                           .firstTry = true}};
  StartSim(cfg);  // a platform that has not seen the batch yet
  o = Tool({"-mode", "strict", "-retry", "-metrics", Metrics()});
  EXPECT_EQ(o.status, 0) << o.out;
  m = Samples(ReadFile(Metrics()));
  const std::string success = m["vornakell_last_run_timestamp_seconds"];
  EXPECT_EQ(m["vornakell_last_success_timestamp_seconds"], success);
  EXPECT_EQ(m["vornakell_batches_failed"], "0");
  EXPECT_EQ(m["vornakell_retries"], "1");
  EXPECT_EQ(ReadFile(dir_.path / "vornakell.failed.jsonl"), "");
  o = Tool({"-mode", "strict", "-date", "Yesterday", "-metrics", Metrics()});
  EXPECT_EQ(o.status, 78);
  m = Samples(ReadFile(Metrics()));
  EXPECT_EQ(m["vornakell_last_run_exit_status"], "78");
  EXPECT_EQ(m["vornakell_last_success_timestamp_seconds"], success);
  EXPECT_EQ(m["vornakell_batches_failed"], "3");
}

// vornakell_rows_stored is what the run committed to the table, also the rows that a batch stored
// before it failed (the default mode), and the rows around a refused one (-retry).
TEST_F(Outcome, RowsStoredIsWhatTheTableHolds) {
  sim::Config cfg;
  cfg.devices = 1500;
  const auto ids = sim::DeviceIds(cfg);
  cfg.outOfRangeDevices = {ids[512 + 87]};
  StartSim(cfg);
  struct Case {
    std::string params;
    bool retry;
    int rows;
  } cases[] = {
      {"", false, 988 + 87},
      {"?bulk=true", false, 988},
      {"", true, 1499},
      {"?bulk=true", true, 1499},
  };
  const std::string plain = dsn_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params + (c.retry ? " -retry" : ""));
    Sql(db_, "DELETE FROM " + table_);
    dsn_ = plain + c.params;
    std::vector<std::string> args{"-mode", "strict", "-metrics", Metrics()};
    if (c.retry) args.push_back("-retry");
    auto o = Tool(args);
    EXPECT_EQ(o.status, c.retry ? 65 : 1) << o.out;
    EXPECT_EQ(Count(), c.rows);
    EXPECT_EQ(Samples(ReadFile(Metrics()))["vornakell_rows_stored"], std::to_string(c.rows));
  }
  // Without a database nothing is stored.
  auto o = Tool({"-mode", "strict", "-metrics", Metrics()}, false);
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(Samples(ReadFile(Metrics()))["vornakell_rows_stored"], "0");
}

// Each end of a run has its status; the printed texts are those of a run without the metrics
// file, which every end writes.
TEST_F(Outcome, ExitStatusOfEachEnd) {
  sim::Config cfg;
  cfg.devices = 10;
  StartSim(cfg);
  Sql(db_,
      "CREATE USER IF NOT EXISTS vk_outcome@'%' IDENTIFIED BY 'own-pw'; "
      "CREATE USER IF NOT EXISTS vk_outcome_socket@localhost IDENTIFIED VIA unix_socket");
  const std::string server = "@tcp(127.0.0.1:" + db_.port + ")/vornakell_test";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the end of the output
  } cases[] = {
      {{"-pass", "wrong"}, 77, "Can't open connection: 401 Unauthorized"},
      {{"-p", "1"}, 1, ""},
      {{"-date", "Yesterday"}, 78, "Wrong date format: YesterdayWrong date format: Yesterday"},
      {{"-table", "a-b"}, 78, "table name is not a plain identifier: a-b"},
      {{"-table", "no_such_table"},
       78,
       "Can't use table no_such_table: Error 1146: Table 'vornakell_test.no_such_table' doesn't "
       "exist"},
      {{"-mysql", "nope"},
       78,
       "Can't connect to mysql: invalid DSN: missing the slash separating the database name"},
      {{"-mysql", "vk_outcome:wrong" + server},
       78,
       "Can't connect to mysql: Error 1045: Access denied for user 'vk_outcome'@'127.0.0.1' "
       "(using password: YES)"},
      {{"-mysql", "vk_outcome:own-pw" + server},
       78,
       "Can't connect to mysql: Error 1044: Access denied for user 'vk_outcome'@'%' to database "
       "'vornakell_test'"},
      // A login over the socket that the server takes only from the system user of that name.
      {{"-mysql", "vk_outcome_socket@unix(" + db_.socket + ")/vornakell_test"},
       78,
       "Can't connect to mysql: Error 1698: Access denied for user "
       "'vk_outcome_socket'@'localhost'"},
      {{"-mysql", "vk_outcome:own-pw@tcp(127.0.0.1:1)/x"}, 1, ""},
      // Settings of the connection string that the opening of the database refuses.
      {{"-mysql", "vk_outcome:own-pw" + server + "?collation=nope"},
       78,
       "Can't connect to mysql: unknown collation"},
      {{"-mysql", "vk_outcome:own-pw@tcp(127.0.0.1:99999)/vornakell_test"},
       78,
       "Can't connect to mysql: address 127.0.0.1:99999: invalid port"},
      {{"-mysql", "vk_outcome:own-pw@foo(127.0.0.1:" + db_.port + ")/vornakell_test"},
       78,
       "Can't connect to mysql: unknown network foo"},
      // A platform address that cannot be made of the host and port given.
      {{"-host", "http://exa mple"}, 78, "Can't open connection: Bad hostname"},
      {{"-p", "99999"}, 78, "Can't open connection: Port number"},
      {{"-host", "ftp://127.0.0.1"}, 78, "Can't open connection: Protocol \"ftp\" not supported"},
      {{}, 0, "10/10(100.000000%)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0] + " " + c.args[1]);
    std::vector<std::string> args{"-mode", "strict", "-metrics", Metrics()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = Tool(args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("metrics"), std::string::npos) << o.out;
    EXPECT_EQ(Samples(ReadFile(Metrics()))["vornakell_last_run_exit_status"],
              std::to_string(c.status));
  }
}

// The retries of a login that the platform refused four times count, though no connection
// was made.
TEST_F(Outcome, RetriesOfALoginThatFailedAreCounted) {
  sim::Config cfg;
  cfg.devices = 10;
  cfg.faults = {sim::Fault{.path = std::string(sim::kAuthPath), .status = 503}};
  StartSim(cfg);
  auto o = Tool({"-mode", "strict", "-retry", "-metrics", Metrics()}, false);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "Can't open connection: 503 Service Unavailable");
  EXPECT_EQ(sim_->Counters().Requests(sim::kAuthPath), 4);
  const auto m = Samples(ReadFile(Metrics()));
  EXPECT_EQ(m.at("vornakell_retries"), "3");
  EXPECT_EQ(m.at("vornakell_last_run_exit_status"), "1");
}

// A run without a database reads every device and stores no row.
TEST_F(Outcome, ARunWithoutADatabaseStoresNoRows) {
  sim::Config cfg;
  cfg.devices = 600;
  StartSim(cfg);
  auto o = Tool({"-mode", "strict", "-metrics", Metrics()}, false);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, vktest::Summary(600, 600));
  const auto m = Samples(ReadFile(Metrics()));
  EXPECT_EQ(m.at("vornakell_readings"), "600");
  EXPECT_EQ(m.at("vornakell_rows_stored"), "0");
}

// A run whose batches fail for different reasons ends with the status of the failure that most
// needs a person, whichever batch ends last: here every batch fails its store for a table name
// that is no plain identifier (78) but one, which the platform fails (1), either the last batch
// to end or the first. The platform
// holds the first 21 history requests until all of them have come, so the default scheduler
// waits for that whole round before it starts the 22nd batch, which ends last.
TEST_F(Outcome, MixedFailuresEndWithTheStatusThatNeedsAPerson) {
  constexpr int kRound = 21, kBatches = kRound + 1;
  for (int platformFails : {kBatches - 1, 0}) {
    SCOPED_TRACE(platformFails);
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    sim::Config cfg;
    cfg.devices = kBatches * 512;
    cfg.faults = {sim::Fault{.path = std::string(sim::kHistoryPath),
                             .status = 500,
                             .device = vktest::FirstOfBatch(platformFails)}};
    cfg.beforeHistory = [&](uint32_t) {
      std::unique_lock lock(mu);
      if (++arrived > kRound) return;
      cv.notify_all();
      // Bounded, so that a scheduler that never sends the whole round fails the test.
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= kRound; });
    };
    StartSim(cfg);
    auto o = Tool({"-mode", "strict", "-table", "no-such-table", "-metrics", Metrics()});
    EXPECT_EQ(o.status, 78) << o.out;
    EXPECT_EQ(vktest::Occurrences(o.out, "Can't read meterings: 500 Internal Server Error"), 1u);
    EXPECT_EQ(vktest::Occurrences(o.out, "table name is not a plain identifier: "),
              2u * (kBatches - 1));
    const auto m = Samples(ReadFile(Metrics()));
    EXPECT_EQ(m.at("vornakell_last_run_exit_status"), "78");
    EXPECT_EQ(m.at("vornakell_batches_failed"), std::to_string(kBatches));
    sim_.reset();  // its handlers use the lock and count
    EXPECT_EQ(arrived, kBatches);
  }
}

// A metrics file that cannot be written, at the start or at the end, is reported; the run
// goes on to its end, and its status stays its own.
TEST_F(Outcome, UnwritableMetricsFileLeavesTheStatus) {
  sim::Config cfg;
  cfg.devices = 10;
  StartSim(cfg);
  const fs::path missing = dir_.path / "missing";
  auto o = Tool({"-mode", "strict", "-metrics", (missing / "vornakell.prom").string()});
  EXPECT_EQ(o.status, 0);
  // Each file that cannot be written is reported, the metrics file after the batches' file.
  const std::string noMetrics = "Can't write metrics: " + (missing / "vornakell.prom").string() +
                                ": No such file or directory";
  EXPECT_EQ(o.out, noMetrics + "10/10(100.000000%)\nCan't write metrics: " +
                       (missing / "vornakell.failed.jsonl").string() +
                       ": No such file or directory" + noMetrics);
  EXPECT_EQ(Rows().size(), 10u);
}

// A clock that is off the platform's Date by more than the bound stops the run before the
// device list; within the bound the run goes on. The tool runs with a clock moved by
// libfaketime, the simulator with the real one.
TEST_F(Outcome, ClockGuard) {
  if (vktest::kSanitized) GTEST_SKIP() << "a sanitizer's run-time must come before libfaketime";
  ASSERT_TRUE(fs::exists(kFaketime));
  sim::Config cfg;
  cfg.devices = 10;
  StartSim(cfg);
  // The platform's Date has whole seconds and the tool reads its clock after the login reply,
  // so the offset that it prints is the faked one plus the whole seconds that went by from that
  // Date to the tool's reading: at least none, at most those up to the tool's end.
  struct Case {
    std::string offset;
    int seconds;  // the faked offset
    int status;
    std::string out;
  } cases[] = {
      {"-2h", -7200, 75, "Clock is "},
      {"+11m", 660, 75, "Clock is "},
      {"-9m", -540, 0, "10/10(100.000000%)\n"},
      {"+9m", 540, 0, "10/10(100.000000%)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto o = Tool({"-mode", "strict", "-metrics", Metrics()}, true, nullptr,
                  {std::string("LD_PRELOAD=") + kFaketime, "FAKETIME=" + c.offset,
                   "FAKETIME_DONT_FAKE_MONOTONIC=1"});
    const auto end = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    EXPECT_EQ(o.status, c.status) << o.out;
    EXPECT_TRUE(o.out.starts_with(c.out)) << o.out;
    if (c.status != 0) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(
          o.out, m,
          std::regex("Clock is ([0-9]+) sec (behind|ahead of) the platform's \\(Date: "
                     "([A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT)\\), "
                     "more than 600 sec: check the time sync")))
          << o.out;
      if (m.size() == 4) {
        const int printed = std::stoi(m[1]) * (m[2] == "behind" ? -1 : 1);
        const auto date = api::ParseHttpDate(m[3].str());
        ASSERT_TRUE(date) << m[3];
        EXPECT_GE(printed, c.seconds) << o.out;
        EXPECT_LE(printed, c.seconds + (end - *date).count()) << o.out;
      }
      EXPECT_EQ(sim_->Counters().Requests(sim::kDevicePath), 0);
    }
    EXPECT_EQ(Samples(ReadFile(Metrics()))["vornakell_last_run_exit_status"],
              std::to_string(c.status));
  }
}

// The secrets from systemd's credentials: not on the command line, not in the environment.
TEST_F(Outcome, SecretsFromCredentialsStayOutOfCmdlineAndEnviron) {
  sim::Config cfg;
  cfg.devices = 10;
  cfg.faults.push_back(sim::Fault{.path = std::string(sim::kHistoryPath), .delayMs = 1000});
  StartSim(cfg);
  UseOwnAccount("vk_cred");
  std::ofstream(dir_.path / "pass") << vktest::kSimPassword << "\n";
  std::ofstream(dir_.path / "mysql") << dsn_;
  std::string cmdline, env;
  auto o = vktest::Run(
      {vktest::Binary("vornakell"), "-host", "http://127.0.0.1", "-p", std::to_string(port_),
       "-table", table_, "-mode", "strict"},
      {"CREDENTIALS_DIRECTORY=" + dir_.path.string()}, [&](pid_t pid) {
        vktest::WaitFor([&] { return sim_->Counters().Requests(sim::kHistoryPath) > 0; });
        cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        env = ReadFile("/proc/" + std::to_string(pid) + "/environ");
      });
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, "10/10(100.000000%)\n");
  EXPECT_EQ(Rows().size(), 10u);
  ASSERT_FALSE(cmdline.empty());
  ASSERT_FALSE(env.empty());
  for (const std::string& secret : {vktest::kSimPassword, std::string("own-pw")}) {
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret;
    EXPECT_EQ(env.find(secret), std::string::npos) << secret;
  }
  // The command line wins over the credential.
  fs::remove(dir_.path / "mysql");  // these runs store nothing
  std::ofstream(dir_.path / "pass") << "wrong\n";
  const std::vector<std::string> credentials{"CREDENTIALS_DIRECTORY=" + dir_.path.string()};
  o = Tool({"-mode", "strict"}, false, nullptr, credentials);
  EXPECT_EQ(o.status, 0) << o.out;
  o = vktest::Run({vktest::Binary("vornakell"), "-p", std::to_string(port_), "-mode", "strict"},
                  credentials);
  EXPECT_EQ(o.status, 77) << o.out;
}

// The service's database credential made but never filled in (the package makes
// /etc/vornakell/mysql empty): a setting to mend, said in one line before the platform is
// asked, not a run that counts every night and stores nothing. -mysql on the command line wins
// over the file, and a run without any database setting still reads and counts.
TEST_F(Outcome, EmptyDatabaseCredentialIsASettingToMend) {
  sim::Config cfg;
  cfg.devices = 10;
  StartSim(cfg);
  const std::vector<std::string> credentials{"CREDENTIALS_DIRECTORY=" + dir_.path.string()};
  const std::string said = "Can't read credential: " + (dir_.path / "mysql").string() +
                           " is empty: write the database connection string there "
                           "(user:password@tcp(host:3306)/database), for the service into "
                           "/etc/vornakell/mysql";
  for (const char* text : {"", "\n"}) {
    std::ofstream(dir_.path / "mysql") << text;
    auto o = Tool({"-mode", "strict", "-metrics", Metrics()}, false, nullptr, credentials);
    EXPECT_EQ(o.status, 78) << o.out;
    EXPECT_EQ(o.out, said);
    EXPECT_EQ(Samples(ReadFile(Metrics()))["vornakell_last_run_exit_status"], "78");
  }
  EXPECT_EQ(sim_->Counters().Requests(sim::kAuthPath), 0);
  EXPECT_EQ(sim_->Counters().Requests(sim::kHistoryPath), 0);

  auto o = Tool({"-mode", "strict"}, true, nullptr, credentials);
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, "10/10(100.000000%)\n");
  EXPECT_EQ(Count(), 10);
  fs::remove(dir_.path / "mysql");
  o = Tool({"-mode", "strict"}, false, nullptr, credentials);
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, "10/10(100.000000%)\n");
}

// Holds the simulator's history requests (beforeHistory) until Release: the first `pass` of
// them are answered at once, the others wait.
class Hold {
 public:
  explicit Hold(int pass = 0) : pass_(pass) {}
  ~Hold() {
    Release();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return inside_ == 0; });
  }
  void Enter() {
    std::unique_lock lock(mu_);
    ++arrived_;
    ++inside_;
    cv_.notify_all();
    if (arrived_ > pass_) cv_.wait(lock, [this] { return released_; });
    --inside_;
    cv_.notify_all();
  }
  // Waits until `n` requests have come; false when they have not within a minute.
  bool Arrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return arrived_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const int pass_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0, inside_ = 0;
  bool released_ = false;
};

// Whether `signal` waits in the process's pending set, not yet taken by the process.
bool Pending(pid_t pid, int signal) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ShdPnd:"))
      return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  }
  return false;
}

// Whether the process has ended (a zombie that its parent has not waited for yet, or gone).
bool Ended(pid_t pid) {
  const auto fields = vktest::StatFields("/proc/" + std::to_string(pid) + "/stat");
  return fields.empty() || fields[0] == "Z";
}

const std::string kStart = "vornakell_last_run_start_timestamp_seconds";

int64_t UnixNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

// A run that dies before its end (SIGKILL: the OOM killer, a power cut) leaves the last run's
// figures and failed batches as they were, with its own start, written before it sent anything,
// after the last run's end: monitoring sees a run that never ended.
TEST_F(Outcome, KilledRunLeavesItsStartAfterTheLastEnd) {
  // What an earlier run's end wrote.
  const std::string lastStart = "# HELP " + kStart + " When the last run started.\n# TYPE " +
                                kStart + " gauge\n" + kStart + " 1766015000\n";
  const std::string lastFigures =
      "# HELP vornakell_last_run_timestamp_seconds When the last run ended, in Unix seconds.\n"
      "# TYPE vornakell_last_run_timestamp_seconds gauge\n"
      "vornakell_last_run_timestamp_seconds 1766016000\n"
      "# HELP vornakell_last_run_exit_status Exit status of the last run.\n"
      "# TYPE vornakell_last_run_exit_status gauge\n"
      "vornakell_last_run_exit_status 1\n"
      "# HELP vornakell_last_success_timestamp_seconds When the last run that stored every "
      "device ended, in Unix seconds.\n"
      "# TYPE vornakell_last_success_timestamp_seconds gauge\n"
      "vornakell_last_success_timestamp_seconds 1765929600\n"
      "# HELP vornakell_batches_failed Batches of the last run that were not read or not "
      "stored.\n"
      "# TYPE vornakell_batches_failed gauge\n"
      "vornakell_batches_failed 1\n"
      "# HELP vornakell_build_info The version of vornakell that made the last run.\n"
      "# TYPE vornakell_build_info gauge\n"
      "vornakell_build_info{version=\"0.95\"} 1\n";
  const std::string lastFailed =
      "{\"first\":10513,\"last\":11024,\"devices\":512,\"error\":\"500 Internal Server "
      "Error\"}\n";
  std::ofstream(Metrics()) << lastStart << lastFigures;
  std::ofstream(dir_.path / "vornakell.failed.jsonl") << lastFailed;

  Hold hold;
  sim::Config cfg;
  cfg.devices = 512;
  cfg.beforeHistory = [&hold](uint32_t) { hold.Enter(); };
  StartSim(cfg);
  const int64_t before = UnixNow();
  std::string whileHeld;
  auto o = Tool({"-mode", "strict", "-metrics", Metrics()}, true, [&](pid_t pid) {
    if (hold.Arrived(1)) whileHeld = ReadFile(Metrics());
    kill(pid, SIGKILL);
  });
  hold.Release();
  EXPECT_EQ(o.status, 128 + SIGKILL);
  EXPECT_EQ(o.out, "");
  const std::string text = ReadFile(Metrics());
  EXPECT_EQ(text, whileHeld);
  // This run's start first, then the last run's figures as they were.
  EXPECT_TRUE(text.starts_with("# HELP " + kStart + " ")) << text;
  EXPECT_TRUE(text.ends_with("\n" + kStart + " " + Samples(text)[kStart] + "\n" + lastFigures))
      << text;
  const int64_t started = std::stoll(Samples(text)[kStart]);
  EXPECT_GE(started, before);
  EXPECT_LE(started, UnixNow());
  EXPECT_GT(started, std::stoll(Samples(text)["vornakell_last_run_timestamp_seconds"]));
  EXPECT_EQ(ReadFile(dir_.path / "vornakell.failed.jsonl"), lastFailed);
  auto check = vktest::Run({"/bin/sh", "-c", "promtool check metrics < \"$0\"", Metrics()});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(Count(), 0);
}

// SIGTERM, SIGINT or SIGHUP while a round of 21 batches is in flight: no batch starts after
// it, those in flight end and are counted, and the run ends with 128 + the signal (with or
// without the metrics file, which says so too), printing why in place of its closing line. Every
// device of the list is accounted for: read, answered without a reading, or left out.
TEST_F(Outcome, SignalStopsTheRunAfterTheBatchesInFlight) {
  constexpr int kInFlight = sim::kPoolSize;
  struct Case {
    int signal;
    bool metrics;
  } cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGHUP, true}, {SIGTERM, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.signal) + (c.metrics ? " with metrics" : " without"));
    fs::remove(Metrics());
    Hold hold;
    sim::Config cfg;
    cfg.devices = (kInFlight + 1) * 512;
    cfg.missingEvery = 7;  // devices that the platform answers without a reading
    cfg.beforeHistory = [&hold](uint32_t) { hold.Enter(); };
    StartSim(cfg);
    const auto ids = sim::DeviceIds(cfg);
    const int silent = static_cast<int>(std::count_if(ids.begin(), ids.begin() + kInFlight * 512,
                                                      [](uint32_t id) { return id % 7 == 0; }));
    ASSERT_GT(silent, 0);
    std::vector<std::string> args{"-mode", "strict"};
    if (c.metrics) args.insert(args.end(), {"-metrics", Metrics()});
    bool taken = false;
    auto o = Tool(args, false, [&](pid_t pid) {
      EXPECT_TRUE(hold.Arrived(kInFlight));
      kill(pid, c.signal);
      // Once the tool has taken the signal, no batch may start: the held ones go on.
      taken = vktest::WaitFor([&] { return !Pending(pid, c.signal); });
      hold.Release();
    });
    EXPECT_TRUE(taken);
    EXPECT_EQ(o.status, 128 + c.signal);
    EXPECT_EQ(o.out, "Stopped by signal " + std::to_string(c.signal));
    EXPECT_EQ(sim_->Counters().Requests(sim::kHistoryPath), kInFlight);
    EXPECT_EQ(fs::exists(Metrics()), c.metrics);
    if (!c.metrics) continue;
    auto m = Samples(ReadFile(Metrics()));
    EXPECT_EQ(m["vornakell_last_run_exit_status"], std::to_string(128 + c.signal));
    EXPECT_EQ(m["vornakell_devices"], std::to_string(cfg.devices));
    EXPECT_EQ(m["vornakell_batches"], std::to_string(kInFlight));
    EXPECT_EQ(m["vornakell_readings"], std::to_string(kInFlight * 512 - silent));
    EXPECT_EQ(m["vornakell_devices_without_reading"], std::to_string(silent));
    // The batch that never started is listed as left out: the readings, the devices without a
    // reading and the devices listed make up the list.
    EXPECT_EQ(m["vornakell_batches_failed"], "1");
    EXPECT_EQ(std::stoi(m["vornakell_readings"]) +
                  std::stoi(m["vornakell_devices_without_reading"]) + 512,
              cfg.devices);
    EXPECT_EQ(ReadFile(dir_.path / "vornakell.failed.jsonl"),
              "{\"first\":" + std::to_string(ids[kInFlight * 512]) + ",\"last\":" +
                  std::to_string(ids.back()) + ",\"devices\":512,\"error\":\"Stopped by signal " +
                  std::to_string(c.signal) + "\"}\n");
    EXPECT_LE(std::stoll(m[kStart]), std::stoll(m["vornakell_last_run_timestamp_seconds"]));
  }
}

// SIGTERM while a -history batch stores its rows, part by part: the part under way ends, no
// further part is stored, and the batch is listed as stopped; the rows that it stored are the
// table's and counted as stored, among the readings got. A row that another session holds locked
// keeps the batch in its third part until the signal has been taken.
TEST_F(Outcome, SignalWhileAHistoryBatchStoresLeavesCountsAsTheTable) {
  sim::Config cfg;
  cfg.devices = 512;
  StartSim(cfg);
  const auto ids = sim::DeviceIds(cfg);
  const std::string plain = dsn_;
  for (const char* params : {"", "?bulk=true"}) {
    SCOPED_TRACE(params);
    dsn_ = plain + params;
    fs::remove(Metrics());
    std::string definition = ReadFile(std::string(VK_SOURCE_DIR) + "/sql/aplus_history.sql");
    definition = std::regex_replace(definition, std::regex("\\baplus_history\\b"), table_);
    Sql(db_, "DROP TABLE IF EXISTS " + table_ + "; " + definition);
    // last7days: eight days, a part of 512 rows each; the third part holds this row.
    const int64_t today = vktest::TodayUtcMidnight();
    const std::string ts = vktest::Expected(ids[100], today - 5 * 86400, "")[0];
    std::thread holder([&] {
      (void)vktest::Run({"/usr/bin/mariadb", "--no-defaults", "-S", db_.socket, "-uroot",
                         "vornakell_test", "-e",
                         "BEGIN; INSERT INTO " + table_ + " VALUES (" + std::to_string(ids[100]) +
                             "," + ts + ",0,0,0,0,0,'held'); SELECT SLEEP(300)"});
    });
    const auto holderId = [&] {
      return Sql(db_,
                 "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                 "'SELECT SLEEP(300)%'");
    };
    ASSERT_TRUE(vktest::WaitFor([&] { return !holderId().empty(); }));
    bool taken = false;
    auto [o, ranOn] = vktest::OnOneDay([&] {
      return Tool(
          {"-mode", "strict", "-history", "-date", "last7days", "-metrics", Metrics()}, true,
          [&](pid_t pid) {
            // Held: the first two parts stored, the third waiting for the held row.
            EXPECT_TRUE(vktest::WaitFor([&] {
              return Count() == 2 * 512 &&
                     Sql(db_,
                         "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                         "'INSERT INTO%'") != "0\n";
            }));
            kill(pid, SIGTERM);
            taken = vktest::WaitFor([&] { return !Pending(pid, SIGTERM); });
            Sql(db_, "KILL " + holderId());
          });
    });
    holder.join();
    ASSERT_EQ(ranOn, today) << "the run began on another day";
    EXPECT_TRUE(taken);
    EXPECT_EQ(o.status, 143) << o.out;
    EXPECT_EQ(o.out, "Stopped by signal 15");
    const auto m = Samples(ReadFile(Metrics()));
    EXPECT_EQ(Count(), 3 * 512);
    EXPECT_EQ(m.at("vornakell_rows_stored"), std::to_string(3 * 512));
    EXPECT_EQ(m.at("vornakell_history_readings"), std::to_string(8 * 512));
    EXPECT_EQ(m.at("vornakell_readings"), "0");
    EXPECT_EQ(m.at("vornakell_batches_failed"), "1");
    EXPECT_EQ(ReadFile(dir_.path / "vornakell.failed.jsonl"),
              "{\"first\":" + std::to_string(ids.front()) +
                  ",\"last\":" + std::to_string(ids.back()) +
                  ",\"devices\":512,\"error\":\"Stopped by signal 15\"}\n");
  }
}

// A request that would take long (the platform holds it) when SIGTERM comes: the run waits a
// few seconds for it, then ends without it, counting only the batch that ended, whose rows are
// in the table. The target is 10 s; the bound here leaves room for the sanitizers.
TEST_F(Outcome, SignalEndsTheRunInTimeWhileARequestHangs) {
  Hold hold(1);  // the first batch is answered, the second held
  sim::Config cfg;
  cfg.devices = 2 * 512;
  cfg.beforeHistory = [&hold](uint32_t) { hold.Enter(); };
  StartSim(cfg);
  std::optional<std::chrono::duration<double>> took;
  auto o = Tool({"-mode", "strict", "-metrics", Metrics()}, true, [&](pid_t pid) {
    // Both batches asked for, and the answered one stored.
    EXPECT_TRUE(hold.Arrived(2));
    EXPECT_TRUE(vktest::WaitFor([&] { return Count() == 512; }));
    const auto signalled = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    if (vktest::WaitFor([&] { return Ended(pid); }, std::chrono::seconds(60))) {
      took = std::chrono::steady_clock::now() - signalled;
    } else {
      kill(pid, SIGKILL);
    }
  });
  hold.Release();
  ASSERT_TRUE(took) << "the tool did not end within a minute of SIGTERM";
  std::printf("the tool ended %.2f s after SIGTERM while a request was held\n", took->count());
  EXPECT_LT(took->count(), 30.0);
  // What the README promises: a stop ends within 10 s, whatever a request takes.
  EXPECT_LT(took->count(), 10.0);
  EXPECT_EQ(o.status, 143);
  EXPECT_EQ(o.out, "Stopped by signal 15");
  auto m = Samples(ReadFile(Metrics()));
  EXPECT_EQ(m["vornakell_last_run_exit_status"], "143");
  EXPECT_EQ(m["vornakell_batches"], "2");
  EXPECT_EQ(m["vornakell_readings"], "512");
  EXPECT_EQ(m["vornakell_rows_stored"], "512");
  // The batch still in flight, whichever of the two it is, is listed as left out.
  EXPECT_EQ(m["vornakell_batches_failed"], "1");
  const auto ids = sim::DeviceIds(cfg);
  const size_t held = Rows().contains(ids[0]) ? 512 : 0;
  EXPECT_EQ(ReadFile(dir_.path / "vornakell.failed.jsonl"),
            "{\"first\":" + std::to_string(ids[held]) +
                ",\"last\":" + std::to_string(ids[held + 511]) +
                ",\"devices\":512,\"error\":\"Stopped by signal 15\"}\n");
  EXPECT_EQ(Count(), 512);
}

// With standard output in the journal (JOURNAL_STREAM names it, as systemd sets it), every
// message is a line of its own with its priority, progress lines and repeats left out, and the
// run's figures close it. With JOURNAL_STREAM naming another file the output is byte for byte
// that of a terminal.
TEST_F(Outcome, JournalLinesOnlyWhenStandardOutputIsTheJournal) {
  sim::Config cfg;
  cfg.devices = 1024;
  cfg.faults.push_back(sim::Fault{
      .path = std::string(sim::kHistoryPath), .status = 500, .device = vktest::FirstOfBatch(1)});
  StartSim(cfg);
  const fs::path out = dir_.path / "stdout", other = dir_.path / "other";
  std::ofstream(out).flush();
  std::ofstream(other).flush();
  const fs::path metrics = dir_.path / "missing" / "vornakell.prom";
  // Runs the tool with its standard output in `out`; gives what it wrote there.
  auto run = [&](const std::string& mode, const fs::path& journal) {
    struct stat st {};
    EXPECT_EQ(stat(journal.c_str(), &st), 0);
    auto o = vktest::Run({"/bin/sh", "-c", "exec \"$0\" \"$@\" > \"$VK_OUT\"",
                          vktest::Binary("vornakell"), "-p", std::to_string(port_), "-pass",
                          vktest::kSimPassword, "-mode", mode, "-metrics", metrics.string()},
                         {"VK_OUT=" + out.string(), "JOURNAL_STREAM=" + std::to_string(st.st_dev) +
                                                        ":" + std::to_string(st.st_ino)});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    return std::regex_replace(ReadFile(out), std::regex("(Elapsed|elapsed|\\)) [0-9]+ sec"),
                              "$1 N sec");
  };
  const std::string noMetrics =
      "Can't write metrics: " + metrics.string() + ": No such file or directory";
  const std::string noFailed =
      "Can't write metrics: " + (dir_.path / "missing" / "vornakell.failed.jsonl").string() +
      ": No such file or directory";
  const std::string noFiles = noFailed + "\n<3>" + noMetrics;
  const std::string failed = "Can't read meterings: 500 Internal Server Error";
  const std::string error = "500 Internal Server Error";
  // In the journal the failed batch is one entry (its text is not repeated), and the run's
  // figures are the last entry, in either mode.
  const std::string figures =
      "<5>Run ended: status 1, devices 1024, read 512, without a reading 0, rows stored 0, "
      "batches failed 1, devices failed 0, elapsed N sec\n";
  EXPECT_EQ(run("normal", out), "<3>" + noMetrics + "\n<6>vornakell  v.0.95  Kelvra \n" +
                                    "<6>Got list of 1024 devices\n<3>" + failed +
                                    "\n<5>Sucsessfully finished. Got 50.000000% of 1024 "
                                    "devices. Elapsed N sec\n<3>" +
                                    noFiles + "\n" + figures);
  EXPECT_EQ(run("strict", out), "<3>" + noMetrics + "\n<3>" + failed +
                                    "\n<5>512/1024(50.000000%)\n<3>" + noFiles + "\n" + figures);

  EXPECT_EQ(run("strict", other),
            noMetrics + failed + error + "512/1024(50.000000%)\n" + noFailed + noMetrics);
  // The batches end in either order.
  const std::string progress = "512 of 512 daily meterings got(1024) N sec\r";
  const std::string start =
      noMetrics + "vornakell  v.0.95  Kelvra \r\n\r\nGot list of 1024 devices\n";
  const std::string end = "Sucsessfully finished. Got 50.000000% of 1024 devices. Elapsed N sec\n" +
                          noFailed + noMetrics;
  const std::string normal = run("normal", other);
  EXPECT_TRUE(normal == start + progress + failed + error + end ||
              normal == start + failed + error + progress + end)
      << normal;
}

// The package version with its Debian revision, and the source revision: two builds of one
// package version differ. The metrics name both too (above). In a git checkout the revision
// names one of its commits (with "-dirty" when tracked files had changed), else it is "unknown".
TEST(CommandLine, VersionPrintsThePackageVersionAndTheSourceRevision) {
  const std::string revision = BuildRevision();
  auto o = vktest::Run({vktest::Binary("vornakell"), "-version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "vornakell 0.95-4 (" + revision + ")\n");
  EXPECT_EQ(o.err, "");
  if (!fs::exists(fs::path(VK_SOURCE_DIR) / ".git")) {
    EXPECT_EQ(revision, "unknown");
    return;
  }
  const std::string commit = revision.substr(0, revision.rfind("-dirty"));
  auto git =
      vktest::Run({"/bin/sh", "-c", "exec git -C \"$0\" rev-parse -q --verify \"$1^{commit}\"",
                   VK_SOURCE_DIR, commit});
  EXPECT_EQ(git.status, 0) << revision << " names no commit of " << VK_SOURCE_DIR;
}

}  // namespace
