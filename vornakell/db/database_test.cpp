#include "vornakell/db/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "tests/process.h"
#include "tests/test_db.h"
#include "vornakell/db/conn.h"
#include "vornakell/db/test_hooks.h"

namespace vornakell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

api::Result<std::unique_ptr<Database>> OpenText(const std::string& text) {
  auto dsn = ParseDSN(text);
  if (!dsn) return std::unexpected(dsn.error());
  return Database::Open(*dsn);
}

std::string Value(Database& db, const std::string& query) {
  auto v = TestHooks::QueryValue(db, query);
  EXPECT_TRUE(v) << query << ": " << v.error().text;
  return v.value_or("");
}

// A port on 127.0.0.1 on which nothing listens.
std::string ClosedPort() { return std::to_string(vktest::UnusedLoopbackPort()); }

// A scripted server that speaks just enough of the protocol for the login step: a greeting,
// optionally a request to switch to another login method, then OK to everything.
class FakeServer {
 public:
  FakeServer(uint8_t protocol, bool protocol41, std::string switchTo)
      : protocol_(protocol), protocol41_(protocol41), switchTo_(std::move(switchTo)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 1);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  const std::string& port() const { return port_; }
  // Answers the first text query after the session's set-up (its SET statements) with a request
  // for the client's local file path.
  void RequestLocalFile(std::string path) { localFile_ = std::move(path); }
  // What the client answered to the switch request and to the file request; set once the
  // client has gone.
  std::pair<std::string, std::string> Replies() {
    thread_.join();
    thread_ = std::thread([] {});
    return {switchReply_, fileReply_};
  }

 private:
  void Send(int fd, uint8_t seq, const std::string& payload) {
    std::string packet(4, '\0');
    packet[0] = static_cast<char>(payload.size() & 0xff);
    packet[1] = static_cast<char>(payload.size() >> 8 & 0xff);
    packet[2] = static_cast<char>(payload.size() >> 16 & 0xff);
    packet[3] = static_cast<char>(seq);
    packet += payload;
    (void)!write(fd, packet.data(), packet.size());
  }
  std::optional<std::string> Read(int fd, uint8_t& seq) {
    unsigned char header[4];
    if (recv(fd, header, 4, MSG_WAITALL) != 4) return std::nullopt;
    std::string payload(header[0] | header[1] << 8 | header[2] << 16, '\0');
    if (!payload.empty() && recv(fd, payload.data(), payload.size(), MSG_WAITALL) !=
                                static_cast<ssize_t>(payload.size()))
      return std::nullopt;
    seq = header[3];
    return payload;
  }
  void Serve() {
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Long password, connect with db, transactions, secure connection, plugin auth.
    uint32_t caps = 0x1 | 0x8 | 0x2000 | 0x8000 | 0x80000 | (protocol41_ ? 0x200 : 0);
    std::string greeting(1, static_cast<char>(protocol_));
    greeting += std::string("5.7.0-fake\0", 11) + std::string("\1\0\0\0", 4) + "abcdefgh" + '\0';
    greeting +=
        {static_cast<char>(caps & 0xff),       static_cast<char>(caps >> 8 & 0xff),  45, 2, 0,
         static_cast<char>(caps >> 16 & 0xff), static_cast<char>(caps >> 24 & 0xff), 21};
    greeting += std::string(10, '\0') + "ijklmnopqrst" + '\0' + "mysql_native_password" + '\0';
    Send(fd, 0, greeting);
    const std::string ok("\0\0\0\2\0\0\0", 7);
    uint8_t seq = 0;
    if (Read(fd, seq) && !switchTo_.empty()) {
      Send(fd, seq + 1, "\xfe" + switchTo_ + '\0' + "abcdefghijklmnopqrst" + '\0');
      if (auto reply = Read(fd, seq)) {
        switchReply_ = *reply;
        Send(fd, seq + 1, ok);
      }
    } else {
      Send(fd, seq + 1, ok);
    }
    while (auto command = Read(fd, seq)) {
      if (!localFile_.empty() && command->starts_with('\x03') &&
          !command->starts_with("\x03SET ")) {
        Send(fd, seq + 1, "\xfb" + std::exchange(localFile_, ""));
        if (auto data = Read(fd, seq)) fileReply_ = *data;
      }
      Send(fd, seq + 1, ok);
    }
    close(fd);
  }

  uint8_t protocol_;
  bool protocol41_;
  std::string switchTo_;
  int listener_;
  std::string port_;
  std::string localFile_;
  std::string switchReply_;
  std::string fileReply_;
  std::thread thread_;
};

TEST(LoginStep, CleartextPasswordOnlyWhenAllowed) {
  struct Case {
    std::string params;
    std::string error;  // empty: the login works
    std::string sent;
  } cases[] = {
      {"",
       "this user requires clear text authentication. If you still want to use it, please "
       "add 'allowCleartextPasswords=1' to your DSN",
       ""},
      {"allowCleartextPasswords=1", "", std::string("s3cret\0", 7)},
      {"allowCleartextPasswords=1&tls=skip-verify", "TLS requested but server does not support TLS",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    FakeServer server(10, true, "mysql_clear_password");
    auto db = OpenText("u:s3cret@tcp(127.0.0.1:" + server.port() + ")/?" + c.params);
    if (c.error.empty()) {
      EXPECT_TRUE(db) << db.error().text;
    } else {
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().text, c.error);
    }
    db = api::Fail("");  // closes the handle
    EXPECT_EQ(server.Replies().first, c.sent);
  }
}

TEST(LoginStep, ServerCannotReadLocalFiles) {
  FakeServer server(10, true, "");
  std::string path = ::testing::TempDir() + "/vornakell-local-file";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("local secret", f);
  std::fclose(f);
  server.RequestLocalFile(path);
  auto db = OpenText("u:pw@tcp(127.0.0.1:" + server.port() + ")/?allowAllFiles=true");
  ASSERT_TRUE(db) << db.error().text;
  EXPECT_FALSE(TestHooks::Execute(**db, "SELECT 1", {}));
  db = api::Fail("");
  EXPECT_THAT(server.Replies().second, Not(HasSubstr("local secret")));
  std::remove(path.c_str());
}

TEST(LoginStep, UnknownMethodAndOldProtocol) {
  {
    FakeServer server(10, true, "dialog");
    auto db = OpenText("u:pw@tcp(127.0.0.1:" + server.port() + ")/");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text, "this authentication plugin is not supported");
  }
  for (auto [protocol, protocol41] : {std::pair{9, true}, std::pair{10, false}}) {
    FakeServer server(protocol, protocol41, "");
    auto db = OpenText("u:pw@tcp(127.0.0.1:" + server.port() + ")/");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text, "MySQL server does not support required protocol 41+");
  }
}

