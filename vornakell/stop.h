#pragma once

// SIGTERM, SIGINT and SIGHUP (the terminal of a run by hand gone) as a request to stop the run.
// The thread that opens a StopSignals blocks them, and so does every thread that it starts from
// then on (a new thread takes the signal mask of the one that starts it): no signal interrupts a
// thread or ends the process at once; the signals wait in a descriptor instead, which the thread
// that watches the run reads.

#include <atomic>
#include <chrono>
#include <memory>

namespace vornakell {

class StopSignals {
 public:
  // Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and opens what the watch waits on. Made
  // before any other thread starts. Null, with the signals as they were, when the descriptors
  // cannot be made.
  [[nodiscard]] static std::unique_ptr<StopSignals> Open();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Lets the signals through to the calling thread again (they end the process, as they end
  // any program), for a run that goes on without the watch.
  void Unblock();

  // Tells the watching thread that the run has ended. Safe from any thread.
  void Finished();

  // Waits until the run has ended (gives 0) or a signal comes (gives its number). The first
  // signal stands: later ones are never read.
  [[nodiscard]] int WaitForSignal();

  // Waits at most `limit` for the run to end; false when it has not ended by then.
  [[nodiscard]] bool WaitForFinish(std::chrono::milliseconds limit);

  // Set once a signal has come, before WaitForSignal reads it: the run goes no further.
  const std::atomic<bool>& Requested() const { return requested_; }

 private:
  StopSignals(int signals, int finished) : signals_(signals), finished_(finished) {}

  const int signals_;   // signalfd of SIGTERM, SIGINT and SIGHUP
  const int finished_;  // eventfd, set by Finished
  std::atomic<bool> requested_{false};
};

}  // namespace vornakell
