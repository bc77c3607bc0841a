// vornakell-bench: runs the collector against the simulator and a private MariaDB (both as
// child processes of their own) and prints one table per scenario, with medians of a few
// runs, and at the end a table of the targets, each with its measured ratio. Started by
// bench/run.sh, which also starts and removes the server. S4 ("remote platform") runs against
// a simulator with a lognormal answer-time tail and one with a slow shared link, and sets each
// figure beside the limit that the simulator reports for the same run. S5 ("flaky platform")
// runs -retry against a platform that fails a share of the batches once, and one that is down. S6
// ("bad devices") runs -retry against a platform that cannot give the history of a few devices,
// beside a few readings that the table refuses, and once more with passing faults on top. S7
// ("history") stores every reading of a week with -history in both store modes, against the
// insert limits for the same rows, and measures the peak memory of a month's readings. S8 ("read
// path") reads a month of ten times as many devices, and a week of them, from a simulator that
// answers at once, where the client is the limit. S9 ("script") runs the Python peer of -history
// (bench/history_peer.py) in turn with the tool in both store modes.
//
//   vornakell-bench --db DIR [--runs N] [--devices N] [--small N] [--only S5|S6|S7|S8|S9]
//
// DIR is a server directory made by tests/mariadb.sh. The programs are found beside this
// one (bench/) and in its parent directory (the build directory).

#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "bench/scenarios.h"
#include "bench/table.h"
#include "sim/data.h"
#include "vornakell/db/dsn.h"

using namespace bench;

namespace {

struct Options {
  fs::path dbDir;
  int runs = 5;
  int devices = 100000;
  int small = 10000;
  std::string only;  // "S5" to "S9": that scenario alone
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
    } else if (name == "--only" && value.size() == 2 && value[0] == 'S' && value[1] >= '5' &&
               value[1] <= '9') {
      o.only = value;
    } else {
      Die("unknown option " + name);
    }
  }
  if (o.dbDir.empty()) {
    Die("usage: vornakell-bench --db DIR [--runs N] [--devices N] [--small N] "
        "[--only S5|S6|S7|S8|S9]");
  }
  return o;
}

// Columns of the runs' tables, for the collector's runs and the limit's alike.
const auto wall = [](const auto& r) { return r.m.wall; };
const auto cpu = [](const auto& r) { return r.m.cpu; };
const auto rss = [](const ToolRun& r) { return r.m.rssMiB; };
const auto serverCpu = [](const auto& r) { return r.serverCpu; };
const auto gapsOf = [](const auto& r) { return r.insertGaps; };
const auto otherCpu = [](const auto& r) { return r.otherCpu; };
// Rows (readings, with -history) a second; devices read for a run that stores nothing.
const auto rowsPerSecond = [](const ToolRun& r) {
  return static_cast<double>(r.historyReadings >= 0 ? r.historyReadings : r.delivered) / r.m.wall;
};
const auto limitRate = [](const LimitRun& r) { return r.rowsPerSecond; };
const auto storingRate = [](const LimitRun& r) { return r.storingRowsPerSecond; };
const auto historyRequests = [](const ToolRun& r) {
  return r.simStats["requests"].value(std::string(sim::kHistoryPath), 0.0);
};
const std::string kGapsLine = "s with no row written (10 ms samples)";
const std::string kOtherLine = "CPU s of other processes meanwhile";

// The table of a scenario's runs of the collector, with `more` lines at its end.
void PrintToolTable(const std::string& title, const std::vector<ToolRun>& runs,
                    std::vector<Line> more = {}) {
  const double maxConnections =
      std::ranges::max(Column(runs, [](const ToolRun& r) { return r.connections; }));
  std::vector<Line> lines = {
      {"wall s", Column(runs, wall)},
      {"rows/s", Column(runs, rowsPerSecond), 0},
      {"client CPU s (user+sys)", Column(runs, cpu)},
      {"peak RSS MiB", Column(runs, rss)},
      {"simulator CPU s", Column(runs, [](const ToolRun& r) { return r.simCpu; })},
      {"TCP connections at the simulator",
       Column(runs, [](const ToolRun& r) { return r.connections; }), 0,
       "<= 22: " + Verdict(maxConnections <= 22)},
      {"database server CPU s", Column(runs, serverCpu)},
      {kGapsLine, Column(runs, gapsOf)},
      {"logins at the database server", Column(runs, [](const ToolRun& r) { return r.logins; }), 0},
      {"INSERT executions at the database server",
       Column(runs, [](const ToolRun& r) { return r.executions; }), 0},
      {"rows in the table", Column(runs, [](const ToolRun& r) { return r.rows; }), 0},
      {kOtherLine, Column(runs, otherCpu)}};
  for (Line& l : more) lines.push_back(std::move(l));
  PrintTable(title, lines);
}