// A client library with a plugin of its own under a guarded name (built in, or loaded before
// the first connection) would run that method unchecked: no login goes ahead at all. In a
// process of its own, since the guards are put in place once per process.
TEST(LoginStepDeathTest, NoLoginWithoutEveryGuardInPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The plugin stays loaded in the library once the handle that loaded it is closed.
        bool loaded =
            mysql_load_plugin(MysqlPtr(mysql_init(nullptr)).get(), "dialog", 2, 0) != nullptr;
        if (!loaded) {
          std::fputs("the client library's dialog plugin did not load", stderr);
          std::exit(1);
        }
        FakeServer server(10, true, "dialog");
        auto db = OpenText("u:pw@tcp(127.0.0.1:" + server.port() + ")/");
        std::fputs(db ? "logged in" : db.error().text.c_str(), stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^cannot guard the login method dialog$");
}

// Time limits of any length reach the client library and poll() as a count of milliseconds
// that fits an int.
TEST(TimeLimits, ClampedToWhatAnIntOfMillisecondsHolds) {
  using namespace std::chrono;
  constexpr unsigned kMax = 2147483;  // INT_MAX / 1000
  struct Case {
    nanoseconds limit;
    unsigned seconds;
  } cases[] = {
      {nanoseconds::zero(), 0},    {-seconds(5), 0},          {nanoseconds(1), 1},
      {milliseconds(1500), 2},     {hours(24 * 24), 2073600}, {seconds(kMax), kMax},
      {seconds(kMax) + 1ns, kMax}, {hours(24 * 25), kMax},    {hours(10000), kMax},
      {nanoseconds::max(), kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.count());
    EXPECT_EQ(LimitSeconds(c.limit), c.seconds);
    EXPECT_GT(static_cast<int>(LimitSeconds(c.limit) * 1000), -1);
  }
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = vk_test::FindServer();
    if (!server) GTEST_SKIP() << "the private MariaDB of the mariadb fixture is not running";
    server_ = *server;
    auto root = OpenText(server_.rootDsn);
    ASSERT_TRUE(root) << root.error().text;
    root_ = std::move(*root);
  }

  // vk_native over TCP with extra parameters.
  std::string Dsn(const std::string& params = "", const std::string& db = "vornakell_test") {
    return "vk_native:native-pw@tcp(127.0.0.1:" + server_.port + ")/" + db +
           (params.empty() ? "" : "?" + params);
  }

  std::unique_ptr<Database> MustOpen(const std::string& text) {
    auto db = OpenText(text);
    EXPECT_TRUE(db) << text << ": " << db.error().text;
    return db ? std::move(*db) : nullptr;
  }

  std::string OpenError(const std::string& text) {
    auto db = OpenText(text);
    EXPECT_FALSE(db) << text;
    return db ? "" : db.error().text;
  }

  // A fresh table of the shape of aplus, for this test alone.
  std::string Table(const std::string& name) {
    std::string table = "vornakell_test.t_" + name;
    EXPECT_TRUE(TestHooks::Execute(*root_, "DROP TABLE IF EXISTS " + table, {}));
    EXPECT_TRUE(
        TestHooks::Execute(*root_, "CREATE TABLE " + table + " LIKE vornakell_test.aplus", {}));
    return table;
  }

  static std::string Insert(const std::string& table) {
    return "INSERT INTO " + table +
           " (modem_id, ts, summ, T1, T2, T3, T4, ip) VALUES (?, ?, ?, 0, 0, 0, 0, ?)";
  }

  vk_test::TestServer server_;
  std::unique_ptr<Database> root_;
};

TEST_F(DatabaseTest, TcpAndUnixSocketInsertRows) {
  std::string table = Table("transport");
  std::string unix = "vk_native:native-pw@unix(" + server_.socket + ")/vornakell_test";
  std::string tcp4 = "vk_native:native-pw@tcp4(127.0.0.1:" + server_.port + ")/vornakell_test";
  uint64_t id = 0;
  for (const std::string& text : {Dsn(), unix, tcp4}) {
    SCOPED_TRACE(text);
    auto db = MustOpen(text);
    ASSERT_TRUE(db);
    ++id;
    Param row[] = {id, uint64_t{1700000000}, std::string_view("12.5"),
                   std::string_view("10.0.0.1")};
    auto done = TestHooks::Execute(*db, Insert(table), row);
    ASSERT_TRUE(done) << done.error().text;
  }
  EXPECT_EQ(
      Value(*root_,
            "SELECT GROUP_CONCAT(modem_id, ':', summ, ':', ip ORDER BY modem_id) FROM " + table),
      "1:12.500000:10.0.0.1,2:12.500000:10.0.0.1,3:12.500000:10.0.0.1");
}

TEST_F(DatabaseTest, DefaultDatabaseIsSelectedOnlyWhenNamed) {
  EXPECT_EQ(Value(*MustOpen(Dsn()), "SELECT DATABASE()"), "vornakell_test");
  EXPECT_EQ(Value(*MustOpen(Dsn("", "")), "SELECT DATABASE()"), "");
}

TEST_F(DatabaseTest, OpeningFailuresCarryTheServersOrTheSystemsText) {
  std::string port = ClosedPort();
  EXPECT_EQ(OpenError("vk_native:wrong@tcp(127.0.0.1:" + server_.port + ")/vornakell_test"),
            "Error 1045: Access denied for user 'vk_native'@'127.0.0.1' (using password: YES)");
  EXPECT_EQ(OpenError(Dsn("", "no_such_db")),
            "Error 1044: Access denied for user 'vk_native'@'%' to database 'no_such_db'");
  EXPECT_EQ(OpenError("root@unix(" + server_.socket + ")/no_such_db"),
            "Error 1049: Unknown database 'no_such_db'");
  EXPECT_EQ(OpenError("vk_native@tcp(127.0.0.1:" + port + ")/"), "Connection refused");
  EXPECT_EQ(OpenError("vk_native@unix(" + server_.dir + "/none.sock)/"),
            "No such file or directory");
  EXPECT_EQ(OpenError("vk_native@tcp(no-such-host.invalid:3306)/"), "Name or service not known");
  EXPECT_EQ(OpenError(Dsn("nosuchvar=1")), "Error 1193: Unknown system variable 'nosuchvar'");
}

