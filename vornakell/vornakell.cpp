// vornakell: collects the daily energy profile of every device heard in the last five
// years and stores the latest reading per device in a MySQL table.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "api/clock.h"
#include "api/connection.h"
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

}  // namespace

int main(int argc, char** argv) {
#ifdef M_ARENA_MAX
  // Every batch runs on a new thread. glibc would spread them over up to eight malloc arenas
  // per core, each keeping the pages of its busiest moment, so the resident size would creep
  // up with every round of batches; two arenas keep it flat.
  mallopt(M_ARENA_MAX, 2);
#endif
  std::string host, port, user, pass, date, mysql, table, mode;
  FlagSet flags;
  flags.String(&host, "host", "http://127.0.0.1");
  flags.String(&port, "p", "80");
  flags.String(&user, "user", "admin");
  flags.String(&pass, "pass", "");
  flags.String(&date, "date", "yesterday");
  flags.String(&mysql, "mysql", "");
  flags.String(&table, "table", "aplus");
  flags.String(&mode, "mode", "normal");
  bool steady = false;
  flags.Bool(&steady, "steady", false);
  bool retry = false;
  flags.Bool(&retry, "retry", false);
  std::string metrics;
  flags.String(&metrics, "metrics", "");
  bool version = false;
  flags.Bool(&version, "version", false);
  flags.SetUsage(Usage);
  std::span<char*> args(argv + 1, argc > 0 ? argc - 1 : 0);
  RunStatus status;
  if (!flags.Parse(args)) {
    status.Failed(Step::kOptions, {});
    return status.Status();
  }
  if (version) {
    std::printf("vornakell %s\n", VK_VERSION);
    return 0;
  }
  if (!args.empty()) SetFirstArgument(RowSource(args[0]));
  MaskSecrets(flags);

  // Every end of the run from here on goes through `end`, which notes a failure at `step` and
  // writes the metrics file.
  const auto readAt = std::chrono::steady_clock::now();
  RunOutcome outcome;
  // The run's retries, counted here so that those of a login that failed count too.
  const auto retries = retry ? std::make_shared<api::RetryBudget>(api::kRetryTransient) : nullptr;
  auto end = [&](std::optional<Step> step = {}, const api::Error& error = {}) {
    if (step) status.Failed(*step, error);
    if (metrics.empty()) return status.Status();
    if (retries) outcome.retries = retries->Retries();
    RunEnd runEnd{.status = status.Status(),
                  .at = api::SystemNow(),
                  .duration = std::chrono::steady_clock::now() - readAt,
                  .version = VK_VERSION};
    if (auto st = WriteMetrics(metrics, outcome, runEnd); !st) {
      Say(Message::kFailure, "Can't write metrics: %s", st.error().text.c_str());
    }
    return status.Status();
  };

  for (auto [name, value] : {std::pair{"pass", &pass}, std::pair{"mysql", &mysql}}) {
    if (auto st = TakeCredential(flags, name, value); !st) {
      Say(Message::kFailure, "Can't read credential: %s", st.error().text.c_str());
      return end(Step::kCredentials, st.error());
    }
  }

  const bool strict = mode == "strict";
  if (!strict) {
    Say(Message::kInfo, "vornakell  v.0.95  Kelvra \r\n\r\n");
  }
  const int32_t portNumber = PortNumber(port);
  const auto start = std::chrono::steady_clock::now();

  auto conn = api::NewConnection(host, portNumber, user, pass, std::chrono::seconds(120), retries);
  if (!conn) {
    Say(Message::kFailure, "Can't open connection: %s", conn.error().text.c_str());
    return end(Step::kLogin, conn.error());
  }
  const std::unique_ptr<api::Connection> connection = std::move(*conn);

  const std::string platformTime = connection->LoginDate();
  if (auto off = ClockOffset(platformTime, api::SystemNow());
      off && (*off > kClockTolerance || *off < -kClockTolerance)) {
    Say(Message::kFailure,
        "Clock is %lld sec %s the platform's (Date: %s), more than %lld sec: check the "
        "time sync",
        static_cast<long long>(off->count() < 0 ? -off->count() : off->count()),
        off->count() < 0 ? "behind" : "ahead of", platformTime.c_str(),
        static_cast<long long>(kClockTolerance.count()));
    return end(Step::kClock);
  }

  auto ids = DevicesOfLastFiveYears(*connection, api::SystemNow);
  if (!ids) {
    Say(Message::kFailure, "Can't get list of devices: %s", ids.error().text.c_str());
    return end(Step::kDeviceList, ids.error());
  }
  outcome.devices = static_cast<int>(ids->size());
  if (!strict) {
    Say(Message::kInfo, "Got list of %d devices\n", static_cast<int>(ids->size()));
  }

  std::unique_ptr<Database> db;
  if (!mysql.empty()) {
    auto dsn = ParseDSN(mysql);
    auto opened = dsn ? Database::Open(*dsn) : std::unexpected(dsn.error());
    if (!opened) {
      Say(Message::kFailure, "Can't connect to mysql: %s", opened.error().text.c_str());
      return end(Step::kDatabase, opened.error());
    }
    db = std::move(*opened);
  }
  Collect(*ids, *connection, db.get(), RunSettings{date, table, strict, steady, start}, outcome,
          status);
  return end();
}
