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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/error.h"
#include "api/history_reader.h"
#include "vornakell/console.h"
#include "vornakell/outcome.h"
#include "vornakell/run_policy.h"
#include "vornakell/run_status.h"

namespace vornakell {

// Where a batch, or a part of it, failed.
enum class Stage {
  kDate,    // the date selector of the run
  kRead,    // the history request
  kStore,   // the table
  kWorker,  // no memory or no thread for the batch
  // The run was asked to stop between two parts of the batch's rows: the batch is left out as
  // one that did not end, with the rows that it stored before.
  kStopped,
};

// Devices of a batch that were not read or not stored: `count` of them from `first`, a position
// among the batch's devices (those past its end are the devices that the reply added:
// BatchRead::strays).
struct Failure {
  Stage stage = Stage::kRead;
  size_t first = 0;
  size_t count = 0;
  api::Error error;
  bool device = false;  // a single device that failed on its own
};

// What became of one batch.
struct BatchRead {
  int readings = 0;               // devices read, the stored ones among them (the delivered count)
  int64_t every = 0;              // with -history: the readings of the interval that it got
  api::Left left;                 // with -history: the readings that it left out, not asked for
  bool answered = false;          // the platform answered a history request of the batch
  std::optional<Failure> failed;  // the batch failed whole, and nothing of it counts
  std::vector<Failure> parts;     // or these of its devices failed, in the order printed
  std::vector<uint32_t> strays;   // devices that the reply named beyond the batch
};

struct BatchEnd {
  size_t position = 0;              // of the batch's first device in the device list
  std::span<const uint32_t> batch;  // its devices
  BatchRead read;
  int scheduled = 0;       // the scheduling offset when it ended
  int64_t rowsStored = 0;  // the rows that the run has committed so far
};

// The events of the batches, as the scheduler reports them (from several threads at once).
class RunEvents {
 public:
  virtual ~RunEvents() = default;
  // The batch of the devices at `position` of the list has started.
  virtual void BatchStarted(size_t position) = 0;
  virtual void BatchEnded(const BatchEnd& end) = 0;
  // Every batch of the list has ended.
  virtual void BatchesDone() = 0;
};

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
  void Fail(Step step, const api::Error& e, const char* format);    // under mu_
  void Record(Step step, const api::Error& e, FailedBatch failed);  // under mu_
  void ResolveLoneDevices();                                        // under mu_
  void SayLeft();                                                   // under mu_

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
  // Devices that the platform refused on their own, in outcome_.failed: they are the devices'
  // failures once the platform has answered some history request of the run, else the
  // platform's (decided at the end, as replies may come in any order).
  std::vector<std::pair<FailedBatch, api::Error>> lone_;
  bool answered_ = false;
  bool optionError_ = false;
  int signal_ = 0;
  bool closed_ = false;
};

}  // namespace vornakell