TEST_F(DatabaseTest, ClientLibraryPrintsNothing) {
  ::testing::internal::CaptureStdout();
  OpenText("vk_native:wrong@tcp(127.0.0.1:" + server_.port + ")/");
  OpenText("vk_ed:ed-pw@tcp(127.0.0.1:" + server_.port + ")/");
  OpenText("vk_native@tcp(127.0.0.1:" + ClosedPort() + ")/");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(DatabaseTest, SessionVariablesAreSetAfterLogin) {
  auto db = MustOpen(Dsn("sql_mode=%27ANSI%27&max_sort_length=2048"));
  ASSERT_TRUE(db);
  EXPECT_THAT(Value(*db, "SELECT @@SESSION.sql_mode"), HasSubstr("ANSI_QUOTES"));
  EXPECT_EQ(Value(*db, "SELECT @@SESSION.max_sort_length"), "2048");
}

TEST_F(DatabaseTest, CharsetsAreTriedInTurn) {
  EXPECT_EQ(Value(*MustOpen(Dsn("charset=utf8mb4,utf8")), "SELECT @@character_set_client"),
            "utf8mb4");
  EXPECT_EQ(Value(*MustOpen(Dsn("charset=klingon,latin1")), "SELECT @@character_set_client"),
            "latin1");
  EXPECT_EQ(OpenError(Dsn("charset=klingon,vulcan")),
            "Error 1115: Unknown character set: 'vulcan'");
}

TEST_F(DatabaseTest, Collation) {
  for (std::string collation : {"utf8mb4_general_ci", "utf8mb4_unicode_ci", "latin1_german1_ci"}) {
    SCOPED_TRACE(collation);
    auto db = MustOpen(Dsn("collation=" + collation));
    ASSERT_TRUE(db);
    EXPECT_EQ(Value(*db, "SELECT @@collation_connection"), collation);
  }
  EXPECT_EQ(OpenError(Dsn("collation=utf8mb4_klingon_ci")), "unknown collation");
  // A MySQL collation that this server lacks is refused by the server.
  EXPECT_EQ(OpenError(Dsn("collation=utf8mb4_0900_ai_ci")),
            "Error 1273: Unknown collation: 'utf8mb4_0900_ai_ci'");
}

TEST_F(DatabaseTest, LoginMethods) {
  std::string at = "@tcp(127.0.0.1:" + server_.port + ")/vornakell_test";
  EXPECT_EQ(OpenError("vk_native:native-pw" + at + "?allowNativePasswords=false"),
            "this user requires mysql native password authentication.");
  EXPECT_EQ(OpenError("vk_ed:ed-pw" + at), "this authentication plugin is not supported");
  if (Value(*root_, "SELECT COUNT(*) FROM mysql.user WHERE user = 'vk_old'") == "1") {
    EXPECT_EQ(OpenError("vk_old:old-pw" + at),
              "this user requires old password authentication. If you still want to use it, "
              "please add 'allowOldPasswords=1' to your DSN");
    EXPECT_TRUE(MustOpen("vk_old:old-pw" + at + "?allowOldPasswords=1"));
  }
}

TEST_F(DatabaseTest, TLSModes) {
  auto tls = vk_test::FindServer("mariadb-tls");
  if (!tls) GTEST_SKIP() << "the TLS server of the mariadb fixture is not running";
  auto to = [](const vk_test::TestServer& s, const std::string& mode) {
    return "vk_native:native-pw@tcp(127.0.0.1:" + s.port + ")/vornakell_test?tls=" + mode;
  };
  const std::string cipher =
      "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = "
      "'Ssl_cipher'";
  for (std::string mode : {"skip-verify", "preferred"}) {
    SCOPED_TRACE(mode);
    auto db = MustOpen(to(*tls, mode));
    ASSERT_TRUE(db);
    EXPECT_NE(Value(*db, cipher), "");
  }
  EXPECT_EQ(Value(*MustOpen(to(server_, "preferred")), cipher), "");
  EXPECT_EQ(Value(*MustOpen(to(server_, "false")), cipher), "");
  EXPECT_THAT(OpenError(to(*tls, "true")), HasSubstr("self-signed certificate"));
  EXPECT_EQ(OpenError(to(server_, "true")), "TLS requested but server does not support TLS");
  EXPECT_EQ(OpenError(to(server_, "skip-verify")), "TLS requested but server does not support TLS");
}

TEST_F(DatabaseTest, StatementsOverThePacketLimitAreNotSent) {
  std::string table = Table("packet");
  auto db = MustOpen(Dsn("maxAllowedPacket=200"));
  ASSERT_TRUE(db);
  const std::string tooLarge =
      "packet for query is too large. Try adjusting the 'max_allowed_packet' variable on the "
      "server";
  std::string big(220, 'x');  // fits the column, not the packet
  Param small[] = {uint64_t{1}, uint64_t{2}, std::string_view("3"), std::string_view("ip")};
  Param large[] = {uint64_t{1}, uint64_t{2}, std::string_view("3"), std::string_view(big)};
  EXPECT_TRUE(TestHooks::Execute(*db, Insert(table), small));
  auto failed = TestHooks::Execute(*db, Insert(table), large);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, tooLarge);
  failed = TestHooks::Execute(*db, "SELECT '" + big + "'", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, tooLarge);
  EXPECT_EQ(Value(*root_, "SELECT COUNT(*) FROM " + table), "1");
  // 0 takes the server's limit less one.
  auto fromServer = MustOpen(Dsn("maxAllowedPacket=0"));
  ASSERT_TRUE(fromServer);
  large[0] = uint64_t{2};
  auto done = TestHooks::Execute(*fromServer, Insert(table), large);
  EXPECT_TRUE(done) << done.error().text;
}

TEST_F(DatabaseTest, ValuesNeverChangeTheStatement) {
  std::string table = Table("values");
  const std::string_view nasty = "O'Brien\\'); DROP TABLE x; -- \"\x01\xC3\xA4?";
  for (std::string params : {"", "interpolateParams=true"}) {
    SCOPED_TRACE(params);
    auto db = MustOpen(Dsn(params));
    ASSERT_TRUE(db);
    uint64_t id = params.empty() ? 1 : 2;
    Param row[] = {id, uint64_t{4294967295}, std::string_view("-1.25"), nasty};
    auto done = TestHooks::Execute(*db, Insert(table), row);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(Value(*root_, "SELECT ip FROM " + table + " WHERE modem_id = " + std::to_string(id)),
              nasty);
    EXPECT_EQ(Value(*root_, "SELECT CONCAT(ts, ' ', summ) FROM " + table +
                                " WHERE modem_id = " + std::to_string(id)),
              "4294967295 -1.250000");
    Param tooFew[] = {id};
    auto mismatch = TestHooks::Execute(*db, Insert(table), tooFew);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().text, "statement has 4 placeholders but 1 values");
  }
}

TEST_F(DatabaseTest, ReadTimeoutEndsAStatement) {
  struct Case {
    const char* param;
    const char* statement;
  } cases[] = {
      {"readTimeout=1s", "DO SLEEP(5)"},
      {"readTimeout=500ms", "DO SLEEP(3)"},  // under a second is still a limit, never none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    auto db = MustOpen(Dsn(c.param));
    ASSERT_TRUE(db);
    auto failed = TestHooks::Execute(*db, c.statement, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "Connection timed out");
  }
}

TEST_F(DatabaseTest, ServerErrorsKeepNumberAndMessage) {
  auto db = MustOpen(Dsn());
  ASSERT_TRUE(db);
  Param one[] = {uint64_t{1}};
  auto failed = TestHooks::Execute(*db, "INSERT INTO vornakell_test.no_such_table VALUES (?)", one);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "Error 1146: Table 'vornakell_test.no_such_table' doesn't exist");
  // The connection stays usable.
  EXPECT_EQ(Value(*db, "SELECT 1"), "1");
}

