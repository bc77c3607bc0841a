// The tool's command line, end to end: what it prints and how it ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "tests/e2e_fixture.h"
#include "tests/process.h"

namespace {

const char kUsage[] =
    "Usage: \n"
    "./vornakell -host <hostname> -p <port> -user <username> -pass <password> -date "
    "<dateofmonth> -mysql <connstring> -table <tablename>\n";
const char kBanner[] = "vornakell  v.0.95  Kelvra \r\n\r\n";

vktest::Output Tool(std::vector<std::string> args) {
  args.insert(args.begin(), vktest::Binary("vornakell"));
  return vktest::Run(args);
}

TEST(CommandLine, OptionErrorsPrintUsageAndExit2) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-h"}, ""},
      {{"-help", "-host", "x"}, ""},
      {{"-x"}, "flag provided but not defined: -x\n"},
      {{"-mode", "strict", "-table"}, "flag needs an argument: -table\n"},
      {{"---host"}, "bad flag syntax: ---host\n"},
      {{"-steady=maybe"}, "invalid boolean value \"maybe\" for -steady: parse error\n"},
  };
  for (const Case& c : cases) {
    auto o = Tool(c.args);
    EXPECT_EQ(o.status, 2) << c.args[0];
    EXPECT_EQ(o.out, kUsage) << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
  }
  // The metrics file that the option error could not write is said too, wherever -metrics is.
  for (const auto& args : {std::vector<std::string>{"-bogus", "-metrics", "/nonexistent/x.prom"},
                           std::vector<std::string>{"-metrics=/nonexistent/x.prom", "-bogus"}}) {
    auto o = Tool(args);
    EXPECT_EQ(o.status, 2) << args[0];
    EXPECT_EQ(o.out, std::string(kUsage) +
                         "Can't write metrics: /nonexistent/x.prom: No such file or directory")
        << args[0];
    EXPECT_EQ(o.err, "flag provided but not defined: -bogus\n") << args[0];
  }
}

TEST(CommandLine, FailedLoginEndsWithStatus1AndNoLineFeed) {
  // Port 1 on loopback: nothing listens there.
  auto o = Tool({"-host", "http://127.0.0.1", "-p", "1", "-pass", "secret"});
  EXPECT_EQ(o.status, 1);
  ASSERT_TRUE(o.out.starts_with(std::string(kBanner) + "Can't open connection: ")) << o.out;
  EXPECT_NE(o.out.back(), '\n');
  EXPECT_EQ(o.out.find("secret"), std::string::npos);
  EXPECT_EQ(o.err, "");
}

// Words left where the options end (a word that is no option, or what follows "--") end the
// run with status 2 before anything is sent or written: the options after a slip would
// otherwise be dropped without a word. A switch takes no value word: in "-steady false" the
// word "false" is the first that is no option, and the undefined one after it is never read.
TEST(CommandLine, WordsLeftAfterTheOptionsEndTheRun) {
  sim::Config cfg;
  cfg.devices = 10;
  cfg.password = "pw-cli";
  sim::Simulator platform(cfg);
  const int port = platform.Start();
  ASSERT_GT(port, 0);
  const std::string metrics = testing::TempDir() + "/vk-cli-stray.prom";
  struct Case {
    std::vector<std::string> words;  // after the options that would make a run
    std::string err;
    // -metrics comes after the words, as the packaged unit puts it last: never parsed, but
    // named on the line.
    bool metricsLast = false;
  } cases[] = {
      {{"-retry", "yes", "-mode", "strict"}, "unexpected argument: yes\n"},
      {{"-steady", "false", "-x"}, "unexpected argument: false\n"},
      {{"--", "-x"}, "unexpected argument: -x\n"},
      {{"--", "--"}, "unexpected argument: --\n"},
      {{"word"}, "unexpected argument: word\n"},
      {{"-"}, "unexpected argument: -\n"},
      {{"-retry", "yes"}, "unexpected argument: yes\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    std::vector<std::string> args{"-host", "http://127.0.0.1", "-p", std::to_string(port),
                                  "-pass", cfg.password};
    const std::vector<std::string> named{"-metrics", metrics};
    if (!c.metricsLast) args.insert(args.end(), named.begin(), named.end());
    args.insert(args.end(), c.words.begin(), c.words.end());
    if (c.metricsLast) args.insert(args.end(), named.begin(), named.end());
    auto o = Tool(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, kUsage);
    EXPECT_EQ(o.err, c.err);
    // The slip reaches monitoring: the metrics file says 2, and no list of batches is made.
    EXPECT_EQ(vktest::Samples(vktest::ReadFile(metrics))["vornakell_last_run_exit_status"], "2");
    EXPECT_FALSE(std::filesystem::exists(testing::TempDir() + "/vk-cli-stray.failed.jsonl"));
    std::filesystem::remove(metrics);
  }
  EXPECT_EQ(platform.Counters().connections, 0);
  // The same options without the stray words make a run.
  auto o = Tool({"-host", "http://127.0.0.1", "-p", std::to_string(port), "-pass", cfg.password,
                 "-mode", "strict", "-metrics", metrics, "--"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, "10/10(100.000000%)\n");
  EXPECT_TRUE(std::filesystem::exists(metrics));
  std::filesystem::remove(metrics);
  std::filesystem::remove(testing::TempDir() + "/vk-cli-stray.failed.jsonl");
}

TEST(CommandLine, StrictModeHasNoBanner) {
  auto strict = Tool({"-mode", "strict", "-p", "1"});
  EXPECT_TRUE(strict.out.starts_with("Can't open connection: ")) << strict.out;
  // Only the exact lower-case word selects the terse mode.
  for (const char* mode : {"Strict", "STRICT", "strict "}) {
    auto o = Tool({"-mode", mode, "-p", "1"});
    EXPECT_TRUE(o.out.starts_with(kBanner)) << mode;
  }
}

}  // namespace
