/*
 * Starts the bench's child processes and reads what they and the machine cost. RunMeasured starts
 * a child through Spawn, waits for it, then reads back the file that took its output. The /proc
 * counters are running totals, so a caller reads them before and after a run and subtracts. A
 * child that cannot be started or waited for ends the bench through Die.
 */
#include "bench/measure.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace bench {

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

// Without a newline, find gives npos and the whole text comes back; a file that cannot be opened
// gives an empty string, which Sim's atoi turns into port 0.
std::string FirstLine(const fs::path& p) {
  std::string text = ReadFile(p);
  return text.substr(0, text.find('\n'));
}

pid_t Spawn(const std::vector<std::string>& argv, const fs::path& output) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so descriptor 1 is already the output file when
  // stderr joins it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) Die("cannot start " + argv[0]);
  return pid;
}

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
  // Linux reports ru_maxrss in KiB, so 204800 becomes 200 MiB.
  m.rssMiB = ru.ru_maxrss / 1024.0;
  // A child killed by signal 9 gets 137, as in a shell, so it never passes for success.
  m.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  m.output = ReadFile(output);
  return m;
}

double ProcessCpu(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or a ')', so counting starts
  // after the last one, at field 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string LoadAverage() { return FirstLine("/proc/loadavg"); }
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

}  // namespace bench