void PrintLimitTable(const std::string& title, const std::vector<LimitRun>& runs) {
  PrintTable(title, {{"rows/s", Column(runs, limitRate), 0, "over the program's wall"},
                     {"rows/s once connected", Column(runs, storingRate), 0, "the program's own"},
                     {"program wall s", Column(runs, wall)},
                     {"program CPU s (user+sys)", Column(runs, cpu)},
                     {"database server CPU s", Column(runs, serverCpu)},
                     {kGapsLine, Column(runs, gapsOf)},
                     {kOtherLine, Column(runs, otherCpu)}});
}

// The share of `runs` that pass `check`: 1 only when every run does.
template <class Check>
double ShareOfRuns(const std::vector<ToolRun>& runs, Check check) {
  return static_cast<double>(std::ranges::count_if(runs, check)) / static_cast<double>(runs.size());
}

// The bulk limit of a round: the better of its 4- and 21-connection runs.
std::vector<double> BulkLimit(const std::vector<LimitRun>& bulk4,
                              const std::vector<LimitRun>& bulk21) {
  std::vector<double> v;
  for (size_t i = 0; i < bulk4.size() && i < bulk21.size(); ++i) {
    v.push_back(std::max(bulk4[i].rowsPerSecond, bulk21[i].rowsPerSecond));
  }
  return v;
}

// The answer-time tail of S4 (a): the simulator draws the same answer times in every run.
const std::vector<std::string> kTail = {"--answer-median", "300", "--answer-sigma", "0.8",
                                        "--answer-seed",   "18"};

