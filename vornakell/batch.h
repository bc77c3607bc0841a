#pragma once

// One batch of a run: its history request (narrowed down to its bad devices with -retry) and
// the store of its rows.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <vornakell/api/connection.h>
#include <vornakell/api/error.h>

#include "vornakell/batch_result.h"
#include "vornakell/dates.h"
#include "vornakell/db/database.h"
#include "vornakell/narrow.h"
#include "vornakell/run_policy.h"

namespace vornakell {

// What the batches of one run share; they only read it, but for the narrowing's budget.
struct BatchRun {
  api::Connection& conn;
  Database* db;  // none: read and count only
  RunPolicy policy;
  api::Result<Interval> interval;     // read once, when the run starts
  api::Result<RowsStatement> upsert;  // into the target table
  std::string source;                 // stored in the `ip` column of every row
  NarrowBudget narrow;                // used with -retry only
  // Set when the run is asked to stop: a batch stores no further part of its rows.
  const std::atomic<bool>* stop = nullptr;
};

// Reads `batch` for the reading interval of the run and, with a database, writes one row per
// reading. With -retry a batch whose request fails so that a smaller one could pass is narrowed
// down to the devices that fail it, and a row that the table refuses for its own data costs
// only its device. Prints nothing: what became of the batch comes back, for the reporter.
// `narrowing`, when set, is called once the batch's request has failed for good and its
// narrowing starts.
[[nodiscard]] BatchRead ReadPart(std::span<const uint32_t> batch, BatchRun& run,
                                 const std::function<void()>& narrowing = {});

}  // namespace vornakell
