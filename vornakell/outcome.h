#pragma once

// What a run did: the figures that its metrics file reports and the batches that it left out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <vornakell/api/history_reader.h>

#include "vornakell/batch_result.h"

namespace vornakell {

// A failure of the run's batches as the failed-batches file lists it: a batch that was not read
// or not stored, whose devices are missing from the table, or a part of one, or one device
// refused on its own by the platform or by the table (first == last). Its place in the device
// list and its ids beside the batch's failure.
struct LeftOut {
  size_t position = 0;  // of its first device in the device list
  uint32_t first = 0;   // its first and last device id, in list order
  uint32_t last = 0;
  Failure failure;  // its devices (count), the error that the run printed, and whose fault
};

struct RunOutcome {
  int devices = 0;   // in the platform's list, duplicates included
  int readings = 0;  // devices read: the summary's delivered count
  // Devices of the batches that ended that the platform answered without a reading: with the
  // readings and the devices of `failed` they make up the list.
  int withoutReading = 0;
  int rowsStored = 0;  // rows committed to the table, also by batches that failed after them
  // With -history: the readings of the interval that the batches got, each one a row to store
  // (also those of a batch whose store failed), and those left out as no request asked for them.
  std::optional<int64_t> historyReadings;
  api::Left left;
  int repeatedIds = 0;  // entries of the platform's list that repeat an id before them
  int batches = 0;      // batches started
  uint64_t retries = 0;
  std::vector<LeftOut> failed;  // in list order, refused devices among them
};

// The lines of `failed` that are single devices refused on their own, and the others.
inline int64_t DevicesFailed(const RunOutcome& o) {
  int64_t n = 0;
  for (const LeftOut& f : o.failed) n += f.failure.fault == Fault::kDevice ? 1 : 0;
  return n;
}
inline int64_t BatchesFailed(const RunOutcome& o) {
  return static_cast<int64_t>(o.failed.size()) - DevicesFailed(o);
}

}  // namespace vornakell
