#pragma once

// What a batch of a run gives: where it stands in the device list, what it read, how it ended,
// and the events that the scheduler tells of it. The batches and the scheduler make these; the
// reporter takes them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <vornakell/api/error.h>
#include <vornakell/api/history_reader.h>

#include "vornakell/sizes.h"

namespace vornakell {

// The number of batches that a device list of `devices` is cut into.
[[nodiscard]] constexpr size_t BatchCount(size_t devices) {
  return (devices + kBatchSize - 1) / kBatchSize;
}
// The devices of batch `index` of `ids`: kBatchSize of them, the last batch's the rest.
[[nodiscard]] constexpr std::span<const uint32_t> BatchDevices(std::span<const uint32_t> ids,
                                                               size_t index) {
  const size_t first = index * kBatchSize;
  return ids.subspan(first, std::min<size_t>(kBatchSize, ids.size() - first));
}

// Where a batch, or a part of it, failed.
enum class Stage {
  kDate,    // the date selector of the run
  kRead,    // the history request
  kStore,   // the table
  kWorker,  // no memory or no thread for the batch
  // The run was stopped before the batch ended (also between two parts of its rows: it is left
  // out as one that did not end, with the rows that it stored before).
  kStop,
};

// Whose fault a failure is.
enum class Fault {
  kBatch,   // nothing shows a device at fault: it is listed like a batch
  kDevice,  // a single device that failed on its own
};

// Devices of a batch that were not read or not stored: `count` of them from `first`, a position
// among the batch's devices (those past its end are the devices that the reply added:
// BatchRead::strays). The narrowing, the store's refused rows and the batch's own failure make
// it; the reporter lists it.
struct Failure {
  Stage stage = Stage::kRead;
  size_t first = 0;
  size_t count = 0;
  api::Error error;
  Fault fault = Fault::kBatch;
};

// Whose fault `failure` of a batch is, from what the batch saw (its fault) and what the run saw
// (whether the platform answered some history request of the run): a device that the platform
// refused on its own is the device's fault only where the platform answers other requests, else
// a platform that refuses everything has refused it too, and it is listed like a batch; a device
// whose rows the table refused is the device's fault.
[[nodiscard]] constexpr Fault Blame(const Failure& failure, bool platformAnswered) {
  if (failure.fault == Fault::kDevice && failure.stage == Stage::kRead && !platformAnswered) {
    return Fault::kBatch;
  }
  return failure.fault;
}

// What became of one batch.
struct BatchRead {
  int devices = 0;                // devices read, the stored ones among them (the delivered count)
  int64_t every = 0;              // with -history: the readings of the interval that it got
  api::Left left;                 // with -history: the readings that it left out, not asked for
  bool answered = false;          // the platform answered a history request of the batch
  std::optional<Failure> failed;  // the batch failed whole, and nothing of it counts
  std::vector<Failure> parts;     // or these of its devices failed, in the order printed
  std::vector<uint32_t> strays;   // devices that the reply named beyond the batch
};

struct BatchEnd {
  size_t index = 0;                 // of the batch in the run: BatchDevices(ids, index)
  size_t position = 0;              // of the batch's first device in the device list
  std::span<const uint32_t> batch;  // its devices
  BatchRead read;
  int scheduled = 0;       // the scheduling offset when it ended
  int64_t rowsStored = 0;  // the rows that the run has committed so far
};

// The events of the batches, as the scheduler reports them (from several threads at once).
class RunEvents {
 public:
  virtual ~RunEvents() = default;
  // The batch of the devices at `position` of the list has started.
  virtual void BatchStarted(size_t position) = 0;
  virtual void BatchEnded(const BatchEnd& end) = 0;
  // Every batch of the list has ended.
  virtual void BatchesDone() = 0;
};

}  // namespace vornakell
