#include "vornakell/reporter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <vornakell/api/clock.h>

#include "vornakell/metrics.h"

namespace vornakell {
namespace {

int ElapsedSeconds(std::chrono::steady_clock::time_point start) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count());
}

// How a failure of `stage` is printed: with its step's words before the error's text.
const char* FailureFormat(Stage stage) {
  switch (stage) {
    case Stage::kRead:
      return "Can't read meterings: %s";
    case Stage::kStore:
      return "Can't insert data: %s";
    case Stage::kDate:
    case Stage::kWorker:
    case Stage::kStop:
      break;
  }
  return "%s";
}

// The devices of a batch that ended that the platform answered without a reading: neither
// read nor failed. A device that the reply added beyond the batch counts among its devices, as
// it does among the readings or the failures.
int WithoutReading(const BatchEnd& end) {
  size_t failed = 0;
  for (const Failure& part : end.read.parts) failed += part.count;
  const size_t devices = end.batch.size() + end.read.strays.size();
  const size_t accounted = failed + static_cast<size_t>(std::max(end.read.devices, 0));
  return devices > accounted ? static_cast<int>(devices - accounted) : 0;
}

}  // namespace

Reporter::Reporter(Console console, ReportSettings settings)
    : console_(console),
      settings_(std::move(settings)),
      readAt_(std::chrono::steady_clock::now()),
      startedAt_(api::SystemNow()),
      start_(readAt_) {
  if (settings_.policy.history) outcome_.historyReadings = 0;
}

void Reporter::Fail(Step step, const api::Error& e, const char* format) {
  console_.Say(Message::kFailure, format, e.text.c_str());
  status_.Failed(step, e);
}

// Failures are listed in list order as they come, so that a run stopped before its end lists
// those of the batches that ended.
void Reporter::Record(Step step, LeftOut failed) {
  status_.Failed(step, failed.failure.error);
  auto& list = outcome_.failed;
  list.insert(std::ranges::upper_bound(list, failed.position, {}, &LeftOut::position),
              std::move(failed));
}

void Reporter::OptionError(std::string_view error) {
  std::lock_guard hold(mu_);
  if (!error.empty()) {
    console_.Complain(Message::kFailure, "%.*s\n", static_cast<int>(error.size()), error.data());
  }
  console_.Say(Message::kFailure, "Usage: \n");
  console_.Say(Message::kFailure,
               "./vornakell -host <hostname> -p <port> -user <username> -pass <password> -date "
               "<dateofmonth> -mysql <connstring> -table <tablename>\n");
  status_.Failed(Step::kOptions, {});
  optionError_ = true;
}

void Reporter::CredentialFailed(const api::Error& e) {
  std::lock_guard hold(mu_);
  Fail(Step::kCredentials, e, "Can't read credential: %s");
}

void Reporter::Started() {
  std::lock_guard hold(mu_);
  if (settings_.metrics.empty()) return;
  // A run that never reaches its end leaves its start in the file, after the last end.
  if (auto st = WriteMetricsStart(settings_.metrics, startedAt_); !st) {
    console_.Say(Message::kFailure, "Can't write metrics: %s", st.error().text.c_str());
  }
}

void Reporter::Banner() {
  std::lock_guard hold(mu_);
  if (!settings_.policy.strict) console_.Say(Message::kInfo, "vornakell  v.0.95  Kelvra \r\n\r\n");
  start_ = std::chrono::steady_clock::now();
}

void Reporter::LoginFailed(const api::Error& e) {
  std::lock_guard hold(mu_);
  Fail(Step::kLogin, e, "Can't open connection: %s");
}

void Reporter::ClockOff(std::chrono::seconds offset, std::string_view platformDate,
                        std::chrono::seconds limit) {
  std::lock_guard hold(mu_);
  console_.Say(Message::kFailure,
               "Clock is %lld sec %s the platform's (Date: %.*s), more than %lld sec: check the "
               "time sync",
               static_cast<long long>(offset.count() < 0 ? -offset.count() : offset.count()),
               offset.count() < 0 ? "behind" : "ahead of", static_cast<int>(platformDate.size()),
               platformDate.data(), static_cast<long long>(limit.count()));
  status_.Failed(Step::kClock, {});
}

void Reporter::DeviceListFailed(const api::Error& e) {
  std::lock_guard hold(mu_);
  Fail(Step::kDeviceList, e, "Can't get list of devices: %s");
}

