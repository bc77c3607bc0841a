// What a run leaves for the operators of many boards: its exit status, the metrics file that
// node_exporter serves, the batches that it left out, the clock check and the secrets taken
// from systemd's credentials.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_fixture.h"

namespace {

namespace fs = std::filesystem;
using vktest::EndToEnd;
using vktest::Sql;

const char kFaketime[] = "/usr/lib/" VK_LIBRARY_ARCH "/faketime/libfaketime.so.1";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The samples of a Prometheus text: name (with labels) -> value.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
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
  EXPECT_EQ(m["vornakell_last_run_exit_status"], "1");
  EXPECT_FALSE(m.contains("vornakell_last_success_timestamp_seconds"));
  EXPECT_EQ(m["vornakell_devices"], "1500");
  EXPECT_EQ(m["vornakell_readings"], std::to_string(read));
  EXPECT_EQ(m["vornakell_rows_stored"], std::to_string(read));
  EXPECT_EQ(m["vornakell_batches"], "3");
  EXPECT_EQ(m["vornakell_batches_failed"], "1");
  EXPECT_EQ(m["vornakell_retries"], "0");
  EXPECT_EQ(m["vornakell_build_info{version=\"0.95\"}"], "1");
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

// Each end of a run has its status; the printed texts are those of a run without the metrics
// file, which every end writes.
TEST_F(Outcome, ExitStatusOfEachEnd) {
  sim::Config cfg;
  cfg.devices = 10;
  StartSim(cfg);
  Sql(db_, "CREATE USER IF NOT EXISTS vk_outcome@'%' IDENTIFIED BY 'own-pw'");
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
       "Error 1146: Table 'vornakell_test.no_such_table' doesn't exist"},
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
      {{"-mysql", "vk_outcome:own-pw@tcp(127.0.0.1:1)/x"}, 1, ""},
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

// A metrics file that cannot be written is reported; the run's status stays its own.
TEST_F(Outcome, UnwritableMetricsFileLeavesTheStatus) {
  sim::Config cfg;
  cfg.devices = 10;
  StartSim(cfg);
  const std::string file = (dir_.path / "missing" / "vornakell.prom").string();
  auto o = Tool({"-mode", "strict", "-metrics", file});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.out.starts_with("10/10(100.000000%)\nCan't write metrics: " +
                                (dir_.path / "missing" / "vornakell.failed.jsonl").string() + ": "))
      << o.out;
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
  struct Case {
    std::string offset;
    int status;
    std::string out;
  } cases[] = {
      {"-2h", 75, "Clock is 7200 sec behind the platform's"},
      {"+11m", 75, "Clock is 660 sec ahead of the platform's"},
      {"-9m", 0, "10/10(100.000000%)\n"},
      {"+9m", 0, "10/10(100.000000%)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto o = Tool({"-mode", "strict", "-metrics", Metrics()}, true, nullptr,
                  {std::string("LD_PRELOAD=") + kFaketime, "FAKETIME=" + c.offset,
                   "FAKETIME_DONT_FAKE_MONOTONIC=1"});
    EXPECT_EQ(o.status, c.status) << o.out;
    EXPECT_TRUE(o.out.starts_with(c.out)) << o.out;
    if (c.status != 0) {
      EXPECT_TRUE(std::regex_match(
          o.out, std::regex("Clock is [0-9]+ sec (behind|ahead of) the platform's \\(Date: "
                            "[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT\\), "
                            "more than 600 sec: check the time sync")))
          << o.out;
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

TEST(CommandLine, VersionPrintsTheVersion) {
  auto o = vktest::Run({vktest::Binary("vornakell"), "-version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "vornakell 0.95\n");
  EXPECT_EQ(o.err, "");
}

}  // namespace
