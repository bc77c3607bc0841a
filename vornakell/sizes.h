#pragma once

// The run's fixed sizes, shared by the tool, the simulator's tests and the benchmarks: how many
// devices a batch holds, how many batches run at once, and the largest history reply taken.

#include <cstddef>

namespace vornakell {

inline constexpr int kBatchSize = 512;  // devices per history request and per batch
inline constexpr int kMaxRunning = 20;  // the scheduler waits once more than this many run
inline constexpr int kMaxWorkers = kMaxRunning + 1;  // batches that run at most at once
// The largest history reply that a batch takes: 512 devices over 31 days are about 2 MB, so this
// leaves eight times that, and 21 batches never hold more than 336 MiB of replies, a third of a
// board with 1 GiB and well inside the address space of a 32-bit process.
inline constexpr size_t kMaxHistoryReply = size_t{16} << 20;

}  // namespace vornakell
