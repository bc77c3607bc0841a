// vornakell: collects the daily energy profile of every device heard in the last five
// years and stores the latest reading per device in a MySQL table.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include <vornakell/api/clock.h>
#include <vornakell/api/connection.h>

#include "vk_revision.h"  // VK_REVISION, made by the build
#include "vornakell/clock_check.h"
#include "vornakell/console.h"
#include "vornakell/credentials.h"
#include "vornakell/db/database.h"
#include "vornakell/db/decimal.h"
#include "vornakell/db/dsn.h"
#include "vornakell/db/table_check.h"
#include "vornakell/device_list.h"
#include "vornakell/metrics.h"
#include "vornakell/options.h"
#include "vornakell/reporter.h"
#include "vornakell/run_policy.h"
#include "vornakell/scheduler.h"
#include "vornakell/sizes.h"
#include "vornakell/stop.h"
#include "vornakell/table.h"
#include "vornakell/upsert.h"

namespace {

using namespace vornakell;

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
  if (!*secret) return {};
  // The service's database credential made but never filled in: the run would only count, every
  // night, and store nothing.
  if ((*secret)->empty() && std::string_view(name) == "mysql") {
    return api::Fail(CredentialFile(name) +
                     " is empty: write the database connection string there "
                     "(user:password@tcp(host:3306)/database), for the service into "
                     "/etc/vornakell/mysql");
  }
  *value = std::move(**secret);
  return {};
}

// How long a stopped run waits for the batches in flight before it ends without them, so that
// it ends within 10 s of the signal even while a request would take its 120 s.
constexpr std::chrono::seconds kStopGrace{8};

struct Options {
  std::string host, port, user, pass, date, mysql, table, mode, metrics;
  bool steady = false, retry = false, history = false, version = false;
};

// The collection itself, from the banner to the closing line: the login, the clock check, the
// device list, the database and the batches. It goes no further once `stop` is set.
void Collection(const Options& o, const RunSettings& settings,
                const std::shared_ptr<api::RetryBudget>& retries, Reporter& reporter,
                const std::atomic<bool>& stop) {
  reporter.Banner();
  auto conn = api::NewConnection(o.host, PortNumber(o.port), o.user, o.pass,
                                 std::chrono::seconds(120), retries);
  if (!conn) return reporter.LoginFailed(conn.error());
  const std::unique_ptr<api::Connection> connection = std::move(*conn);
  connection->SetMaxReplyBytes(kMaxHistoryReply);
  // One failed renewal fails every batch refused with its tokens, for the rest of the run.
  connection->SetRenewalPause(std::chrono::milliseconds::max());

  const std::string platformTime = connection->LoginDate();
  if (auto off = ClockOffset(platformTime, api::SystemNow());
      off && (*off > kClockTolerance || *off < -kClockTolerance)) {
    return reporter.ClockOff(*off, platformTime, kClockTolerance);
  }
  if (stop.load()) return;

  auto ids = DevicesOfLastFiveYears(*connection, api::SystemNow);
  if (!ids) return reporter.DeviceListFailed(ids.error());
  reporter.GotDevices(*ids);
  if (stop.load()) return;

  std::unique_ptr<Database> db;
  if (!o.mysql.empty()) {
    auto dsn = ParseDSN(o.mysql);
    auto opened = dsn ? Database::Open(*dsn) : std::unexpected(dsn.error());
    if (!opened) return reporter.DatabaseFailed(opened.error());
    db = std::move(*opened);
    // A table name of another form fails the store of every batch that has a reading.
    if (auto table = ParseTableName(o.table)) {
      const std::string probe = UpsertNoRow(table->quoted);
      auto fits = CheckTable(
          *db, {.schema = table->schema, .name = table->name, .probe = probe, .series = o.history});
      if (!fits) return reporter.TableFailed(o.table, fits.error());
    }
  }
  Collect(*ids, *connection, db.get(), settings, reporter);
}