// The server's refusals of the account, the database or the table are for good: another try
// fails alike, and the tool ends with its status for a setting. Its other refusals are not,
// whatever their number; each keeps its number and text.
TEST_F(DatabaseTest, RefusalsForGoodAreTheirOwnKind) {
  auto db = MustOpen(Dsn());
  ASSERT_TRUE(db);
  using enum api::ErrorKind;
  struct Case {
    int code;
    api::ErrorKind kind;
  } cases[] = {
      {1044, kInvalidInput}, {1045, kInvalidInput}, {1049, kInvalidInput}, {1698, kInvalidInput},
      {1142, kInvalidInput}, {1143, kInvalidInput}, {1146, kInvalidInput}, {1205, kOther},
      {1213, kOther},        {1264, kOther},        {1193, kOther},        {4025, kOther},
  };
  for (const Case& c : cases) {
    const std::string code = std::to_string(c.code);
    auto failed = TestHooks::Execute(
        *db, "SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = " + code + ", MESSAGE_TEXT = 'refused'",
        {});
    ASSERT_FALSE(failed) << code;
    EXPECT_EQ(failed.error().text, "Error " + code + ": refused");
    EXPECT_EQ(failed.error().kind, c.kind) << code;
    EXPECT_EQ(failed.error().code, c.code);
  }
  // As the server gives them.
  Param one[] = {uint64_t{1}};
  auto table = TestHooks::Execute(*db, "INSERT INTO vornakell_test.no_such_table VALUES (?)", one);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().kind, kInvalidInput);
  auto login = OpenText("vk_native:wrong@tcp(127.0.0.1:" + server_.port + ")/vornakell_test");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().kind, kInvalidInput);
  auto variable = OpenText(Dsn("nosuchvar=1"));
  ASSERT_FALSE(variable);
  EXPECT_EQ(variable.error().kind, kOther);
}

TEST_F(DatabaseTest, KilledPooledConnectionIsReplaced) {
  std::string table = Table("killed");
  auto db = MustOpen(Dsn("sql_mode=%27ANSI%27"));
  ASSERT_TRUE(db);
  Param row[] = {uint64_t{1}, uint64_t{1}, std::string_view("1"), std::string_view("a")};
  // Prepared and cached on the pooled connection.
  ASSERT_TRUE(TestHooks::Execute(*db, Insert(table), row));
  std::string id = Value(*db, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(TestHooks::Execute(*root_, "KILL " + id, {}));
  for (int i = 0; i < 100 && Value(*root_,
                                   "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                   "WHERE ID = " +
                                       id) != "0";
       ++i) {
    usleep(10000);
  }
  Param next[] = {uint64_t{2}, uint64_t{1}, std::string_view("1"), std::string_view("a")};
  auto done = TestHooks::Execute(*db, Insert(table), next);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_NE(Value(*db, "SELECT CONNECTION_ID()"), id);
  EXPECT_THAT(Value(*db, "SELECT @@SESSION.sql_mode"), HasSubstr("ANSI_QUOTES"));
  EXPECT_EQ(Value(*root_, "SELECT COUNT(*) FROM " + table), "2");
}

TEST_F(DatabaseTest, ManyThreadsAtOnceKeepTwoIdleConnections) {
  std::string table = Table("threads");
  // An account of its own, so that its connections can be counted while other tests run.
  ASSERT_TRUE(TestHooks::Execute(
      *root_, "CREATE USER IF NOT EXISTS vk_threads@'%' IDENTIFIED BY 'pw'", {}));
  ASSERT_TRUE(TestHooks::Execute(*root_, "GRANT ALL ON vornakell_test.* TO vk_threads@'%'", {}));
  auto db = MustOpen("vk_threads:pw@tcp(127.0.0.1:" + server_.port + ")/vornakell_test");
  ASSERT_TRUE(db);
  constexpr int kThreads = 21, kRows = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRows; ++r) {
        uint64_t id = t * 1000 + r;
        Param row[] = {id, uint64_t{1}, std::string_view("2.5"), std::string_view("ip")};
        if (!TestHooks::Execute(*db, Insert(table), row)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Value(*root_, "SELECT COUNT(*) FROM " + table), std::to_string(kThreads * kRows));
  std::string open;
  for (int i = 0; i < 100; ++i) {  // closed connections leave the list a moment later
    open = Value(*root_,
                 "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'vk_threads'");
    if (open == "2") break;
    usleep(10000);
  }
  EXPECT_EQ(open, "2");
}

// Each row records the connection that wrote it. Statements of two sessions taking turns
// stay on their sessions' connections (the pool alone would give both the same one), and
// the connections go back to the pool when the sessions end.
TEST_F(DatabaseTest, SessionsKeepTheirConnectionUntilTheyEnd) {
  std::string table = Table("sessions");
  auto db = MustOpen(Dsn());
  ASSERT_TRUE(db);
  const std::string insert =
      "INSERT INTO " + table + " VALUES (?, CONNECTION_ID(), 0, 0, 0, 0, 0, 'held')";
  {
    Database::Session odd = db->Hold();
    Database::Session even = db->Hold();
    for (uint64_t id = 1; id <= 6; ++id) {
      Param row[] = {id};
      ASSERT_TRUE(TestHooks::Execute(id % 2 ? odd : even, insert, row));
    }
  }
  auto connections = [&](const std::string& where) {
    return Value(*root_, "SELECT COUNT(DISTINCT ts) FROM " + table + where);
  };
  EXPECT_EQ(connections(" WHERE modem_id % 2 = 1"), "1");
  EXPECT_EQ(connections(" WHERE modem_id % 2 = 0"), "1");
  EXPECT_EQ(connections(""), "2");
  const std::string next = Value(*db, "SELECT CONNECTION_ID()");
  EXPECT_EQ(Value(*root_, "SELECT COUNT(*) FROM " + table + " WHERE ts = " + next), "3");
}

// Runs against the TLS server, which no other test writes to, since read_only is global.
TEST_F(DatabaseTest, RejectReadOnlyMovesToAnotherConnection) {
  auto tls = vk_test::FindServer("mariadb-tls");
  if (!tls) GTEST_SKIP() << "the TLS server of the mariadb fixture is not running";
  auto admin = MustOpen(tls->rootDsn);
  ASSERT_TRUE(admin);
  ASSERT_TRUE(TestHooks::Execute(*admin, "DROP TABLE IF EXISTS t_readonly", {}));
  ASSERT_TRUE(TestHooks::Execute(*admin, "CREATE TABLE t_readonly LIKE aplus", {}));
  std::string base = "vk_native:native-pw@tcp(127.0.0.1:" + tls->port + ")/vornakell_test";
  auto plain = MustOpen(base);
  auto reject = MustOpen(base + "?rejectReadOnly=true");
  ASSERT_TRUE(plain && reject);
  // Only this test executes prepared statements on this server.
  auto executed = [&] {
    return std::stoll(Value(*admin,
                            "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
                            "VARIABLE_NAME = 'COM_STMT_EXECUTE'"));
  };
  const std::string insert = Insert("t_readonly");
  const std::string readOnly =
      "Error 1290: The MariaDB server is running with the --read-only option so it cannot "
      "execute this statement";
  Param row[] = {uint64_t{1}, uint64_t{1}, std::string_view("1"), std::string_view("a")};
  std::string plainId = Value(*plain, "SELECT CONNECTION_ID()");
  std::string rejectId = Value(*reject, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(TestHooks::Execute(*admin, "SET GLOBAL read_only = 1", {}));
  long long before = executed();
  auto kept = TestHooks::Execute(*plain, insert, row);
  long long afterPlain = executed();
  auto moved = TestHooks::Execute(*reject, insert, row);
  long long afterReject = executed();
  ASSERT_TRUE(TestHooks::Execute(*admin, "SET GLOBAL read_only = 0", {}));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text, readOnly);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text, readOnly);
  // The plain handle keeps its connection; the other drops it and tries once more on a new one.
  EXPECT_EQ(afterPlain - before, 1);
  EXPECT_EQ(afterReject - afterPlain, 2);
  EXPECT_EQ(Value(*plain, "SELECT CONNECTION_ID()"), plainId);
  EXPECT_NE(Value(*reject, "SELECT CONNECTION_ID()"), rejectId);
  // Once the server takes writes again, the statement goes through.
  auto done = TestHooks::Execute(*reject, insert, row);
  EXPECT_TRUE(done) << done.error().text;
}

}  // namespace
}  // namespace vornakell

