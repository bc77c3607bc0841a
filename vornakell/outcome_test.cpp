// The run's outcome as its operators see it: the metrics and failed-batches
// files, the clock check and the secrets from systemd's credentials.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "vornakell/clock_check.h"
#include "vornakell/credentials.h"
#include "vornakell/metrics.h"

namespace vornakell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The figures add up, so that a changed one is noticed: 1500 devices make batches of 512, 512 and
// 476. The second one, at position 512, failed, which leaves 512 + 476 = 988 readings. Its last id
// is the largest 32-bit unsigned value, which a signed conversion on the way to the files would
// turn into another number.
RunOutcome SomeOutcome() {
  RunOutcome o;
  o.devices = 1500;
  o.readings = 988;
  o.rowsStored = 988;
  o.batches = 3;
  o.failed.push_back(LeftOut{.position = 512,
                             .first = 7,
                             .last = 4294967295u,
                             .failure = {.stage = Stage::kRead,
                                         .first = 0,
                                         .count = 512,
                                         .error = {"500 Oops"},
                                         .fault = Fault::kBatch}});
  return o;
}

// The last success: this run's end when it succeeded, else carried from the file before.
TEST(Metrics, LastSuccessIsCarriedOver) {
  const system_clock::time_point at = sys_seconds(seconds(1766016000));
  const std::string success = "vornakell_last_success_timestamp_seconds";
  // Each row runs the same outcome with its own exit status and its own text of the file before.
  // The row with status 78 has no line feed at the end of that text, yet the carried line must end
  // with one.
  struct Case {
    int status;
    std::string previous;
    std::string want;  // the line of the last success, or empty for none
  } cases[] = {
      {0, "", success + " 1766016000\n"},
      {0, success + " 1700000000\n", success + " 1766016000\n"},
      {1, "", ""},
      {1, "# HELP x\n" + success + " 1700000000\nvornakell_devices 3\n", success + " 1700000000\n"},
      {78, success + " 1700000000", success + " 1700000000\n"},
      {75, success + "_other 1700000000\n", ""},
      {75, success + " 17x\n", ""},
  };
  for (const Case& c : cases) {
    RunEnd end{.status = c.status,
               .at = at,
               .duration = milliseconds(2500),
               .version = "9.1",
               .revision = "v9.1-4-g0123456789ab-dirty",
               .started = at - 2s};
    const std::string text = MetricsText(SomeOutcome(), end, c.previous);
    // The line feed before the name and the space after it pin the search to the sample's own
    // line. In a HELP or TYPE line the name follows a space, and a longer name has no space at
    // that place.
    const size_t line = text.find("\n" + success + " ");
    EXPECT_EQ(line == std::string::npos ? "" : text.substr(line + 1, c.want.size()), c.want)
        << c.previous;
    // The line feed after the number makes the whole value match: without it a status of 1 would
    // also be found in 12.
    EXPECT_NE(text.find("\nvornakell_last_run_exit_status " + std::to_string(c.status) + "\n"),
              std::string::npos);
  }
  // The start is 2 s before the end while the duration says 2.5 s, so the expected 1766015998 and
  // 2.500 show that each comes from its own field and neither is worked out from the other.
  RunEnd end{.status = 1,
             .at = at,
             .duration = milliseconds(2500),
             .version = "9.1",
             .revision = "v9.1-4-g0123456789ab-dirty",
             .started = at - 2s};
  const std::string text = MetricsText(SomeOutcome(), end, "");
  for (const char* line :
       {"vornakell_last_run_timestamp_seconds 1766016000\n",
        "vornakell_last_run_start_timestamp_seconds 1766015998\n",
        "vornakell_last_run_duration_seconds 2.500\n", "vornakell_devices 1500\n",
        "vornakell_readings 988\n", "vornakell_rows_stored 988\n", "vornakell_batches 3\n",
        "vornakell_batches_failed 1\n", "vornakell_retries 0\n",
        "# TYPE vornakell_build_info gauge\n"
        "vornakell_build_info{version=\"9.1\",revision=\"v9.1-4-g0123456789ab-dirty\"} 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// The start of a run replaces the start in the file and keeps everything else of the last
// run as it was; its end writes the whole outcome with that start.
TEST(Metrics, StartKeepsTheLastRunsFigures) {
  const std::string start = "vornakell_last_run_start_timestamp_seconds";
  const std::string startGauge =
      "# HELP " + start +
      " When the last run started, in Unix seconds: later than its end while it runs, or when "
      "it ended without writing its outcome.\n# TYPE " +
      start + " gauge\n" + start + " 1766020000\n";
  // Later than the end of the run below, 1766016000: the two times stand in this order in the file
  // while a run is under way.
  const system_clock::time_point now = sys_seconds(seconds(1766020000));
  RunEnd end{.status = 0,
             .at = sys_seconds(seconds(1766016000)),
             .duration = milliseconds(2500),
             .version = "9.1",
             .revision = "v9.1",
             .started = sys_seconds(seconds(1766015000))};
  const std::string lastEnd = MetricsText(SomeOutcome(), end, "");
  // The erase below relies on this line. If it were missing, find would give npos, npos + 1 would
  // wrap to 0, and the cut would end at the first line feed of the text.
  ASSERT_NE(lastEnd.find("\n" + start + " 1766015000\n"), std::string::npos) << lastEnd;
  std::string withoutStart = lastEnd;
  // Cuts the gauge's three lines, from its HELP line to the line feed that ends its value. The
  // inner find stops at the line feed before the value line, and the + 1 steps past it so that the
  // outer one finds the line's end.
  withoutStart.erase(lastEnd.find("# HELP " + start),
                     lastEnd.find("\n", lastEnd.find("\n" + start + " ") + 1) -
                         lastEnd.find("# HELP " + start) + 1);
  // The kept text gains a final line feed where it had none. A sample of the start's name with
  // labels goes with the old start, while a longer name that only begins alike stays.
  struct Case {
    std::string previous, kept;
  } cases[] = {
      {"", ""},
      {lastEnd, withoutStart},
      {"vornakell_devices 3", "vornakell_devices 3\n"},
      {start + "_other 1\n" + start + "{x=\"1\"} 2\n", start + "_other 1\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MetricsStartText(c.previous, now), startGauge + c.kept) << c.previous;
  }
  // The end after such a start carries the last success over when it failed.
  end.status = 1;
  // The run before had status 0, so its text holds its end as the last success. This end has
  // status 1 and can only get that line through the start's text.
  const std::string after = MetricsText(SomeOutcome(), end, MetricsStartText(lastEnd, now));
  EXPECT_NE(after.find("\nvornakell_last_success_timestamp_seconds 1766016000\n"),
            std::string::npos)
      << after;
}

TEST(Metrics, FailedBatchesAreJsonLines) {
  // The second error holds what JSON must escape, and a byte that is not valid UTF-8, which comes
  // out as U+FFFD (ef bf bd). An unescaped line feed would split the entry over two lines.
  RunOutcome o = SomeOutcome();
  o.failed.push_back(LeftOut{.position = 1024,
                             .first = 1,
                             .last = 2,
                             .failure = {.stage = Stage::kRead,
                                         .first = 0,
                                         .count = 2,
                                         .error = {"reply \"x\"\n\t\\ \xff end"},
                                         .fault = Fault::kBatch}});
  EXPECT_EQ(
      FailedBatchesText(o),
      "{\"first\":7,\"last\":4294967295,\"devices\":512,\"error\":\"500 Oops\"}\n"
      "{\"first\":1,\"last\":2,\"devices\":2,\"error\":\"reply \\\"x\\\"\\n\\t\\\\ \xef\xbf\xbd "
      "end\"}\n");
  EXPECT_EQ(FailedBatchesText(RunOutcome{}), "");
  // The ending .prom gives way to .failed.jsonl; a name with another ending keeps it and gets the
  // new one added.
  EXPECT_EQ(FailedBatchesPath("/var/lib/prometheus/node-exporter/vornakell.prom"),
            "/var/lib/prometheus/node-exporter/vornakell.failed.jsonl");
  EXPECT_EQ(FailedBatchesPath("run.txt"), "run.txt.failed.jsonl");
}

// Each file is replaced whole, never written in place: a reader that opened the old one reads
// all of it to its end while the new one takes its name.
TEST(Metrics, EachFileIsReplacedWhole) {
  const fs::path dir = fs::path(testing::TempDir()) / "vk-metrics-replace";
  // Files left by a run of this test that was cut short would upset the count of directory entries
  // at the end, and an old metrics file could lend its last success to the first write.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string file = (dir / "vornakell.prom").string();
  const std::string failed = FailedBatchesPath(file);
  const RunEnd end{.status = 1,
                   .at = sys_seconds(seconds(1766016000)),
                   .version = "9.1",
                   .revision = "v9.1",
                   .started = sys_seconds(seconds(1766015000))};
  ASSERT_TRUE(WriteMetrics(file, SomeOutcome(), end));
  const std::string oldText = MetricsText(SomeOutcome(), end, "");
  const std::string oldFailed = FailedBatchesText(SomeOutcome());
  // Opened before the second write and read only after it, so a rewrite in place would show in
  // what they give. While they are open, the old inodes also can't be given to the new files,
  // which the comparison of inode numbers needs.
  std::ifstream oldMetrics(file), oldBatches(failed);
  struct stat before {
  }, beforeFailed{};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  ASSERT_EQ(stat(failed.c_str(), &beforeFailed), 0);

  // This outcome has no failed batches, and its failed-batches file must still be replaced, or the
  // last run's batches would stay listed.
  RunOutcome next;
  next.devices = 7;
  ASSERT_TRUE(WriteMetrics(file, next,
                           RunEnd{.status = 0,
                                  .at = end.at,
                                  .version = "9.1",
                                  .revision = "v9.1",
                                  .started = end.started}));
  struct stat after {
  }, afterFailed{};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  ASSERT_EQ(stat(failed.c_str(), &afterFailed), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_NE(afterFailed.st_ino, beforeFailed.st_ino);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(oldMetrics), {}), oldText);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(oldBatches), {}), oldFailed);
  std::ifstream newMetrics(file);
  EXPECT_NE(
      std::string(std::istreambuf_iterator<char>(newMetrics), {}).find("vornakell_devices 7\n"),
      std::string::npos);
  // Just the two files remain: a temporary file left behind by either write would be counted here.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  fs::remove_all(dir);
}

TEST(ClockOffset, AheadAndBehindThePlatformsDate) {
  // The clock reads 00:30:01.5 and the header has whole seconds. Against 02:30:01 the difference
  // is -7199.5 s and -7200 is expected, so the fraction is rounded down, not towards zero. The 17
  // December case crosses midnight: 31 min 1 s is 1861.
  const system_clock::time_point now = sys_days(2026y / December / 18) + 30min + 1500ms;
  EXPECT_EQ(ClockOffset("Fri, 18 Dec 2026 00:30:01 GMT", now), seconds(0));
  EXPECT_EQ(ClockOffset("Fri, 18 Dec 2026 02:30:01 GMT", now), seconds(-7200));
  EXPECT_EQ(ClockOffset("Fri, 18 Dec 2026 00:29:00 GMT", now), seconds(61));
  EXPECT_EQ(ClockOffset("Thu, 17 Dec 2026 23:59:00 GMT", now), seconds(1861));
  // A missing or unreadable date gives no offset instead of 0, which would pass for a clock in
  // step.
  EXPECT_EQ(ClockOffset("", now), std::nullopt);
  EXPECT_EQ(ClockOffset("yesterday", now), std::nullopt);
}

// Sets CREDENTIALS_DIRECTORY for one test.
struct CredentialsDirectory {
  explicit CredentialsDirectory(const std::string& dir) {
    setenv("CREDENTIALS_DIRECTORY", dir.c_str(), 1);
  }
  // Runs also when an ASSERT returns early from the test, so the variable does not reach the tests
  // after it.
  ~CredentialsDirectory() { unsetenv("CREDENTIALS_DIRECTORY"); }
};

TEST(Credential, OneTrailingLineFeedIsDropped) {
  const fs::path dir = fs::path(testing::TempDir()) / "vk-credentials";
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the text is in the file before it
  // is read. Of its two line feeds one must remain, and the space inside is kept.
  std::ofstream(dir / "pass") << "s3cr et\n\n";
  std::ofstream(dir / "mysql") << "u:p@tcp(h)/d";
  fs::create_directories(dir / "dir");
  // Has to come before env is made, as it needs the variable unset.
  EXPECT_EQ(Credential("pass"), std::nullopt);  // no directory given
  CredentialsDirectory env(dir.string());
  EXPECT_EQ(Credential("pass"), "s3cr et\n");
  EXPECT_EQ(Credential("mysql"), "u:p@tcp(h)/d");
  EXPECT_EQ(Credential("missing"), std::nullopt);
  // A name without a file is an empty result, but one that exists and can't be read is an error
  // with its path and the system's reason. A directory fails this way for root too, which a file
  // without read permission would not.
  auto unreadable = Credential("dir");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text, (dir / "dir").string() + ": Is a directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vornakell
