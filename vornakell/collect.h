#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/clock.h"
#include "api/connection.h"
#include "api/error.h"
#include "vornakell/dates.h"
#include "vornakell/db/database.h"
#include "vornakell/narrow.h"
#include "vornakell/outcome.h"
#include "vornakell/run_status.h"

namespace vornakell {

// The text stored in the `ip` column of every row: the first word of the command line.
void SetFirstArgument(std::string word);

// A device that the platform or the table refused on its own, while the others of its batch
// were read and stored.
struct DeviceFailure {
  uint32_t device = 0;
  api::Error error;
};

// What a batch gave: the number of readings, the devices refused on their own, and the parts
// that narrowing could not read (the rest of the batch was read).
struct BatchRead {
  int readings = 0;
  std::vector<DeviceFailure> refused;
  std::vector<UnreadPart> lost;
};

// Reads one batch of devices for the reading interval of the run (or prints the error of
// its date selector) and, with a database, writes one row per reading into `table`. With
// `narrow` (-retry), a batch whose request fails so that a smaller one could pass is narrowed
// down to the devices that fail it, and a row that the table refuses for its own data costs
// only its device: the other rows are stored, and the device is refused with the row's error.
api::Result<BatchRead> ReadPart(std::span<const uint32_t> batch,
                                const api::Result<Interval>& interval, api::Connection& conn,
                                Database* db, std::string_view table,
                                NarrowBudget* narrow = nullptr);

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The devices that the platform has heard within the last five years: from a reading of
// `clock` moved back five calendar years (FiveYearsBefore) to a second reading.
api::Result<std::vector<uint32_t>> DevicesOfLastFiveYears(api::Connection& conn,
                                                          const Clock& clock);

struct RunSettings {
  std::string date;
  std::string table;
  bool strict = false;
  // Starts the next batch as soon as any one of the 21 running ends, instead of waiting for
  // all of them.
  bool steady = false;
  // With -retry: a batch that fails for some of its devices is narrowed down to them, so that
  // the others are read and stored.
  bool narrow = false;
  std::chrono::steady_clock::time_point start;
  // Read once, when the run starts: every batch of a run reads the same interval.
  Clock clock = api::SystemNow;
  // Set when the run is asked to stop (SIGTERM, SIGINT): no further batch starts, the batches
  // in flight end as they do, and no closing line is printed.
  const std::atomic<bool>* stop = nullptr;
  // When set, `outcome` and `status` change only under it, so that another thread can report
  // them while batches are still in flight.
  std::mutex* outcomeLock = nullptr;
};

// Reads all devices in batches of 512 on up to 21 workers, prints the progress and the
// summary, notes the run's figures and failed batches (in list order) in `outcome` and its
// failures in `status`.
void Collect(const std::vector<uint32_t>& ids, api::Connection& conn, Database* db,
             const RunSettings& settings, RunOutcome& outcome, RunStatus& status);

}  // namespace vornakell
