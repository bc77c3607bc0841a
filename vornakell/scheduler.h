#pragma once

// The batch scheduler: the device list cut into batches of 512, read on up to 21 workers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <vornakell/api/clock.h>
#include <vornakell/api/connection.h>

#include "vornakell/batch_result.h"
#include "vornakell/db/database.h"
#include "vornakell/run_policy.h"

namespace vornakell {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct RunSettings {
  RunPolicy policy;
  std::string date;    // the date selector
  std::string table;   // the target table, `name` or `database.name`
  std::string source;  // stored in the `ip` column: the first word of the command line
  // Read once, when the run starts: every batch of a run reads the same interval.
  Clock clock = api::SystemNow;
  // Set when the run is asked to stop (SIGTERM, SIGINT): no further batch starts, the batches
  // in flight end as they do, and the scheduler does not report its end.
  const std::atomic<bool>* stop = nullptr;
};

// Reads all devices of `ids` in batches of 512 on up to 21 workers (by default in rounds of 21,
// with -steady 21 in flight), stores them in `db` when there is one, and tells `events` of the
// end of every batch, and of the end of all of them.
void Collect(std::span<const uint32_t> ids, api::Connection& conn, Database* db,
             const RunSettings& settings, RunEvents& events);

}  // namespace vornakell
