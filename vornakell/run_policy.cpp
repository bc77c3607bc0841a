#include "vornakell/run_policy.h"

#include "vornakell/narrow.h"
#include "vornakell/sizes.h"

namespace vornakell {

api::RetryPolicy RunPolicy::Requests() const {
  if (!retry) return {};
  api::RetryPolicy policy = api::kRetryTransient;
  policy.reserve = kMaxRunning;
  return policy;
}

OnRefusedRow RunPolicy::RefusedRows() const {
  return retry ? OnRefusedRow::kSetApart : OnRefusedRow::kFailStore;
}

int HistoryRequestBound(int batches) {
  const api::RetryPolicy retries = RunPolicy{.retry = true}.Requests();
  const int narrowing = NarrowBudget(batches, 0).Limit();
  const int others = 2;  // the login and the device list
  const int tries = batches + narrowing;
  return tries + static_cast<int>(retries.share * (tries + others)) + retries.reserve;
}

}  // namespace vornakell
