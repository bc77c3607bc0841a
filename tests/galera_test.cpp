// Whole runs through the proxy in front of the three-node Galera cluster of tests/galera.sh
// (CTest fixture "galera"), in each store mode, while nodes crash, restart and lose quorum.
// Whatever happens, no reading may be lost silently, and every node must end up with the same
// rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_fixture.h"

namespace {

using vktest::EndToEnd;
using vktest::Occurrences;
using vktest::RowMap;
using vktest::Sql;
using vktest::Summary;
using vktest::TodayUtcMidnight;

// Runs tests/galera.sh on the tests' cluster: `verb` and, for one node, its number (1-3).
bool Cluster(const std::string& verb, int node = 0) {
  std::vector<std::string> args{std::string(VK_SOURCE_DIR) + "/tests/galera.sh", verb,
                                std::string(VK_BINARY_DIR) + "/galera"};
  if (node > 0) args.push_back(std::to_string(node));
  auto o = vktest::Run(args);
  EXPECT_EQ(o.status, 0) << verb << " " << node << ": " << o.err;
  return o.status == 0;
}

// Runs of `batches` whole batches whose replies come `gapMs` apart, one after the other, so
// that the cluster is written to for a while.
sim::Config Spread(int batches, int gapMs) {
  sim::Config cfg;
  cfg.devices = batches * static_cast<int>(vktest::kBatchSize);
  for (int b = 1; b < batches; ++b) {
    cfg.faults.push_back(sim::Fault{.path = std::string(sim::kHistoryPath),
                                    .delayMs = gapMs * b,
                                    .device = vktest::FirstOfBatch(b)});
  }
  return cfg;
}

// The parameter is what the connection string adds for the store mode under test.
class Galera : public EndToEnd, public testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    auto proxy = vk_test::FindServer("galera");
    ASSERT_TRUE(proxy.has_value()) << "the private Galera cluster is not running";
    // A test that failed half way may have left a node down.
    ASSERT_TRUE(Cluster("heal"));
    for (int n = 1; n <= 3; ++n) {
      auto node = vk_test::FindServer("galera/node" + std::to_string(n));
      ASSERT_TRUE(node.has_value());
      nodes_.push_back(*node);
    }
    std::ifstream second(proxy->dir + "/dsn2");
    ASSERT_TRUE(std::getline(second, dsn2_));
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::ranges::replace(name, '/', '_');
    table_ = "t_" + name;
    UseServer(*proxy);  // the table is made on node 1 and replicated
    dsn_ += GetParam();
    dsn2_ += GetParam();
  }
  void TearDown() override {
    if (Cluster("heal")) EndToEnd::TearDown();
  }

  bool Bulk() const { return GetParam().find("bulk=true") != std::string::npos; }

  // From now on the test's own queries go to node `n` (1-3), not through the proxy.
  void QueryNode(int n) { db_ = nodes_[n - 1]; }

  // Each of the `nodes` (1-3) holds exactly `expected`, and all agree on the table's checksum.
  // Each is first made to wait until it has applied what the cluster committed.
  void ExpectOnNodes(const RowMap& expected, const std::vector<int>& nodes = {1, 2, 3}) {
    std::string first;
    for (int n : nodes) {
      SCOPED_TRACE("node " + std::to_string(n));
      const auto& node = nodes_[n - 1];
      std::string sum = Sql(node, "SET SESSION wsrep_sync_wait = 1; SELECT COUNT(*) FROM " +
                                      table_ + "; CHECKSUM TABLE " + table_);
      if (first.empty()) first = sum;
      EXPECT_EQ(sum, first);
      EXPECT_EQ(vktest::TableRows(node, table_), expected);
    }
  }

  // Checks a run that met faults of the database: every batch of `cfg` is either stored whole
  // or reported, the count is that of the stored ones and the exit status says whether any was
  // reported. `rows` is what the table holds afterwards.
  vktest::Outcome ExpectNoSilentLoss(const vktest::Output& o, const sim::Config& cfg,
                                     const RowMap& rows) {
    auto r = vktest::Judge(o, rows, cfg);
    EXPECT_TRUE(r.counted) << o.out;
    EXPECT_LE(r.incomplete, r.reported) << "a batch lost rows without being reported";
    EXPECT_EQ(o.status, r.reported > 0 ? 1 : 0);
    EXPECT_EQ(Occurrences(o.out, "Can't read meterings"), 0u) << o.out;
    auto expected = ExpectedRows(TodayUtcMidnight() - 86400, "-host");
    for (const auto& [id, row] : rows) EXPECT_EQ(row, expected.at(id)) << id;
    return r;
  }

  // The sum of a status counter over the live nodes.
  long StatusSum(const std::string& name) {
    long sum = 0;
    for (const auto& node : nodes_) {
      sum += std::stol(Sql(node,
                           "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                           "WHERE VARIABLE_NAME = '" +
                               name + "'"));
    }
    return sum;
  }

  std::vector<vk_test::TestServer> nodes_;
  std::string dsn2_;  // the proxy's second port, which prefers node 2
};

