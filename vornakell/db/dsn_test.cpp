/*
 * Pins down which connection strings are accepted, what they yield and the exact text of the
 * refusals. Whole strings go through MustParse where success is expected and straight to ParseDSN
 * where the error is compared; PercentDecode and ParseDuration are also tested alone. A few
 * results are handed on to MakeSettings to check the host name that comes out. The tests of loc
 * values read the machine's time zone database, so zones such as Europe/Berlin must be installed.
 */
#include "vornakell/db/dsn.h"

#include <gtest/gtest.h>

#include "vornakell/db/settings.h"

namespace vornakell {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT because the fatal ASSERT macros cannot stand in a function that returns a value. On
// a failure the test is marked as failed and goes on with a default DSN. The error is read only
// when the check fails, as a good result holds none.
DSN MustParse(std::string_view text) {
  auto dsn = ParseDSN(text);
  EXPECT_TRUE(dsn) << text << ": " << dsn.error().text;
  return dsn.value_or(DSN{});
}

TEST(ParseDSN, ServerPart) {
  // One connection string and the five parts expected from it, after the defaults for network,
  // address and port have been filled in.
  struct Case {
    std::string_view text;
    std::string user, password, net, addr, dbname;
  } cases[] = {
      {"/meters", "", "", "tcp", "127.0.0.1:3306", "meters"},
      {"/", "", "", "tcp", "127.0.0.1:3306", ""},
      {"reader@tcp(192.0.2.10)/meters", "reader", "", "tcp", "192.0.2.10:3306", "meters"},
      {"reader@tcp(192.0.2.10:3307)/", "reader", "", "tcp", "192.0.2.10:3307", ""},
      {"reader@tcp()/meters", "reader", "", "tcp", "127.0.0.1:3306", "meters"},
      {"reader@unix(/run/mysqld/mysqld.sock)/meters", "reader", "", "unix",
       "/run/mysqld/mysqld.sock", "meters"},
      {"reader@unix/meters", "reader", "", "unix", "/tmp/mysql.sock", "meters"},
      // The first ":" ends the user, the last "@" the password, the last "/" the server part.
      {"re:a:d@er@tcp(h:1)/m", "re", "a:d@er", "tcp", "h:1", "m"},
      {"u:p/w@d:x/y@unix(/s/o.sock)/db", "u", "p/w@d:x/y", "unix", "/s/o.sock", "db"},
      {"u:@tcp(h)/db", "u", "", "tcp", "h:3306", "db"},
      {"@tcp(h)/db", "", "", "tcp", "h:3306", "db"},
      {"reader@tcp(::1)/meters", "reader", "", "tcp", "[::1]:3306", "meters"},
      {"reader@tcp([::1]:3306)/meters", "reader", "", "tcp", "[::1]:3306", "meters"},
      {"reader@tcp(fe80::1%25eth0)/m", "reader", "", "tcp", "[fe80::1%25eth0]:3306", "m"},
      // Other networks get no port.
      {"r@tcp4(127.0.0.1)/m", "r", "", "tcp4", "127.0.0.1", "m"},
      {"r@tcp6([::1]:3306)/m", "r", "", "tcp6", "[::1]:3306", "m"},
      // Database name and user are taken as written.
      {"us%20er@tcp(h:1)/my%20db?", "us%20er", "", "tcp", "h:1", "my%20db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DSN dsn = MustParse(c.text);
    EXPECT_EQ(dsn.user, c.user);
    EXPECT_EQ(dsn.password, c.password);
    EXPECT_EQ(dsn.net, c.net);
    EXPECT_EQ(dsn.addr, c.addr);
    EXPECT_EQ(dsn.dbname, c.dbname);
    // The command line's copy is masked through this view: it must lie inside the text.
    const std::string_view password = SplitAccount(c.text).password;
    EXPECT_EQ(password, c.password);
    // Without a password the view may be a default one with a null pointer, which has no place in
    // the text to compare.
    if (!password.empty()) {
      // Equal contents would also hold for a copy; the pointer bounds show that the view refers to
      // the caller's own characters.
      EXPECT_GE(password.data(), c.text.data());
      EXPECT_LE(password.data() + password.size(), c.text.data() + c.text.size());
    }
  }
}

TEST(ParseDSN, Defaults) {
  DSN dsn = MustParse("/meters");
  EXPECT_FALSE(dsn.allowAllFiles);
  EXPECT_FALSE(dsn.allowCleartextPasswords);
  // The one switch that starts out true, which is why the next test turns it off and turns the
  // others on.
  EXPECT_TRUE(dsn.allowNativePasswords);
  EXPECT_FALSE(dsn.allowOldPasswords);
  EXPECT_FALSE(dsn.bulk);
  EXPECT_FALSE(dsn.interpolateParams);
  EXPECT_FALSE(dsn.rejectReadOnly);
  EXPECT_EQ(dsn.collation, "utf8mb4_general_ci");
  EXPECT_EQ(dsn.loc, "UTC");
  // 4 << 20, that is 4 * 1048576.
  EXPECT_EQ(dsn.maxAllowedPacket, 4194304);
  EXPECT_EQ(dsn.timeout, 0ns);
  EXPECT_EQ(dsn.readTimeout, 0ns);
  EXPECT_EQ(dsn.writeTimeout, 0ns);
  EXPECT_EQ(dsn.tls, TLSMode::Off);
  EXPECT_TRUE(dsn.params.empty());
  EXPECT_TRUE(dsn.charsets.empty());
}

TEST(ParseDSN, NamedParameters) {
  // The values differ from the defaults, so a parameter that gets lost shows up as a mismatch. The
  // three accepted spellings of true besides "1" are mixed in, and the tail holds two odd items: a
  // name without '=' and a '=' without a name.
  DSN dsn = MustParse(
      "u@tcp(db.example:3306)/m?allowAllFiles=1&allowCleartextPasswords=true"
      "&allowNativePasswords=False&allowOldPasswords=TRUE&bulk=true&clientFoundRows=True"
      "&columnsWithAlias=1&interpolateParams=1&multiStatements=1&parseTime=1&rejectReadOnly=1"
      "&collation=latin1_swedish_ci&maxAllowedPacket=-1&timeout=1m30s&readTimeout=2.5s"
      "&writeTimeout=250ms&loc=Europe%2FBerlin&tls=true&parseTime&=x");
  EXPECT_TRUE(dsn.allowAllFiles);
  EXPECT_TRUE(dsn.allowCleartextPasswords);
  EXPECT_FALSE(dsn.allowNativePasswords);
  EXPECT_TRUE(dsn.allowOldPasswords);
  EXPECT_TRUE(dsn.bulk);
  EXPECT_TRUE(dsn.clientFoundRows);
  EXPECT_TRUE(dsn.columnsWithAlias);
  EXPECT_TRUE(dsn.interpolateParams);
  EXPECT_TRUE(dsn.multiStatements);
  // The second, bare parseTime has no '=' and is skipped, so the earlier parseTime=1 stands.
  EXPECT_TRUE(dsn.parseTime);
  EXPECT_TRUE(dsn.rejectReadOnly);
  EXPECT_EQ(dsn.collation, "latin1_swedish_ci");
  // The parser sets no lower limit: a negative number is stored as it was read.
  EXPECT_EQ(dsn.maxAllowedPacket, -1);
  EXPECT_EQ(dsn.timeout, 90s);
  EXPECT_EQ(dsn.readTimeout, 2500ms);
  EXPECT_EQ(dsn.writeTimeout, 250ms);
  EXPECT_EQ(dsn.loc, "Europe/Berlin");
  EXPECT_EQ(dsn.tls, TLSMode::Verify);
  EXPECT_EQ(MakeSettings(dsn)->host, "db.example");  // the name that the verified mode checks
  // The empty name of "=x" is no named parameter: a session variable.
  EXPECT_EQ(dsn.params, (std::map<std::string, std::string>{{"", "x"}}));
}

TEST(ParseDSN, LastValueHoldsAndNamesAreCaseSensitive) {
  // "ParseTime" misses the table of switches by its case and becomes a session variable. That is
  // why its "yes" passes here, while parseTime=yes is refused as a boolean.
  DSN dsn = MustParse("/m?parseTime=true&parseTime=false&ParseTime=yes&a=1&a=2");
  EXPECT_FALSE(dsn.parseTime);
  EXPECT_EQ(dsn.params, (std::map<std::string, std::string>{{"ParseTime", "yes"}, {"a", "2"}}));
}

TEST(ParseDSN, SessionVariablesAndCharset) {
  // The plus sign of the time zone has to be written %2B, because a bare '+' decodes to a blank,
  // as "a+b" shows. The colon needs no encoding.
  DSN dsn = MustParse("/m?sql_mode=%27ANSI%27&time_zone=%27%2B00:00%27&x=a+b&charset=utf8mb4,utf8");
  EXPECT_EQ(dsn.params, (std::map<std::string, std::string>{
                            {"sql_mode", "'ANSI'"}, {"time_zone", "'+00:00'"}, {"x", "a b"}}));
  EXPECT_EQ(dsn.charsets, (std::vector<std::string>{"utf8mb4", "utf8"}));
  EXPECT_EQ(MustParse("/m?charset=latin1%2Cutf8").charsets,
            (std::vector<std::string>{"latin1", "utf8"}));
}

TEST(ParseDSN, TLSModes) {
  // A raw tls value and its mode. Mode names match in any case, while the switch values are
  // limited to the spellings that ParseBool knows.
  struct Case {
    std::string_view value;
    TLSMode mode;
  } cases[] = {
      {"false", TLSMode::Off},
      {"0", TLSMode::Off},
      {"True", TLSMode::Verify},
      {"1", TLSMode::Verify},
      {"skip-verify", TLSMode::SkipVerify},
      {"SKIP-VERIFY", TLSMode::SkipVerify},
      {"Preferred", TLSMode::Preferred},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(MustParse("/m?tls=" + std::string(c.value)).tls, c.mode);
  }
  // The host must come out bare: without the brackets here, and without the ":3306" that the
  // parser adds to "localhost" in the next line.
  EXPECT_EQ(MakeSettings(MustParse("u@tcp([::1]:3306)/m?tls=1"))->host, "::1");
  EXPECT_EQ(MakeSettings(MustParse("u@tcp(localhost)/m?tls=1"))->host, "localhost");
}

TEST(ParseDSN, Locations) {
  // An empty value, "UTC" and "Local" are settled before any zone file is looked up.
  EXPECT_EQ(MustParse("/m?loc=").loc, "UTC");
  EXPECT_EQ(MustParse("/m?loc=UTC").loc, "UTC");
  EXPECT_EQ(MustParse("/m?loc=Local").loc, "Local");
  // The slashes are encoded because a raw one would become the last '/' of the string and move the
  // cut before the database name.
  EXPECT_EQ(MustParse("/m?loc=America%2FArgentina%2FBuenos_Aires").loc,
            "America/Argentina/Buenos_Aires");
  // %2B again: a bare '+' would become a blank, which is not allowed in a zone name.
  EXPECT_EQ(MustParse("/m?loc=Etc%2FGMT%2B5").loc, "Etc/GMT+5");
}

// Each row must fail with exactly the given message. Different causes may share one: "zone.tab"
// fails because it is no TZif file, "Europe" because it is a directory, and "../../../etc/passwd"
// already at its first component, yet all three read as unknown time zones. The rows on the order
// of checks hold several faults and expect the first one only:
// "x@localhost/m?tls=custom&parseTime=yes" also has a bad network and a bad TLS name, but reports
// the boolean.
TEST(ParseDSN, Refusals) {
  struct Case {
    std::string_view text;
    // A std::string with an explicit length can hold the NUL row: 18 characters of message, 13 of
    // "Europe/Berlin" and the NUL make 32.
    std::string error;
  } cases[] = {
      {"reader@tcp(127.0.0.1:3306)", "invalid DSN: missing the slash separating the database name"},
      {"", "invalid DSN: missing the slash separating the database name"},
      {"reader@tcp(127.0.0.1:3306/meters",
       "invalid DSN: network address not terminated (missing closing brace)"},
      {"reader@tcp(/meters", "invalid DSN: network address not terminated (missing closing brace)"},
      {"reader@tcp(127.0.0.1)/meters?loc=Europe/Berlin",
       "invalid DSN: did you forget to escape a param value?"},
      {"reader@tcp(h)x/m", "invalid DSN: did you forget to escape a param value?"},
      {"reader@localhost/meters", "default addr for network 'localhost' unknown"},
      {"reader@tcp6/meters", "default addr for network 'tcp6' unknown"},
      {"/m?parseTime=yes", "invalid bool value: yes"},
      {"/m?rejectReadOnly=", "invalid bool value: "},
      {"/m?allowNativePasswords=on", "invalid bool value: on"},
      {"/m?bulk=yes", "invalid bool value: yes"},
      {"/m?compress=false", "compression not implemented yet"},
      {"/m?compress=", "compression not implemented yet"},
      {"/m?tls=custom", "invalid value / unknown config name: custom"},
      {"/m?tls=my%20conf", "invalid value / unknown config name: my conf"},
      {"/m?tls=", "invalid value / unknown config name: "},
      {"/m?tls=%zz", "invalid value for TLS config name: invalid percent-encoding \"%zz\""},
      {"/m?serverPubKey=key1", "invalid value / unknown server pub key name: key1"},
      {"/m?serverPubKey=a%2",
       "invalid value for server pub key name: invalid percent-encoding \"%2\""},
      {"/m?strict=true", "invalid DSN: strict mode is no longer supported"},
      {"/m?interpolateParams=true&collation=gbk_chinese_ci",
       "invalid DSN: interpolateParams can not be used with unsafe collations"},
      {"/m?collation=gb18030_unicode_520_ci&interpolateParams=1",
       "invalid DSN: interpolateParams can not be used with unsafe collations"},
      {"/m?maxAllowedPacket=4M", "invalid integer \"4M\""},
      {"/m?maxAllowedPacket=", "invalid integer \"\""},
      {"/m?maxAllowedPacket=99999999999999999999", "integer out of range \"99999999999999999999\""},
      {"/m?maxAllowedPacket=9223372036854775808", "integer out of range \"9223372036854775808\""},
      {"/m?timeout=30", "missing unit in duration \"30\""},
      {"/m?readTimeout=5sec", "unknown unit \"sec\" in duration \"5sec\""},
      {"/m?writeTimeout=", "invalid duration \"\""},
      {"/m?sql_mode=%27ANSI%2", "invalid percent-encoding \"%2\""},
      {"/m?charset=%G0", "invalid percent-encoding \"%G0\""},
      {"/m?loc=%", "invalid percent-encoding \"%\""},
      {"/m?loc=Nowhere%2FCity", "unknown time zone Nowhere/City"},
      {"/m?loc=utc", "unknown time zone utc"},
      // Zone names never reach outside the zone database, nor files in it that are no zones.
      {"/m?loc=..%2F..%2F..%2Fetc%2Fpasswd", "unknown time zone ../../../etc/passwd"},
      {"/m?loc=%2Fetc%2Flocaltime", "unknown time zone /etc/localtime"},
      {"/m?loc=Europe%2F..%2FEurope%2FBerlin", "unknown time zone Europe/../Europe/Berlin"},
      {"/m?loc=Europe%2F%2FBerlin", "unknown time zone Europe//Berlin"},
      {"/m?loc=Europe%2FBerlin%00", std::string("unknown time zone Europe/Berlin\0", 32)},
      {"/m?loc=zone.tab", "unknown time zone zone.tab"},
      {"/m?loc=Europe", "unknown time zone Europe"},
      // Checks in order: parameters as they come, collation, network, TLS, server key.
      {"x@localhost/m?tls=custom&parseTime=yes", "invalid bool value: yes"},
      {"x@localhost/m?interpolateParams=1&collation=big5_bin&tls=custom",
       "invalid DSN: interpolateParams can not be used with unsafe collations"},
      {"x@localhost/m?tls=custom", "default addr for network 'localhost' unknown"},
      {"/m?serverPubKey=k&tls=custom", "invalid value / unknown config name: custom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dsn = ParseDSN(c.text);
    // Fatal, since error() may be read only from a failed result; the rows after a wrongly
    // accepted one are then not run.
    ASSERT_FALSE(dsn);
    EXPECT_EQ(dsn.error().text, c.error);
  }
}

TEST(ParseDSN, UnsafeCollationWithoutInterpolationIsAccepted) {
  // Only the combination is refused. The collation list is consulted just when interpolateParams
  // is on, so sjis_bin passes with it off.
  EXPECT_EQ(MustParse("/m?collation=sjis_bin&interpolateParams=false").collation, "sjis_bin");
}

TEST(PercentDecode, BytesBlanksAndErrors) {
  // Covers hex digits in both cases (%2b and %2F) and a two-byte UTF-8 character. The decoder
  // works byte by byte and does not check that the bytes form valid text.
  EXPECT_EQ(PercentDecode("a+b%20c%2b%2F%41%c3%a4").value(), "a b c+/A\xC3\xA4");
  EXPECT_EQ(PercentDecode("").value(), "");
  // Sequences cut off after no digit or one, a second digit that is not hex, and "%%41", where a
  // doubled percent sign is no escape for a single one.
  for (std::string_view bad : {"%", "%4", "a%4", "%4g", "%%41"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PercentDecode(bad));
  }
}

TEST(ParseDuration, Values) {
  // A text and its exact length in nanoseconds. In "1h1m1s1ms1us1ns" the first three terms make
  // 3661 s and the rest 1001001 ns. The long "2562047h47m16.854775807s" adds up to 9223372036 s
  // and 854775807 ns, which is INT64_MAX; the list of bad texts has the same value plus one
  // nanosecond.
  struct Case {
    std::string_view text;
    std::chrono::nanoseconds value;
  } cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"30s", 30s},
      {"1m30s", 90s},
      {"2.5s", 2500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"-1.5h", -90min},
      {"+10ms", 10ms},
      {"100ns", 100ns},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},
      {"1h1m1s1ms1us1ns", 3661001001001ns},
      {"1.000000001s", 1000000001ns},
      {"0.1234567891ms", 123456ns},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(*d, c.value);
  }
  for (std::string_view bad :
       {"", "-", "+", "s", "00", "1", "1.", ".", ".s", "1.2.3s", "1 s", " 1s", "1S", "1d", "1s-1s",
        "2562047h47m16.854775808s", "9999999999999999999ns"}) {
    SCOPED_TRACE(bad);
    // The reasons differ: "00" and "1" lack a unit, as does "1.2.3s", where the second point
    // follows the number 1.2 directly. In "1 s" the blank becomes part of the unit, "1S" fails
    // because units are case-sensitive, and the run of nines exceeds 64 bits while its digits are
    // still being read.
    EXPECT_FALSE(ParseDuration(bad));
  }
}

}  // namespace
}  // namespace vornakell