namespace vornakell {
namespace {

// Rows of the collector's shape for ids first..first+n-1: two numbers, five decimals, a text
// that needs escaping; the decimals are `number`, or else from the index; the rows of `bad`
// (indices) get `badNumber`, by default a decimal that the server refuses.
struct Rows {
  std::vector<std::string> texts;
  std::vector<Param> values;
  Rows(uint64_t first, size_t n, const std::set<size_t>& bad = {}, const std::string& number = "",
       const std::string& badNumber = "not a number") {
    texts.reserve(n);
    for (size_t i = 0; i < n; ++i)
      texts.push_back(bad.contains(i)   ? badNumber
                      : !number.empty() ? number
                                        : std::to_string(i) + ".5");
    for (size_t i = 0; i < n; ++i) {
      for (Param p : {Param{first + i}, Param{uint64_t{1700000000} + i}}) values.push_back(p);
      for (int c = 0; c < 5; ++c) values.push_back(std::string_view(texts[i]));
      values.push_back(std::string_view("O'Brien\\"));
    }
  }
};

RowsStatement Upsert(const std::string& table) {
  return {"INSERT INTO " + table + " (`modem_id`,`ts`,`summ`,`T1`,`T2`,`T3`,`T4`,`ip`) VALUES ",
          "(?,?,?,?,?,?,?,?)", " ON DUPLICATE KEY UPDATE `ts`=VALUES(`ts`),`summ`=VALUES(`summ`)"};
}

// Each form of the bulk store that the tool keeps: array binding (what this server gets), the
// multi-row statement with bound values (for servers without bulk execution), and the multi-row
// text of interpolateParams.
struct Form {
  const char* name;
  std::string params;
  BulkForm form;
  Statements statements = Statements::kEachRow;  // what the store asks for
};
const Form kForms[] = {
    {"array binding", "bulk=true", BulkForm::kBest},
    {"multi-row bound", "bulk=true", BulkForm::kMultiRow},
    {"multi-row text", "bulk=true&interpolateParams=true", BulkForm::kBest},
};
// Every mode of storing: one statement per row, and each form of the bulk store.
const Form kModes[] = {
    {"one statement per row", "", BulkForm::kBest}, kForms[0], kForms[1], kForms[2]};
// Every store of all rows or none: each form of the bulk store, and the default mode's stores
// that ask for it (Statements::kMultiRow) in the first two forms.
const Form kAllOrNothing[] = {
    kForms[0],
    kForms[1],
    kForms[2],
    {"default mode, array binding", "", BulkForm::kBest, Statements::kMultiRow},
    {"default mode, multi-row bound", "", BulkForm::kMultiRow, Statements::kMultiRow}};

class BulkStore : public DatabaseTest {
 protected:
  std::unique_ptr<Database> Open(const Form& f, const std::string& more = "") {
    auto dsn = ParseDSN(Dsn(f.params + more));
    EXPECT_TRUE(dsn);
    auto db = TestHooks::Open(*dsn, f.form);
    EXPECT_TRUE(db) << db.error().text;
    return db ? std::move(*db) : nullptr;
  }
  std::string Count(const std::string& table) {
    return Value(*root_, "SELECT COUNT(*) FROM " + table);
  }
};

TEST_F(BulkStore, AllRowsOrNone) {
  for (const Form& f : kAllOrNothing) {
    SCOPED_TRACE(f.name);
    std::string table = Table("bulk");
    auto db = Open(f);
    ASSERT_TRUE(db);
    Rows good(4294966000u, 600);
    auto done =
        db->Hold().Store(Upsert(table), 8, good.values, OnRefusedRow::kFailStore, f.statements);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(Count(table), "600");
    EXPECT_EQ(Value(*root_, "SELECT CONCAT(modem_id, ' ', ts, ' ', T4, ' ', ip) FROM " + table +
                                " ORDER BY modem_id DESC LIMIT 1"),
              "4294966599 1700000599 599.500000 O'Brien\\");
    // A row in the middle that the server refuses: none of the batch is stored, also not the
    // rows before it, and the earlier batch stays as it was.
    Rows bad(1, 600, {300});
    auto failed =
        db->Hold().Store(Upsert(table), 8, bad.values, OnRefusedRow::kFailStore, f.statements);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().text, StartsWith("Error 1366: Incorrect decimal value"));
    EXPECT_EQ(Count(table), "600");
  }
}

TEST_F(BulkStore, BatchOverThePacketLimitIsSplitAndStillAllOrNothing) {
  for (const Form& f : kAllOrNothing) {
    SCOPED_TRACE(f.name);
    std::string table = Table("split");
    // 600 rows need about 60 kB in one statement; parts of at most 4 kB.
    auto db = Open(f, "&maxAllowedPacket=4096");
    ASSERT_TRUE(db);
    Rows good(1, 600);
    auto done =
        db->Hold().Store(Upsert(table), 8, good.values, OnRefusedRow::kFailStore, f.statements);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(Count(table), "600");
    Rows bad(1001, 600, {590});  // in the last part
    ASSERT_FALSE(
        db->Hold().Store(Upsert(table), 8, bad.values, OnRefusedRow::kFailStore, f.statements));
    EXPECT_EQ(Count(table), "600");
  }
}

TEST_F(BulkStore, WithoutBulkEachRowCommitsOnItsOwn) {
  std::string table = Table("rowwise");
  auto db = MustOpen(Dsn());
  ASSERT_TRUE(db);
  Rows bad(1, 600, {300});
  ASSERT_FALSE(db->Hold().Store(Upsert(table), 8, bad.values));
  EXPECT_EQ(Count(table), "300");
  EXPECT_EQ(TestHooks::Retries(*db).conflicts, 0);
}

// A session that turns autocommit off (a session variable of the connection string, or the
// server's own default) must not keep the rows of the default mode in a transaction that nobody
// commits: they are in the table once the handle has gone.
TEST_F(BulkStore, RowsOfTheDefaultModeAreCommittedWithAutocommitOff) {
  for (const char* params : {"autocommit=0", "autocommit=0&bulk=true&interpolateParams=true"}) {
    SCOPED_TRACE(params);
    std::string table = Table("autocommit");
    auto db = MustOpen(Dsn(params));
    ASSERT_TRUE(db);
    Rows good(1, 100);
    auto done = db->Hold().Store(Upsert(table), 8, good.values);
    ASSERT_TRUE(done) << done.error().text;
    db.reset();
    EXPECT_EQ(Count(table), "100");
  }
}

// The rows of `refused` as indices, for comparison.
std::vector<size_t> Indices(const std::vector<RefusedRow>& refused) {
  std::vector<size_t> rows;
  for (const RefusedRow& r : refused) rows.push_back(r.row);
  return rows;
}

// The inserts that the handle's one idle connection has executed so far, prepared or as text.
int Inserts(Database& db) {
  return std::stoi(Value(db,
                         "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE "
                         "VARIABLE_NAME = 'COM_INSERT'"));
}

// The COMMIT statements that the handle's one idle connection has executed so far.
int Commits(Database& db) {
  return std::stoi(Value(db,
                         "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE "
                         "VARIABLE_NAME = 'COM_COMMIT'"));
}

// A bulk batch of one part by array binding runs in a transaction of its own, ended by a COMMIT
// (in autocommit the server's OK to an array execution can hide a commit that failed); one
// multi-row statement alone runs in autocommit, without one.
TEST_F(BulkStore, AnArrayExecutionIsCommittedByACommitOfItsOwn) {
  const struct {
    const Form& form;
    int commits;
  } cases[] = {{kForms[0], 1}, {kForms[1], 0}, {kForms[2], 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form.name);
    std::string table = Table("commit");
    auto db = Open(c.form);
    ASSERT_TRUE(db);
    const int before = Commits(*db);
    Rows good(1, 100);
    auto done = db->Hold().Store(Upsert(table), 8, good.values);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(Commits(*db) - before, c.commits);
    EXPECT_EQ(Count(table), "100");
  }
}

// With rows set apart, a bulk batch that the table refuses for the data of some rows is split in
// halves, each stored all or nothing, until the refused rows stand alone: every other row is
// stored, the refused ones are given back with their errors, and the rows that the table got
// are counted. Refused rows at the start and at the end of a batch of 512 take 19 and 11 stores.
// A batch whose rows are all refused after a row of the handle was stored (a table that refuses
// every row is at fault otherwise) takes 2n - 1.
TEST_F(BulkStore, RowsRefusedForTheirDataAreSetApartByHalves) {
  std::set<size_t> all;
  for (size_t i = 0; i < 64; ++i) all.insert(i);
  struct Case {
    const char* name;
    size_t rows;
    std::set<size_t> refused;
    int stores;  // 0: not counted
    bool storedBefore = false;
  } cases[] = {
      {"start", 512, {0}, 19},
      {"end", 512, {511}, 11},
      {"adjacent across the middle", 512, {255, 256}, 0},
      {"several", 512, {3, 4, 200, 510}, 0},
      {"all", 64, all, 2 * 64 - 1, true},
  };
  for (const Form& f : kAllOrNothing) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.name) + ", " + c.name);
      std::string table = Table("apart");
      auto db = Open(f);
      ASSERT_TRUE(db);
      if (c.storedBefore) {
        Rows one(1, 1);
        ASSERT_TRUE(db->Hold().Store(Upsert(Table("apart_before")), 8, one.values));
      }
      const int before = Inserts(*db);
      const int64_t committed = db->RowsCommitted();
      Rows rows(1, c.rows, c.refused);
      auto stored =
          db->Hold().Store(Upsert(table), 8, rows.values, OnRefusedRow::kSetApart, f.statements);
      ASSERT_TRUE(stored) << stored.error().text;
      EXPECT_EQ(Indices(*stored), std::vector<size_t>(c.refused.begin(), c.refused.end()));
      for (const RefusedRow& r : *stored) {
        EXPECT_THAT(r.error.text, StartsWith("Error 1366: Incorrect decimal value"));
      }
      const size_t kept = c.rows - c.refused.size();
      EXPECT_EQ(Count(table), std::to_string(kept));
      EXPECT_EQ(db->RowsCommitted() - committed, static_cast<int64_t>(kept));
      for (size_t i : c.refused) {
        EXPECT_EQ(Value(*root_, "SELECT COUNT(*) FROM " + table +
                                    " WHERE modem_id = " + std::to_string(i + 1)),
                  "0");
      }
      if (c.stores > 0) {
        EXPECT_EQ(Inserts(*db) - before, c.stores);
      }
    }
  }
}

