#pragma once
// The tool's batches in the simulator's device list, for tests that put a fault on one of them:
// the simulator knows devices and requests, not the tool's batches.

#include <cstddef>
#include <cstdint>

#include "sim/config.h"
#include "vornakell/upsert.h"

namespace vktest {

using vornakell::kBatchSize;

// The first device of batch `b` (0 = the first 512) of the list of `cfg`: a history fault that
// names it (sim::Fault::device) hits that batch's request.
inline uint32_t FirstOfBatch(int b, const sim::Config& cfg = {}) {
  return cfg.firstId + static_cast<uint32_t>(b) * kBatchSize * cfg.idStride;
}

}  // namespace vktest