// glibc's malloc for a run of many short-lived threads and large short-lived buffers.
void TuneMalloc() {
#ifdef M_ARENA_MAX
  // Every batch runs on a new thread. glibc would spread them over up to eight malloc arenas
  // per core, each keeping the pages of its busiest moment, so the resident size would creep
  // up with every round of batches; four arenas keep it flat. A new thread starts with an empty
  // per-thread cache, so each allocation of a batch takes its arena's lock: with fewer arenas
  // the 21 batches of a round spend more time waiting for those locks than reading.
  mallopt(M_ARENA_MAX, 4);
  // The large buffers of a batch (its reply body, its readings) are left to glibc's own mmap
  // threshold: once the first is freed, the later ones come from the arenas, each worker using
  // again the pages that the batch before it gave back. A mapping of its own for each would be
  // zeroed, filled and unmapped per batch, which costs more CPU than the reading itself.
#endif
}

void DefineOptions(FlagSet& flags, Options& o) {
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
  flags.Bool(&o.history, "history", false);
  flags.String(&o.metrics, "metrics", "");
  flags.Bool(&o.version, "version", false);
}

// A slip on the command line ends the run before anything is sent; a metrics file named
// anywhere on the line, also after the slip, tells monitoring so.
int OptionError(const Console& console, std::span<char*> args, std::string_view failure) {
  Reporter reporter(console, {.policy = {},
                              .metrics = OptionAnywhere(args, "metrics"),
                              .version = VK_VERSION,
                              .revision = VK_REVISION});
  reporter.OptionError(failure);
  return reporter.Close(0);
}

// Runs the collection on a thread of its own, which this one watches for SIGTERM, SIGINT and
// SIGHUP, and gives the run's exit status. The watch is opened before any other thread starts, so
// that all of them leave it the signals.
int CollectWatched(const Options& o, RunSettings& settings,
                   const std::shared_ptr<api::RetryBudget>& retries, Reporter& reporter) {
  const auto end = [&] { return reporter.Close(retries->Retries()); };
  const std::unique_ptr<StopSignals> watch = StopSignals::Open();
  std::thread runner;
  if (watch) {
    settings.stop = &watch->Requested();
    try {
      runner = std::thread([&] {
        Collection(o, settings, retries, reporter, watch->Requested());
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
    settings.stop = &unwatched;
    Collection(o, settings, retries, reporter, unwatched);
    return end();
  }
  const int signal = watch->WaitForSignal();
  if (signal == 0) {
    runner.join();
    return end();
  }
  // Stopped: no batch starts any more; those in flight have a few seconds to end.
  reporter.Stopped(signal);
  const bool ended = watch->WaitForFinish(kStopGrace);
  if (ended) runner.join();
  const int status = end();
  // The batches still in flight are left as they are: the reporter lists them with those never
  // started, and a bulk batch's open transaction rolls back when its connection goes with the
  // process. Nothing is torn down on the way out (quick_exit), since their threads still use
  // the run's state.
  if (!ended) std::quick_exit(status);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  TuneMalloc();
  Options o;
  FlagSet flags;
  DefineOptions(flags, o);
  std::string failure;
  flags.SetFailure([&](std::string_view error) { failure = error; });
  std::span<char*> args(argv + 1, argc > 0 ? argc - 1 : 0);
  const Console console = Console::OfProcess();
  if (!flags.Parse(args)) return OptionError(console, args, failure);
  if (o.version) {
    console.Say(Message::kInfo, "vornakell %s (%s)\n", VK_VERSION, VK_REVISION);
    return 0;
  }
  const RunPolicy policy{
      .strict = o.mode == "strict", .steady = o.steady, .retry = o.retry, .history = o.history};
  RunSettings settings{.policy = policy,
                       .date = o.date,
                       .table = o.table,
                       .source = args.empty() ? "" : RowSource(args[0])};
  MaskSecrets(flags);

  // Every end of the run from here on goes through the reporter's Close, which writes the
  // metrics files and gives the exit status. The retries are counted here, so that those of a
  // login that failed count too.
  Reporter reporter(
      console,
      {.policy = policy, .metrics = o.metrics, .version = VK_VERSION, .revision = VK_REVISION});
  const auto retries = std::make_shared<api::RetryBudget>(policy.Requests());
  for (auto [name, value] : {std::pair{"pass", &o.pass}, std::pair{"mysql", &o.mysql}}) {
    if (auto st = TakeCredential(flags, name, value); !st) {
      reporter.CredentialFailed(st.error());
      return reporter.Close(retries->Retries());
    }
  }
  reporter.Started();
  return CollectWatched(o, settings, retries, reporter);
}