// S5 "flaky platform", reading only, on the answer-time tail: the fault-free run, the flaky one
// with -retry under both schedulers, and a platform that is down, without and with -retry.
void FlakyPlatform(const Setup& s, Admin& admin, int runs) {
  const std::string history(sim::kHistoryPath);
  std::vector<std::string> flaky = kTail, down = kTail;
  flaky.insert(flaky.end(),
               {"--fault", "path=" + history + ",status=503,retryafter=1,first=1,share=0.05",
                "--fault", "path=" + history + ",body=dropped,first=1,share=0.03,offset=0.05"});
  down.insert(down.end(), {"--fault", "path=" + history + ",status=503"});
  std::vector<ToolRun> clean, cleanSteady, flakyRounds, flakySteady, downPlain, downRetry;
  for (int i = 0; i < runs; ++i) {
    clean.push_back(RunTool(s, admin, kFlakyDevices, "yesterday", "", false, kTail, {"-retry"}));
    cleanSteady.push_back(
        RunTool(s, admin, kFlakyDevices, "yesterday", "", false, kTail, {"-retry", "-steady"}));
    flakyRounds.push_back(
        RunTool(s, admin, kFlakyDevices, "yesterday", "", true, flaky, {"-retry"}));
    flakySteady.push_back(
        RunTool(s, admin, kFlakyDevices, "yesterday", "", true, flaky, {"-retry", "-steady"}));
    downPlain.push_back(RunTool(s, admin, kFlakyDevices, "yesterday", "", true, down));
    downRetry.push_back(RunTool(s, admin, kFlakyDevices, "yesterday", "", true, down, {"-retry"}));
  }
  const double batches = (kFlakyDevices + kBatch - 1) / kBatch;
  auto status = [](const ToolRun& r) { return r.m.status; };
  auto delivered = [](const ToolRun& r) { return r.delivered; };
  auto retried = [](const ToolRun& r) {
    double n = 0;
    for (const auto& [tries, count] : r.simStats["batchesByTries"].items()) {
      if (tries != "1") n += count.get<double>();
    }
    return n;
  };
  auto askedSeconds = [](const ToolRun& r) {
    return r.simStats.value("retryAfterAskedMs", 0.0) / 1000;
  };
  auto shortestWait = [](const ToolRun& r) {
    return r.simStats.value("shortestRetryWaitMs", -1.0) / 1000;
  };
  auto retryAfterMargin = [](const ToolRun& r) {
    return r.simStats.value("shortestRetryAfterMarginMs", -1.0) / 1000;
  };
  auto flakyLines = [&](const std::string& how, const std::vector<ToolRun>& r,
                        const std::vector<ToolRun>& faultFree) {
    return std::vector<Line>{
        {"wall s without faults, " + how, Column(faultFree, wall)},
        {"devices read, flaky, " + how, Column(r, delivered), 0,
         "all " + std::to_string(kFlakyDevices)},
        {"  exit status", Column(r, status), 0, "0"},
        {"  wall s", Column(r, wall)},
        {"  wall / wall without faults", Ratios(Column(r, wall), Column(faultFree, wall)), 3},
        {"  batches tried more than once", Column(r, retried), 0},
        {"  Retry-After waits asked, s (summed)", Column(r, askedSeconds)},
        {"  shortest wait before a retry s", Column(r, shortestWait), 3},
        {"  ... after a Retry-After, less what it asked s", Column(r, retryAfterMargin), 3,
         ">= 0"}};
  };
  std::vector<Line> flakyTable = flakyLines("rounds of 21", flakyRounds, clean);
  for (Line& l : flakyLines("-steady", flakySteady, cleanSteady)) {
    flakyTable.push_back(std::move(l));
  }
  PrintTable("S5 \"flaky platform\": " + std::to_string(kFlakyDevices) +
                 " devices, yesterday, reading only, answer-time tail of S4 (a), 5 % of the "
                 "batches refused once (503, Retry-After: 1), 3 % dropped once, -retry",
             flakyTable);
  PrintTable("S5 \"down platform\": every history request refused (503), " +
                 std::to_string(static_cast<int>(batches)) + " batches",
             {{"history requests, without -retry", Column(downPlain, historyRequests), 0},
              {"history requests, -retry", Column(downRetry, historyRequests), 0,
               "<= 1.25 x batches + 21"},
              {"wall s, without -retry", Column(downPlain, wall)},
              {"wall s, -retry", Column(downRetry, wall)}});

  // Run by run: the flaky wall against 1.2 x the fault-free one plus the waits asked for.
  std::vector<double> flakyBound, requestBound, downBound;
  std::vector<double> flakySteadyBound;
  for (int i = 0; i < runs; ++i) {
    flakyBound.push_back(1.2 * clean[i].m.wall + askedSeconds(flakyRounds[i]));
    flakySteadyBound.push_back(1.2 * cleanSteady[i].m.wall + askedSeconds(flakySteady[i]));
    requestBound.push_back(1.25 * batches + 21);
    downBound.push_back(downPlain[i].m.wall + kRetryWaitCap);
  }
  auto allRead = [&](const std::vector<ToolRun>& r) {
    return Column(r, [](const ToolRun& x) {
      return x.m.status == 0 && x.delivered == kFlakyDevices ? 1.0 : 0.0;
    });
  };
  PrintTargets({
      {"S5 flaky: every device read and status 0, rounds  (= 1)", allRead(flakyRounds), false, 1},
      {"S5 flaky: every device read and status 0, -steady  (= 1)", allRead(flakySteady), false, 1},
      {"S5 flaky wall / (1.2 x fault-free + Retry-After), rounds  (<= 1)",
       Ratios(Column(flakyRounds, wall), flakyBound), true, 1},
      {"S5 flaky wall / (1.2 x fault-free + Retry-After), -steady  (<= 1)",
       Ratios(Column(flakySteady, wall), flakySteadyBound), true, 1},
      {"S5 down requests / (1.25 x batches + 21)  (<= 1)",
       Ratios(Column(downRetry, historyRequests), requestBound), true, 1},
      {"S5 down wall / (wall without -retry + 10 s cap)  (<= 1)",
       Ratios(Column(downRetry, wall), downBound), true, 1},
  });
}

