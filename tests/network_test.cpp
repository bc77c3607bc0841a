// Whole runs against a platform that compresses its replies, one whose replies lie about
// their encoding, and a machine that has no room for another thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e_fixture.h"

namespace {

using vktest::EndToEnd;
using vktest::kSanitized;

// The tool asks for compressed replies: the same rows arrive in a fraction of the bytes.
TEST_F(EndToEnd, CompressedRepliesAreStoredWithFewerBytes) {
  int64_t wire[2] = {};
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip);
    sim::Config cfg;
    cfg.devices = 1500;
    cfg.gzip = gzip;
    StartSim(cfg);
    auto o = Tool({"-date", "last30days", "-mode", "strict"});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out, "1500/1500(100.000000%)\n");
    EXPECT_EQ(Rows(), ExpectedRows(RunDay(), "-host"));
    wire[gzip] = sim_->Counters().wireBytes;
  }
  EXPECT_LT(wire[1] * 10, wire[0] * 3) << wire[1] << " of " << wire[0] << " bytes";
}

// A reply that says it is gzip but is not fails its batch like any failed request.
TEST_F(EndToEnd, AReplyThatDoesNotDecodeFailsItsBatch) {
  sim::Config cfg;
  cfg.devices = 1000;
  cfg.faults.push_back(sim::Fault{.path = std::string(sim::kHistoryPath),
                                  .body = sim::BodyMode::kBadGzip,
                                  .device = vktest::FirstOfBatch(1)});
  StartSim(cfg);
  auto o = Tool({"-mode", "strict"}, false);
  EXPECT_EQ(o.status, 1);
  const std::string text = "reply does not decode as its Content-Encoding says: ";
  ASSERT_TRUE(o.out.starts_with("Can't read meterings: " + text)) << o.out;
  EXPECT_NE(o.out.find(text, 30), std::string::npos) << o.out;
  EXPECT_TRUE(o.out.ends_with(vktest::Summary(512, 1000))) << o.out;
}

// Every thread stack would take 1 GiB of an address space of 768 MiB: no batch worker can
// start. Each batch fails with the reason, and the run ends with its summary and status 1
// instead of an abort.
TEST_F(EndToEnd, ABatchWorkerThatCannotStartFailsItsBatch) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need more address space than this";
  sim::Config cfg;
  cfg.devices = 600;
  StartSim(cfg);
  auto o = vktest::Run({"/usr/bin/prlimit", "--as=" + std::to_string(768 << 20),
                        "--stack=" + std::to_string(1 << 30), "--", vktest::Binary("vornakell"),
                        "-host", "http://127.0.0.1", "-p", std::to_string(port_), "-pass",
                        vktest::kSimPassword, "-mode", "strict"});
  EXPECT_EQ(o.status, 1) << o.err;
  const std::string failure = "cannot start a batch worker: Resource temporarily unavailable";
  EXPECT_EQ(o.out, failure + failure + "0/600(0.000000%)\n");
  EXPECT_EQ(sim_->Counters().Requests(sim::kHistoryPath), 0);
}

}  // namespace
