// vornakell: collects the daily energy profile of every device heard in the last five
// years and stores the latest reading per device in a MySQL table.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "api/clock.h"
#include "api/connection.h"
#include "vk_revision.h"  // VK_REVISION, made by the build
#include "vornakell/clock_check.h"
#include "vornakell/collect.h"
#include "vornakell/console.h"
#include "vornakell/credentials.h"
#include "vornakell/db/database.h"
#include "vornakell/db/decimal.h"
#include "vornakell/db/dsn.h"
#include "vornakell/metrics.h"
#include "vornakell/options.h"
#include "vornakell/run_status.h"
#include "vornakell/stop.h"

namespace {

using namespace vornakell;

void Usage() {
  std::fputs("Usage: \n", stdout);
  std::fputs(
      "./vornakell -host <hostname> -p <port> -user <username> -pass <password> -date "
      "<dateofmonth> -mysql <connstring> -table <tablename>\n",
      stdout);
  std::fflush(stdout);
}

void Blank(std::string_view secret) {
  if (secret.empty()) return;  // an empty view may hold a null pointer, which memset must not get
  std::memset(const_cast<char*>(secret.data()), 'x', secret.size());
}

// Hides the passwords from ps and /proc/PID/cmdline; the parsed copies stay intact.
void MaskSecrets(const FlagSet& flags) {
  for (char* v : flags.ValueLocations("pass")) Blank(v);
  for (char* v : flags.ValueLocations("mysql")) Blank(SplitAccount(v).password);
}

// The first word of the command line as stored with every row, without any password.
std::string RowSource(std::string word) {
  for (const char* prefix : {"-pass=", "--pass="}) {
    if (word.starts_with(prefix)) return prefix;
  }
  for (const char* prefix : {"-mysql=", "--mysql="}) {
    if (word.starts_with(prefix)) {
      std::string_view dsn = std::string_view(word).substr(std::strlen(prefix));
      std::string_view pass = SplitAccount(dsn).password;
      if (!pass.empty()) {
        size_t pos = pass.data() - word.data();
        word.erase(pos, pass.size());
      }
    }
  }
  return word;
}

// A secret from the service's credentials, for an option that the command line does not give.
api::Status TakeCredential(const FlagSet& flags, const char* name, std::string* value) {
  if (!flags.ValueLocations(name).empty()) return {};
  auto secret = Credential(name);
  if (!secret) return std::unexpected(secret.error());
  if (*secret) *value = std::move(**secret);
  return {};
}

// How long a stopped run waits for the batches in flight before it ends without them, so that
// it ends within 10 s of the signal even while a request would take its 120 s.
constexpr std::chrono::seconds kStopGrace{8};

struct Options {
  std::string host, port, user, pass, date, mysql, table, mode, metrics;
  bool steady = false, retry = false, version = false;
};

// A run's outcome and status, shared by the thread that runs it and the main thread, which
// watches it and reports it: `lock` guards them while the run goes on, so that a run stopped
// before its batches have ended is reported with the batches that had.
struct Run {
  void Failed(Step step, const api::Error& error = {}) {
    std::lock_guard hold(lock);
    status.Failed(step, error);
  }

