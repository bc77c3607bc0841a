#pragma once

// Measuring the bench's runs: child processes with their wall time, CPU and peak memory, the
// simulator as a process of its own, root's session on the private database server with its
// counters, and the CPU of the machine.

#include <mysql.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vornakell/db/handles.h"

namespace bench {

namespace fs = std::filesystem;

constexpr const char* kTable = "aplus";
// The table of -history runs, made from sql/aplus_history.sql (keyed by device and time).
constexpr const char* kHistoryTable = "aplus_history";

[[noreturn]] void Die(const std::string& what);

std::string ReadFile(const fs::path& p);

std::string FirstLine(const fs::path& p);

// --- child processes -----------------------------------------------------------------------

pid_t Spawn(const std::vector<std::string>& argv, const fs::path& output);

struct Measured {
  double wall = 0;    // seconds
  double cpu = 0;     // user + system seconds
  double rssMiB = 0;  // peak resident set
  int status = -1;
  std::string output;
};

Measured RunMeasured(const std::vector<std::string>& argv, const fs::path& output);

// User + system seconds that a running process has used so far.
double ProcessCpu(pid_t pid);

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
  int64_t Count(const char* table = kTable) {
    return Number(std::string("SELECT COUNT(*) FROM ") + table);
  }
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
    vornakell::ResultPtr res(mysql_store_result(m_.get()));
    MYSQL_ROW row = res ? mysql_fetch_row(res.get()) : nullptr;
    return row && row[0] ? std::atoll(row[0]) : -1;
  }
  vornakell::MysqlPtr m_;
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

std::string LoadAverage();

// CPU seconds that all processes of the machine used so far (the busy time of /proc/stat).
double MachineCpu();

double SelfCpu();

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

}  // namespace bench
