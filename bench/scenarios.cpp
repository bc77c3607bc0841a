#include "bench/scenarios.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <span>

#include <vornakell/api/connection.h>
#include <vornakell/api/driver_tervane7.h>
#include <vornakell/api/telecom.h>

#include "vornakell/dates.h"

namespace bench {

namespace {

// The value of the gauge `name` in the metrics file's `text`, or -1.
int64_t Metric(const std::string& text, const std::string& name) {
  const size_t at = ("\n" + text).find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + name.size() + 1);
}

}  // namespace

// One run of the collector on `devices` devices with the connection string `dsn`, into the
// history table and with a metrics file when `toolArgs` hold -history; the table is emptied
// before it. A failed run ends the bench unless `mayFail`. `simArgs` go to the simulator,
// `toolArgs` to the collector after the others.
ToolRun RunTool(const Setup& s, Admin& admin, int devices, const std::string& date,
                const std::string& dsn, bool mayFail, const std::vector<std::string>& simArgs,
                const std::vector<std::string>& toolArgs) {
  Sim sim(s.buildDir / "vornakell-sim", s.work, devices, simArgs);
  const bool history = std::ranges::find(toolArgs, "-history") != toolArgs.end();
  const char* table = history ? kHistoryTable : kTable;
  const fs::path metrics = s.work / "vornakell.prom";
  fs::remove(metrics);
  admin.Exec(std::string("TRUNCATE TABLE ") + table);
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
                                   table};
  if (history) argv.insert(argv.end(), {"-metrics", metrics.string()});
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
  // "delivered/count(percent%)", the last line, after the run's failure messages if any
  static const std::regex closing(R"((\d+)/\d+\([^)]*\)\n$)");
  std::smatch m;
  r.delivered = std::regex_search(r.m.output, m, closing) ? std::stoll(m[1]) : 0;
  r.rows = admin.Count(table);
  if (history) {
    const std::string text = ReadFile(metrics);
    r.historyReadings = Metric(text, "vornakell_history_readings");
    r.rowsStored = Metric(text, "vornakell_rows_stored");
  }
  if (r.m.status != 0 && !mayFail) Die("vornakell failed: " + r.m.output);
  return r;
}

// The limit on the rows that the collector stores for `devices` devices, on `connections`
// connections: yesterday's readings (S1), or with `historyDate` every reading of that interval
// into the history table (-history).
LimitRun RunInsertLimit(const Setup& s, Admin& admin, int devices, int connections, Execution how,
                        const std::string& historyDate) {
  const std::string date = historyDate.empty() ? "yesterday" : historyDate;
  auto interval = vornakell::ReadingInterval(date, std::chrono::system_clock::now());
  if (!interval) Die(interval.error().text);
  const char* table = historyDate.empty() ? kTable : kHistoryTable;
  admin.Exec(std::string("TRUNCATE TABLE ") + table);
  const double serverCpu0 = admin.ServerCpu();
  const OtherCpu other;
  InsertGaps gaps(s.socket, s.server);  // as in the collector's runs, for the same load
  LimitRun r;
  r.m = RunMeasured(
      {(s.buildDir / "bench" / "vornakell-insert-limit").string(), s.host, s.port, s.db.user,
       s.db.password, s.db.dbname, table, std::to_string(devices),
       std::to_string(interval->from.time_since_epoch().count()), std::to_string(DaysOf(date)),
       std::to_string(connections), how == Execution::kEachRow ? "row" : "batch"},
      s.work / "insert-limit.log");
  if (r.m.status != 0) Die("vornakell-insert-limit failed: " + r.m.output);
  r.insertGaps = gaps.Stop();
  r.serverCpu = admin.ServerCpu() - serverCpu0;
  r.otherCpu = other.Stop(r.m.cpu + r.serverCpu);
  // "rows N seconds S rows_per_s R"
  const size_t at = r.m.output.find("rows_per_s ");
  r.storingRowsPerSecond = at == std::string::npos ? 0 : std::atof(r.m.output.c_str() + at + 11);
  const size_t count = r.m.output.find("rows ");
  const double rows = count == std::string::npos ? 0 : std::atof(r.m.output.c_str() + count + 5);
  r.rowsPerSecond = r.m.wall > 0 ? rows / r.m.wall : 0;
  return r;
}

ScriptRun RunScript(const Setup& s, Admin& admin, int devices, const std::string& date,
                    const char* table) {
  auto interval = vornakell::ReadingInterval(date, std::chrono::system_clock::now());
  if (!interval) Die(interval.error().text);
  Sim sim(s.buildDir / "vornakell-sim", s.work, devices);
  admin.Exec(std::string("TRUNCATE TABLE ") + table);
  const double serverCpu0 = admin.ServerCpu();
  const OtherCpu other;
  ScriptRun r;
  r.m = RunMeasured(
      {"/usr/bin/python3", VK_HISTORY_PEER, "http://127.0.0.1:" + std::to_string(sim.port()),
       s.host, s.port, s.db.user, s.db.password, s.db.dbname, table,
       std::to_string(interval->from.time_since_epoch().count()),
       std::to_string(interval->to.time_since_epoch().count())},
      s.work / "history-peer.log");
  if (r.m.status != 0) Die("bench/history_peer.py failed: " + r.m.output);
  r.serverCpu = admin.ServerCpu() - serverCpu0;
  r.otherCpu = other.Stop(r.m.cpu + r.serverCpu + sim.Cpu());
  r.rows = admin.Count(table);
  return r;
}

int DaysOf(const std::string& date) {
  auto interval = vornakell::ReadingInterval(date, std::chrono::system_clock::now());
  if (!interval) Die(interval.error().text);
  return static_cast<int>((interval->to - interval->from) / std::chrono::days(1)) + 1;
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

}  // namespace bench