  std::mutex lock;
  RunOutcome outcome;
  RunStatus status;
  // The run's retries (with -retry), counted here so that those of a login that failed count too.
  std::shared_ptr<api::RetryBudget> retries;
};

// The collection itself, from the banner to the closing line: the login, the clock check, the
// device list, the database and the batches. It goes no further once `stop` is set.
void Collection(const Options& o, Run& run, const std::atomic<bool>& stop) {
  const bool strict = o.mode == "strict";
  if (!strict) {
    Say(Message::kInfo, "vornakell  v.0.95  Kelvra \r\n\r\n");
  }
  const int32_t portNumber = PortNumber(o.port);
  const auto start = std::chrono::steady_clock::now();

  auto conn = api::NewConnection(o.host, portNumber, o.user, o.pass, std::chrono::seconds(120),
                                 run.retries);
  if (!conn) {
    Say(Message::kFailure, "Can't open connection: %s", conn.error().text.c_str());
    return run.Failed(Step::kLogin, conn.error());
  }
  const std::unique_ptr<api::Connection> connection = std::move(*conn);
  // A history reply of up to 16 MiB: 21 batches never hold more than 336 MiB of replies.
  connection->SetMaxReplyBytes(size_t{16} << 20);

  const std::string platformTime = connection->LoginDate();
  if (auto off = ClockOffset(platformTime, api::SystemNow());
      off && (*off > kClockTolerance || *off < -kClockTolerance)) {
    Say(Message::kFailure,
        "Clock is %lld sec %s the platform's (Date: %s), more than %lld sec: check the "
        "time sync",
        static_cast<long long>(off->count() < 0 ? -off->count() : off->count()),
        off->count() < 0 ? "behind" : "ahead of", platformTime.c_str(),
        static_cast<long long>(kClockTolerance.count()));
    return run.Failed(Step::kClock);
  }
  if (stop.load()) return;

  auto ids = DevicesOfLastFiveYears(*connection, api::SystemNow);
  if (!ids) {
    Say(Message::kFailure, "Can't get list of devices: %s", ids.error().text.c_str());
    return run.Failed(Step::kDeviceList, ids.error());
  }
  {
    std::lock_guard hold(run.lock);
    run.outcome.devices = static_cast<int>(ids->size());
  }
  if (!strict) {
    Say(Message::kInfo, "Got list of %d devices\n", static_cast<int>(ids->size()));
  }
  if (stop.load()) return;

  std::unique_ptr<Database> db;
  if (!o.mysql.empty()) {
    auto dsn = ParseDSN(o.mysql);
    auto opened = dsn ? Database::Open(*dsn) : std::unexpected(dsn.error());
    if (!opened) {
      Say(Message::kFailure, "Can't connect to mysql: %s", opened.error().text.c_str());
      return run.Failed(Step::kDatabase, opened.error());
    }
    db = std::move(*opened);
  }
  RunSettings settings{o.date, o.table, strict, o.steady, o.retry, start};
  settings.stop = &stop;
  settings.outcomeLock = &run.lock;
  Collect(*ids, *connection, db.get(), settings, run.outcome, run.status);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef M_ARENA_MAX
  // Every batch runs on a new thread. glibc would spread them over up to eight malloc arenas
  // per core, each keeping the pages of its busiest moment, so the resident size would creep
  // up with every round of batches; two arenas keep it flat.
  mallopt(M_ARENA_MAX, 2);
#endif
  Options o;
  FlagSet flags;
  flags.String(&o.host, "host", "http://127.0.0.1");
  flags.String(&o.port, "p", "80");
  flags.String(&o.user, "user", "admin");
  flags.String(&o.pass, "pass", "");
  flags.String(&o.date, "date", "yesterday");
  flags.String(&o.mysql, "mysql", "");
  flags.String(&o.table, "table", "aplus");
  flags.String(&o.mode, "mode", "normal");
  flags.Bool(&o.steady, "steady", false);
  flags.Bool(&o.retry, "retry", false);
  flags.String(&o.metrics, "metrics", "");
  flags.Bool(&o.version, "version", false);
  flags.SetUsage(Usage);
  std::span<char*> args(argv + 1, argc > 0 ? argc - 1 : 0);
  Run run;
  if (!flags.Parse(args)) {
    run.status.Failed(Step::kOptions, {});
    return run.status.Status();
  }
  if (o.retry) {
    // Retries beyond a tenth of the requests: about one per worker (21).
    api::RetryPolicy policy = api::kRetryTransient;
    policy.reserve = 20;
    run.retries = std::make_shared<api::RetryBudget>(policy);
  }
  if (o.version) {
    std::printf("vornakell %s (%s)\n", VK_VERSION, VK_REVISION);
    return 0;
  }
  if (!args.empty()) SetFirstArgument(RowSource(args[0]));
  MaskSecrets(flags);

  // Every end of the run from here on goes through `end`, which writes the metrics file and
  // gives the exit status.
  const auto readAt = std::chrono::steady_clock::now();
  const auto startedAt = api::SystemNow();
  auto end = [&] {
    std::lock_guard hold(run.lock);
    if (o.metrics.empty()) return run.status.Status();
    if (run.retries) run.outcome.retries = run.retries->Retries();
    RunEnd runEnd{.status = run.status.Status(),
                  .at = api::SystemNow(),
                  .duration = std::chrono::steady_clock::now() - readAt,
                  .version = VK_VERSION,
                  .revision = VK_REVISION,
                  .started = startedAt};
    if (auto st = WriteMetrics(o.metrics, run.outcome, runEnd); !st) {
      Say(Message::kFailure, "Can't write metrics: %s", st.error().text.c_str());
    }
    return run.status.Status();
  };

  for (auto [name, value] : {std::pair{"pass", &o.pass}, std::pair{"mysql", &o.mysql}}) {
    if (auto st = TakeCredential(flags, name, value); !st) {
      Say(Message::kFailure, "Can't read credential: %s", st.error().text.c_str());
      run.Failed(Step::kCredentials, st.error());
      return end();
    }
  }
  // A run that never reaches its end leaves its start in the file, after the last end.
  if (!o.metrics.empty()) {
    if (auto st = WriteMetricsStart(o.metrics, startedAt); !st) {
      Say(Message::kFailure, "Can't write metrics: %s", st.error().text.c_str());
    }
  }

  // The run goes on a thread of its own, which this one watches for SIGTERM and SIGINT. The
  // watch is opened before any other thread starts, so that all of them leave it the signals.
  const std::unique_ptr<StopSignals> watch = StopSignals::Open();
  std::thread runner;
  if (watch) {
    try {
      runner = std::thread([&] {
        Collection(o, run, watch->Requested());
        watch->Finished();
      });
    } catch (const std::system_error&) {
      watch->Unblock();
    }
  }
  if (!runner.joinable()) {
    // No descriptors or no thread for the watch (the batches will find none either): the run
    // goes on here, and a signal ends it at once, as it ends any program.
    const std::atomic<bool> unwatched{false};
    Collection(o, run, unwatched);
    return end();
  }
  const int signal = watch->WaitForSignal();
  if (signal == 0) {
    runner.join();
    return end();
  }
  // Stopped: no batch starts any more; those in flight have a few seconds to end.
  {
    std::lock_guard hold(run.lock);
    run.status.Stopped(signal);
  }
  const bool ended = watch->WaitForFinish(kStopGrace);
  if (ended) runner.join();
  Say(Message::kFailure, "Stopped by signal %d", signal);
  const int status = end();
  // The batches still in flight are left as they are: none of them is counted, and a bulk
  // batch's open transaction rolls back when its connection goes with the process. Nothing is
  // torn down on the way out (quick_exit), since their threads still use the run's state.
  if (!ended) std::quick_exit(status);
  return status;
}
