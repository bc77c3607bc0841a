#pragma once

// The run's switches from the command line, as one value that the run passes by name, and
// what follows from them for the requests and the store.

#include <vornakell/api/retry.h>

#include "vornakell/db/refused_row.h"

namespace vornakell {

struct RunPolicy {
  bool strict = false;  // -mode strict: only the closing ratio line and the failures are printed
  // -steady: starts the next batch as soon as any one of the 21 running ends, instead of waiting
  // for all of them.
  bool steady = false;
  // -retry: transient failures are tried again within a budget of the run, a batch that fails
  // for some of its devices is narrowed down to them, and a row that the table refuses for its
  // own data costs only its device.
  bool retry = false;
  // -history: every reading of the interval becomes a row, not only the latest of each device.
  bool history = false;

  // How the requests of the run are tried: once each, or with -retry 4 tries with backoff,
  // within a budget of a tenth of the requests plus one per batch that runs at once (20).
  [[nodiscard]] api::RetryPolicy Requests() const;
  // What a store does with a row that the table refuses for its own data.
  [[nodiscard]] OnRefusedRow RefusedRows() const;
};

}  // namespace vornakell
