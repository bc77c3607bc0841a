// The tool's command line, end to end: what it prints and how it ends.
#include <gtest/gtest.h>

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

// A switch takes no value word: "false" is the first word that is no option, so the options
// end there and the undefined one after it is never read.
TEST(CommandLine, SteadyTakesNoValueWord) {
  auto o = Tool({"-mode", "strict", "-p", "1", "-steady", "false", "-x"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.out.starts_with("Can't open connection: ")) << o.out;
  EXPECT_EQ(o.err, "");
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
