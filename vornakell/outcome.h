#pragma once

// What a run did: the figures that its metrics file reports and the batches that it left out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/history_reader.h"

namespace vornakell {

// A batch that was not read or not stored: its devices are missing from the table. Or one device
// of a batch that was read, refused on its own by the platform or by the table (first == last).
struct FailedBatch {
  size_t position = 0;  // of its first device in the device list
  uint32_t first = 0;   // its first and last device id, in list order
  uint32_t last = 0;
  int devices = 0;
  std::string error;    // the text that the run printed for it
  bool device = false;  // one device refused on its own
};

struct RunOutcome {
  int devices = 0;     // in the platform's list, duplicates included
  int readings = 0;    // devices read: the summary's delivered count
  int rowsStored = 0;  // rows committed to the table, also by batches that failed after them
  // With -history: the readings of the interval that the batches got, each one a row to store
  // (also those of a batch whose store failed), and those left out as no request asked for them.
  std::optional<int64_t> historyReadings;
  api::Left left;
  int repeatedIds = 0;  // entries of the platform's list that repeat an id before them
  int batches = 0;      // batches started
  uint64_t retries = 0;
  std::vector<FailedBatch> failed;  // in list order, refused devices among them
};

}  // namespace vornakell
