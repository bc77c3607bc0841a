/*
 * Derives request retries and refused-row handling from `retry` alone.
 */
#include "vornakell/run_policy.h"

#include "vornakell/sizes.h"

namespace vornakell {

api::RetryPolicy RunPolicy::Requests() const {
  if (!retry) return {};
  api::RetryPolicy policy = api::kRetryTransient;
  // Set on the copy, so kRetryTransient keeps its own reserve.
  policy.reserve = kMaxRunning;
  return policy;
}

OnRefusedRow RunPolicy::RefusedRows() const {
  return retry ? OnRefusedRow::kSetApart : OnRefusedRow::kFailStore;
}

}  // namespace vornakell