// S6 "bad devices", in both store modes, with -steady -retry (as the package runs it) and with
// -retry alone: a run without faults and one with kBadOfEachKind devices of each kind, spread
// over the list, each in a batch of its own. Every good device should be stored; each bad one
// should cost at most 25 history requests more than the run without faults, and the run at most
// 1.2 times its wall time plus 5 s (one batch's backoff and its narrowing). With -steady -retry
// the bad devices meet passing faults too (kPassingShare of the history requests fail their first
// try with 503), and every good device should still be stored.
void BadDevices(const Setup& s, Admin& admin, int runs, const std::string& bulkDsn) {
  const std::string history(sim::kHistoryPath);
  constexpr int kBad = 3 * kBadOfEachKind;
  std::vector<std::string> faulty = kTail;
  for (int j = 0; j < kBad; ++j) {
    const std::string id =
        std::to_string(sim::Config{}.firstId + (2 * j + 1) * kBadDeviceRun / (2 * kBad));
    if (j % 3 == 2) {
      faulty.insert(faulty.end(), {"--out-of-range", id});
    } else {
      const std::string status = j % 3 == 0 ? "500" : "400";
      faulty.insert(faulty.end(),
                    {"--fault", "path=" + history + ",status=" + status + ",device=" + id});
    }
  }
  std::vector<std::string> passingFaults = faulty;
  passingFaults.insert(passingFaults.end(),
                       {"--fault", "path=" + history + ",status=503,first=1,share=" +
                                       std::to_string(kPassingShare)});
  struct Setting {
    std::string name;
    std::string dsn;
    std::vector<std::string> options;
    bool targeted;  // the targets hold for the package's options; -retry alone is reported
    std::vector<ToolRun> clean = {}, bad = {}, passing = {};
  };
  std::vector<Setting> settings = {
      {"default mode, -steady -retry", s.dsn, {"-steady", "-retry"}, true},
      {"bulk mode, -steady -retry", bulkDsn, {"-steady", "-retry"}, true},
      {"default mode, -retry (rounds)", s.dsn, {"-retry"}, false},
      {"bulk mode, -retry (rounds)", bulkDsn, {"-retry"}, false}};
  for (int i = 0; i < runs; ++i) {
    for (Setting& t : settings) {
      t.clean.push_back(
          RunTool(s, admin, kBadDeviceRun, "yesterday", t.dsn, false, kTail, t.options));
      t.bad.push_back(
          RunTool(s, admin, kBadDeviceRun, "yesterday", t.dsn, true, faulty, t.options));
      if (t.targeted) {
        t.passing.push_back(
            RunTool(s, admin, kBadDeviceRun, "yesterday", t.dsn, true, passingFaults, t.options));
      }
    }
  }
  const double good = kBadDeviceRun - kBad;
  const double readSide = 2 * kBadOfEachKind;  // the bad devices that cost history requests
  auto rows = [](const ToolRun& r) { return r.rows; };
  auto status = [](const ToolRun& r) { return r.m.status; };
  const std::string goodNote = "every good device: " + std::to_string(static_cast<int>(good));
  std::vector<Target> targets;
  for (const Setting& t : settings) {
    std::vector<double> extra, wallBound;
    for (int i = 0; i < runs; ++i) {
      extra.push_back((historyRequests(t.bad[i]) - historyRequests(t.clean[i])) / readSide);
      wallBound.push_back(1.2 * t.clean[i].m.wall + 5);
    }
    std::vector<Line> lines = {
        {"wall s without faults", Column(t.clean, wall)},
        {"history requests without faults", Column(t.clean, historyRequests), 0},
        {"rows stored", Column(t.bad, rows), 0, goodNote},
        {"devices read (closing line)", Column(t.bad, [](const ToolRun& r) { return r.delivered; }),
         0},
        {"exit status", Column(t.bad, status), 0, "65"},
        {"history requests", Column(t.bad, historyRequests), 0},
        {"  more than without faults, per bad device read", extra, 1, "<= 25"},
        {"wall s", Column(t.bad, wall)},
        {"  / (1.2 x without faults + 5 s)", Ratios(Column(t.bad, wall), wallBound), 3,
         t.targeted ? "<= 1" : "reported"}};
    if (t.targeted) {
      const std::vector<Line> more = {
          {"with passing faults: rows stored", Column(t.passing, rows), 0, goodNote},
          {"  exit status", Column(t.passing, status), 0, "65"},
          {"  history requests", Column(t.passing, historyRequests), 0},
          {"  wall s", Column(t.passing, wall)},
          {"  / (1.2 x without faults + 5 s)", Ratios(Column(t.passing, wall), wallBound), 3,
           "reported"}};
      lines.insert(lines.end(), more.begin(), more.end());
    }
    PrintTable("S6 \"bad devices\": " + std::to_string(kBadDeviceRun) + " devices, " + t.name +
                   ", answer-time tail of S4 (a); " + std::to_string(kBadOfEachKind) +
                   " devices refused 500, " + std::to_string(kBadOfEachKind) + " 400, " +
                   std::to_string(kBadOfEachKind) + " rows out of range" +
                   (t.targeted ? "; passing faults: " +
                                     std::to_string(static_cast<int>(kPassingShare * 100)) +
                                     " % of the history requests refused once (503)"
                               : ""),
               lines);
    if (!t.targeted) continue;
    auto goodShare = [&](const ToolRun& r) { return r.rows / good; };
    targets.push_back({"S6 rows stored / good devices, " + t.name + "  (= 1)",
                       Column(t.bad, goodShare), false, 1});
    targets.push_back(
        {"S6 history requests more per bad device, " + t.name + "  (<= 25)", extra, true, 25});
    targets.push_back({"S6 wall / (1.2 x fault-free + 5 s), " + t.name + "  (<= 1)",
                       Ratios(Column(t.bad, wall), wallBound), true, 1});
    targets.push_back(
        {"S6 passing faults: runs that stored every good device, " + t.name + "  (= 1)",
         {ShareOfRuns(t.passing, [&](const ToolRun& r) { return r.rows == good; })},
         true,
         1,
         1});
  }
  PrintTargets(targets);
}

