#pragma once

// Narrowing a batch down to the devices that fail it (-retry). A batch whose history request
// fails so that a request for fewer devices could pass is asked again in quarters, each on its
// own; a quarter that fails is split again, down to single devices. (A quarter is two halvings
// at once: one bad device among 512 costs the same 18 requests as halving, in five answers one
// after another instead of nine.) Every device that can be read is read, and a single device
// that still fails is refused on its own. A budget of the whole run keeps a platform that
// refuses everything from getting many more requests than without it.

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

// The narrowing of a whole run, shared by its batches: the budget of its requests, the threads
// it may add, and whether the platform has answered any history request yet.
//
// A split takes the requests of its parts. Each part that is read gives its own back when it is
// answered, and once every part of the split has been, one more (so that the parts under way
// hold the budget, and a bad part holds its own until its siblings are all read). So a split of a
// bad device among good ones gives back at least what it took, one whose parts are all read (the
// batch's failure has passed) more, up to the limit, and the budget drains only where everything
// fails: a platform that refuses every history request, from the start or from any moment on,
// spends it on a few splits, after which batches fail as they do without narrowing. It holds 15 %
// of the run's batches plus one request (at least one split in two): a run of B batches then sends
// at most B first tries, the retries' budget of a tenth of its requests (the login and the device
// list among them) plus 20, and these, which is at most 1.25 B + 21 history requests in all. A
// split gets as many parts as the budget holds, up to the four it asks for; while it holds fewer
// than two, the split waits for the parts under way, and when none is under way, the part is not
// split.
class NarrowBudget {
 public:
  // `helpers`: the threads that the narrowings of the run may start beside their batches'
  // workers, at most.
  NarrowBudget(int batches, int helpers);

  // Takes the requests of a split in up to `parts` parts; gives the number of parts taken, at
  // least two, or 0 when the budget holds fewer and nothing is under way.
  int TakeSplit(int parts);
  // A part of a split has been answered, with a history reply when `read`; `more`: what its
  // split gives back beyond its parts' own, once this was its last part (the parts it read).
  void PartDone(bool read, int more);
  // A thread of the run's narrowing may start (false: the run has as many as it may).
  bool TakeHelper();
  void HelperDone();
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
  int reserved_ = 0;  // requests of the parts under way or waiting to be asked
  int helpers_;       // threads that may still start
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
// for its parts with `ask`. Up to eight parts of the batch are asked at a time (the batch's
// thread and helpers started as parts wait, as the budget allows), so that a failed quarter is
// split again while its siblings are still under way.
Narrowed Narrow(std::span<const uint32_t> batch, const api::Error& failure, const AskPart& ask,
                NarrowBudget& budget);

}  // namespace vornakell