TEST_P(Galera, EveryRowReachesEveryNode) {
  sim::Config cfg;
  cfg.devices = 3000;
  cfg.missingEvery = 97;
  StartSim(cfg);
  const int64_t today = TodayUtcMidnight();
  auto yesterdays = ExpectedRows(today - 86400, "-host");

  auto o = Tool({"-mode", "strict"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, Summary(static_cast<int>(yesterdays.size()), cfg.devices));
  ExpectOnNodes(yesterdays);

  // A second run replaces every row, on every node.
  o = Tool({"-mode", "strict", "-date", "last30days"});
  EXPECT_EQ(o.status, 0);
  ExpectOnNodes(ExpectedRows(today, "-host"));
}

// Node 1, which the proxy sends every connection to, crashes while the run writes. The proxy
// sends the new connections to node 2; what was cut off is reported. A second run, with node 1
// still down, stores everything; node 1 catches up when it comes back.
TEST_P(Galera, ProxysNodeKilledMidRun) {
  sim::Config cfg = Spread(8, 400);
  StartSim(cfg);
  QueryNode(2);
  int storedAtKill = -1;
  bool killed = false;
  auto o = Tool({"-mode", "strict"}, true, [&](pid_t) {
    vktest::WaitFor([&] { return Count() >= 100; });
    storedAtKill = Count();
    killed = Cluster("kill", 1);
  });
  ASSERT_TRUE(killed);
  ASSERT_LT(storedAtKill, cfg.devices) << "the run was over before the node was killed";
  auto r = ExpectNoSilentLoss(o, cfg, Rows());
  std::printf("stored when node 1 was killed: %d, batches reported: %d\n", storedAtKill,
              r.reported);

  sim_->SetFaults({});
  o = Tool({"-mode", "strict"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, Summary(cfg.devices, cfg.devices));
  auto expected = ExpectedRows(TodayUtcMidnight() - 86400, "-host");
  ExpectOnNodes(expected, {2, 3});
  ASSERT_TRUE(Cluster("restart", 1));
  ExpectOnNodes(expected);
}

// Node 3 is shut down and started again while the run writes: it rejoins, gets the write sets
// that it missed, and the run completes with every row on every node.
TEST_P(Galera, NodeRestartedMidRunRejoins) {
  sim::Config cfg = Spread(8, 3000);
  StartSim(cfg);
  int storedAtRejoin = -1;
  bool restarted = false;
  auto o = Tool({"-mode", "strict"}, true, [&](pid_t) {
    vktest::WaitFor([&] { return Count() >= 100; });
    restarted = Cluster("shutdown", 3) && Cluster("restart", 3);
    storedAtRejoin = Count();
  });
  ASSERT_TRUE(restarted);
  EXPECT_LT(storedAtRejoin, cfg.devices) << "the run was over before node 3 was back";
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, Summary(cfg.devices, cfg.devices));
  ExpectOnNodes(ExpectedRows(TodayUtcMidnight() - 86400, "-host"));
}

// Two runs at once write the same devices, one through node 1 and one through node 2, so
// their write sets collide in certification. Nothing is lost: each run stores or reports every
// batch, and a batch missing from the table was reported by both. The bulk mode tries a
// conflicting batch again, so both runs store everything.
TEST_P(Galera, TwoRunsThroughTwoNodesWriteTheSameDevices) {
  sim::Config cfg;
  cfg.devices = 8 * static_cast<int>(vktest::kBatchSize);
  StartSim(cfg);
  const long conflictsBefore = StatusSum("WSREP_LOCAL_CERT_FAILURES");
  vktest::Output first, second;
  std::thread other([&] {
    second = Tool({"-mysql", dsn2_, "-table", table_, "-mode", "strict"}, false);
  });
  first = Tool({"-mode", "strict"});
  other.join();
  const long conflicts = StatusSum("WSREP_LOCAL_CERT_FAILURES") - conflictsBefore;
  auto rows = Rows();
  auto r1 = ExpectNoSilentLoss(first, cfg, rows);
  auto r2 = ExpectNoSilentLoss(second, cfg, rows);
  EXPECT_LE(r1.incomplete, std::min(r1.reported, r2.reported));
  std::printf("certification conflicts: %ld, batches reported: %d and %d\n", conflicts, r1.reported,
              r2.reported);
  if (Bulk()) {
    EXPECT_EQ(first.out, Summary(cfg.devices, cfg.devices));
    EXPECT_EQ(second.out, Summary(cfg.devices, cfg.devices));
    ExpectOnNodes(ExpectedRows(TodayUtcMidnight() - 86400, "-host"));
  }
}

// Nodes 2 and 3 crash while the run writes: node 1, alone, has lost quorum and refuses every
// statement. The run reports those batches and ends with status 1; what it counts is stored.
TEST_P(Galera, QuorumLostMidRun) {
  sim::Config cfg = Spread(8, 400);
  StartSim(cfg);
  QueryNode(1);
  int storedAtKill = -1;
  bool killed = false;
  auto o = Tool({"-mode", "strict"}, true, [&](pid_t) {
    vktest::WaitFor([&] { return Count() >= 100; });
    storedAtKill = Count();
    killed = Cluster("kill", 2) && Cluster("kill", 3);
  });
  ASSERT_TRUE(killed);
  ASSERT_LT(storedAtKill, cfg.devices) << "the run was over before quorum was lost";
  EXPECT_EQ(o.status, 1) << o.out;
  ASSERT_TRUE(Cluster("heal"));
  auto r = ExpectNoSilentLoss(o, cfg, Rows());
  EXPECT_GT(r.reported, 0);
  ExpectOnNodes(Rows());
}

// The store modes under test, as what they add to the connection string.
INSTANTIATE_TEST_SUITE_P(Modes, Galera, testing::Values("", "?bulk=true"),
                         [](const testing::TestParamInfo<std::string>& p) {
                           return p.param.empty() ? "Default" : "Bulk";
                         });

}  // namespace
