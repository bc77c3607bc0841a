// vornakell-bench: runs the collector against the simulator and a private MariaDB (both as
// child processes of their own) and prints one table per scenario, with medians of a few
// runs, and at the end a table of the targets, each with its measured ratio. Started by
// bench/run.sh, which also starts and removes the server. S4 ("remote platform") runs against
// a simulator with a lognormal answer-time tail and one with a slow shared link, and sets each
// figure beside the limit that the simulator reports for the same run.
//
//   vornakell-bench --db DIR [--runs N] [--devices N] [--small N]
//
// DIR is a server directory made by tests/mariadb.sh. The programs are found beside this
// one (bench/) and in its parent directory (the build directory).

#include <fcntl.h>
#include <mysql.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/connection.h"
#include "api/driver_tervane7.h"
#include "api/telecom.h"
#include "vornakell/dates.h"
#include "vornakell/db/dsn.h"
#include "vornakell/upsert.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kBatch = vornakell::kBatchSize;
constexpr int kWorkers = vornakell::kMaxWorkers;
constexpr const char* kTable = "aplus";
// S4 "remote platform": history answers wait a lognormal time (median 300 ms, sigma 0.8) for
// kTailDevices devices; then all replies share one link of kLinkRate bytes a second for
// kLinkDevices devices' last 30 days.
constexpr int kTailDevices = 50000;
constexpr int kLinkDevices = 5000;
constexpr int64_t kLinkRate = 4'000'000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "vornakell-bench: %s\n", what.c_str());
  std::exit(1);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string FirstLine(const fs::path& p) {
  std::string text = ReadFile(p);
  return text.substr(0, text.find('\n'));
}

// --- child processes -----------------------------------------------------------------------

pid_t Spawn(const std::vector<std::string>& argv, const fs::path& output) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) Die("cannot start " + argv[0]);
  return pid;
}

struct Measured {
  double wall = 0;    // seconds
  double cpu = 0;     // user + system seconds
  double rssMiB = 0;  // peak resident set
  int status = -1;
  std::string output;
};

// Runs a program to its end; its resource use comes from wait4.
Measured RunMeasured(const std::vector<std::string>& argv, const fs::path& output) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = Spawn(argv, output);
  int ws = 0;
  rusage ru{};
  if (wait4(pid, &ws, 0, &ru) != pid) Die("wait4 failed");
  Measured m;
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto secs = [](timeval t) { return t.tv_sec + t.tv_usec / 1e6; };
  m.cpu = secs(ru.ru_utime) + secs(ru.ru_stime);
  m.rssMiB = ru.ru_maxrss / 1024.0;
  m.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  m.output = ReadFile(output);
  return m;
}