// S7 "history": every reading of a week (-history, -date last7days) for `devices` devices with
// -steady, in the bulk mode against the bulk limit for the same rows and in the default mode
// against the single-row limit, beside the run that only reads; then the peak memory of a month
// of readings (last30days) in the bulk mode. After each run the table must hold a row for every
// day of each device read, and the metrics must count them as readings got and rows stored.
void History(const Setup& s, Admin& admin, int runs, int devices, const std::string& bulkDsn) {
  const std::string week = "last7days", month = "last30days";
  const std::vector<std::string> options = {"-history", "-steady"};
  std::vector<ToolRun> plain, bulk, reading, memory;
  std::vector<LimitRun> limit, bulk4, bulk21;
  for (int i = 0; i < runs; ++i) {
    limit.push_back(RunInsertLimit(s, admin, devices, kWorkers, Execution::kEachRow, week));
    plain.push_back(RunTool(s, admin, devices, week, s.dsn, false, {}, options));
    reading.push_back(RunTool(s, admin, devices, week, "", false, {}, options));
    bulk4.push_back(RunInsertLimit(s, admin, devices, 4, Execution::kEachBatch, week));
    bulk21.push_back(RunInsertLimit(s, admin, devices, kWorkers, Execution::kEachBatch, week));
    bulk.push_back(RunTool(s, admin, devices, week, bulkDsn, false, {}, options));
  }
  for (int i = 0; i < runs; ++i) {
    memory.push_back(RunTool(s, admin, devices, month, bulkDsn, false, {}, options));
  }
  // Every reading of each device read is in the table, and counted as got and as stored.
  auto complete = [](int days) {
    return [days](const ToolRun& x) {
      return x.rows == x.delivered * days && x.historyReadings == x.rows && x.rowsStored == x.rows;
    };
  };
  auto completeRuns = [&](const std::string& what, const std::vector<ToolRun>& r, int days) {
    return Target{"S7 runs with every reading stored and counted, " + what + "  (= 1)",
                  {ShareOfRuns(r, complete(days))},
                  true,
                  1,
                  1};
  };
  auto counted = [](const std::vector<ToolRun>& r, int days) {
    const std::string note = "= devices read x " + std::to_string(days);
    return std::vector<Line>{
        {"history readings got (metrics)",
         Column(r, [](const ToolRun& x) { return x.historyReadings; }), 0, note},
        {"rows stored (metrics)", Column(r, [](const ToolRun& x) { return x.rowsStored; }), 0,
         note}};
  };
  const int weekDays = DaysOf(week), monthDays = DaysOf(month);
  const std::string n = std::to_string(devices);
  const std::string rows = std::to_string(static_cast<int64_t>(devices) * weekDays);
  PrintToolTable("S7 \"history\": " + n + " devices, last7days, -history -steady, default mode",
                 plain, counted(plain, weekDays));
  PrintLimitTable(
      "History insert limit: " + rows + " single-row prepared upserts on 21 connections", limit);
  PrintToolTable("S7 reading only: " + n + " devices, last7days, -history -steady, no database",
                 reading, {counted(reading, weekDays).front()});
  PrintToolTable("S7 \"history\": " + n + " devices, last7days, -history -steady, bulk=true", bulk,
                 counted(bulk, weekDays));
  PrintLimitTable("History bulk insert limit: " + rows + " rows by array binding, " +
                      std::to_string(kBatch * weekDays) + " per execution, 4 connections",
                  bulk4);
  PrintLimitTable("History bulk insert limit: " + rows + " rows by array binding, " +
                      std::to_string(kBatch * weekDays) + " per execution, 21 connections",
                  bulk21);
  PrintToolTable("S7 memory: " + n + " devices, last30days, -history -steady, bulk=true", memory,
                 counted(memory, monthDays));
  PrintTargets({
      {"S7 bulk rows/s / history bulk limit rows/s  (>= 0.85)",
       Ratios(Column(bulk, rowsPerSecond), BulkLimit(bulk4, bulk21)), false, 0.85},
      {"S7 default rows/s / history insert limit rows/s  (>= 0.6)",
       Ratios(Column(plain, rowsPerSecond), Column(limit, limitRate)), false, 0.6},
      completeRuns("bulk", bulk, weekDays),
      completeRuns("default", plain, weekDays),
      completeRuns("memory", memory, monthDays),
      {"S7 memory: peak RSS MiB, last30days, bulk  (< 64)", Column(memory, rss), true, 64},
  });
}