void Reporter::GotDevices(std::span<const uint32_t> ids) {
  std::lock_guard hold(mu_);
  ids_.assign(ids.begin(), ids.end());
  ended_.assign(BatchCount(ids.size()), false);
  outcome_.devices = static_cast<int>(ids.size());
  // A device that the list names twice is read and stored twice, and counts twice.
  std::vector<uint32_t> sorted(ids.begin(), ids.end());
  std::ranges::sort(sorted);
  outcome_.repeatedIds = static_cast<int>(
      sorted.size() - static_cast<size_t>(std::ranges::unique(sorted).begin() - sorted.begin()));
  if (!settings_.policy.strict) {
    console_.Say(Message::kInfo, "Got list of %d devices\n", static_cast<int>(ids.size()));
  }
}

void Reporter::DatabaseFailed(const api::Error& e) {
  std::lock_guard hold(mu_);
  Fail(Step::kDatabase, e, "Can't connect to mysql: %s");
}

void Reporter::TableFailed(std::string_view table, const api::Error& e) {
  std::lock_guard hold(mu_);
  console_.Say(Message::kFailure, "Can't use table %.*s: %s", static_cast<int>(table.size()),
               table.data(), e.text.c_str());
  status_.Failed(Step::kDatabase, e);
}

void Reporter::BatchStarted(size_t) {
  std::lock_guard hold(mu_);
  if (!closed_) ++outcome_.batches;
}

void Reporter::BatchEnded(const BatchEnd& end) {
  std::lock_guard hold(mu_);
  if (closed_) return;
  const BatchRead& read = end.read;
  const auto device = [&](size_t at) {
    return at < end.batch.size() ? end.batch[at] : read.strays[at - end.batch.size()];
  };
  // A device that the reply added is listed at its batch's last place.
  const auto listed = [&](size_t at) { return end.position + std::min(at, end.batch.size() - 1); };
  answered_ = answered_ || read.answered;
  api::AddLeft(outcome_.left, read.left);
  // The readings got are rows to store, also those of a batch whose store failed midway.
  if (outcome_.historyReadings) *outcome_.historyReadings += read.every;
  // The count of committed rows only grows, but the batches report it as they took it, and
  // one that took it earlier may end later: the largest is the latest.
  outcome_.rowsStored = std::max(outcome_.rowsStored, static_cast<int>(end.rowsStored));
  // A batch stopped while it stored is listed at the end with those that did not end.
  if (read.failed && read.failed->stage == Stage::kStop) return;
  if (end.index < ended_.size()) ended_[end.index] = true;
  for (const Failure& part : read.parts) {
    if (part.fault == Fault::kDevice) {
      // A device that failed on its own is named, so that the journal tells which one.
      const std::string text =
          part.error.text + " (device " + std::to_string(device(part.first)) + ")";
      console_.Say(Message::kFailure, FailureFormat(part.stage), text.c_str());
    } else {
      console_.Say(Message::kFailure, FailureFormat(part.stage), part.error.text.c_str());
    }
    if (read.failed) continue;  // the batch is listed whole
    LeftOut failed{.position = listed(part.first),
                   .first = device(part.first),
                   .last = device(part.first + part.count - 1),
                   .failure = part};
    unblamed_.push_back(std::move(failed));
  }
  if (read.failed) {
    const Failure& f = *read.failed;
    console_.Say(Message::kFailure, FailureFormat(f.stage), f.error.text.c_str());
    // The batch's own words are followed by the error once more, as the worker reports it.
    if (f.stage != Stage::kWorker) console_.Say(Message::kRepeat, "%s", f.error.text.c_str());
    Record(Step::kBatch, LeftOut{.position = end.position,
                                 .first = end.batch.front(),
                                 .last = end.batch.back(),
                                 .failure = f});
    return;
  }
  if (!settings_.policy.strict) {
    console_.Say(Message::kProgress, "%d of %d daily meterings got(%d) %d sec\r", read.devices,
                 static_cast<int>(end.batch.size()), end.scheduled, ElapsedSeconds(start_));
  }
  outcome_.readings += read.devices;
  outcome_.withoutReading += WithoutReading(end);
}

void Reporter::BlameParts() {
  for (LeftOut& failed : unblamed_) {
    failed.failure.fault = Blame(failed.failure, answered_);
    Record(failed.failure.fault == Fault::kDevice ? Step::kDevice : Step::kBatch,
           std::move(failed));
  }
  unblamed_.clear();
}

