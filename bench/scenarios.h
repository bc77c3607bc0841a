#pragma once

// The bench's scenarios: a run of the collector against a simulator of its own and the
// private database, a run of the insert limit, and the history bytes that a round of batches
// holds at once.

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "vornakell/db/dsn.h"
#include "vornakell/sizes.h"

namespace bench {

constexpr int kBatch = vornakell::kBatchSize;
constexpr int kWorkers = vornakell::kMaxWorkers;
// S4 "remote platform": history answers wait a lognormal time (median 300 ms, sigma 0.8) for
// kTailDevices devices; then all replies share one link of kLinkRate bytes a second for
// kLinkDevices devices' last 30 days.
constexpr int kTailDevices = 50000;
constexpr int kLinkDevices = 5000;
constexpr int64_t kLinkRate = 4'000'000;
// S5 "flaky platform": kFlakyDevices devices on the answer-time tail of S4 (a), where 5 % of
// the batches are refused once with 503 and Retry-After: 1 and 3 % lose their connection once;
// and a platform that refuses every history request.
constexpr int kFlakyDevices = 50000;
// S6 "bad devices": kBadDeviceRun devices on the answer-time tail of S4 (a), among them
// kBadOfEachKind whose history the platform refuses with 500 on every try, as many with 400, and
// as many whose readings the table refuses (an A+ total out of its columns' range).
constexpr int kBadDeviceRun = 50000;
constexpr int kBadOfEachKind = 5;
// ... and, with -steady -retry, this share of all history requests refused once (503).
constexpr double kPassingShare = 0.05;
// The longest wait of -retry (api::kRetryTransient.maxWait), in seconds.
constexpr double kRetryWaitCap = 10;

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
  nlohmann::json simStats;  // the simulator's counters at the end
  int64_t connections = -1;
  int64_t delivered = 0;  // the closing line's count
  // With -history, from the run's metrics file: the readings got and the rows stored (else -1).
  int64_t historyReadings = -1;
  int64_t rowsStored = -1;
  int64_t rows = 0;
  int64_t logins = 0;      // at the database server
  int64_t executions = 0;  // INSERT executions at the database server
  double serverCpu = 0;
  double insertGaps = 0;  // seconds without an inserted row between the first and the last
  double otherCpu = 0;    // CPU s of the machine's other processes meanwhile
};

// One run of the collector on `devices` devices with the connection string `dsn`, into the
// history table and with a metrics file when `toolArgs` hold -history; the table is emptied
// before it. A failed run
// ends the bench unless `mayFail`. `simArgs` go to the simulator, `toolArgs` to the collector
// after the others.
ToolRun RunTool(const Setup& s, Admin& admin, int devices, const std::string& date,
                const std::string& dsn, bool mayFail = false,
                const std::vector<std::string>& simArgs = {},
                const std::vector<std::string>& toolArgs = {});

struct LimitRun {
  Measured m;
  double serverCpu = 0;
  double insertGaps = 0;
  double otherCpu = 0;
  // Rows over the program's wall, from its start to its exit, as the collector's rows/s are: its
  // start, connecting, preparing and the making of its rows count, as the collector's start,
  // login, device list and first readings do.
  double rowsPerSecond = 0;
  double storingRowsPerSecond = 0;  // the program's own figure: from all connected to the last row
};

// How the insert limit executes its statement: for each row, or once for all rows of a batch.
enum class Execution { kEachRow, kEachBatch };

// The limit on the rows that the collector stores for `devices` devices, on `connections`
// connections: yesterday's readings (S1), or with `historyDate` every reading of that interval
// into the history table (-history).
LimitRun RunInsertLimit(const Setup& s, Admin& admin, int devices, int connections, Execution how,
                        const std::string& historyDate = {});

struct ScriptRun {
  Measured m;
  double serverCpu = 0;
  double otherCpu = 0;
  int64_t rows = 0;  // in the table after the run
};

// One run of the Python peer of -history (bench/history_peer.py: requests, and PyMySQL's
// executemany for each batch's readings) on `devices` devices: every reading of `date` into
// `table`, which is emptied before it.
ScriptRun RunScript(const Setup& s, Admin& admin, int devices, const std::string& date,
                    const char* table);

// The number of days (of readings a device) in the interval of `date`.
int DaysOf(const std::string& date);

// The bytes of the 21 history replies that S2's first 21 batches receive at once.
double ReplyBytesInFlight(const Setup& s, int devices);

}  // namespace bench
