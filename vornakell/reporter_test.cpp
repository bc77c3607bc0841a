#include "vornakell/reporter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e_fixture.h"
#include "vornakell/metrics.h"
#include "vornakell/sizes.h"

namespace vornakell {
namespace {

namespace fs = std::filesystem;

std::vector<uint32_t> Ids(int n) {
  std::vector<uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), 7000u);
  return ids;
}

// The batch of `ids` at `position`, read whole.
BatchEnd ReadWhole(const std::vector<uint32_t>& ids, size_t position) {
  const size_t length = std::min<size_t>(kBatchSize, ids.size() - position);
  BatchEnd end{.index = position / kBatchSize,
               .position = position,
               .batch = std::span(ids).subspan(position, length),
               .read = {},
               .scheduled = 0,
               .rowsStored = 0};
  end.read.devices = static_cast<int>(length);
  end.read.answered = true;
  return end;
}

ReportSettings Strict(std::string metrics = "") {
  return {
      .policy = {.strict = true}, .metrics = std::move(metrics), .version = "v", .revision = "r"};
}

// A stop lists every batch that did not end, started or not, so that the readings and the
// devices listed make up the list; a batch that ends after the close counts nowhere.
TEST(Reporter, AStopListsEveryBatchThatDidNotEnd) {
  const auto ids = Ids(1300);  // batches at 0, 512 and 1024
  Reporter reporter(Console(false, false), Strict());
  reporter.GotDevices(ids);
  for (size_t position : {0, 512, 1024}) reporter.BatchStarted(position);
  testing::internal::CaptureStdout();
  reporter.BatchEnded(ReadWhole(ids, 512));
  reporter.Stopped(15);
  EXPECT_EQ(reporter.Close(0), 143);
  reporter.BatchEnded(ReadWhole(ids, 0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Stopped by signal 15");
  const RunOutcome o = reporter.Outcome();
  ASSERT_EQ(o.failed.size(), 2u);
  int listed = 0;
  for (size_t i = 0; i < 2; ++i) {
    const LeftOut& f = o.failed[i];
    const size_t position = i == 0 ? 0 : 1024;
    EXPECT_EQ(f.position, position);
    EXPECT_EQ(f.first, ids[position]);
    EXPECT_EQ(f.last, ids[std::min<size_t>(position + 511, ids.size() - 1)]);
    EXPECT_EQ(f.failure.error.text, "Stopped by signal 15");
    EXPECT_EQ(f.failure.fault, Fault::kBatch);
    listed += f.failure.count;
  }
  EXPECT_EQ(o.readings, 512);
  EXPECT_EQ(o.readings + listed, 1300);
}

// Every device of the list is read, answered without a reading, or in the failed file, also
// after a stop and with parts of a batch failed: a narrowed batch whose quarter and lone device
// failed, the platform silent on some devices of it; a batch that failed whole; one that the stop
// left out. In the journal the figures close the run, after the stop's line.
TEST(Reporter, EveryDeviceIsReadSilentOrListed) {
  const auto ids = Ids(1800);  // batches at 0, 512, 1024 and 1536
  Reporter reporter(Console(true, true), Strict());
  reporter.GotDevices(ids);
  for (size_t position : {0, 512, 1024}) reporter.BatchStarted(position);
  BatchEnd narrowed = ReadWhole(ids, 0);
  narrowed.read.devices = 512 - 128 - 1 - 7;  // 7 devices answered without a reading
  narrowed.read.parts = {
      Failure{.stage = Stage::kRead, .first = 128, .count = 128, .error = {"500 A"}},
      Failure{.stage = Stage::kStore,
              .first = 300,
              .count = 1,
              .error = {"1264 B"},
              .fault = Fault::kDevice},
  };
  BatchEnd silent = ReadWhole(ids, 512);
  silent.read.devices = 500;
  BatchEnd failed = ReadWhole(ids, 1024);
  failed.read = {};
  failed.read.failed = Failure{.stage = Stage::kRead, .first = 0, .count = 512, .error = {"503 C"}};
  testing::internal::CaptureStdout();
  for (const BatchEnd& end : {narrowed, silent, failed}) reporter.BatchEnded(end);
  reporter.Stopped(1);
  EXPECT_EQ(reporter.Close(0), 129);
  const std::string out = testing::internal::GetCapturedStdout();
  const RunOutcome o = reporter.Outcome();
  EXPECT_EQ(o.withoutReading, 7 + 12);
  int listed = 0;
  for (const LeftOut& f : o.failed) listed += f.failure.count;
  EXPECT_EQ(o.readings + o.withoutReading + listed, 1800);
  EXPECT_EQ(std::regex_replace(out, std::regex("elapsed [0-9]+ sec"), "elapsed N sec"),
            "<3>Can't read meterings: 500 A\n<3>Can't insert data: 1264 B (device 7300)\n"
            "<3>Can't read meterings: 503 C\n<3>Stopped by signal 1\n"
            "<5>Run ended: status 129, devices 1800, read 876, without a reading 19, rows stored "
            "0, batches failed 3, devices failed 1, elapsed N sec\n");
}

// Two batches that took the count of committed rows in one order and end in the other: the run
// has stored what the later count says.
TEST(Reporter, RowsStoredIsTheLatestCountWhicheverBatchEndsLast) {
  const auto ids = Ids(1024);
  Reporter reporter(Console(false, false), Strict());
  reporter.GotDevices(ids);
  for (size_t position : {0, 512}) reporter.BatchStarted(position);
  BatchEnd first = ReadWhole(ids, 0), second = ReadWhole(ids, 512);
  first.rowsStored = 512;
  second.rowsStored = 1024;
  testing::internal::CaptureStdout();
  reporter.BatchEnded(second);
  reporter.BatchEnded(first);
  reporter.BatchesDone();
  EXPECT_EQ(reporter.Close(0), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(reporter.Outcome().rowsStored, 1024);
}

// A single device that the platform refused is the device's own failure only when the platform
// answered some history request of the run, whichever batch ended first; else the platform's.
// Its text is printed once.
TEST(Reporter, ALoneDeviceIsBlamedOnlyWhereThePlatformAnswered) {
  const auto ids = Ids(513);
  for (const bool lastFirst : {false, true}) {
    for (const bool answered : {false, true}) {
      SCOPED_TRACE(std::string(answered ? "answered" : "refused") +
                   (lastFirst ? ", last first" : ""));
      Reporter reporter(Console(false, false), Strict());
      reporter.GotDevices(ids);
      BatchEnd first = ReadWhole(ids, 0);
      if (!answered) {
        first.read = {};
        first.read.failed =
            Failure{.stage = Stage::kRead,
                    .first = 0,
                    .count = 512,
                    .error = {"503 Service Unavailable", api::ErrorKind::kStatus, 503}};
      }
      BatchEnd lone = ReadWhole(ids, 512);
      lone.read = {};
      lone.read.parts.push_back(Failure{.stage = Stage::kRead,
                                        .first = 0,
                                        .count = 1,
                                        .error = {"400 Bad Request", api::ErrorKind::kStatus, 400},
                                        .fault = Fault::kDevice});
      testing::internal::CaptureStdout();
      if (lastFirst) reporter.BatchEnded(lone);
      reporter.BatchEnded(first);
      if (!lastFirst) reporter.BatchEnded(lone);
      reporter.BatchesDone();
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(vktest::Occurrences(out, "400 Bad Request"), 1u) << out;
      EXPECT_EQ(reporter.Status(), answered ? kExitDataError : kExitFailed);
      const RunOutcome o = reporter.Outcome();
      ASSERT_EQ(o.failed.size(), answered ? 1u : 2u);
      const LeftOut& f = o.failed.back();
      EXPECT_EQ(f.first, ids[512]);
      EXPECT_EQ(f.failure.count, 1u);
      EXPECT_EQ(f.failure.fault == Fault::kDevice, answered);
    }
  }
}

// A run whose only failure is a single device that the platform refused, where the platform
// answered no history request at all: nothing shows that the device is at fault, and the run
// ends as a platform that refuses everything does (1, to be tried again), not 65.
TEST(Reporter, ALoneDeviceOfAPlatformThatAnswersNothingIsListedLikeABatch) {
  const auto ids = Ids(512);
  Reporter reporter(Console(false, false), Strict());
  reporter.GotDevices(ids);
  BatchEnd lone = ReadWhole(ids, 0);
  lone.read = {};
  lone.read.parts.push_back(
      Failure{.stage = Stage::kRead,
              .first = 7,
              .count = 1,
              .error = {"500 Internal Server Error", api::ErrorKind::kStatus, 500},
              .fault = Fault::kDevice});
  testing::internal::CaptureStdout();
  reporter.BatchEnded(lone);
  reporter.BatchesDone();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(reporter.Status(), kExitFailed);
  const RunOutcome o = reporter.Outcome();
  ASSERT_EQ(o.failed.size(), 1u);
  EXPECT_EQ(o.failed[0].first, ids[7]);
  EXPECT_EQ(o.failed[0].failure.fault, Fault::kBatch);
}

// A batch whose narrowing left parts unread and that then failed whole (its store) is listed
// once, whole: its parts are printed, not listed beside it.
TEST(Reporter, ANarrowedBatchThatFailsWholeIsListedOnce) {
  const auto ids = Ids(512);
  Reporter reporter(Console(false, false), Strict());
  reporter.GotDevices(ids);
  BatchEnd end = ReadWhole(ids, 0);
  end.read.parts.push_back(Failure{.stage = Stage::kRead,
                                   .first = 3,
                                   .count = 1,
                                   .error = {"400 Bad Request", api::ErrorKind::kStatus, 400},
                                   .fault = Fault::kDevice});
  end.read.parts.push_back(Failure{.stage = Stage::kRead,
                                   .first = 128,
                                   .count = 128,
                                   .error = {"504 Gateway Timeout", api::ErrorKind::kStatus, 504},
                                   .fault = Fault::kBatch});
  end.read.failed = Failure{.stage = Stage::kStore,
                            .first = 0,
                            .count = 512,
                            .error = {"Lost connection to server during query"},
                            .fault = Fault::kBatch};
  testing::internal::CaptureStdout();
  reporter.BatchEnded(end);
  reporter.BatchesDone();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(vktest::Occurrences(out, "400 Bad Request"), 1u) << out;
  EXPECT_EQ(vktest::Occurrences(out, "504 Gateway Timeout"), 1u) << out;
  const RunOutcome o = reporter.Outcome();
  ASSERT_EQ(o.failed.size(), 1u);
  EXPECT_EQ(o.failed[0].position, 0u);
  EXPECT_EQ(o.failed[0].first, ids.front());
  EXPECT_EQ(o.failed[0].last, ids.back());
  EXPECT_EQ(o.failed[0].failure.count, 512u);
  EXPECT_EQ(o.failed[0].failure.fault, Fault::kBatch);
  EXPECT_EQ(o.readings, 0);
}

// An option error in the journal: the error on standard error and the usage on standard output,
// each line at error priority; a metrics file named on the line gets status 2 and the batches
// of the last run stay listed.
TEST(Reporter, AnOptionErrorReachesTheJournalAndTheMetrics) {
  const fs::path dir = fs::path(testing::TempDir()) / "vk-reporter-options";
  fs::create_directories(dir);
  const fs::path metrics = dir / "vornakell.prom";
  const std::string lastBatches = "{\"first\":1,\"last\":2,\"devices\":2,\"error\":\"e\"}\n";
  std::ofstream(FailedBatchesPath(metrics.string())) << lastBatches;
  Reporter reporter(Console(true, true), Strict(metrics.string()));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  reporter.OptionError("unexpected argument: yes");
  EXPECT_EQ(reporter.Close(0), kExitUsage);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "<3>unexpected argument: yes\n");
  // The run's figures close it in the journal, an option error's too.
  EXPECT_EQ(std::regex_replace(testing::internal::GetCapturedStdout(),
                               std::regex("elapsed [0-9]+ sec"), "elapsed N sec"),
            "<3>Usage: \n<3>./vornakell -host <hostname> -p <port> -user <username> -pass "
            "<password> -date <dateofmonth> -mysql <connstring> -table <tablename>\n"
            "<5>Run ended: status 2, devices 0, read 0, without a reading 0, rows stored 0, "
            "batches failed 0, devices failed 0, elapsed N sec\n");
  auto m = vktest::Samples(vktest::ReadFile(metrics));
  EXPECT_EQ(m["vornakell_last_run_exit_status"], "2");
  EXPECT_LE(std::stoll(m["vornakell_last_run_start_timestamp_seconds"]),
            std::stoll(m["vornakell_last_run_timestamp_seconds"]));
  EXPECT_EQ(vktest::ReadFile(FailedBatchesPath(metrics.string())), lastBatches);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vornakell
