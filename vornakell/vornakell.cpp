// vornakell: collects the daily energy profile of every device heard in the last five
// years and stores the latest reading per device in a MySQL table.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "api/connection.h"
#include "vornakell/collect.h"
#include "vornakell/db/database.h"
#include "vornakell/db/decimal.h"
#include "vornakell/db/dsn.h"
#include "vornakell/options.h"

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

int Fail(const char* format, const api::Error& e) {
  std::printf(format, e.text.c_str());
  std::fflush(stdout);
  return 1;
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
  flags.SetUsage(Usage);
  std::span<char*> args(argv + 1, argc > 0 ? argc - 1 : 0);
  if (!flags.Parse(args)) return 2;
  if (!args.empty()) SetFirstArgument(RowSource(args[0]));
  MaskSecrets(flags);

  const bool strict = mode == "strict";
  if (!strict) {
    std::fwrite("vornakell  v.0.95  Kelvra \r\n\r\n", 1, 30, stdout);
    std::fflush(stdout);
  }
  const int32_t portNumber = PortNumber(port);
  const auto start = std::chrono::steady_clock::now();

  auto conn = api::NewConnection(host, portNumber, user, pass, std::chrono::seconds(120));
  if (!conn) return Fail("Can't open connection: %s", conn.error());

  auto ids = DevicesOfLastFiveYears(**conn, SystemNow);
  if (!ids) return Fail("Can't get list of devices: %s", ids.error());
  if (!strict) {
    std::printf("Got list of %d devices\n", static_cast<int>(ids->size()));
    std::fflush(stdout);
  }

  std::unique_ptr<Database> db;
  if (!mysql.empty()) {
    auto dsn = ParseDSN(mysql);
    if (!dsn) return Fail("Can't connect to mysql: %s", dsn.error());
    auto opened = Database::Open(*dsn);
    if (!opened) return Fail("Can't connect to mysql: %s", opened.error());
    db = std::move(*opened);
  }
  return Collect(*ids, **conn, db.get(), RunSettings{date, table, strict, steady, start});
}
