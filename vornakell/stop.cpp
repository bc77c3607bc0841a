/*
 * Turns SIGTERM, SIGINT and SIGHUP into a readable descriptor, so that one thread can wait for a
 * stop request and the end of the run together. Open blocks the signals and makes both
 * descriptors. Finished marks the end on an eventfd that is never read here, so it stays readable
 * for every later wait.
 */
#include "vornakell/stop.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace vornakell {

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

std::unique_ptr<StopSignals> StopSignals::Open() {
  const sigset_t set = StopSet();
  const int finished = eventfd(0, EFD_CLOEXEC);
  if (finished < 0) return nullptr;
  // Blocked before the signalfd is made, since a signal left unblocked would take its usual action
  // instead of being queued for it. Only threads started after this inherit the mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const int signals = signalfd(-1, &set, SFD_CLOEXEC);
  if (signals < 0) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    close(finished);
    return nullptr;
  }
  return std::unique_ptr<StopSignals>(new StopSignals(signals, finished));
}

void StopSignals::Unblock() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

StopSignals::~StopSignals() {
  close(signals_);
  close(finished_);
}

void StopSignals::Finished() {
  const uint64_t one = 1;
  while (write(finished_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

int StopSignals::WaitForSignal() {
  for (;;) {
    pollfd fds[2] = {{finished_, POLLIN, 0}, {signals_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;  // no watch any more: the run is waited for as if no signal could come
    }
    // The end of the run wins when both are ready: a signal that late requests no stop.
    if (fds[0].revents != 0) return 0;
    // Set before the read, so the request stands even if the read fails and the loop goes round.
    requested_.store(true);
    signalfd_siginfo info{};
    if (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      return static_cast<int>(info.ssi_signo);
    }
  }
}

bool StopSignals::WaitForFinish(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Taken anew after each EINTR, so interruptions don't extend the limit. Rounded up: 0.4 ms
    // left waits 1 ms, not 0, which would give up early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{finished_, POLLIN, 0};
    // A negative timeout would make poll wait for ever; past the deadline, 0 takes one last look.
    const int n = poll(&fd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace vornakell