// One line for the readings that the replies held but no request asked for, once, before the
// run's last line.
void Reporter::SayLeft() {
  static constexpr const char* kWhy[api::kUnaskedKinds] = {
      "with a time outside 32-bit Unix seconds", "of another day", "of a device not asked for"};
  int64_t total = 0;
  std::string why;
  for (size_t k = 0; k < api::kUnaskedKinds; ++k) {
    const api::LeftOut& l = outcome_.left[k];
    if (l.count == 0) continue;
    total += l.count;
    char time[32];
    const auto end = std::to_chars(time, time + sizeof time, l.time).ptr;
    why += (why.empty() ? "" : ", ") + std::to_string(l.count) + " " + kWhy[k] + " (device " +
           std::to_string(l.device) + " at " + std::string(time, end) + ")";
  }
  if (total == 0 || settings_.policy.strict) return;
  console_.Say(Message::kInfo, "Left out %lld readings that no request asked for: %s\n",
               static_cast<long long>(total), why.c_str());
}

void Reporter::BatchesDone() {
  std::lock_guard hold(mu_);
  if (closed_ || signal_ != 0) return;
  BlameParts();
  SayLeft();
  const int delivered = outcome_.readings, count = outcome_.devices;
  float pct = static_cast<float>(delivered) / static_cast<float>(count) * 100.0f;
  char pctText[64] = "NaN";
  if (!std::isnan(pct)) std::snprintf(pctText, sizeof pctText, "%f", pct);
  if (settings_.policy.strict) {
    console_.Say(Message::kClosing, "%d/%d(%s%%)\n", delivered, count, pctText);
  } else {
    console_.Say(Message::kClosing,
                 "Sucsessfully finished. Got %s%% of %d devices. Elapsed %d sec\n", pctText, count,
                 ElapsedSeconds(start_));
  }
}

void Reporter::Stopped(int signal) {
  std::lock_guard hold(mu_);
  status_.Stopped(signal);
  if (signal_ == 0) signal_ = signal;
}

int Reporter::Close(uint64_t retries) {
  std::lock_guard hold(mu_);
  if (closed_) return status_.Status();
  closed_ = true;
  if (signal_ != 0) {
    SayLeft();
    console_.Say(Message::kFailure, "Stopped by signal %d", signal_);
    BlameParts();
    // Every batch that did not end, started or not, is left out.
    const api::Error stop{"Stopped by signal " + std::to_string(signal_)};
    for (size_t b = 0; b < ended_.size(); ++b) {
      if (ended_[b]) continue;
      const std::span<const uint32_t> batch = BatchDevices(ids_, b);
      Record(Step::kBatch, LeftOut{.position = static_cast<size_t>(batch.data() - ids_.data()),
                                   .first = batch.front(),
                                   .last = batch.back(),
                                   .failure = {.stage = Stage::kStop,
                                               .first = 0,
                                               .count = batch.size(),
                                               .error = stop,
                                               .fault = Fault::kBatch}});
    }
  }
  outcome_.retries = retries;
  if (!settings_.metrics.empty()) {
    const RunEnd end{.status = status_.Status(),
                     .at = api::SystemNow(),
                     .duration = std::chrono::steady_clock::now() - readAt_,
                     .version = settings_.version,
                     .revision = settings_.revision,
                     .started = startedAt_};
    // After an option error the batches of the last run stay listed: this run read none.
    const Written written = WriteMetrics(settings_.metrics, outcome_, end,
                                         optionError_ ? Files::kMetricsOnly : Files::kBoth);
    for (const api::Error& e : written.failures) {
      console_.Say(Message::kFailure, "Can't write metrics: %s", e.text.c_str());
    }
  }
  // The journal's last line of every run: what it did, in one entry, in either mode.
  console_.Say(Message::kFigures,
               "Run ended: status %d, devices %d, read %d, without a reading %d, rows stored %d, "
               "batches failed %lld, devices failed %lld, elapsed %d sec\n",
               status_.Status(), outcome_.devices, outcome_.readings, outcome_.withoutReading,
               outcome_.rowsStored, static_cast<long long>(BatchesFailed(outcome_)),
               static_cast<long long>(DevicesFailed(outcome_)), ElapsedSeconds(readAt_));
  return status_.Status();
}

RunOutcome Reporter::Outcome() const {
  std::lock_guard hold(mu_);
  return outcome_;
}

int Reporter::Status() const {
  std::lock_guard hold(mu_);
  return status_.Status();
}

}  // namespace vornakell
