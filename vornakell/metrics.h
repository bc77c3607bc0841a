#pragma once

// The outcome of a run as files for node_exporter's textfile collector: the figures in the
// Prometheus text format, and beside them the batches that the run left out, as JSON lines.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <vornakell/api/error.h>

#include "vornakell/outcome.h"

namespace vornakell {

struct RunEnd {
  int status = 0;
  std::chrono::system_clock::time_point at;       // when the run ended
  std::chrono::duration<double> duration{};       // since the options were read
  std::string_view version;                       // of the package: 0.95-4
  std::string_view revision;                      // of the source it was built from
  std::chrono::system_clock::time_point started;  // when the options were read
};

// The failed-batches file that belongs to a metrics file: "x.prom" -> "x.failed.jsonl".
std::string FailedBatchesPath(std::string_view metricsFile);

// The metrics file's text. The last success is the end of this run when it succeeded, else
// the one that `previous` (the file's text so far) names, if any.
std::string MetricsText(const RunOutcome& outcome, const RunEnd& end, std::string_view previous);

// The metrics file's text at the start of a run: `previous` (the last run's figures) as it
// was, with the start of this run in place of the last one's. So a run that never reaches its
// end leaves a start later than the end before it.
std::string MetricsStartText(std::string_view previous,
                             std::chrono::system_clock::time_point started);

// One line per failed batch: {"first":id,"last":id,"devices":n,"error":"text"}.
std::string FailedBatchesText(const RunOutcome& outcome);

// Which files a run's end writes: both, or the metrics file alone (the batches of the last run
// stay listed, for a run that read none).
enum class Files { kBoth, kMetricsOnly };

// What a write of the files gave: the failure of each file that could not be written.
struct Written {
  std::vector<api::Error> failures;
  explicit operator bool() const { return failures.empty(); }
};

// Writes the failed-batches file first, then the metrics file, each by a temporary file in its
// folder renamed over the old one (mode 0644), so that a reader sees the old or the new version
// whole. A file that cannot be written does not keep the other from being tried.
[[nodiscard]] Written WriteMetrics(const std::string& file, const RunOutcome& outcome,
                                   const RunEnd& end, Files files = Files::kBoth);

// Writes the metrics file of a run's start (MetricsStartText) as WriteMetrics does; the
// failed-batches file stays the last run's.
[[nodiscard]] api::Status WriteMetricsStart(const std::string& file,
                                            std::chrono::system_clock::time_point started);

}  // namespace vornakell
