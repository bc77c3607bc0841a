// Whole runs against a platform that cannot give the history of a few devices. With -retry each
// batch that holds one is narrowed down to it: every other device is stored, the bad ones are
// named in the failed file, one line each, and the run ends with 65. Without -retry their batches
// are lost whole, as ever. Under both schedulers and in both store modes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e_fixture.h"

namespace {

namespace fs = std::filesystem;
using vktest::Occurrences;
using vktest::Summary;

// The scheduler's option and the connection string's parameters.
class BadDevices : public vktest::EndToEnd,
                   public testing::WithParamInterface<std::tuple<std::string, std::string>> {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    dsn_ += std::get<1>(GetParam());
  }
  void TearDown() override {
    EndToEnd::TearDown();
    fs::remove_all(dir_);
  }

  // A strict run with `extra`, its outcome written beside the test's table.
  vktest::Output Run(std::vector<std::string> extra) {
    fs::create_directories(dir_);
    extra.insert(extra.end(), {"-mode", "strict", "-metrics", (dir_ / "vornakell.prom").string()});
    if (!std::get<0>(GetParam()).empty()) extra.push_back(std::get<0>(GetParam()));
    return Tool(extra);
  }
  std::string Written(const std::string& name) const {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  const fs::path dir_ = fs::temp_directory_path() / ("vk-bad-devices-" + std::to_string(getpid()));
};

INSTANTIATE_TEST_SUITE_P(SchedulersAndStoreModes, BadDevices,
                         testing::Combine(testing::Values("", "-steady"),
                                          testing::Values("", "?bulk=true")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).empty() ? "rounds"
                                                                              : "steady") +
                                  (std::get<1>(info.param).empty() ? "_default" : "_bulk");
                         });

TEST_P(BadDevices, RetryStoresAllButTheBadOnes) {
  sim::Config cfg;
  cfg.devices = 10000;  // 19 batches of 512 and one of 272
  const auto ids = sim::DeviceIds(cfg);
  // Three refused with 500 (tried again first), two with 400; batch 7 holds one of each, and
  // its request is answered 500.
  const std::vector<vktest::BadDevice> bad = {{100, 500, "500 Internal Server Error"},
                                              {4000, 500, "500 Internal Server Error"},
                                              {9999, 500, "500 Internal Server Error"},
                                              {3700, 400, "400 Bad Request"},
                                              {7000, 400, "400 Bad Request"}};
  vktest::RefuseHistoryOf(cfg, bad);
  StartSim(cfg);

  auto [o, today] = vktest::OnOneDay([&] {
    vktest::Sql(db_, "DELETE FROM " + table_);
    return Run({"-retry"});
  });
  EXPECT_EQ(o.status, 65);
  EXPECT_TRUE(o.out.ends_with(Summary(cfg.devices - 5, cfg.devices))) << o.out;
  for (const std::string error : {"500 Internal Server Error", "400 Bad Request"}) {
    const size_t n = error.starts_with("500") ? 3 : 2;
    EXPECT_EQ(Occurrences(o.out, "Can't read meterings: " + error), n) << o.out;
    EXPECT_EQ(Occurrences(o.out, error), n) << "printed once each: " << o.out;
  }
  vktest::RowMap expected = ExpectedRows(today - 86400, "-host");
  std::string lines;
  std::vector<vktest::BadDevice> inOrder = bad;
  std::ranges::sort(inOrder, {}, &vktest::BadDevice::position);
  for (const vktest::BadDevice& b : inOrder) {
    expected.erase(ids[b.position]);
    lines += nlohmann::ordered_json{{"first", ids[b.position]},
                                    {"last", ids[b.position]},
                                    {"devices", 1},
                                    {"error", b.error}}
                 .dump() +
             "\n";
  }
  EXPECT_EQ(Rows(), expected);
  EXPECT_EQ(Written("vornakell.failed.jsonl"), lines);
  const std::string metrics = Written("vornakell.prom");
  for (const char* sample : {"\nvornakell_devices_failed 5\n", "\nvornakell_batches_failed 0\n",
                             "\nvornakell_last_run_exit_status 65\n"}) {
    EXPECT_NE(metrics.find(sample), std::string::npos) << sample << metrics;
  }
  // 20 requests without the bad devices; each bad one costs its batch's retries and about four
  // requests per split in quarters.
  const int64_t requests = sim_->Counters().Requests(sim::kHistoryPath);
  EXPECT_LE(requests, 20 + 25 * 5);

  // Without -retry the four batches that hold them are lost whole, each printing its error twice.
  vktest::Sql(db_, "DELETE FROM " + table_);
  o = Run({});
  EXPECT_EQ(o.status, 1);
  const int lost = 3 * 512 + 272;  // batches 0, 7, 13 and the last
  EXPECT_TRUE(o.out.ends_with(Summary(cfg.devices - lost, cfg.devices))) << o.out;
  EXPECT_EQ(Occurrences(o.out, "Can't read meterings: 500 Internal Server Error"), 3u);
  EXPECT_EQ(Occurrences(o.out, "500 Internal Server Error"), 6u);
  EXPECT_EQ(Occurrences(o.out, "400 Bad Request"), 2u);
  EXPECT_EQ(Count(), cfg.devices - lost);
  EXPECT_EQ(Occurrences(Written("vornakell.failed.jsonl"), "\"devices\":"), 4u);
}

}  // namespace
