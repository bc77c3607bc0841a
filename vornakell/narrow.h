#pragma once

// Narrowing a batch down to the devices that fail it (-retry). A batch whose history request
// fails so that a request for fewer devices could pass is asked again in two halves, each on its
// own; a half that fails is halved again, down to single devices. Every device that can be read
// is read, and a single device that still fails is refused on its own. A budget of the whole run
// keeps a platform that refuses everything from getting many more requests than without it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "api/driver_tervane7.h"
#include "api/error.h"

namespace vornakell {

// Whether a request for fewer devices could pass where one failed with `e`: the platform answered
// with a status other than 401 and 403 (the token or the account) and 408 and 429 (its load), or
// with a 200 that is no history reply (kBadReply). Not a time-out (every step would wait the whole
// limit again), nor a connection that failed.
bool Narrowable(const api::Error& e);

// The narrowing of a whole run, shared by its batches: the budget of its requests, and whether
// the platform has answered any history request yet.
//
// A split costs the two requests of its halves. One whose halves are one read and one refused (a
// bad device among good ones) gives both back; one whose halves are both refused keeps them; one
// whose halves are both read (the batch's failure has passed) gives two more. So the budget
// drains only where everything fails: a platform that refuses every history request, from the
// start or from any moment on, spends it on a few splits, after which batches fail as they do
// without narrowing. It holds 15 % of the run's batches plus one request (at least one split): a
// run of B batches then sends at most B first tries, the retries' budget of a tenth of its
// requests (the login and the device list among them) plus 20, and these, which is at most
// 1.25 B + 21 history requests in all. (After such a moment, each split that was under way may
// still send its second half: a request more.) While the budget is short, a split waits for the
// splits under way to give theirs back; when none is under way, the part is not split.
class NarrowBudget {
 public:
  explicit NarrowBudget(int batches);

  // Takes the two requests of a split; false when the budget is short and no split is under way.
  bool TakeSplit();
  // Both halves of a split have been answered, `read` of them (0 to 2) with a history reply.
  void SplitDone(int read);
  // A history request of the run was answered: the platform answers some, so a single device that
  // it refuses is refused for itself.
  void Answered();
  bool HasAnswered() const;
  int Limit() const { return limit_; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const int limit_;
  int available_;
  int reserved_ = 0;  // requests of the splits under way
  bool answered_ = false;
};

// Devices of a batch that narrowing did not read: `count` of them from position `first`.
struct UnreadPart {
  size_t first = 0;
  size_t count = 0;
  api::Error error;
  bool device = false;  // a single device that the platform refuses on its own
};

struct Narrowed {
  api::Meterings readings;         // of every part that was read
  std::vector<UnreadPart> unread;  // in batch order
  bool answered = false;           // some part was read
};

// Asks the platform for the readings of a part of the batch, with a single try.
using AskPart = std::function<api::Result<api::Meterings>(std::span<const uint32_t>)>;

// Reads what can be read of `batch`, whose request failed with `failure` (Narrowable), by asking
// for its parts with `ask`. Up to three parts of the batch are asked at a time, so that a failed
// half is halved again while its twin is still under way.
Narrowed Narrow(std::span<const uint32_t> batch, const api::Error& failure, const AskPart& ask,
                NarrowBudget& budget);

}  // namespace vornakell
