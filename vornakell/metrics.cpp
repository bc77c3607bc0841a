/*
 * Keeps a run's figures on disk through two moments: at the start the old text is rewritten with a
 * new start time, at the end the text is built afresh from the outcome. The metrics file is its
 * own memory: the time of the last success is read back from it, so both writes read the old file
 * before they replace it. The text builders touch no file; the writers pass their text to one
 * routine that replaces a file by a rename.
 */
#include "vornakell/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include <vornakell/api/numbers.h>

namespace vornakell {
namespace {

// MetricsText writes this name and PreviousSuccess looks for it in the old file, so after a change
// here a failed run no longer finds the earlier success.
constexpr std::string_view kLastSuccess = "vornakell_last_success_timestamp_seconds";
constexpr std::string_view kStart = "vornakell_last_run_start_timestamp_seconds";

// Appends one metric with its head. Nothing is escaped: `help` must stay on one line, and `labels`
// brings its own braces.
void Gauge(std::string& out, std::string_view name, std::string_view help, std::string_view value,
           std::string_view labels = {}) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" gauge\n");
  out.append(name).append(labels).append(" ").append(value).append("\n");
}

std::string Number(int64_t v) { return std::to_string(v); }

void StartGauge(std::string& out, std::chrono::system_clock::time_point started) {
  Gauge(out, kStart,
        "When the last run started, in Unix seconds: later than its end while it runs, or "
        "when it ended without writing its outcome.",
        Number(api::UnixSeconds(started)));
}

// A final newline adds no empty line: "a\n\nb\n" gives a, an empty line and b. The views point
// into `text`, which must outlive them.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The metric that a line of the text format is about: a sample's name, or the name that a HELP
// or TYPE line describes.
std::string_view MetricOf(std::string_view line) {
  for (std::string_view comment : {"# HELP ", "# TYPE "}) {
    if (line.starts_with(comment)) {
      line.remove_prefix(comment.size());
      break;
    }
  }
  return line.substr(0, line.find_first_of(" {"));
}

// The value of the last success in a metrics file's text, as written there.
std::string_view PreviousSuccess(std::string_view text) {
  for (std::string_view line : Lines(text)) {
    // The size test comes before the index: it leaves room for the space and at least one
    // character of value. HELP and TYPE lines fail the first test, as they begin with #.
    if (!line.starts_with(kLastSuccess) || line.size() <= kLastSuccess.size() + 1 ||
        line[kLastSuccess.size()] != ' ') {
      continue;
    }
    std::string_view value = line.substr(kLastSuccess.size() + 1);
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // The number must fill the rest of the line: 1700000000 is taken, while 1.7e9 or a value with
    // a time stamp behind it is passed over.
    if (ec == std::errc() && ptr == value.data() + value.size()) return value;
  }
  return {};
}

api::Status WriteAtomically(const std::string& file, std::string_view text) {
  // The temporary file lies in the same folder because a rename works only within one file system.
  // Its name does not end in .prom, so the collector passes it over.
  std::string temp = file + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return api::Fail(file + ": " + std::strerror(errno));
  // mkstemp makes the file readable by its owner alone, and the collector may run as another user.
  int err = fchmod(fd, 0644) == 0 ? 0 : errno;
  for (size_t done = 0; err == 0 && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n >= 0)
      done += static_cast<size_t>(n);
    else if (errno != EINTR)
      err = errno;
  }
  // The data must be on disk before the rename, or a crash could leave the file's name on
  // incomplete text. The first error is the one reported.
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && std::rename(temp.c_str(), file.c_str()) != 0) err = errno;
  if (err == 0) return {};
  unlink(temp.c_str());
  return api::Fail(file + ": " + std::strerror(err));
}

