#include "bench/scenarios.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <span>

#include "api/connection.h"
#include "api/driver_tervane7.h"
#include "api/telecom.h"
#include "vornakell/dates.h"

namespace bench {

// One run of the collector on `devices` devices with the connection string `dsn`; the table
// is emptied before it. A failed run ends the bench unless `mayFail`. `simArgs` go to the
// simulator, `toolArgs` to the collector after the others.
ToolRun RunTool(const Setup& s, Admin& admin, int devices, const std::string& date,
                const std::string& dsn, bool mayFail, const std::vector<std::string>& simArgs,
                const std::vector<std::string>& toolArgs) {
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
  // "delivered/count(percent%)", the last line, after the run's failure messages if any
  static const std::regex closing(R"((\d+)/\d+\([^)]*\)\n$)");
  std::smatch m;
  r.delivered = std::regex_search(r.m.output, m, closing) ? std::stoll(m[1]) : 0;
  r.rows = admin.Count();
  if (r.m.status != 0 && !mayFail) Die("vornakell failed: " + r.m.output);
  return r;
}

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

}  // namespace bench