// A table whose column is too small for any reading refuses every row: it is at fault, not each
// row. The first three rows that the handle's stores try alone are refused and none of its rows
// is stored, so the store fails with the server's error, as a setting does; every later store of
// the handle fails so at its first statement, without splitting. By default the first store
// tries 3 rows, in bulk mode it makes 13 statements (the halves down to the first row, the row
// beside it, the next pair and its first row).
TEST_F(BulkStore, TableThatRefusesEveryRowIsAtFault) {
  for (const Form& f : kModes) {
    SCOPED_TRACE(f.name);
    std::string table = Table("at_fault");
    ASSERT_TRUE(TestHooks::Execute(
        *root_, "ALTER TABLE " + table + " MODIFY summ DECIMAL(4,1) NOT NULL", {}));
    auto db = Open(f);
    ASSERT_TRUE(db);
    for (uint64_t batch = 0; batch < 3; ++batch) {
      SCOPED_TRACE(batch);
      const int before = Inserts(*db);
      Rows rows(1 + batch * 512, 512, {}, "12345.5");
      auto stored = db->Hold().Store(Upsert(table), 8, rows.values, OnRefusedRow::kSetApart);
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error().text, "Error 1264: Out of range value for column 'summ' at row 1");
      EXPECT_EQ(stored.error().kind, api::ErrorKind::kInvalidInput);
      EXPECT_EQ(stored.error().code, 1264);
      EXPECT_EQ(Inserts(*db) - before, batch > 0 ? 1 : f.params.empty() ? 3 : 13);
    }
    EXPECT_EQ(Count(table), "0");
  }
}

// A CHECK constraint that refuses one row: only that row is refused, with the constraint's
// error, and every other row is stored, in every mode; also when it is the first row that the
// handle tries.
TEST_F(BulkStore, RowRefusedByACheckConstraintCostsOnlyItself) {
  for (const Form& f : kModes) {
    for (size_t at : {0, 300}) {
      SCOPED_TRACE(std::string(f.name) + ", row " + std::to_string(at));
      std::string table = Table("check");
      ASSERT_TRUE(TestHooks::Execute(*root_,
                                     "ALTER TABLE " + table +
                                         " ADD CONSTRAINT refuse CHECK (modem_id <> " +
                                         std::to_string(at + 1) + ")",
                                     {}));
      auto db = Open(f);
      ASSERT_TRUE(db);
      Rows rows(1, 512);
      auto stored = db->Hold().Store(Upsert(table), 8, rows.values, OnRefusedRow::kSetApart);
      ASSERT_TRUE(stored) << stored.error().text;
      EXPECT_EQ(Indices(*stored), std::vector<size_t>{at});
      for (const RefusedRow& r : *stored) {
        EXPECT_EQ(r.error.text,
                  "Error 4025: CONSTRAINT `refuse` failed for `vornakell_test`.`t_check`");
        EXPECT_EQ(r.error.kind, api::ErrorKind::kOther);
      }
      EXPECT_EQ(Count(table), "511");
    }
  }
}

