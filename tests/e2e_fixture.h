#pragma once
// What the end-to-end tests share: runs of the real binary against the simulator and a
// private MariaDB, and the rows that a run should leave in its table.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim.h"
#include "tests/batches.h"
#include "tests/process.h"
#include "tests/test_db.h"

namespace vktest {

using Row = std::vector<std::string>;  // ts, summ, T1..T4, ip
using RowMap = std::map<uint32_t, Row>;

inline const char kBanner[] = "vornakell  v.0.95  Kelvra \r\n\r\n";
inline const std::string kSimPassword = "pw-e2e";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;  // the sanitizers reserve terabytes of address space
#else
inline constexpr bool kSanitized = false;
#endif

// Runs SQL as root on a private server; gives the tab-separated result.
inline std::string Sql(const vk_test::TestServer& db, const std::string& statements) {
  auto o = Run({"/usr/bin/mariadb", "--no-defaults", "-S", db.socket, "-uroot", "-B", "-N",
                "vornakell_test", "-e", statements});
  EXPECT_EQ(o.status, 0) << o.err;
  return o.out;
}

// 00:00:00 UTC of today's local date, in Unix seconds.
inline int64_t TodayUtcMidnight() {
  std::time_t t = std::time(nullptr);
  std::tm lt{};
  localtime_r(&t, &lt);
  using namespace std::chrono;
  auto d = sys_days(year(lt.tm_year + 1900) / month(lt.tm_mon + 1) / day(lt.tm_mday));
  return d.time_since_epoch().count() * 86400;
}

// Runs `runs` (runs of the tool, and what a test gathers from them) once more when the local
// date changed while it ran. A run reads the day of its own start, so runs that a test compares
// with each other, or with the rows of a day, must all start on one day, whatever the time of
// day. Gives what `runs` gave and that day's 00:00:00 UTC in Unix seconds.
template <class F>
auto OnOneDay(F runs) {
  for (;;) {
    const int64_t day = TodayUtcMidnight();
    auto gathered = runs();
    if (TodayUtcMidnight() == day) return std::pair{std::move(gathered), day};
  }
}

// The row that the tool should store for a device's reading of a day.
inline Row Expected(uint32_t id, int64_t day, const std::string& ip) {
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

inline RowMap TableRows(const vk_test::TestServer& db, const std::string& table) {
  RowMap rows;
  std::istringstream in(Sql(db, "SELECT modem_id, ts, summ, T1, T2, T3, T4, ip FROM " + table));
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

// The strict summary line, with the percentage computed as the tool does.
inline std::string Summary(int delivered, int devices) {
  float pct = static_cast<float>(delivered) / static_cast<float>(devices) * 100.0f;
  char line[128];
  std::snprintf(line, sizeof line, "%d/%d(%f%%)\n", delivered, devices, pct);
  return line;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The samples of a Prometheus text: name (with labels) -> value.
inline std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

// The failed batches' file beside the metrics file `metrics` (*.prom).
inline std::string FailedBatchesFile(const std::string& metrics) {
  return metrics.substr(0, metrics.size() - 5) + ".failed.jsonl";
}

inline size_t Occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// How a strict run of whole batches of 512 devices, every one with a reading, ended under
// faults of the database.
struct Outcome {
  int reported = 0;      // batches reported as not stored
  int incomplete = 0;    // batches with rows missing from the table
  bool counted = false;  // the summary counts exactly the devices of the batches not reported
};

// Judges the run's output and the rows it left. No reading may be lost silently: a batch
// that is not reported must be stored whole, so `incomplete` must not exceed `reported`.
// (The summary follows the last error text on the same line, so it is compared as a whole.)
inline Outcome Judge(const Output& o, const RowMap& rows, const sim::Config& cfg) {
  Outcome r;
  r.reported = static_cast<int>(Occurrences(o.out, "Can't insert data: "));
  const int batch = static_cast<int>(kBatchSize);
  r.counted = o.out.ends_with(Summary(cfg.devices - batch * r.reported, cfg.devices));
  auto ids = sim::DeviceIds(cfg);
  for (size_t b = 0; b * kBatchSize < ids.size(); ++b) {
    bool complete = true;
    for (size_t i = b * kBatchSize; i < std::min(ids.size(), (b + 1) * kBatchSize); ++i) {
      complete = complete && rows.contains(ids[i]);
    }
    r.incomplete += complete ? 0 : 1;
  }
  return r;
}

// Waits up to `limit` for `done`, checking every 10 ms.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A MariaDB of one test's own (tests/mariadb.sh), for faults that would disturb the servers
// that all tests share: it can be shut down in the middle of a run and started again with
// its data.
class PrivateServer {
 public:
  PrivateServer() : name_("mariadb-own-" + std::to_string(getpid())) {
    auto o = Run({Script(), "start", std::string(VK_BINARY_DIR) + "/" + name_});
    EXPECT_EQ(o.status, 0) << o.err;
    server = vk_test::FindServer(name_);
  }
  ~PrivateServer() { Run({Script(), "stop", std::string(VK_BINARY_DIR) + "/" + name_}); }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  // Shuts the server down the regular way and waits until it has gone.
  bool Stop() {
    std::ifstream pidFile(server->dir + "/mysqld.pid");
    pid_t pid = 0;
    if (!(pidFile >> pid) || pid <= 0) return false;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string all(std::istreambuf_iterator<char>(cmdline), {});
    argv_.clear();
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\0', at);
      argv_.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    if (argv_.empty() || kill(pid, SIGTERM) != 0) return false;
    running_ = false;
    return WaitFor([&] { return kill(pid, 0) != 0; });
  }

  // Starts the server again on its data, port and socket, as Stop found it.
  bool Restart() {
    std::vector<std::string> args{"/bin/sh", "-c",
                                  "setsid \"$0\" \"$@\" </dev/null >/dev/null 2>&1 &"};
    args.insert(args.end(), argv_.begin(), argv_.end());
    if (Run(args).status != 0) return false;
    running_ = WaitFor([&] {
      return Run({"/usr/bin/mariadb", "--no-defaults", "-S", server->socket, "-uroot", "-e",
                  "SELECT 1"})
                 .status == 0;
    });
    return running_;
  }

  bool Running() const { return server && running_; }

  std::optional<vk_test::TestServer> server;

 private:
  static std::string Script() { return std::string(VK_SOURCE_DIR) + "/tests/mariadb.sh"; }

  std::string name_;
  std::vector<std::string> argv_;
  bool running_ = true;
};

// One test's table (a copy of the reference table aplus) on the shared private server, the
// simulator, and runs of the tool against both.
class EndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    auto db = vk_test::FindServer();
    ASSERT_TRUE(db.has_value()) << "the private MariaDB is not running";
    // Runs of the same test at once (tests/midnight.sh beside the plain suite) use tables of
    // their own.
    const char* prefix = std::getenv("VK_TABLE_PREFIX");
    table_ = std::string(prefix != nullptr ? prefix : "t") + "_" +
             testing::UnitTest::GetInstance()->current_test_info()->name();
    std::ranges::replace(table_, '/', '_');  // a parametrized test's name: "Name/param"
    ASSERT_LE(table_.size(), 64u) << "a table name holds at most 64 characters";
    UseServer(*db);
  }
  void TearDown() override {
    if (!own_ || own_->Running()) Sql(db_, "DROP TABLE IF EXISTS " + table_);
  }

  // Moves the test's table, and the tool's connection string, to `db`.
  void UseServer(const vk_test::TestServer& db) {
    if (!db_.socket.empty()) Sql(db_, "DROP TABLE IF EXISTS " + table_);
    db_ = db;
    dsn_ = db.dsn;
    Sql(db_, "DROP TABLE IF EXISTS " + table_ + "; CREATE TABLE " + table_ + " LIKE aplus;");
  }

  // Starts a server of the test's own (PrivateServer) and moves the table there.
  bool UseOwnServer() {
    own_ = std::make_unique<PrivateServer>();
    if (!own_->server) return false;
    UseServer(*own_->server);
    return true;
  }

  // An account of the test's own on the current server, so that its connections can be told
  // from those of other tests; the tool's connection string uses it from now on.
  void UseOwnAccount(const std::string& user, const std::string& parameters = "") {
    Sql(db_, "CREATE USER IF NOT EXISTS " + user + "@'%' IDENTIFIED BY 'own-pw'; GRANT ALL ON " +
                 "vornakell_test.* TO " + user + "@'%';");
    dsn_ = user + ":own-pw@tcp(127.0.0.1:" + db_.port + ")/vornakell_test" + parameters;
  }

  void StartSim(sim::Config cfg) {
    cfg.password = kSimPassword;
    cfg_ = cfg;
    sim_ = std::make_unique<sim::Simulator>(cfg);
    port_ = sim_->Start();
    ASSERT_GT(port_, 0);
  }

  // Runs the tool with the connection options first, then `extra`.
  Output Tool(std::vector<std::string> extra, bool withDb = true,
              const std::function<void(pid_t)>& during = nullptr,
              const std::vector<std::string>& env = {}) {
    std::vector<std::string> args{Binary("vornakell"),   "-host", "http://127.0.0.1", "-p",
                                  std::to_string(port_), "-pass", kSimPassword};
    if (withDb) args.insert(args.end(), {"-mysql", dsn_, "-table", table_});
    args.insert(args.end(), extra.begin(), extra.end());
    runDay_ = TodayUtcMidnight();
    return vktest::Run(args, env, during);
  }

  // 00:00:00 UTC of the local date on which the last Tool run started: the day that the run
  // read, also when it went on past midnight.
  int64_t RunDay() const { return runDay_; }

  RowMap Rows() { return TableRows(db_, table_); }

  // A strict run into the emptied table with `params` after the server's connection string:
  // every device is counted, and its reading of yesterday stored.
  void ExpectStrictRunStoresAll(const std::string& params) {
    SCOPED_TRACE(params);
    Sql(db_, "DELETE FROM " + table_);
    dsn_ = db_.dsn + params;
    auto [o, today] = OnOneDay([&] { return Tool({"-mode", "strict"}); });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, Summary(cfg_.devices, cfg_.devices));
    EXPECT_EQ(Rows(), ExpectedRows(today - 86400, "-host"));
  }

  // The rows of every device of the simulator's list that has readings, with the reading
  // of `day`; with `batches`, of the devices of those batches (0 = the first 512) only.
  RowMap ExpectedRows(int64_t day, const std::string& ip,
                      const std::optional<std::set<size_t>>& batches = std::nullopt) const {
    RowMap rows;
    auto ids = sim::DeviceIds(cfg_);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (batches && !batches->contains(i / kBatchSize)) continue;
      if (cfg_.missingEvery > 0 && ids[i] % cfg_.missingEvery == 0) continue;
      rows[ids[i]] = Expected(ids[i], day, ip);
    }
    return rows;
  }

  // The number of rows that the table holds now.
  int Count() { return std::stoi(Sql(db_, "SELECT COUNT(*) FROM " + table_)); }

  std::unique_ptr<PrivateServer> own_;  // when the test has a server of its own
  vk_test::TestServer db_;
  std::string dsn_;  // the tool's -mysql
  std::string table_;
  sim::Config cfg_;
  std::unique_ptr<sim::Simulator> sim_;
  int port_ = 0;
  int64_t runDay_ = 0;
};

}  // namespace vktest