// User + system seconds that a running process has used so far.
double ProcessCpu(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The simulator as a process of its own, so that its CPU is never counted as the client's.
class Sim {
 public:
  // `extra`: more options of the simulator (a far platform's answer times, link, gzip).
  Sim(const fs::path& binary, const fs::path& work, int devices,
      const std::vector<std::string>& extra = {})
      : work_(work) {
    fs::remove(work_ / "port");
    fs::remove(work_ / "stats.json");
    std::vector<std::string> argv = {
        binary.string(),           "--devices",    std::to_string(devices),        "--port-file",
        (work_ / "port").string(), "--stats-file", (work_ / "stats.json").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = Spawn(argv, work_ / "sim.log");
    for (int i = 0; i < 200 && !fs::exists(work_ / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    port_ = std::atoi(FirstLine(work_ / "port").c_str());
    if (port_ <= 0) Die("the simulator did not start: " + ReadFile(work_ / "sim.log"));
  }
  ~Sim() { Stop(); }

  int port() const { return port_; }
  double Cpu() const { return ProcessCpu(pid_); }

  // Stops the simulator; gives the counters of its stats file (connections, wire bytes,
  // answer times).
  nlohmann::json Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      stats_ = nlohmann::json::parse(ReadFile(work_ / "stats.json"), nullptr, false);
      if (!stats_.is_object()) stats_ = nlohmann::json::object();
    }
    return stats_;
  }

 private:
  fs::path work_;
  pid_t pid_ = -1;
  int port_ = 0;
  nlohmann::json stats_;
};

// --- the database ----------------------------------------------------------------------------

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};

// Root's session on the private server, for emptying and counting the table.
class Admin {
 public:
  Admin(const std::string& socket, pid_t server) : m_(mysql_init(nullptr)), server_(server) {
    if (!mysql_real_connect(m_.get(), "localhost", "root", nullptr, "vornakell_test", 0,
                            socket.c_str(), 0)) {
      Die(std::string("cannot reach the private MariaDB: ") + mysql_error(m_.get()));
    }
  }
  void Exec(const std::string& q) {
    if (mysql_query(m_.get(), q.c_str()) != 0) Die(q + ": " + mysql_error(m_.get()));
  }
  double ServerCpu() const { return ProcessCpu(server_); }
  int64_t Count() { return Number(std::string("SELECT COUNT(*) FROM ") + kTable); }
  // Rows written to tables (not temporary ones) since the server started; it grows within a
  // statement, so that a statement that stores a whole batch also shows its progress.
  int64_t RowsWritten() { return Status("'HANDLER_WRITE'"); }
  // INSERT executions since the server started: each execution of a prepared INSERT counts
  // once, whatever its array size, as does a text INSERT of many rows.
  int64_t InsertExecutions() { return Status("'COM_INSERT'"); }
  // The logins that the server has accepted since it started.
  int64_t Logins() { return Status("'CONNECTIONS'"); }

 private:
  int64_t Status(const std::string& names) {
    const int64_t n = Number(
        "SELECT SUM(VARIABLE_VALUE) FROM information_schema.GLOBAL_STATUS "
        "WHERE VARIABLE_NAME IN (" +
        names + ")");
    if (n < 0) Die("the server has no status variable " + names);
    return n;
  }
  int64_t Number(const std::string& q) {
    Exec(q);
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> res(mysql_store_result(m_.get()),
                                                         mysql_free_result);
    MYSQL_ROW row = res ? mysql_fetch_row(res.get()) : nullptr;
    return row && row[0] ? std::atoll(row[0]) : -1;
  }
  std::unique_ptr<MYSQL, MysqlCloser> m_;
  pid_t server_;
};

// Reads the server's count of written rows every 10 ms while a run goes on. Gives the time
// between the first and the last written row in which no row was written: the collector's
// pauses between rounds of batches (logins, history requests, a round's slowest batch), and
// on a busy machine the moments in which the server got no CPU at all, which the insert
// limit's runs show alone.
class InsertGaps {
 public:
  InsertGaps(const std::string& socket, pid_t server) : admin_(socket, server) {
    thread_ = std::thread([this] {
      while (!stop_) {
        samples_.emplace_back(std::chrono::steady_clock::now(), admin_.RowsWritten());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~InsertGaps() { Stop(); }

  double Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    size_t first = 0, last = 0;
    for (size_t i = 1; i < samples_.size(); ++i) {
      if (samples_[i].second == samples_[i - 1].second) continue;
      if (first == 0) first = i;
      last = i;
    }
    double idle = 0;
    for (size_t i = first + 1; first > 0 && i <= last; ++i) {
      if (samples_[i].second == samples_[i - 1].second) {
        idle += std::chrono::duration<double>(samples_[i].first - samples_[i - 1].first).count();
      }
    }
    return idle;
  }

 private:
  Admin admin_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, int64_t>> samples_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// --- statistics and tables -------------------------------------------------------------------

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Line {
  Line(std::string m, std::vector<double> r, int d = 2, std::string n = {})
      : measure(std::move(m)), runs(std::move(r)), decimals(d), note(std::move(n)) {}
  std::string measure;
  std::vector<double> runs;  // one value per run; the table shows their median
  int decimals;
  std::string note;
  double median() const { return Median(runs); }
};

void PrintTable(const std::string& title, const std::vector<Line>& lines) {
  std::printf("\n%s\n", title.c_str());
  std::printf("| %-48s | %12s | %-30s | %s\n", "measure", "median", "runs", "target / note");
  std::printf("|%s|%s|%s|%s\n", std::string(50, '-').c_str(), std::string(14, '-').c_str(),
              std::string(32, '-').c_str(), std::string(14, '-').c_str());
  for (const Line& l : lines) {
    std::string runs;
    char buf[64];
    for (double v : l.runs) {
      std::snprintf(buf, sizeof buf, "%s%.*f", runs.empty() ? "" : " ", l.decimals, v);
      runs += buf;
    }
    std::printf("| %-48s | %12.*f | %-30s | %s\n", l.measure.c_str(), l.decimals, l.median(),
                runs.c_str(), l.note.c_str());
  }
  std::fflush(stdout);
}

std::string Verdict(bool met) { return met ? "met" : "NOT met"; }

std::string LoadAverage() { return FirstLine("/proc/loadavg"); }

// CPU seconds that all processes of the machine used so far (the busy time of /proc/stat).
double MachineCpu() {
  std::istringstream fields(FirstLine("/proc/stat"));
  std::string cpu;
  fields >> cpu;
  double busy = 0;
  unsigned long long v = 0;
  // user, nice, system, (idle, iowait,) irq, softirq; not the hypervisor's steal, nor guest
  // time, which user and nice already hold
  for (int i = 0; i < 7 && fields >> v; ++i) {
    if (i != 3 && i != 4) busy += static_cast<double>(v);
  }
  return busy / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double SelfCpu() { return ProcessCpu(getpid()); }

// The CPU that processes outside a run used while it went on: the machine's busy time less
// what the run's processes (and this one, which samples the server) used.
class OtherCpu {
 public:
  OtherCpu() : machine0_(MachineCpu()), self0_(SelfCpu()) {}
  double Stop(double runCpu) const {
    return MachineCpu() - machine0_ - (SelfCpu() - self0_) - runCpu;
  }

 private:
  double machine0_, self0_;
};

// --- scenarios -------------------------------------------------------------------------------

struct Setup {
  fs::path buildDir;
  std::string socket;  // of the database server, for root
  pid_t server = 0;    // the database server's process
  fs::path work;
  std::string dsn;
  vornakell::DSN db;
  std::string host;
  std::string port;
};

struct ToolRun {
  Measured m;
  double simCpu = 0;
  nlohmann::json simStats;  // the simulator's counters at the end
  int64_t connections = -1;
  int64_t delivered = 0;
  int64_t rows = 0;
  int64_t logins = 0;      // at the database server
  int64_t executions = 0;  // INSERT executions at the database server
  double serverCpu = 0;
  double insertGaps = 0;  // seconds without an inserted row between the first and the last
  double otherCpu = 0;    // CPU s of the machine's other processes meanwhile
};

// One run of the collector on `devices` devices with the connection string `dsn`; the table
// is emptied before it. A failed run ends the bench unless `mayFail`. `simArgs` go to the
// simulator, `toolArgs` to the collector after the others.
ToolRun RunTool(const Setup& s, Admin& admin, int devices, const std::string& date,
                const std::string& dsn, bool mayFail = false,
                const std::vector<std::string>& simArgs = {},
                const std::vector<std::string>& toolArgs = {}) {
  Sim sim(s.buildDir / "vornakell-sim", s.work, devices, simArgs);
  admin.Exec(std::string("TRUNCATE TABLE ") + kTable);
  std::vector<std::string> argv = {(s.buildDir / "vornakell").string(),
                                   "-host",
                                   "http://127.0.0.1",
                                   "-p",
                                   std::to_string(sim.port()),
                                   "-date",
                                   date,
                                   "-mode",
                                   "strict",
                                   "-mysql",
                                   dsn,
                                   "-table",
                                   kTable};
  argv.insert(argv.end(), toolArgs.begin(), toolArgs.end());
  ToolRun r;
  const double cpu0 = sim.Cpu();
  const int64_t logins0 = admin.Logins();
  const int64_t executions0 = admin.InsertExecutions();
  const double serverCpu0 = admin.ServerCpu();
  const OtherCpu other;
  InsertGaps gaps(s.socket, s.server);
  r.m = RunMeasured(argv, s.work / "vornakell.log");
  r.insertGaps = gaps.Stop();
  r.serverCpu = admin.ServerCpu() - serverCpu0;
  r.simCpu = sim.Cpu() - cpu0;
  r.otherCpu = other.Stop(r.m.cpu + r.serverCpu + r.simCpu);
  r.logins = admin.Logins() - logins0;
  r.executions = admin.InsertExecutions() - executions0;
  r.simStats = sim.Stop();
  r.connections = r.simStats.value("connections", int64_t{-1});
  r.delivered = std::atoll(r.m.output.c_str());  // "delivered/count(percent%)"
  r.rows = admin.Count();
  if (r.m.status != 0 && !mayFail) Die("vornakell failed: " + r.m.output);
  return r;
}

struct LimitRun {
  Measured m;
  double serverCpu = 0;
  double insertGaps = 0;
  double otherCpu = 0;
  double rowsPerSecond = 0;
};

// The limit on the rows that S1 stores, those of `devices` devices for yesterday, on
// `connections` connections with `perExecution` rows per execution (1 or 512).
LimitRun RunInsertLimit(const Setup& s, Admin& admin, int devices, int connections,
                        int perExecution) {
  auto interval = vornakell::ReadingInterval("yesterday", std::chrono::system_clock::now());
  if (!interval) Die(interval.error().text);
  admin.Exec(std::string("TRUNCATE TABLE ") + kTable);
  const double serverCpu0 = admin.ServerCpu();
  const OtherCpu other;
  InsertGaps gaps(s.socket, s.server);  // as in the collector's runs, for the same load
  LimitRun r;
  r.m = RunMeasured({(s.buildDir / "bench" / "vornakell-insert-limit").string(), s.host, s.port,
                     s.db.user, s.db.password, s.db.dbname, kTable, std::to_string(devices),
                     std::to_string(interval->from.time_since_epoch().count()),
                     std::to_string(connections), std::to_string(perExecution)},
                    s.work / "insert-limit.log");
  if (r.m.status != 0) Die("vornakell-insert-limit failed: " + r.m.output);
  r.insertGaps = gaps.Stop();
  r.serverCpu = admin.ServerCpu() - serverCpu0;
  r.otherCpu = other.Stop(r.m.cpu + r.serverCpu);
  const size_t at = r.m.output.find("rows_per_s ");
  r.rowsPerSecond = at == std::string::npos ? 0 : std::atof(r.m.output.c_str() + at + 11);
  return r;
}

// The bytes of the 21 history replies that S2's first 21 batches receive at once.
double ReplyBytesInFlight(const Setup& s, int devices) {
  Sim sim(s.buildDir / "vornakell-sim", s.work, devices);
  auto conn =
      api::NewConnection("http://127.0.0.1", sim.port(), "admin", "", std::chrono::seconds(120));
  if (!conn) Die("login at the simulator failed: " + conn.error().text);
  const auto now = std::chrono::system_clock::now();
  auto ids = api::TelecomDeviceOnlineList(**conn, vornakell::FiveYearsBefore(now), now);
  auto interval = vornakell::ReadingInterval("last30days", now);
  if (!ids || !interval) Die("cannot list the simulator's devices");
  double bytes = 0;
  for (size_t off = 0; off < ids->size(); off += kBatch) {
    std::span<const uint32_t> batch(ids->data() + off, std::min<size_t>(kBatch, ids->size() - off));
    auto body =
        (*conn)->GETRequest(api::DriverTervane7HistoryPath(batch, interval->from, interval->to));
    if (!body) Die("history request failed: " + body.error().text);
    bytes += static_cast<double>(body->size());
  }
  return bytes;
}

struct Options {
  fs::path dbDir;
  int runs = 5;
  int devices = 100000;
  int small = 10000;
};

Options ReadOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--db") {
      o.dbDir = value;
    } else if (name == "--runs") {
      o.runs = std::max(1, std::atoi(value.c_str()));
    } else if (name == "--devices") {
      o.devices = std::atoi(value.c_str());
    } else if (name == "--small") {
      o.small = std::atoi(value.c_str());
    } else {
      Die("unknown option " + name);
    }
  }
  if (o.dbDir.empty()) Die("usage: vornakell-bench --db DIR [--runs N] [--devices N] [--small N]");
  return o;
}

template <class Run, class Field>
std::vector<double> Column(const std::vector<Run>& runs, Field field) {
  std::vector<double> v;
  for (const Run& r : runs) v.push_back(static_cast<double>(field(r)));
  return v;
}

// a[i] / b[i] for each run i: both met the same load.
std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> v;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) v.push_back(a[i] / b[i]);
  return v;
}

// One line of the closing table: a target, its median ratio of the runs and the verdict.
struct Target {
  std::string what;
  std::vector<double> ratios;  // run by run
  bool atMost;                 // the ratio must not exceed the bound (else: reach it)
  double bound;
  double low = 0;  // with `atMost`: the ratio must also reach this (0: no lower bound)
};

void PrintTargets(const std::vector<Target>& targets) {
  std::printf(
      "\nTargets (ratio: median of the run-by-run ratios; each pair of runs met the same load)\n");
  std::printf("| %-56s | %8s | %-34s | %s\n", "target", "ratio", "runs", "verdict");
  std::printf("|%s|%s|%s|%s\n", std::string(58, '-').c_str(), std::string(10, '-').c_str(),
              std::string(36, '-').c_str(), std::string(9, '-').c_str());
  for (const Target& t : targets) {
    std::string runs, verdict = "not measured";
    char buf[32];
    for (double v : t.ratios) {
      std::snprintf(buf, sizeof buf, "%s%.3f", runs.empty() ? "" : " ", v);
      runs += buf;
    }
    const double ratio = Median(t.ratios);
    if (!t.ratios.empty()) {
      verdict = Verdict(t.atMost ? ratio <= t.bound && ratio >= t.low : ratio >= t.bound);
    }
    std::snprintf(buf, sizeof buf, "%.3f", ratio);
    std::printf("| %-56s | %8s | %-34s | %s\n", t.what.c_str(), t.ratios.empty() ? "-" : buf,
                runs.c_str(), verdict.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = ReadOptions(argc, argv);
  Setup s;
  s.buildDir = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  s.work = fs::temp_directory_path() / ("vornakell-bench." + std::to_string(getpid()));
  fs::create_directories(s.work);
  s.dsn = FirstLine(opt.dbDir / "dsn");
  auto dsn = vornakell::ParseDSN(s.dsn);
  auto hostPort = dsn ? vornakell::SplitHostPort(dsn->addr) : std::nullopt;
  if (!hostPort) Die("cannot read " + (opt.dbDir / "dsn").string());
  s.db = *dsn;
  s.host = hostPort->first;
  s.port = hostPort->second;
  mysql_library_init(0, nullptr, nullptr);
  s.socket = FirstLine(opt.dbDir / "socket");
  s.server = static_cast<pid_t>(std::atoi(FirstLine(opt.dbDir / "mysqld.pid").c_str()));
  Admin admin(s.socket, s.server);
  const std::string bulkDsn =
      s.dsn + (s.dsn.find('?') == std::string::npos ? "?" : "&") + "bulk=true";

  std::printf("load average at start: %s\n", LoadAverage().c_str());
  std::fflush(stdout);

  // S1, S3 and their limits take turns, so that the runs of one round see the same load.
  std::vector<ToolRun> s1, reading, s3, s3steady;
  std::vector<LimitRun> limit, bulk4, bulk21;
  for (int i = 0; i < opt.runs; ++i) {
    limit.push_back(RunInsertLimit(s, admin, opt.devices, kWorkers, 1));
    s1.push_back(RunTool(s, admin, opt.devices, "yesterday", s.dsn));
    reading.push_back(RunTool(s, admin, opt.devices, "yesterday", ""));
    bulk4.push_back(RunInsertLimit(s, admin, opt.devices, 4, kBatch));
    bulk21.push_back(RunInsertLimit(s, admin, opt.devices, kWorkers, kBatch));
    s3.push_back(RunTool(s, admin, opt.devices, "yesterday", bulkDsn, true));
    s3steady.push_back(RunTool(s, admin, opt.devices, "yesterday", bulkDsn, true, {}, {"-steady"}));
  }
  // Without the bulk mode the tool refuses the parameter (or stores row by row): no S3.
  const bool bulkMode = std::ranges::all_of(s3, [&](const ToolRun& r) {
    return r.m.status == 0 && r.rows == opt.devices && r.executions < r.rows / 16;
  });
  std::vector<ToolRun> small, idle, s2;
  for (int i = 0; i < opt.runs; ++i) {
    small.push_back(RunTool(s, admin, opt.small, "yesterday", s.dsn));
    idle.push_back(RunTool(s, admin, 0, "yesterday", s.dsn));
    s2.push_back(RunTool(s, admin, kWorkers * kBatch, "last30days", s.dsn));
  }
  const double inFlight = ReplyBytesInFlight(s, kWorkers * kBatch);

  // S4, reading only. The simulator draws the same answer times in every run (one seed).
  const std::vector<std::string> tail = {"--answer-median", "300", "--answer-sigma", "0.8",
                                         "--answer-seed",   "18"};
  const std::vector<std::string> plainLink = {"--link-rate", std::to_string(kLinkRate)};
  std::vector<std::string> gzipLink = plainLink;
  gzipLink.push_back("--gzip");
  std::vector<ToolRun> tailRounds, tailSteady, linkPlain, linkGzip;
  for (int i = 0; i < opt.runs; ++i) {
    tailRounds.push_back(RunTool(s, admin, kTailDevices, "yesterday", "", false, tail));
    tailSteady.push_back(RunTool(s, admin, kTailDevices, "yesterday", "", true, tail, {"-steady"}));
    linkPlain.push_back(RunTool(s, admin, kLinkDevices, "last30days", "", false, plainLink));
    linkGzip.push_back(RunTool(s, admin, kLinkDevices, "last30days", "", false, gzipLink));
  }
  // A run that failed is not measured; its status and output are shown instead.
  auto ranWell = [](const ToolRun& r) { return r.m.status == 0; };
  const bool steady = std::ranges::all_of(tailSteady, ranWell);
  const bool bulkSteady = bulkMode && std::ranges::all_of(s3steady, ranWell);

  auto rowsPerSecond = [](const ToolRun& r) { return r.delivered / r.m.wall; };
  auto wall = [](const auto& r) { return r.m.wall; };
  auto cpu = [](const auto& r) { return r.m.cpu; };
  auto rss = [](const ToolRun& r) { return r.m.rssMiB; };
  auto serverCpu = [](const auto& r) { return r.serverCpu; };
  auto gapsOf = [](const auto& r) { return r.insertGaps; };
  auto otherCpu = [](const auto& r) { return r.otherCpu; };
  const std::string gapsLine = "s with no row written (10 ms samples)";
  const std::string otherLine = "CPU s of other processes meanwhile";

  auto toolTable = [&](const std::string& title, const std::vector<ToolRun>& runs) {
    const double maxConnections =
        std::ranges::max(Column(runs, [](const ToolRun& r) { return r.connections; }));
    PrintTable(title,
               {{"wall s", Column(runs, wall)},
                {"rows/s", Column(runs, rowsPerSecond), 0},
                {"client CPU s (user+sys)", Column(runs, cpu)},
                {"peak RSS MiB", Column(runs, rss)},
                {"simulator CPU s", Column(runs, [](const ToolRun& r) { return r.simCpu; })},
                {"TCP connections at the simulator",
                 Column(runs, [](const ToolRun& r) { return r.connections; }), 0,
                 "<= 22: " + Verdict(maxConnections <= 22)},
                {"database server CPU s", Column(runs, serverCpu)},
                {gapsLine, Column(runs, gapsOf)},
                {"logins at the database server",
                 Column(runs, [](const ToolRun& r) { return r.logins; }), 0},
                {"INSERT executions at the database server",
                 Column(runs, [](const ToolRun& r) { return r.executions; }), 0},
                {"rows in the table", Column(runs, [](const ToolRun& r) { return r.rows; }), 0},
                {otherLine, Column(runs, otherCpu)}});
  };
  auto limitTable = [&](const std::string& title, const std::vector<LimitRun>& runs) {
    PrintTable(title,
               {{"rows/s", Column(runs, [](const LimitRun& r) { return r.rowsPerSecond; }), 0},
                {"program wall s", Column(runs, wall)},
                {"program CPU s (user+sys)", Column(runs, cpu)},
                {"database server CPU s", Column(runs, serverCpu)},
                {gapsLine, Column(runs, gapsOf)},
                {otherLine, Column(runs, otherCpu)}});
  };

  const std::string rows = std::to_string(opt.devices);
  toolTable("S1 \"many devices\": " + rows + " devices, yesterday", s1);
  limitTable("Insert limit: " + rows + " single-row prepared upserts on 21 connections", limit);
  toolTable("S1 reading only: " + rows + " devices, yesterday, no database (empty -mysql)",
            reading);
  // S1's CPU against the limit's, run by run: where both are CPU-bound, the ratio of their
  // rows/s follows the ratio of the CPU seconds that all their processes need.
  std::vector<double> s1Cpu, limitCpu, storeCpu, simIdle;
  for (size_t i = 0; i < s1.size(); ++i) {
    s1Cpu.push_back(s1[i].m.cpu + s1[i].simCpu + s1[i].serverCpu);
    limitCpu.push_back(limit[i].m.cpu + limit[i].serverCpu);
    storeCpu.push_back(s1[i].m.cpu - reading[i].m.cpu);
    simIdle.push_back(s1[i].simCpu - reading[i].simCpu);
  }
  PrintTable("Where S1's time goes, against the insert limit (run by run)",
             {{"CPU s of S1's processes (client+simulator+server)", s1Cpu},
              {"CPU s of the limit's (program+server)", limitCpu},
              {"limit's CPU s / S1's", Ratios(limitCpu, s1Cpu), 3,
               "S1/limit rows/s where both are CPU-bound"},
              {"S1 client CPU s less the reading-only run's", storeCpu, 2,
               "the store path; limit program: " +
                   std::to_string(Median(Column(limit, cpu))).substr(0, 4)},
              {"S1 simulator CPU s less the reading-only run's", simIdle, 2,
               "idle keep-alive connections"}});

  if (bulkMode) {
    toolTable("S3 \"bulk\": " + rows + " devices, yesterday, bulk=true", s3);
  } else {
    std::printf(
        "\nS3 \"bulk\": not measured: this build of the tool has no bulk mode (run: status %d, "
        "%lld rows, %lld INSERT executions): %s\n",
        s3.front().m.status, static_cast<long long>(s3.front().rows),
        static_cast<long long>(s3.front().executions), s3.front().m.output.c_str());
  }
  limitTable(
      "Bulk insert limit: " + rows + " rows by array binding, 512 per execution, 4 connections",
      bulk4);
  limitTable(
      "Bulk insert limit: " + rows + " rows by array binding, 512 per execution, 21 connections",
      bulk21);

  const std::vector<double> idleRss = Column(idle, rss);
  const double s2Rss = Median(Column(s2, rss));
  const double inFlightMiB = inFlight / (1 << 20);
  const double growth = (s2Rss - Median(idleRss)) / inFlightMiB;
  PrintTable("S2 \"fat replies\": " + std::to_string(kWorkers) + " x " + std::to_string(kBatch) +
                 " devices, last30days",
             {{"wall s", Column(s2, wall)},
              {"client CPU s (user+sys)", Column(s2, cpu)},
              {"peak RSS MiB", Column(s2, rss)},
              {"idle process peak RSS MiB (0 devices)", idleRss},
              {"reply bytes in flight MiB (21 replies)", {inFlightMiB}},
              {"simulator CPU s", Column(s2, [](const ToolRun& r) { return r.simCpu; })},
              {otherLine, Column(s2, otherCpu)}});

  const std::vector<double> smallRss = Column(small, rss);
  const double flat = Median(Column(s1, rss)) / Median(smallRss);
  PrintTable("Flat memory: " + std::to_string(opt.small) + " devices against S1",
             {{"peak RSS MiB, " + std::to_string(opt.small) + " devices", smallRss},
              {"wall s, " + std::to_string(opt.small) + " devices", Column(small, wall)}});

  // S4 (a): the answer-time tail, against the ideal pool of 21 on the answer times drawn.
  auto answers = [](const char* key) {
    return [key](const ToolRun& r) { return r.simStats["answers"].value(key, 0.0) / 1000; };
  };
  auto tailLines = [&](const std::string& how, const std::vector<ToolRun>& runs) {
    return std::vector<Line>{
        {"wall s, " + how, Column(runs, wall)},
        {"  ideal pool of 21: makespan s", Column(runs, answers("poolMakespanMs")), 2,
         "the limit, on this run's draws in arrival order"},
        {"  lower bound max(sum/21, longest) s", Column(runs, answers("lowerBoundMs"))},
        {"  client CPU s (user+sys)", Column(runs, cpu)}};
  };
  std::vector<Line> tailTable = tailLines("rounds of 21 (default)", tailRounds);
  if (steady) {
    for (Line& l : tailLines("-steady", tailSteady)) tailTable.push_back(std::move(l));
  } else {
    std::printf("\nS4 (a) with -steady: not measured: the run failed (status %d): %s\n",
                tailSteady.front().m.status, tailSteady.front().m.output.c_str());
  }
  PrintTable("S4 \"remote platform\" (a) answer-time tail: " + std::to_string(kTailDevices) +
                 " devices, yesterday, reading only, lognormal answers (median 300 ms, sigma 0.8)",
             tailTable);

  // S4 (b): the slow link. The limit of a run is its wire bytes at the link's rate.
  auto wireMB = [](const ToolRun& r) { return r.simStats.value("wireBytes", 0.0) / 1e6; };
  auto linkLimit = [&](const ToolRun& r) { return wireMB(r) * 1e6 / kLinkRate; };
  auto decoding = Column(linkGzip, cpu);
  for (size_t i = 0; i < decoding.size(); ++i) decoding[i] -= linkPlain[i].m.cpu;
  PrintTable("S4 \"remote platform\" (b) slow link: " + std::to_string(kLinkDevices) +
                 " devices, last30days, reading only, one link of " +
                 std::to_string(kLinkRate / 1000000) + " MB/s for all replies",
             {{"wire MB (reply bodies), plain", Column(linkPlain, wireMB)},
              {"wire MB (reply bodies), compressed", Column(linkGzip, wireMB)},
              {"limit s (wire bytes / rate), plain", Column(linkPlain, linkLimit)},
              {"wall s, plain", Column(linkPlain, wall)},
              {"limit s (wire bytes / rate), compressed", Column(linkGzip, linkLimit)},
              {"wall s, compressed", Column(linkGzip, wall)},
              {"client CPU s (user+sys), plain", Column(linkPlain, cpu)},
              {"client CPU s (user+sys), compressed", Column(linkGzip, cpu)},
              {"client CPU s of decoding (compressed - plain)", decoding, 3},
              {"client peak RSS MiB, plain", Column(linkPlain, rss)},
              {"client peak RSS MiB, compressed", Column(linkGzip, rss)},
              {"simulator CPU s, compressed (gzip)",
               Column(linkGzip, [](const ToolRun& r) { return r.simCpu; })}});
  if (bulkSteady) {
    toolTable("S4 (c) S3 with -steady: " + rows + " devices, yesterday, bulk=true", s3steady);
  }

  // The bulk limit of a round: the better of its 4- and 21-connection runs.
  std::vector<double> bulkLimit;
  for (size_t i = 0; i < bulk4.size(); ++i)
    bulkLimit.push_back(std::max(bulk4[i].rowsPerSecond, bulk21[i].rowsPerSecond));
  const std::vector<double> none;
  const auto s1Rate = Column(s1, rowsPerSecond);
  PrintTargets({
      {"S1 rows/s / insert limit rows/s  (>= 0.9)",
       Ratios(s1Rate, Column(limit, [](const LimitRun& r) { return r.rowsPerSecond; })), false,
       0.9},
      {"S1 TCP connections at the simulator, max  (<= 22)",
       {std::ranges::max(Column(s1, [](const ToolRun& r) { return r.connections; }))},
       true,
       22},
      {"S2 (peak - idle RSS) / reply bytes in flight  (<= 1.25)", {growth}, true, 1.25},
      {"S1 peak RSS / " + std::to_string(opt.small) + "-device run's  (0.9 .. 1.1)",
       {flat},
       true,
       1.1,
       0.9},
      {"S3 rows/s / bulk limit rows/s  (>= 0.8)",
       bulkMode ? Ratios(Column(s3, rowsPerSecond), bulkLimit) : none, false, 0.8},
      {"S3 wall / S1 wall  (<= 0.25)", bulkMode ? Ratios(Column(s3, wall), Column(s1, wall)) : none,
       true, 0.25},
      {"S3 database server CPU / S1's  (<= 0.2)",
       bulkMode ? Ratios(Column(s3, serverCpu), Column(s1, serverCpu)) : none, true, 0.2},
      {"S3 client CPU / S1's  (<= 0.5)", bulkMode ? Ratios(Column(s3, cpu), Column(s1, cpu)) : none,
       true, 0.5},
      {"S4a -steady wall / ideal pool makespan  (<= 1.15)",
       steady ? Ratios(Column(tailSteady, wall), Column(tailSteady, answers("poolMakespanMs")))
              : none,
       true, 1.15},
      {"S4b compressed wire bytes / plain  (<= 0.3)",
       Ratios(Column(linkGzip, wireMB), Column(linkPlain, wireMB)), true, 0.3},
      {"S4b compressed wall / its limit  (<= 1.2)",
       Ratios(Column(linkGzip, wall), Column(linkGzip, linkLimit)), true, 1.2},
      {"S4c S3 -steady rows/s / bulk limit rows/s  (>= 0.8)",
       bulkSteady ? Ratios(Column(s3steady, rowsPerSecond), bulkLimit) : none, false, 0.8},
  });

  // S3 reads what S1 reads before it stores it: it cannot be faster than the reading alone.
  const std::vector<double> readingBound = Ratios(Column(reading, rowsPerSecond), bulkLimit);
  std::printf(
      "\nBound of the S3 rows/s target: the reading-only run's devices/s / bulk limit rows/s = "
      "%.3f (runs",
      Median(readingBound));
  for (double v : readingBound) std::printf(" %.3f", v);
  std::printf(")\n");

  std::printf("\nload average at end: %s\n", LoadAverage().c_str());
  fs::remove_all(s.work);
  return 0;
}