// Once a row of the handle's stores is stored, a table that refuses every later row refuses
// each for its own data: all are set apart, in every mode.
TEST_F(BulkStore, RowsRefusedAfterOthersWereStoredAreTheirOwn) {
  std::set<size_t> all;
  for (size_t i = 0; i < 8; ++i) all.insert(i);
  for (const Form& f : kModes) {
    SCOPED_TRACE(f.name);
    std::string table = Table("later");
    auto db = Open(f);
    ASSERT_TRUE(db);
    Rows good(1, 8);
    auto first = db->Hold().Store(Upsert(table), 8, good.values, OnRefusedRow::kSetApart);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_TRUE(first->empty());
    Rows bad(9, 8, all);
    auto stored = db->Hold().Store(Upsert(table), 8, bad.values, OnRefusedRow::kSetApart);
    ASSERT_TRUE(stored) << stored.error().text;
    EXPECT_EQ(Indices(*stored), std::vector<size_t>(all.begin(), all.end()));
    for (const RefusedRow& r : *stored) {
      EXPECT_EQ(r.error.code, 1366);
      EXPECT_EQ(r.error.kind, api::ErrorKind::kOther);
    }
    EXPECT_EQ(Count(table), "8");
  }
}

// On a table without transactions a bulk batch cannot be taken back, but a value that the
// server would have to change (out of range for its column) still fails the batch rather than
// being stored clipped: the rows before it may stay, the value never. On InnoDB none stays.
TEST_F(BulkStore, OutOfRangeValueFailsTheBatchOnEveryEngine) {
  for (const char* engine : {"MyISAM", "Aria", "InnoDB"}) {
    for (const Form& f : kForms) {
      SCOPED_TRACE(std::string(engine) + ", " + f.name);
      std::string table = Table("range");
      ASSERT_TRUE(TestHooks::Execute(*root_, "ALTER TABLE " + table + " ENGINE=" + engine, {}));
      auto db = Open(f);
      ASSERT_TRUE(db);
      Rows bad(1, 600, {300}, "", "1000000000000000000");
      auto failed = db->Hold().Store(Upsert(table), 8, bad.values);
      ASSERT_FALSE(failed);
      EXPECT_THAT(failed.error().text, StartsWith("Error 1264: Out of range value for column"));
      EXPECT_EQ(Value(*root_, "SELECT COUNT(*) FROM " + table + " WHERE modem_id > 300"), "0");
      if (std::string(engine) == "InnoDB") {
        EXPECT_EQ(Count(table), "0");
      }
    }
  }
}

// More rows than one statement can have placeholders for (65 535, eight per row): the platform
// may name more devices in a reply than it was asked for.
TEST_F(BulkStore, BatchOfMoreRowsThanPlaceholdersAllow) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.name);
    std::string table = Table("placeholders");
    auto db = Open(f);
    ASSERT_TRUE(db);
    Rows many(1, 8300);
    auto done = db->Hold().Store(Upsert(table), 8, many.values);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(Count(table), "8300");
  }
}

// A transaction of root's that holds the last row of the batch and has changed far more rows
// than the batch (ids above 100000), so that the server picks the batch when the two deadlock.
class Blocker {
 public:
  Blocker(Database& root, const std::string& table, uint64_t id) : session_(root.Hold()) {
    Ok(TestHooks::Execute(
        session_,
        "INSERT INTO " + table +
            " (modem_id, ts, summ, T1, T2, T3, T4, ip) SELECT seq, 0, 0, 0, 0, 0, 0, '' FROM "
            "seq_100001_to_105000",
        {}));
    Ok(TestHooks::Execute(session_, "START TRANSACTION", {}));
    Ok(TestHooks::Execute(session_, "UPDATE " + table + " SET ts = ts + 1 WHERE modem_id > 100000",
                          {}));
    Ok(TestHooks::Execute(
        session_, "UPDATE " + table + " SET ts = ts + 1 WHERE modem_id = " + std::to_string(id),
        {}));
  }
  Database::Session& session() { return session_; }
  static void Ok(const api::Status& s) { EXPECT_TRUE(s) << s.error().text; }

 private:
  Database::Session session_;
};

// Waits until an insert into `table` has run for half a second, which a batch of these tests
// does only while it waits for a row lock; gives its connection id.
std::string WaitForLockWait(Database& root, const std::string& table) {
  for (int i = 0; i < 3000; ++i) {
    auto id = TestHooks::QueryValue(
        root, "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'INSERT INTO " +
                  table + " %' AND TIME_MS > 500 LIMIT 1");
    if (id && !id->empty()) return *id;
    usleep(10000);
  }
  return "";
}

// Stores `rows` into `table` on `db` in a thread of its own while a Blocker holds row `held`;
// once the store waits for that row, `meanwhile` gets the blocker's session and the waiting
// connection's id, and then the blocker commits. Gives what the store gave.
api::Result<std::vector<RefusedRow>> StoreWhileHeld(
    Database& root, Database& db, const std::string& table, uint64_t held, const Rows& rows,
    OnRefusedRow onRefused,
    const std::function<void(Database::Session& blocker, const std::string& waiting)>& meanwhile) {
  Blocker blocker(root, table, held);
  api::Result<std::vector<RefusedRow>> stored;
  std::thread batch([&] { stored = db.Hold().Store(Upsert(table), 8, rows.values, onRefused); });
  const std::string waiting = WaitForLockWait(root, table);
  if (waiting.empty()) {
    ADD_FAILURE() << "the batch did not wait for the row";
  } else {
    meanwhile(blocker.session(), waiting);
  }
  Blocker::Ok(TestHooks::Execute(blocker.session(), "COMMIT", {}));
  batch.join();
  return stored;
}

TEST_F(BulkStore, DeadlockedBatchIsRunAgainAndNothingIsLost) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.name);
    std::string table = Table("deadlock");
    auto db = Open(f);
    ASSERT_TRUE(db);
    Rows first(1, 512);
    ASSERT_TRUE(db->Hold().Store(Upsert(table), 8, first.values));
    Rows again(1, 512, {}, "7.25");
    auto stored = StoreWhileHeld(
        *root_, *db, table, 512, again, OnRefusedRow::kFailStore,
        [&](Database::Session& blocker, const std::string&) {
          // Root now waits for row 1, which the batch holds: a deadlock, and the batch gives way.
          Blocker::Ok(TestHooks::Execute(
              blocker, "UPDATE " + table + " SET ts = ts + 1 WHERE modem_id = 1", {}));
        });
    ASSERT_TRUE(stored) << stored.error().text;
    EXPECT_EQ(TestHooks::Retries(*db).conflicts, 1);
    EXPECT_EQ(TestHooks::Retries(*db).reconnects, 0);
    EXPECT_EQ(Value(*root_, "SELECT COUNT(*) FROM " + table + " WHERE summ = 7.25"), "512");
    EXPECT_EQ(Value(*root_, "SELECT COUNT(*) FROM " + table), "5512");
  }
}

