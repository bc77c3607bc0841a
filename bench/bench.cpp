// vornakell-bench: runs the collector against the simulator and a private MariaDB (both as
// child processes of their own) and prints one table per scenario, with medians of a few
// runs beside the targets. Started by bench/run.sh, which also starts and removes the server.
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
#include "vornakell/dsn.h"
#include "vornakell/upsert.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kBatch = vornakell::kBatchSize;
constexpr int kWorkers = vornakell::kMaxWorkers;
constexpr const char* kTable = "aplus";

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
  Sim(const fs::path& binary, const fs::path& work, int devices) : work_(work) {
    fs::remove(work_ / "port");
    fs::remove(work_ / "stats.json");
    pid_ = Spawn({binary.string(), "--devices", std::to_string(devices), "--port-file",
                  (work_ / "port").string(), "--stats-file", (work_ / "stats.json").string()},
                 work_ / "sim.log");
    for (int i = 0; i < 200 && !fs::exists(work_ / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    port_ = std::atoi(FirstLine(work_ / "port").c_str());
    if (port_ <= 0) Die("the simulator did not start: " + ReadFile(work_ / "sim.log"));
  }
  ~Sim() { Stop(); }

  int port() const { return port_; }
  double Cpu() const { return ProcessCpu(pid_); }

  // Stops the simulator; gives the TCP connections it accepted.
  int64_t Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      auto stats = nlohmann::json::parse(ReadFile(work_ / "stats.json"), nullptr, false);
      if (stats.is_object()) connections_ = stats.value("connections", int64_t{-1});
    }
    return connections_;
  }

 private:
  fs::path work_;
  pid_t pid_ = -1;
  int port_ = 0;
  int64_t connections_ = -1;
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
  // The logins that the server has accepted since it started.
  int64_t StatementsExecuted() {
    return Number(
        "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
        "WHERE VARIABLE_NAME = 'COM_STMT_EXECUTE'");
  }
  int64_t Logins() {
    return Number(
        "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
        "WHERE VARIABLE_NAME = 'CONNECTIONS'");
  }

 private:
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

