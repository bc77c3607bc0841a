#pragma once

// What a run tells. Every event of a run, from the command line to its end, goes through one
// Reporter, which prints it (the tool's texts in their order, in journal form where the output
// is the journal) and records it (the outcome, the exit status, the metrics file and the
// failed-batches file) in the same call, under one lock: what it is not told is neither
// printed nor recorded, and what it prints it records. The scheduler and the batches know it
// only as RunEvents, so that their tests can hand them a recorder.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vornakell/api/error.h>
#include <vornakell/api/history_reader.h>

#include "vornakell/batch_result.h"
#include "vornakell/console.h"
#include "vornakell/outcome.h"
#include "vornakell/run_policy.h"
#include "vornakell/run_status.h"

namespace vornakell {

// What a run's report needs to know of the run.
struct ReportSettings {
  RunPolicy policy;
  std::string metrics;  // the metrics file, or "" for none
  std::string_view version;
  std::string_view revision;
};

class Reporter final : public RunEvents {
 public:
  // The run starts now: its metrics give this as its start, and its duration from here.
  Reporter(Console console, ReportSettings settings);

  // The command line could not be read: `error`, or "" when the usage was asked for.
  void OptionError(std::string_view error);
  void CredentialFailed(const api::Error& e);
  // The run goes on past its settings: the metrics file gets the run's start.
  void Started();
  // The banner; the elapsed seconds of the progress lines and the summary count from here.
  void Banner();
  void LoginFailed(const api::Error& e);
  // The board's clock is `offset` off the platform's (Date: `platformDate`), more than `limit`.
  void ClockOff(std::chrono::seconds offset, std::string_view platformDate,
                std::chrono::seconds limit);
  void DeviceListFailed(const api::Error& e);
  void GotDevices(std::span<const uint32_t> ids);
  void DatabaseFailed(const api::Error& e);
  // The target table `table` does not fit the run (CheckTable).
  void TableFailed(std::string_view table, const api::Error& e);
  void BatchStarted(size_t position) override;
  void BatchEnded(const BatchEnd& end) override;
  void BatchesDone() override;
  // A signal asks the run to stop: the run ends with 128 + signal, whatever else happens.
  void Stopped(int signal);

  // Ends the report: a stopped run says so and lists every batch that did not end; the metrics
  // files are written. Events after it are dropped. Gives the exit status.
  [[nodiscard]] int Close(uint64_t retries);

  // What the run has recorded so far.
  [[nodiscard]] RunOutcome Outcome() const;
  [[nodiscard]] int Status() const;

 private:
  void Fail(Step step, const api::Error& e, const char* format);  // under mu_
  void Record(Step step, LeftOut failed);                         // under mu_
  void BlameParts();                                              // under mu_
  void SayLeft();                                                 // under mu_

  const Console console_;
  const ReportSettings settings_;
  const std::chrono::steady_clock::time_point readAt_;
  const std::chrono::system_clock::time_point startedAt_;
  mutable std::mutex mu_;  // guards everything below, and the console while it is written
  std::chrono::steady_clock::time_point start_;
  std::vector<uint32_t> ids_;
  std::vector<bool> ended_;  // by batch
  RunOutcome outcome_;
  RunStatus status_;
  // The failed parts of the batches that ended, listed in outcome_.failed once the batches have
  // all ended (or the run has stopped): whose fault each is depends on whether the platform
  // answered some history request of the run (Blame), and replies may come in any order.
  std::vector<LeftOut> unblamed_;
  bool answered_ = false;
  bool optionError_ = false;
  int signal_ = 0;
  bool closed_ = false;
};

}  // namespace vornakell
