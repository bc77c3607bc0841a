#include "vornakell/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornakell {
namespace {

// Owns writable argument strings, as the process's argv would be.
struct Args {
  explicit Args(std::vector<std::string> words) : store(std::move(words)) {
    for (std::string& w : store) ptrs.push_back(w.data());
  }
  std::vector<std::string> store;
  std::vector<char*> ptrs;
};

struct Parsed {
  bool ok;
  std::string table, mode, host;
  bool steady;
  int usageCalls;
  std::string err;
};

Parsed Parse(std::vector<std::string> words) {
  Args args(std::move(words));
  FlagSet flags;
  Parsed p{};
  flags.String(&p.table, "table", "aplus");
  flags.String(&p.mode, "mode", "normal");
  flags.String(&p.host, "host", "http://127.0.0.1");
  flags.Bool(&p.steady, "steady", false);
  flags.SetFailure([&](std::string_view error) {
    if (!error.empty()) p.err.append(error).push_back('\n');
    ++p.usageCalls;
  });
  p.ok = flags.Parse(args.ptrs);
  return p;
}

TEST(FlagSet, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::string table, mode;
  } cases[] = {
      {{}, "aplus", "normal"},
      {{"-table", "t1"}, "t1", "normal"},
      {{"-table=t1"}, "t1", "normal"},
      {{"--table", "t1"}, "t1", "normal"},
      {{"--table=a=b"}, "a=b", "normal"},
      {{"-table="}, "", "normal"},
      {{"-mode", "strict", "-mode", "normal"}, "aplus", "normal"},  // the last value holds
      {{"-table", "-mode"}, "-mode", "normal"},                     // a value may begin with '-'
      {{"-table", "t1", "--"}, "t1", "normal"},  // "--" ends the options and is consumed
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.args);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.table, c.table);
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.usageCalls, 0);
    EXPECT_EQ(p.err, "");
  }
}

TEST(FlagSet, BooleanForms) {
  struct Case {
    std::vector<std::string> args;
    bool steady;
    std::string table, mode;
  } cases[] = {
      {{}, false, "aplus", "normal"},
      {{"-steady"}, true, "aplus", "normal"},
      {{"--steady"}, true, "aplus", "normal"},
      {{"-steady", "-steady=false"}, false, "aplus", "normal"},   // the last value holds
      {{"-steady", "-mode", "strict"}, true, "aplus", "strict"},  // takes no value word
      {{"-table", "-steady"}, false, "-steady", "normal"},        // the value of -table
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.args);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.steady, c.steady) << testing::PrintToString(c.args);
    EXPECT_EQ(p.table, c.table);
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.err, "");
  }
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    for (const char* dashes : {"-", "--"}) {
      EXPECT_TRUE(Parse({std::string(dashes) + "steady=" + word}).steady) << word;
      EXPECT_FALSE(Parse({"-steady", std::string(dashes) + "steady=" + word + "x"}).ok) << word;
    }
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    Parsed p = Parse({"-steady", std::string("-steady=") + word});
    EXPECT_TRUE(p.ok) << word;
    EXPECT_FALSE(p.steady) << word;
  }
}

TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x\n"},
      {{"--x=1"}, "flag provided but not defined: -x\n"},
      {{"-mode", "strict", "-table"}, "flag needs an argument: -table\n"},
      {{"---table", "t"}, "bad flag syntax: ---table\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      {{"-steady=yes"}, "invalid boolean value \"yes\" for -steady: parse error\n"},
      {{"--steady=tRUE"}, "invalid boolean value \"tRUE\" for -steady: parse error\n"},
      {{"-steady="}, "invalid boolean value \"\" for -steady: parse error\n"},
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-h=1"}, ""},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.args);
    EXPECT_FALSE(p.ok) << c.args[0];
    EXPECT_EQ(p.err, c.err);
    EXPECT_EQ(p.usageCalls, 1);
  }
}

// Parsing stops at the first word that is not an option (a lone dash included) and after
// "--"; the words left there are an error that names the first of them, so that the options
// after a slip are not dropped unseen. What came before the stop is parsed, nothing after it.
TEST(FlagSet, WordsLeftWhereParsingStops) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string table, mode;
    bool steady;
  } cases[] = {
      {{"word"}, "unexpected argument: word\n", "aplus", "normal", false},
      {{""}, "unexpected argument: \n", "aplus", "normal", false},
      {{"-table", "t1", "rest", "-mode", "strict"},
       "unexpected argument: rest\n",
       "t1",
       "normal",
       false},
      {{"-", "-mode", "strict"}, "unexpected argument: -\n", "aplus", "normal", false},
      {{"-table", "t1", "--", "-mode", "strict"},
       "unexpected argument: -mode\n",
       "t1",
       "normal",
       false},
      {{"--", "-x"}, "unexpected argument: -x\n", "aplus", "normal", false},
      {{"--", "--"}, "unexpected argument: --\n", "aplus", "normal", false},
      // A switch takes no value word: "false" and "yes" are the first words that are no option.
      {{"-steady", "false", "-mode", "strict"},
       "unexpected argument: false\n",
       "aplus",
       "normal",
       true},
      {{"-mode", "strict", "-steady", "yes", "-table", "t1"},
       "unexpected argument: yes\n",
       "aplus",
       "strict",
       true},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.args);
    EXPECT_FALSE(p.ok) << testing::PrintToString(c.args);
    EXPECT_EQ(p.err, c.err);
    EXPECT_EQ(p.usageCalls, 1);
    EXPECT_EQ(p.table, c.table);
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.steady, c.steady);
  }
}

TEST(FlagSet, ValueLocationsPointIntoArguments) {
  Args args({"-host", "h1", "-host=h2", "-mode", "strict"});
  FlagSet flags;
  std::string host, mode;
  flags.String(&host, "host", "");
  flags.String(&mode, "mode", "");
  ASSERT_TRUE(flags.Parse(args.ptrs));
  auto locs = flags.ValueLocations("host");
  ASSERT_EQ(locs.size(), 2u);
  EXPECT_EQ(locs[0], args.ptrs[1]);
  EXPECT_EQ(locs[1], args.ptrs[2] + 6);
  // Blanking the argument memory leaves the parsed value alone.
  locs[1][0] = 'x';
  EXPECT_EQ(host, "h2");
}

// The metrics file that a failed command line names, before or after the slip.
TEST(OptionAnywhere, FindsTheLastValueBeforeOrAfterTheSlip) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-metrics", "F", "-steady", "false"}, "F"},
      {{"-retry", "yes", "-metrics", "F"}, "F"},
      {{"-metrics=F", "-steady=maybe"}, "F"},
      {{"--metrics", "A", "word", "--metrics=B"}, "B"},
      {{"-steady", "false"}, ""},
      {{"-metrics"}, ""},
      {{"-metricsx", "F", "metrics", "G"}, ""},
  };
  for (const Case& c : cases) {
    Args args(c.args);
    EXPECT_EQ(OptionAnywhere(args.ptrs, "metrics"), c.want) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace vornakell