// S8 "read path": reading only, from a simulator that answers at once, so that the client is the
// limit: a month of `devices` devices (ten times the other scenarios'), and a week of a tenth of
// them. CPU per MB of reply shows what the reading costs beside its wall time and memory.
void ReadPath(const Setup& s, Admin& admin, int runs, int devices) {
  std::vector<ToolRun> month, week;
  for (int i = 0; i < runs; ++i) {
    month.push_back(RunTool(s, admin, devices, "last30days", ""));
    week.push_back(RunTool(s, admin, devices / 10, "last7days", ""));
  }
  auto wireMB = [](const ToolRun& r) { return r.simStats.value("wireBytes", 0.0) / 1e6; };
  auto cpuPerMB = [&](const ToolRun& r) { return r.m.cpu * 1000 / wireMB(r); };
  for (const auto& [runsOf, what] :
       {std::pair{&month, std::to_string(devices) + " devices, last30days"},
        std::pair{&week, std::to_string(devices / 10) + " devices, last7days"}}) {
    PrintTable("S8 \"read path\": " + what + ", reading only, answers at once",
               {{"wall s", Column(*runsOf, wall)},
                {"client CPU s (user+sys)", Column(*runsOf, cpu)},
                {"peak RSS MiB", Column(*runsOf, rss)},
                {"reply MB (wire bytes)", Column(*runsOf, wireMB), 0},
                {"client CPU ms per MB of reply", Column(*runsOf, cpuPerMB)},
                {"simulator CPU s", Column(*runsOf, [](const ToolRun& r) { return r.simCpu; })},
                {"devices read", Column(*runsOf, [](const ToolRun& r) { return r.delivered; }), 0},
                {kOtherLine, Column(*runsOf, otherCpu)}});
  }
}