// The file's text so far; empty when there is none.
std::string Contents(const std::string& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string FailedBatchesPath(std::string_view metricsFile) {
  std::string path(metricsFile);
  // Only the ending .prom is taken off; another name stays whole, so "x.txt" gives
  // "x.txt.failed.jsonl".
  if (path.ends_with(".prom")) path.resize(path.size() - 5);
  return path + ".failed.jsonl";
}

std::string MetricsText(const RunOutcome& o, const RunEnd& end, std::string_view previous) {
  const int64_t at = api::UnixSeconds(end.at);
  char duration[64];
  std::snprintf(duration, sizeof duration, "%.3f", end.duration.count());
  std::string out;
  Gauge(out, "vornakell_last_run_timestamp_seconds", "When the last run ended, in Unix seconds.",
        Number(at));
  StartGauge(out, end.started);
  Gauge(out, "vornakell_last_run_duration_seconds", "How long the last run took.", duration);
  Gauge(out, "vornakell_last_run_exit_status",
        "Exit status of the last run: 0 all stored, 1 try again, 2 an option error, 65 devices "
        "refused, 75 wrong clock, 77 platform login refused, 78 a setting to mend, 129, 130 and "
        "143 stopped.",
        Number(end.status));
  // A failed run repeats the earlier time, so the metric keeps its age; with no success known it
  // is left out, as 0 would read as 1970.
  const std::string success = end.status == 0 ? Number(at) : std::string(PreviousSuccess(previous));
  if (!success.empty()) {
    Gauge(out, kLastSuccess, "When the last run that stored every device ended, in Unix seconds.",
          success);
  }
  Gauge(out, "vornakell_devices", "Devices in the platform's list of the last run.",
        Number(o.devices));
  Gauge(out, "vornakell_readings", "Devices read in the last run (the summary's count).",
        Number(o.readings));
  Gauge(out, "vornakell_rows_stored", "Rows that the last run committed to the table.",
        Number(o.rowsStored));
  if (o.historyReadings) {
    Gauge(out, "vornakell_history_readings",
          "Readings of the interval that the last run got with -history, each one a row to "
          "store: the rows stored and those not stored.",
          Number(*o.historyReadings));
    // Written without Gauge because several samples, one per reason, share a single HELP and TYPE
    // head.
    constexpr std::string_view kLeft = "vornakell_history_readings_left";
    out.append("# HELP ").append(kLeft).append(
        " Readings that the last run left out with -history, as no request asked for them.\n");
    out.append("# TYPE ").append(kLeft).append(" gauge\n");
    // Indexed as o.left is: the order of the names must follow that of the kinds there.
    constexpr std::string_view kReasons[api::kUnaskedKinds] = {"time_range", "other_day",
                                                               "other_device"};
    for (size_t k = 0; k < api::kUnaskedKinds; ++k) {
      out.append(kLeft).append("{reason=\"").append(kReasons[k]).append("\"} ");
      out.append(Number(o.left[k].count)).append("\n");
    }
  }
  Gauge(out, "vornakell_devices_repeated",
        "Entries of the last run's device list that repeat an id before them: each is read and "
        "stored once more.",
        Number(o.repeatedIds));
  Gauge(out, "vornakell_batches", "Batches of the last run.", Number(o.batches));
  Gauge(out, "vornakell_devices_without_reading",
        "Devices of the last run that the platform answered without a reading.",
        Number(o.withoutReading));
  Gauge(out, "vornakell_batches_failed",
        "Batches of the last run that were not read or not stored.", Number(BatchesFailed(o)));
  Gauge(out, "vornakell_devices_failed",
        "Devices of the last run that the platform or the table refused on their own.",
        Number(DevicesFailed(o)));
  Gauge(out, "vornakell_retries", "Retries of the last run: tries of its requests after the first.",
        std::to_string(o.retries));
  Gauge(out, "vornakell_build_info",
        "The package version and the source revision of vornakell that made the last run.", "1",
        "{version=\"" + std::string(end.version) + "\",revision=\"" + std::string(end.revision) +
            "\"}");
  return out;
}

std::string MetricsStartText(std::string_view previous,
                             std::chrono::system_clock::time_point started) {
  std::string out;
  StartGauge(out, started);
  for (std::string_view line : Lines(previous)) {
    // Drops the old start's HELP, TYPE and sample lines alike, since a metric may be described
    // only once. The last success stays, for the run's end to read.
    if (MetricOf(line) != kStart) out.append(line).push_back('\n');
  }
  return out;
}

// With no failed batch the text is empty, and writing it clears the list of the run before.
std::string FailedBatchesText(const RunOutcome& o) {
  std::string out;
  for (const LeftOut& b : o.failed) {
    nlohmann::ordered_json line{{"first", b.first},
                                {"last", b.last},
                                {"devices", b.failure.count},
                                {"error", b.failure.error.text}};
    // An indent of -1 keeps the object on one line. Bytes that are not UTF-8 are replaced, as the
    // default handler would throw on them.
    out += line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    out += '\n';
  }
  return out;
}

Written WriteMetrics(const std::string& file, const RunOutcome& outcome, const RunEnd& end,
                     Files files) {
  Written written;
  const std::string previous = Contents(file);
  // The batches first: once the figures say that batches failed, their list is there.
  if (files == Files::kBoth) {
    if (auto st = WriteAtomically(FailedBatchesPath(file), FailedBatchesText(outcome)); !st) {
      written.failures.push_back(std::move(st.error()));
    }
  }
  if (auto st = WriteAtomically(file, MetricsText(outcome, end, previous)); !st) {
    written.failures.push_back(std::move(st.error()));
  }
  return written;
}

api::Status WriteMetricsStart(const std::string& file,
                              std::chrono::system_clock::time_point started) {
  return WriteAtomically(file, MetricsStartText(Contents(file), started));
}

}  // namespace vornakell