TEST_F(BulkStore, BatchWhoseConnectionIsLostInFlightGoesOnceMoreOnAFreshOne) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.name);
    std::string table = Table("lost");
    auto db = Open(f);
    ASSERT_TRUE(db);
    Rows first(1, 512);
    ASSERT_TRUE(db->Hold().Store(Upsert(table), 8, first.values));
    Rows again(1, 512, {}, "7.25");
    auto stored = StoreWhileHeld(*root_, *db, table, 512, again, OnRefusedRow::kFailStore,
                                 [&](Database::Session&, const std::string& waiting) {
                                   Blocker::Ok(TestHooks::Execute(*root_, "KILL " + waiting, {}));
                                 });
    ASSERT_TRUE(stored) << stored.error().text;
    EXPECT_EQ(TestHooks::Retries(*db).reconnects, 1);
    EXPECT_EQ(Value(*root_, "SELECT COUNT(*) FROM " + table + " WHERE summ = 7.25"), "512");
    EXPECT_EQ(Value(*root_, "SELECT COUNT(*) FROM " + table), "5512");
  }
}

// Without bulk, rows set apart cost only themselves: the rows after them are written. A failure
// of another kind (here a lock wait time-out at row 400) still ends the store there, the rows
// before it written.
TEST_F(BulkStore, WithoutBulkRowsAfterARefusedOneAreStillWritten) {
  std::string table = Table("rowwise_apart");
  auto db = MustOpen(Dsn("innodb_lock_wait_timeout=1"));
  ASSERT_TRUE(db);
  Rows bad(1, 600, {0, 300, 599});
  auto stored = db->Hold().Store(Upsert(table), 8, bad.values, OnRefusedRow::kSetApart);
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(Indices(*stored), (std::vector<size_t>{0, 300, 599}));
  EXPECT_THAT((*stored)[1].error.text, StartsWith("Error 1366: Incorrect decimal value"));
  EXPECT_EQ(Count(table), "597");
  EXPECT_EQ(db->RowsCommitted(), 597);

  Blocker blocker(*root_, table, 401);
  Rows again(1, 600, {100}, "7.25");
  auto failed = db->Hold().Store(Upsert(table), 8, again.values, OnRefusedRow::kSetApart);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text, StartsWith("Error 1205: Lock wait timeout exceeded"));
  Blocker::Ok(TestHooks::Execute(blocker.session(), "ROLLBACK", {}));
  EXPECT_EQ(Value(*root_, "SELECT COUNT(*) FROM " + table + " WHERE summ = 7.25"), "399");
  EXPECT_EQ(Value(*root_, "SELECT MAX(modem_id) FROM " + table + " WHERE summ = 7.25"), "400");
  EXPECT_EQ(db->RowsCommitted(), 597 + 399);
}

// A conflict or a lost connection in the middle of a split keeps its handling: the part goes
// again (after a pause, or on a fresh connection), and the split goes on. The refused rows are
// the first and the last, so that the part of rows 257..512 is tried whole after the first half
// was split down; it waits for row 400, which root holds.
TEST_F(BulkStore, ConflictOrLostConnectionInTheMiddleOfASplitKeepsItsHandling) {
  for (bool kill : {false, true}) {
    for (const Form& f : kForms) {
      SCOPED_TRACE(std::string(kill ? "killed, " : "deadlock, ") + f.name);
      std::string table = Table("split_conflict");
      auto db = Open(f);
      ASSERT_TRUE(db);
      Rows first(1, 512);
      ASSERT_TRUE(db->Hold().Store(Upsert(table), 8, first.values));
      Rows again(1, 512, {0, 511}, "7.25");
      auto stored = StoreWhileHeld(
          *root_, *db, table, 400, again, OnRefusedRow::kSetApart,
          [&](Database::Session& blocker, const std::string& waiting) {
            if (kill) {
              Blocker::Ok(TestHooks::Execute(*root_, "KILL " + waiting, {}));
            } else {
              // Root now waits for row 300, which the part holds: a deadlock, and the part
              // gives way.
              Blocker::Ok(TestHooks::Execute(
                  blocker, "UPDATE " + table + " SET ts = ts + 1 WHERE modem_id = 300", {}));
            }
          });
      ASSERT_TRUE(stored) << stored.error().text;
      EXPECT_EQ(Indices(*stored), (std::vector<size_t>{0, 511}));
      EXPECT_EQ(TestHooks::Retries(*db).conflicts, kill ? 0 : 1);
      EXPECT_EQ(TestHooks::Retries(*db).reconnects, kill ? 1 : 0);
      EXPECT_EQ(Value(*root_, "SELECT COUNT(*) FROM " + table + " WHERE summ = 7.25"), "510");
      EXPECT_EQ(Value(*root_, "SELECT GROUP_CONCAT(summ ORDER BY modem_id) FROM " + table +
                                  " WHERE modem_id IN (1, 512)"),
                "0.500000,511.500000");
      EXPECT_EQ(db->RowsCommitted(), 512 + 510);
    }
  }
}

// A server that answers a statement with an error whose meaning is that the connection goes
// away (a shutdown in progress, a connection killed: what a cluster node or a proxy in front of
// it answers in a rolling restart; MariaDB itself closes the socket at once when it kills a
// thread or shuts down, which the test above covers). A trigger gives these answers here, on
// the batch's first connection only: the batch goes once more on a fresh connection, and the
// first is not kept.
TEST_F(BulkStore, BatchWhoseServerSaysTheConnectionGoesAwayGoesOnceMoreOnAFreshOne) {
  struct Case {
    int code;
    const char* state;
    const char* text;
  } cases[] = {
      {1053, "08S01", "Server shutdown in progress"},
      {1927, "70100", "Connection was killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::string table = Table("goes_away");
    const std::string victim = "vornakell_test.t_goes_away_victim";
    ASSERT_TRUE(
        TestHooks::Execute(*root_, "CREATE OR REPLACE TABLE " + victim + " (id BIGINT)", {}));
    ASSERT_TRUE(TestHooks::Execute(
        *root_,
        "CREATE TRIGGER " + table + "_goes_away BEFORE INSERT ON " + table +
            " FOR EACH ROW IF CONNECTION_ID() IN (SELECT id FROM " + victim + ") THEN SIGNAL " +
            "SQLSTATE '" + c.state + "' SET MYSQL_ERRNO = " + std::to_string(c.code) +
            ", MESSAGE_TEXT = '" + c.text + "'; END IF",
        {}));
    auto db = Open(kForms[0]);
    ASSERT_TRUE(db);
    // The pool's one idle connection, which the batch takes.
    const std::string first = Value(*db, "SELECT CONNECTION_ID()");
    ASSERT_TRUE(
        TestHooks::Execute(*root_, "INSERT INTO " + victim + " VALUES (" + first + ")", {}));
    Rows rows(1, 512);
    auto stored = db->Hold().Store(Upsert(table), 8, rows.values);
    ASSERT_TRUE(stored) << stored.error().text;
    EXPECT_EQ(TestHooks::Retries(*db).reconnects, 1);
    EXPECT_EQ(Count(table), "512");
    EXPECT_NE(Value(*db, "SELECT CONNECTION_ID()"), first);
  }
}

}  // namespace
}  // namespace vornakell