// Reads the server's count of executed statements every 10 ms while a run goes on. Gives the
// time between the first and the last insert in which none ended: the collector's pauses
// between rounds of batches (logins and history requests), and on a busy machine the
// moments in which the server got no CPU at all, which the insert limit's runs show alone.
class InsertGaps {
 public:
  InsertGaps(const std::string& socket, pid_t server) : admin_(socket, server) {
    thread_ = std::thread([this] {
      while (!stop_) {
        samples_.emplace_back(std::chrono::steady_clock::now(), admin_.StatementsExecuted());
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
  std::printf("| %-40s | %12s | %-30s | %s\n", "measure", "median", "runs", "target / note");
  std::printf("|%s|%s|%s|%s\n", std::string(42, '-').c_str(), std::string(14, '-').c_str(),
              std::string(32, '-').c_str(), std::string(14, '-').c_str());
  for (const Line& l : lines) {
    std::string runs;
    char buf[64];
    for (double v : l.runs) {
      std::snprintf(buf, sizeof buf, "%s%.*f", runs.empty() ? "" : " ", l.decimals, v);
      runs += buf;
    }
    std::printf("| %-40s | %12.*f | %-30s | %s\n", l.measure.c_str(), l.decimals, l.median(),
                runs.c_str(), l.note.c_str());
  }
  std::fflush(stdout);
}

std::string Verdict(bool met) { return met ? "met" : "NOT met"; }

std::string LoadAverage() { return FirstLine("/proc/loadavg"); }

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
  int64_t connections = -1;
  int64_t delivered = 0;
  int64_t rows = 0;
  int64_t logins = 0;  // at the database server
  double serverCpu = 0;
  double insertGaps = 0;  // seconds without a running insert between the first and the last
};

// One run of the collector on `devices` devices; the table is emptied before it.
ToolRun RunTool(const Setup& s, Admin& admin, int devices, const std::string& date) {
  Sim sim(s.buildDir / "vornakell-sim", s.work, devices);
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
                                   s.dsn,
                                   "-table",
                                   kTable};
  ToolRun r;
  const double cpu0 = sim.Cpu();
  const int64_t logins0 = admin.Logins();
  const double serverCpu0 = admin.ServerCpu();
  InsertGaps gaps(s.socket, s.server);
  r.m = RunMeasured(argv, s.work / "vornakell.log");
  r.insertGaps = gaps.Stop();
  r.serverCpu = admin.ServerCpu() - serverCpu0;
  r.simCpu = sim.Cpu() - cpu0;
  r.logins = admin.Logins() - logins0;
  r.connections = sim.Stop();
  r.delivered = std::atoll(r.m.output.c_str());  // "delivered/count(percent%)"
  r.rows = admin.Count();
  if (r.m.status != 0) Die("vornakell failed: " + r.m.output);
  return r;
}

struct LimitRun {
  Measured m;
  double serverCpu = 0;
  double insertGaps = 0;
};

// The limit on the rows that S1 stores, those of `devices` devices for yesterday.
LimitRun RunInsertLimit(const Setup& s, Admin& admin, int devices) {
  auto interval = vornakell::ReadingInterval("yesterday", std::chrono::system_clock::now());
  if (!interval) Die(interval.error().text);
  admin.Exec(std::string("TRUNCATE TABLE ") + kTable);
  const double serverCpu0 = admin.ServerCpu();
  InsertGaps gaps(s.socket, s.server);  // as in the collector's runs, for the same load
  Measured m =
      RunMeasured({(s.buildDir / "bench" / "vornakell-insert-limit").string(), s.host, s.port,
                   s.db.user, s.db.password, s.db.dbname, kTable, std::to_string(devices),
                   std::to_string(interval->from.time_since_epoch().count())},
                  s.work / "insert-limit.log");
  if (m.status != 0) Die("vornakell-insert-limit failed: " + m.output);
  return {m, admin.ServerCpu() - serverCpu0, gaps.Stop()};
}

double RowsPerSecond(const LimitRun& limit) {
  const size_t at = limit.m.output.find("rows_per_s ");
  return at == std::string::npos ? 0 : std::atof(limit.m.output.c_str() + at + 11);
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
  int runs = 3;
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

  std::printf("load average at start: %s\n", LoadAverage().c_str());
  std::fflush(stdout);

  // S1 and the insert limit take turns, so that both see the same load.
  std::vector<ToolRun> s1;
  std::vector<LimitRun> limit;
  for (int i = 0; i < opt.runs; ++i) {
    limit.push_back(RunInsertLimit(s, admin, opt.devices));
    s1.push_back(RunTool(s, admin, opt.devices, "yesterday"));
  }
  std::vector<ToolRun> small, idle, s2;
  for (int i = 0; i < opt.runs; ++i) {
    small.push_back(RunTool(s, admin, opt.small, "yesterday"));
    idle.push_back(RunTool(s, admin, 0, "yesterday"));
    s2.push_back(RunTool(s, admin, kWorkers * kBatch, "last30days"));
  }
  const double inFlight = ReplyBytesInFlight(s, kWorkers * kBatch);

  auto column = [](const auto& runs, auto field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(field(r));
    return v;
  };
  auto rowsPerSecond = [](const ToolRun& r) { return r.delivered / r.m.wall; };

  const std::vector<double> limitRate = column(limit, RowsPerSecond);
  // Each S1 run against the limit run just before it, so that both met the same load.
  std::vector<double> insertRatios;
  for (size_t i = 0; i < s1.size(); ++i)
    insertRatios.push_back(rowsPerSecond(s1[i]) / limitRate[i]);
  const double insertRatio = Median(insertRatios);
  const double maxConnections =
      std::ranges::max(column(s1, [](const ToolRun& r) { return double(r.connections); }));
  PrintTable(
      "S1 \"many devices\": " + std::to_string(opt.devices) + " devices, yesterday",
      {{"wall s", column(s1, [](const ToolRun& r) { return r.m.wall; })},
       {"rows/s", column(s1, rowsPerSecond), 0},
       {"client CPU s (user+sys)", column(s1, [](const ToolRun& r) { return r.m.cpu; })},
       {"peak RSS MiB", column(s1, [](const ToolRun& r) { return r.m.rssMiB; })},
       {"simulator CPU s", column(s1, [](const ToolRun& r) { return r.simCpu; })},
       {"TCP connections at the simulator",
        column(s1, [](const ToolRun& r) { return double(r.connections); }), 0,
        "<= 22: " + Verdict(maxConnections <= 22)},
       {"database server CPU s", column(s1, [](const ToolRun& r) { return r.serverCpu; })},
       {"s with no insert ending (10 ms samples)",
        column(s1, [](const ToolRun& r) { return r.insertGaps; })},
       {"logins at the database server",
        column(s1, [](const ToolRun& r) { return double(r.logins); }), 0},
       {"rows in the table", column(s1, [](const ToolRun& r) { return double(r.rows); }), 0}});

  PrintTable(
      "Insert limit: " + std::to_string(opt.devices) + " single-row prepared upserts on " +
          std::to_string(kWorkers) + " connections",
      {{"rows/s", limitRate, 0},
       {"program wall s", column(limit, [](const LimitRun& r) { return r.m.wall; })},
       {"program CPU s (user+sys)", column(limit, [](const LimitRun& r) { return r.m.cpu; })},
       {"database server CPU s", column(limit, [](const LimitRun& r) { return r.serverCpu; })},
       {"s with no insert ending (10 ms samples)",
        column(limit, [](const LimitRun& r) { return r.insertGaps; })},
       {"S1 rows/s / insert limit, run by run", insertRatios, 3,
        ">= 0.9: " + Verdict(insertRatio >= 0.9)}});

  const double idleRss = Median(column(idle, [](const ToolRun& r) { return r.m.rssMiB; }));
  const double s2Rss = Median(column(s2, [](const ToolRun& r) { return r.m.rssMiB; }));
  const double inFlightMiB = inFlight / (1 << 20);
  const double growth = (s2Rss - idleRss) / inFlightMiB;
  PrintTable(
      "S2 \"fat replies\": " + std::to_string(kWorkers) + " x " + std::to_string(kBatch) +
          " devices, last30days",
      {{"wall s", column(s2, [](const ToolRun& r) { return r.m.wall; })},
       {"client CPU s (user+sys)", column(s2, [](const ToolRun& r) { return r.m.cpu; })},
       {"peak RSS MiB", column(s2, [](const ToolRun& r) { return r.m.rssMiB; })},
       {"idle process peak RSS MiB (0 devices)",
        column(idle, [](const ToolRun& r) { return r.m.rssMiB; })},
       {"reply bytes in flight MiB (21 replies)", {inFlightMiB}},
       {"simulator CPU s", column(s2, [](const ToolRun& r) { return r.simCpu; })},
       {"(peak - idle) / bytes in flight", {growth}, 3, "<= 1.25: " + Verdict(growth <= 1.25)}});

  const double smallRss = Median(column(small, [](const ToolRun& r) { return r.m.rssMiB; }));
  const double s1Rss = Median(column(s1, [](const ToolRun& r) { return r.m.rssMiB; }));
  const double flat = s1Rss / smallRss;
  PrintTable("Flat memory: " + std::to_string(opt.small) + " devices against S1",
             {{"peak RSS MiB, " + std::to_string(opt.small) + " devices",
               column(small, [](const ToolRun& r) { return r.m.rssMiB; })},
              {"wall s, " + std::to_string(opt.small) + " devices",
               column(small, [](const ToolRun& r) { return r.m.wall; })},
              {"S1 peak RSS / this run's",
               {flat},
               3,
               "within 10%: " + Verdict(flat >= 0.9 && flat <= 1.1)}});

  std::printf("\nload average at end: %s\n", LoadAverage().c_str());
  fs::remove_all(s.work);
  return 0;
}
