#pragma once
// The tool's batches in the simulator's device list, and devices whose history it refuses, for
// tests that put faults on them: the simulator knows devices and requests, not the tool's
// batches.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/config.h"
#include "sim/data.h"
#include "vornakell/sizes.h"

namespace vktest {

using vornakell::kBatchSize;

// The first device of batch `b` (0 = the first 512) of the list of `cfg`: a history fault that
// names it (sim::Fault::device) hits that batch's request.
inline uint32_t FirstOfBatch(int b, const sim::Config& cfg = {}) {
  return cfg.firstId + static_cast<uint32_t>(b) * kBatchSize * cfg.idStride;
}

// A device whose history the platform refuses on every try: any request that names it is
// answered with `status`, which the tool prints as `error`.
struct BadDevice {
  size_t position;  // in the list of the simulator's devices
  int status;
  std::string error;
};

// Adds the faults of `bad` to `cfg`, in this order: where a request names two bad devices, the
// first of them decides its answer.
inline void RefuseHistoryOf(sim::Config& cfg, const std::vector<BadDevice>& bad) {
  const std::vector<uint32_t> ids = sim::DeviceIds(cfg);
  for (const BadDevice& b : bad) {
    cfg.faults.push_back(
        {.path = std::string(sim::kHistoryPath), .status = b.status, .device = ids[b.position]});
  }
}

}  // namespace vktest