// S9 "script": the Python peer of -history (requests, one PyMySQL executemany a batch) and the
// tool with -history -steady in both store modes, in turn, on a week of `devices` devices; then
// the peer and the bulk mode on yesterday's readings (one a device, into the latest table).
void Script(const Setup& s, Admin& admin, int runs, int devices, const std::string& bulkDsn) {
  const std::vector<std::string> options = {"-history", "-steady"};
  std::vector<ScriptRun> script, scriptDay;
  std::vector<ToolRun> plain, bulk, bulkDay;
  for (int i = 0; i < runs; ++i) {
    script.push_back(RunScript(s, admin, devices, "last7days", kHistoryTable));
    plain.push_back(RunTool(s, admin, devices, "last7days", s.dsn, false, {}, options));
    bulk.push_back(RunTool(s, admin, devices, "last7days", bulkDsn, false, {}, options));
    scriptDay.push_back(RunScript(s, admin, devices, "yesterday", kTable));
    bulkDay.push_back(RunTool(s, admin, devices, "yesterday", bulkDsn, false, {}, {"-steady"}));
  }
  const std::string n = std::to_string(devices);
  const auto scriptRows = [](const ScriptRun& r) { return r.rows; };
  PrintTable("S9 the script: " + n + " devices, last7days, bench/history_peer.py",
             {{"wall s", Column(script, wall)},
              {"client CPU s (user+sys)", Column(script, cpu)},
              {"peak RSS MiB", Column(script, [](const ScriptRun& r) { return r.m.rssMiB; })},
              {"database server CPU s", Column(script, serverCpu)},
              {"rows in the table", Column(script, scriptRows), 0},
              {kOtherLine, Column(script, otherCpu)}});
  PrintToolTable("S9 the tool: " + n + " devices, last7days, -history -steady, default mode",
                 plain);
  PrintToolTable("S9 the tool: " + n + " devices, last7days, -history -steady, bulk=true", bulk);
  PrintTable("S9 the script: " + n + " devices, yesterday, bench/history_peer.py",
             {{"wall s", Column(scriptDay, wall)},
              {"client CPU s (user+sys)", Column(scriptDay, cpu)},
              {"rows in the table", Column(scriptDay, scriptRows), 0}});
  PrintToolTable("S9 the tool: " + n + " devices, yesterday, -steady, bulk=true", bulkDay);
  PrintTable(
      "S9 the tool against the script (run by run)",
      {{"default wall / the script's", Ratios(Column(plain, wall), Column(script, wall)), 3},
       {"default client CPU / the script's", Ratios(Column(plain, cpu), Column(script, cpu)), 3},
       {"bulk wall / the script's", Ratios(Column(bulk, wall), Column(script, wall)), 3},
       {"bulk client CPU / the script's", Ratios(Column(bulk, cpu), Column(script, cpu)), 3},
       {"yesterday: bulk client CPU / the script's",
        Ratios(Column(bulkDay, cpu), Column(scriptDay, cpu)), 3}});
  const auto sameRows = [&](const std::vector<ToolRun>& tool, const std::vector<ScriptRun>& peer) {
    double same = 0;
    for (size_t i = 0; i < tool.size(); ++i) same += tool[i].rows == peer[i].rows ? 1 : 0;
    return std::vector<double>{same / static_cast<double>(tool.size())};
  };
  PrintTargets({
      {"S9 default wall / the script's  (<= 0.3)",
       Ratios(Column(plain, wall), Column(script, wall)), true, 0.3},
      {"S9 default client CPU / the script's  (<= 0.3)",
       Ratios(Column(plain, cpu), Column(script, cpu)), true, 0.3},
      {"S9 bulk wall / the script's  (<= 0.25)", Ratios(Column(bulk, wall), Column(script, wall)),
       true, 0.25},
      {"S9 yesterday: bulk client CPU / the script's  (<= 0.15)",
       Ratios(Column(bulkDay, cpu), Column(scriptDay, cpu)), true, 0.15},
      {"S9 runs storing the script's rows, default and bulk  (= 1)",
       {std::min(sameRows(plain, script)[0], sameRows(bulk, script)[0])},
       true,
       1,
       1},
  });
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
  admin.Exec(ReadFile(VK_HISTORY_TABLE_SQL));
  if (!opt.only.empty()) {
    if (opt.only == "S5") {
      FlakyPlatform(s, admin, opt.runs);
    } else if (opt.only == "S6") {
      BadDevices(s, admin, opt.runs, bulkDsn);
    } else if (opt.only == "S7") {
      History(s, admin, opt.runs, opt.devices, bulkDsn);
    } else if (opt.only == "S8") {
      ReadPath(s, admin, opt.runs, 10 * opt.devices);
    } else {
      Script(s, admin, opt.runs, opt.devices, bulkDsn);
    }
    std::printf("\nload average at end: %s\n", LoadAverage().c_str());
    fs::remove_all(s.work);
    return 0;
  }

  // S1, S3 and their limits take turns, so that the runs of one round see the same load.
  std::vector<ToolRun> s1, reading, s3, s3steady;
  std::vector<LimitRun> limit, bulk4, bulk21;
  for (int i = 0; i < opt.runs; ++i) {
    limit.push_back(RunInsertLimit(s, admin, opt.devices, kWorkers, Execution::kEachRow));
    s1.push_back(RunTool(s, admin, opt.devices, "yesterday", s.dsn));
    reading.push_back(RunTool(s, admin, opt.devices, "yesterday", ""));
    bulk4.push_back(RunInsertLimit(s, admin, opt.devices, 4, Execution::kEachBatch));
    bulk21.push_back(RunInsertLimit(s, admin, opt.devices, kWorkers, Execution::kEachBatch));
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
  const std::vector<std::string>& tail = kTail;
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

  const std::string rows = std::to_string(opt.devices);
  PrintToolTable("S1 \"many devices\": " + rows + " devices, yesterday", s1);
  PrintLimitTable("Insert limit: " + rows + " single-row prepared upserts on 21 connections",
                  limit);
  PrintToolTable("S1 reading only: " + rows + " devices, yesterday, no database (empty -mysql)",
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
    PrintToolTable("S3 \"bulk\": " + rows + " devices, yesterday, bulk=true", s3);
  } else {
    std::printf(
        "\nS3 \"bulk\": not measured: this build of the tool has no bulk mode (run: status %d, "
        "%lld rows, %lld INSERT executions): %s\n",
        s3.front().m.status, static_cast<long long>(s3.front().rows),
        static_cast<long long>(s3.front().executions), s3.front().m.output.c_str());
  }
  PrintLimitTable(
      "Bulk insert limit: " + rows + " rows by array binding, 512 per execution, 4 connections",
      bulk4);
  PrintLimitTable(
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
              {kOtherLine, Column(s2, otherCpu)}});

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
    PrintToolTable("S4 (c) S3 with -steady: " + rows + " devices, yesterday, bulk=true", s3steady);
  }

  const std::vector<double> bulkLimit = BulkLimit(bulk4, bulk21);
  const std::vector<double> none;
  const auto s1Rate = Column(s1, rowsPerSecond);
  PrintTargets({
      {"S1 rows/s / insert limit rows/s  (>= 0.9)", Ratios(s1Rate, Column(limit, limitRate)), false,
       0.9},
      {"S1 store path client CPU s / the limit program's  (<= 1.1)",
       Ratios(storeCpu, Column(limit, cpu)), true, 1.1},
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
      {"S4c S3 -steady rows/s / bulk limit rows/s  (>= 0.9)",
       bulkSteady ? Ratios(Column(s3steady, rowsPerSecond), bulkLimit) : none, false, 0.9},
  });

  // S3 (bulk in rounds) leaves the store idle while each round reads: its rate is a figure.
  if (bulkMode) {
    const std::vector<double> s3Rate = Ratios(Column(s3, rowsPerSecond), bulkLimit);
    std::printf("\nS3 rows/s / bulk limit rows/s (a figure) = %.3f (runs", Median(s3Rate));
    for (double v : s3Rate) std::printf(" %.3f", v);
    std::printf(")\n");
  }
  // S3 reads what S1 reads before it stores it: it cannot be faster than the reading alone.
  const std::vector<double> readingBound = Ratios(Column(reading, rowsPerSecond), bulkLimit);
  std::printf(
      "\nBound of the S3 rows/s target: the reading-only run's devices/s / bulk limit rows/s = "
      "%.3f (runs",
      Median(readingBound));
  for (double v : readingBound) std::printf(" %.3f", v);
  std::printf(")\n");

  FlakyPlatform(s, admin, opt.runs);
  BadDevices(s, admin, opt.runs, bulkDsn);
  History(s, admin, opt.runs, opt.devices, bulkDsn);
  ReadPath(s, admin, opt.runs, 10 * opt.devices);
  Script(s, admin, opt.runs, opt.devices, bulkDsn);

  std::printf("\nload average at end: %s\n", LoadAverage().c_str());
  fs::remove_all(s.work);
  return 0;
}
