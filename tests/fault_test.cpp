// Whole runs under faults of the platform and of the database: what the tool prints, how it
// ends, and exactly which rows the table holds afterwards. No reading may be lost silently:
// every device is either stored or its batch is reported as failed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e_fixture.h"
#include "vornakell/db/database.h"
#include "vornakell/db/dsn.h"
#include "vornakell/db/keepalive.h"
#include "vornakell/db/test_hooks.h"

namespace {

using vktest::EndToEnd;
using vktest::Occurrences;
using vktest::Sql;
using vktest::Summary;
using vktest::TodayUtcMidnight;

const std::string kHistory(sim::kHistoryPath);
const std::string kAuth(sim::kAuthPath);

// True when `text` is made of exactly the `pieces`, each used once, in any order: the
// messages of batches that fail at the same time may interleave.
bool Consists(std::string_view text, std::vector<std::string> pieces) {
  std::ranges::sort(pieces, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  while (!pieces.empty()) {
    auto it = std::ranges::find_if(pieces, [&](const auto& p) { return text.starts_with(p); });
    if (it == pieces.end()) return false;
    text.remove_prefix(it->size());
    pieces.erase(it);
  }
  return text.empty();
}

// The messages of `batches` failed batches whose error text is `text`.
std::vector<std::string> Failures(int batches, const std::string& prefix, const std::string& text) {
  std::vector<std::string> pieces;
  for (int i = 0; i < batches; ++i) pieces.insert(pieces.end(), {prefix + text, text});
  return pieces;
}

// Kills every connection of the account; gives how many there were.
int KillConnections(const vk_test::TestServer& db, const std::string& user) {
  const std::string ofUser = "FROM information_schema.PROCESSLIST WHERE USER = '" + user + "'";
  // A connection that ends by itself in the meantime makes its KILL fail; that is no matter.
  const std::string killAll =
      "BEGIN NOT ATOMIC DECLARE n INT DEFAULT 0; "
      "DECLARE CONTINUE HANDLER FOR SQLEXCEPTION BEGIN END; "
      "FOR c IN (SELECT ID " +
      ofUser + ") DO KILL c.ID; SET n = n + 1; END FOR; SELECT n; END//";
  auto o = vktest::Run({"/usr/bin/mariadb", "--no-defaults", "-S", db.socket, "-uroot", "-B", "-N",
                        "--delimiter=//", "-e", killAll});
  EXPECT_EQ(o.status, 0) << o.err;
  return o.status == 0 ? std::stoi(o.out) : 0;
}

// A network of the test's own: the calling thread moves to a new network namespace with its
// loopback up, and so does everything that it starts from then on (threads, processes); it
// moves back at the end. `unavailable` says why there is none (not root, no nftables).
class OwnNetwork {
 public:
  OwnNetwork() {
    if (!std::filesystem::exists(kNft)) {
      unavailable = std::string(kNft) + " is missing (Debian package nftables)";
      return;
    }
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || unshare(CLONE_NEWNET) != 0) {
      unavailable =
          std::string("no network namespace of its own (needs root): ") + std::strerror(errno);
      return;
    }
    moved_ = true;
    auto up = vktest::Run({"/usr/sbin/ip", "link", "set", "lo", "up"});
    if (up.status != 0) unavailable = "loopback of the new namespace: " + up.err;
  }
  ~OwnNetwork() {
    if (moved_) setns(home_, CLONE_NEWNET);
    if (home_ >= 0) close(home_);
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;

  // From now on every packet to or from the TCP port is lost without a word.
  bool Drop(int port) {
    const std::string p = std::to_string(port);
    auto o = vktest::Run({kNft,
                          "add table inet vanish; add chain inet vanish in { type filter hook "
                          "input priority 0; }; add rule inet vanish in tcp dport " +
                              p + " drop; add rule inet vanish in tcp sport " + p + " drop"});
    EXPECT_EQ(o.status, 0) << o.err;
    return o.status == 0;
  }

  std::string unavailable;

 private:
  static constexpr const char* kNft = "/usr/sbin/nft";
  int home_ = -1;
  bool moved_ = false;
};

// Relays TCP connections to 127.0.0.1:`port` to a server's Unix socket, which every network
// namespace reaches (socat, in a process group of its own with the children that serve the
// connections, all ended with it).
class Relay {
 public:
  Relay(int port, const std::string& socket) {
    const std::string listen =
        "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
    const std::string target = "UNIX-CONNECT:" + socket;
    char* argv[] = {const_cast<char*>("/usr/bin/socat"), const_cast<char*>(listen.c_str()),
                    const_cast<char*>(target.c_str()), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (posix_spawn(&pid_, argv[0], nullptr, &attr, argv, environ) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attr);
  }
  ~Relay() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Stops the relay with the children that serve its connections: what they have not read
  // stays in their sockets, and a sender sees the window close once those are full.
  void Pause() {
    if (pid_ > 0) kill(-pid_, SIGSTOP);
  }

 private:
  pid_t pid_ = 0;
};

class Faults : public EndToEnd {
 protected:
  struct Held {
    int stored = -1;  // rows in the table while the tool was held
    int killed = 0;
    bool idle = false, gone = false;
  };

  // Stops the tool (SIGSTOP) and waits until every one of its threads has stopped.
  static bool Stop(pid_t pid) {
    kill(pid, SIGSTOP);
    const auto tasks = "/proc/" + std::to_string(pid) + "/task";
    return vktest::WaitFor([&] {
      for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        const auto fields = vktest::StatFields(task.path() / "stat");
        if (fields.empty() || (fields[0] != "T" && fields[0] != "t")) return false;
      }
      return true;
    });
  }

  // A handle of root's on the server, for the test's own statements (a row lock that holds a
  // batch half way); none when it cannot be opened.
  std::unique_ptr<vornakell::Database> OpenRoot() {
    auto dsn = vornakell::ParseDSN(db_.rootDsn);
    if (!dsn) return nullptr;
    auto root = vornakell::Database::Open(*dsn);
    EXPECT_TRUE(root) << root.error().text;
    return root ? std::move(*root) : nullptr;
  }

  // Waits until a statement of `user` has run for more than 300 ms: only one that waits for a
  // row lock runs that long.
  bool StatementWaits(const std::string& user) {
    return vktest::WaitFor([&] {
      return Sql(db_, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" + user +
                          "' AND COMMAND <> 'Sleep' AND TIME_MS > 300") == "1\n";
    });
  }

  static constexpr int kRelayPort = 3306;  // free in a network namespace of the test's own
  static constexpr int kConnectSeconds = 5;
  // How long a run may take to notice that its database host went silent: keep-alive's limit,
  // which also holds for unacknowledged data, one connect attempt, and some slack.
  static constexpr std::chrono::seconds kSilenceLimit{
      vornakell::kKeepAliveIdleSeconds +
      vornakell::kKeepAliveIntervalSeconds * vornakell::kKeepAliveProbes + kConnectSeconds + 15};

  // An account of the test's own that reaches the server through a relay on kRelayPort (the
  // caller's), in bulk mode with `parameters` and a connect time limit; false when the relay does
  // not answer.
  bool UseRelayedAccount(const std::string& user, const std::string& parameters = "") {
    UseOwnAccount(user);
    dsn_ = user + ":own-pw@tcp(127.0.0.1:" + std::to_string(kRelayPort) +
           ")/vornakell_test?bulk=true" + parameters +
           "&timeout=" + std::to_string(kConnectSeconds) + "s";
    return vktest::WaitFor([&] {
      return vktest::Run({"/usr/bin/mariadb", "--no-defaults", "-h127.0.0.1", "-P",
                          std::to_string(kRelayPort), "-u" + user, "-pown-pw", "-e", "SELECT 1"})
                 .status == 0;
    });
  }

  // Waits at most kSilenceLimit for the tool to end, and kills it after that; gives the time it
  // took, none when it had to be killed.
  static std::optional<std::chrono::steady_clock::duration> EndsInTime(pid_t pid) {
    const auto from = std::chrono::steady_clock::now();
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    const bool ended = vktest::WaitFor(
        [&] {
          const auto fields = vktest::StatFields(stat);
          return fields.empty() || fields[0] == "Z";
        },
        kSilenceLimit);
    if (ended) return std::chrono::steady_clock::now() - from;
    kill(pid, SIGKILL);
    return std::nullopt;
  }

  // Holds the tool still (Stop), runs `whileStopped`, waits until every connection of `user`
  // is idle on the server, that is between two statements, kills them all and lets the tool go
  // on once they are gone.
  Held KillWhileHeld(pid_t pid, const std::string& user,
                     const std::function<void()>& whileStopped = nullptr) {
    const std::string ofUser = "FROM information_schema.PROCESSLIST WHERE USER = '" + user + "'";
    Held held;
    EXPECT_TRUE(Stop(pid));
    if (whileStopped) whileStopped();
    held.idle = vktest::WaitFor(
        [&] { return Sql(db_, "SELECT COUNT(*) " + ofUser + " AND COMMAND <> 'Sleep'") == "0\n"; });
    held.stored = Count();
    held.killed = KillConnections(db_, user);
    held.gone = vktest::WaitFor([&] { return Sql(db_, "SELECT COUNT(*) " + ofUser) == "0\n"; });
    kill(pid, SIGCONT);
    return held;
  }
};

// The first request of each of the first 21 batches is held until all 21 are under way; then the
// access token that they carry dies, so all 21 workers are answered 401 at once. The 22nd batch,
// started after them, finds the renewed token dead in its turn. Each expiry costs exactly one
// renewal exchange; a batch's repeat passes at once.
TEST_F(Faults, ExpiringTokensAreRenewedOncePerExpiryWithAllWorkersInFlight) {
  sim::Config cfg;
  cfg.devices = 21 * 512 + 100;
  cfg.missingEvery = 2;  // half the rows: the point is the renewals, not the inserts
  std::mutex mu;
  std::condition_variable arrived;
  std::map<uint32_t, int> asked;
  int held = 0;
  cfg.beforeHistory = [&](uint32_t first) {
    std::unique_lock lock(mu);
    if (++asked[first] > 1) return;
    if (first == vktest::FirstOfBatch(21)) {
      sim_->ExpireTokens();
    } else if (++held == 21) {
      sim_->ExpireTokens();
      arrived.notify_all();
    } else {
      // Bounded only so that a tool that never sends 21 requests at once fails instead of hanging.
      arrived.wait_for(lock, std::chrono::seconds(60), [&] { return held == 21; });
    }
  };
  StartSim(cfg);
  auto expected = ExpectedRows(TodayUtcMidnight() - 86400, "-host");

  auto o = Tool({"-mode", "strict"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, Summary(static_cast<int>(expected.size()), cfg.devices));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(held, 21);
  }
  auto c = sim_->Counters();
  EXPECT_EQ(c.logins, 1);
  EXPECT_EQ(c.renewals, 2);
  EXPECT_EQ(c.unauthorized, 22);
  EXPECT_EQ(c.Requests(sim::kHistoryPath), 44);  // each batch repeated once, with the new token
  EXPECT_EQ(Rows(), expected);
}

// The access token dies after the device list, and the platform refuses every renewal after a
// while. The renewal that the first 401 starts is the only one: its failure fails every batch
// (each one reported with that error), those that start after it included, so the run ends
// right after it instead of renewing once per batch, one after another.
TEST_F(Faults, ARefusedRenewalIsMadeOnceAndFailsEveryBatch) {
  constexpr int kBatches = 30;  // more than run at once
  sim::Config cfg;
  cfg.devices = kBatches * 512;
  cfg.tokenRequests = 1;
  for (int nth = 2; nth <= kBatches + 1; ++nth) {  // the first request to /auth is the login
    cfg.faults.push_back(sim::Fault{.path = kAuth, .status = 403, .delayMs = 500, .nth = nth});
  }
  StartSim(cfg);

  auto o = Tool({"-mode", "strict"});
  EXPECT_EQ(o.status, 1);
  const std::string summary = Summary(0, cfg.devices);
  ASSERT_TRUE(o.out.ends_with(summary)) << o.out;
  const std::string messages = o.out.substr(0, o.out.size() - summary.size());
  EXPECT_TRUE(Consists(messages, Failures(kBatches, "Can't read meterings: ", "403 Forbidden")))
      << messages;
  auto c = sim_->Counters();
  EXPECT_EQ(c.logins, 1);
  EXPECT_EQ(c.Requests(sim::kAuthPath), 2);
  EXPECT_EQ(c.Requests(sim::kHistoryPath), kBatches);
  EXPECT_TRUE(Rows().empty());
}

// Faults of the platform that hit single batches: the batch is reported (a reply that is not a
// JSON array too; an empty array is a batch without readings) and every other batch is stored.
TEST_F(Faults, PlatformFaultsCostOnlyTheirOwnBatch) {
  const std::string read = "Can't read meterings: ";
  auto fault = [](std::string path, int status, sim::BodyMode body, int batch, int nth = 0) {
    return sim::Fault{
        .path = path,
        .status = status,
        .body = body,
        .nth = nth,
        .device = batch < 0 ? std::nullopt : std::optional(vktest::FirstOfBatch(batch))};
  };
  using enum sim::BodyMode;
  struct Case {
    std::string name;
    std::vector<sim::Fault> faults;
    std::set<size_t> stored = {0, 2};  // batches whose rows are in the table afterwards
    std::vector<std::string> messages = {};
    std::string pattern = {};  // instead of `messages`, a regular expression for them
    int status = 1;
    int64_t renewals = 0, historyRequests = 3;
  } cases[] = {
      {.name = "500",
       .faults = {fault(kHistory, 500, kNormal, 1)},
       .messages = Failures(1, read, "500 Internal Server Error")},
      {.name = "503 for two batches",
       .faults = {fault(kHistory, 503, kNormal, 0), fault(kHistory, 503, kNormal, 2)},
       .stored = {1},
       .messages = Failures(2, read, "503 Service Unavailable")},
      {.name = "cut off",
       .faults = {fault(kHistory, 0, kTruncated, 1)},
       .pattern = "Can't read meterings: (transfer closed with \\d+ bytes remaining to read)\\1"},
      {.name = "not JSON",
       .faults = {fault(kHistory, 0, kMalformed, 1)},
       .pattern = "Can't read meterings: (reply is not valid JSON \\(fault at byte (\\d+) of "
                  "\\2\\): \"[ -~]{29}\\}\\]\\}\" then \"\")\\1"},
      {.name = "200 with an error object",
       .faults = {fault(kHistory, 200, kNormal, 1)},
       .messages = Failures(
           1, read,
           R"(reply is not a JSON array (26 bytes), begins "{"error":"injected fault"}")")},
      {.name = "empty array",
       .faults = {fault(kHistory, 0, kEmpty, 1)},
       .stored = {0, 2},
       .status = 0},
      {.name = "401 twice",
       .faults = {fault(kHistory, 401, kNormal, 1)},
       .messages = Failures(1, read, "401 Unauthorized"),
       .renewals = 1,
       .historyRequests = 4},
      {.name = "renewal refused",
       .faults = {fault(kHistory, 401, kNormal, 1, 1), fault(kAuth, 401, kNormal, -1, 2)},
       .messages = Failures(1, read, "401 Unauthorized")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql(db_, "DELETE FROM " + table_);
    sim::Config cfg;
    cfg.devices = 3 * 512;
    cfg.faults = c.faults;
    StartSim(cfg);
    auto expected = ExpectedRows(TodayUtcMidnight() - 86400, "-host", c.stored);

    auto o = Tool({"-mode", "strict"});
    EXPECT_EQ(o.status, c.status);
    std::string summary = Summary(static_cast<int>(expected.size()), cfg.devices);
    ASSERT_TRUE(o.out.ends_with(summary)) << o.out;
    std::string messages = o.out.substr(0, o.out.size() - summary.size());
    if (c.pattern.empty()) {
      EXPECT_TRUE(Consists(messages, c.messages)) << messages;
    } else {
      EXPECT_TRUE(std::regex_match(messages, std::regex(c.pattern))) << messages;
    }
    auto counters = sim_->Counters();
    EXPECT_EQ(counters.renewals, c.renewals);
    EXPECT_EQ(counters.Requests(sim::kHistoryPath), c.historyRequests);
    EXPECT_EQ(Rows(), expected);
  }
}

// Runs of 1034 devices: two whole batches whose replies are held back for a while, and a
// last batch of 10 that is answered at once. Its few rows are stored long before the others
// arrive, however busy the machine, which leaves a moment to break something.
constexpr int kHeldDevices = 2 * 512 + 10;
constexpr int kShortBatch = 2;

sim::Config HeldBackRun() {
  sim::Config cfg;
  cfg.devices = kHeldDevices;
  for (int b : {0, 1}) {
    cfg.faults.push_back(
        sim::Fault{.path = kHistory, .delayMs = 3000, .device = vktest::FirstOfBatch(b)});
  }
  return cfg;
}

// The platform stops while two batches wait for their replies: those two are reported, the
// batch that had its reply is stored.
TEST_F(Faults, PlatformGoingAwayMidRun) {
  StartSim(HeldBackRun());
  int storedBeforeStop = -1;
  auto o = Tool({"-mode", "strict"}, true, [&](pid_t) {
    vktest::WaitFor([&] { return Count() >= 10; });
    storedBeforeStop = Count();
    sim_->Stop();
  });
  ASSERT_EQ(storedBeforeStop, 10);
  EXPECT_EQ(o.status, 1);
  std::string summary = Summary(10, kHeldDevices);
  ASSERT_TRUE(o.out.ends_with(summary)) << o.out;
  // The text depends on how the connection ended (closed, or refused when curl tried anew).
  EXPECT_EQ(Occurrences(o.out, "Can't read meterings: "), 2u) << o.out;
  EXPECT_EQ(Rows(), ExpectedRows(RunDay() - 86400, "-host", std::set<size_t>{kShortBatch}));
}

// MariaDB shuts down while two batches wait for their replies. The tool is held still
// (SIGSTOP) from the moment the short batch is stored until the server is down.
TEST_F(Faults, DatabaseStoppedMidRunThenRestarted) {
  ASSERT_TRUE(UseOwnServer()) << "no server of the test's own";
  StartSim(HeldBackRun());
  const int64_t yesterday = TodayUtcMidnight() - 86400;

  int storedBeforeStop = -1;
  bool stopped = false;
  auto o = Tool({"-mode", "strict"}, true, [&](pid_t pid) {
    vktest::WaitFor([&] { return Count() >= 10; });
    kill(pid, SIGSTOP);
    storedBeforeStop = Count();
    stopped = own_->Stop();
    kill(pid, SIGCONT);
  });
  ASSERT_EQ(storedBeforeStop, 10);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(o.status, 1);
  std::string summary = Summary(10, kHeldDevices);
  ASSERT_TRUE(o.out.ends_with(summary)) << o.out;
  std::string messages = o.out.substr(0, o.out.size() - summary.size());
  EXPECT_TRUE(Consists(messages, Failures(2, "Can't insert data: ", "Connection refused")))
      << messages;

  ASSERT_TRUE(own_->Restart());
  EXPECT_EQ(Rows(), ExpectedRows(yesterday, "-host", std::set<size_t>{kShortBatch}));
  sim_->SetFaults({});
  o = Tool({"-mode", "strict"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, Summary(kHeldDevices, kHeldDevices));
  EXPECT_EQ(Rows(), ExpectedRows(yesterday, "-host"));
}

// The pooled connections are killed by the server while the tool waits for replies: the
// next statements find them dead, open new ones, and every row is stored.
TEST_F(Faults, PooledConnectionsKilledBetweenStatementsAreReplaced) {
  UseOwnAccount("vk_fault_killed");
  StartSim(HeldBackRun());
  Held held;
  auto o = Tool({"-mode", "strict"}, true, [&](pid_t pid) {
    vktest::WaitFor([&] { return Count() >= 10; });
    held = KillWhileHeld(pid, "vk_fault_killed");
  });
  ASSERT_EQ(held.stored, 10);
  EXPECT_TRUE(held.idle && held.gone);
  EXPECT_GE(held.killed, 1);
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, Summary(kHeldDevices, kHeldDevices));
  EXPECT_EQ(Rows(), ExpectedRows(RunDay() - 86400, "-host"));
}

// The same within one batch: its connection is killed between two of its statements. A row
// lock of the test's holds the batch half way, in one statement's reply; the tool is stopped
// while it waits for that reply, and the lock is given up, so that the reply is on its way when
// the connection is killed. The next statement must not be sent on the dead connection but on a
// new one. (Stopped at any other moment, the tool might have checked the connection already
// and be about to send the next statement, which then meets a connection that died with the
// statement in flight: that batch is rightly reported.)
TEST_F(Faults, ConnectionKilledBetweenStatementsOfABatchIsReplaced) {
  UseOwnAccount("vk_fault_between");
  sim::Config cfg;
  cfg.devices = 512;
  StartSim(cfg);
  auto root = OpenRoot();
  ASSERT_TRUE(root);
  Held held;
  vktest::Output o;
  {
    auto lock = root->Hold();
    const auto ok = [](const api::Status& s) { EXPECT_TRUE(s) << s.error().text; };
    ok(vornakell::TestHooks::Execute(lock, "START TRANSACTION", {}));
    const auto heldId = std::to_string(sim::DeviceIds(cfg)[cfg.devices / 2]);
    ok(vornakell::TestHooks::Execute(
        lock, "INSERT INTO " + table_ + " VALUES (" + heldId + ", 0, 0, 0, 0, 0, 0, '')", {}));
    o = Tool({"-mode", "strict"}, true, [&](pid_t pid) {
      EXPECT_TRUE(StatementWaits("vk_fault_between"));
      held = KillWhileHeld(pid, "vk_fault_between",
                           [&] { ok(vornakell::TestHooks::Execute(lock, "ROLLBACK", {})); });
    });
  }
  ASSERT_LT(held.stored, 512) << "the batch was not caught half way";
  EXPECT_TRUE(held.idle && held.gone);
  EXPECT_GE(held.killed, 1);
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, Summary(512, 512));
  EXPECT_EQ(Rows(), ExpectedRows(RunDay() - 86400, "-host"));
}

// The database host vanishes from the network while a batch waits for its statement's reply:
// nothing comes back from then on, not even a reset. Keep-alive must find the silent peer, and
// the batch be reported, within the keep-alive's limit, the connect time-out of the one new
// connection that bulk mode tries for the batch, and a margin. The tool runs in a network
// namespace of the test's own and reaches the server through a relay on 127.0.0.1:3306, whose
// packets nftables then drops; a row lock of the test's holds the statement on the server until
// the drop is in place.
TEST_F(Faults, VanishedDatabaseHostIsFoundAndItsBatchReported) {
  OwnNetwork net;
  if (!net.unavailable.empty()) GTEST_SKIP() << net.unavailable;
  Relay relay(kRelayPort, db_.socket);
  ASSERT_TRUE(UseRelayedAccount("vk_fault_vanish")) << "the relay does not answer";
  sim::Config cfg;
  cfg.devices = 512;
  StartSim(cfg);
  auto root = OpenRoot();
  ASSERT_TRUE(root);

  bool dropped = false;
  std::optional<std::chrono::steady_clock::duration> took;
  vktest::Output o;
  {
    auto lock = root->Hold();
    const auto ok = [](const api::Status& s) { EXPECT_TRUE(s) << s.error().text; };
    ok(vornakell::TestHooks::Execute(lock, "START TRANSACTION", {}));
    const auto heldId = std::to_string(sim::DeviceIds(cfg)[0]);
    ok(vornakell::TestHooks::Execute(
        lock, "INSERT INTO " + table_ + " VALUES (" + heldId + ", 0, 0, 0, 0, 0, 0, '')", {}));
    o = Tool({"-mode", "strict"}, true, [&](pid_t pid) {
      EXPECT_TRUE(StatementWaits("vk_fault_vanish"));
      dropped = net.Drop(kRelayPort);
      ok(vornakell::TestHooks::Execute(lock, "ROLLBACK", {}));
      took = EndsInTime(pid);
    });
  }
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(took) << "the tool still waited " << kSilenceLimit.count()
                    << " s after the database host went silent";
  EXPECT_EQ(o.status, 1) << o.out;
  auto r = vktest::Judge(o, Rows(), cfg);
  EXPECT_EQ(r.reported, 1) << o.out;
  EXPECT_TRUE(r.counted) << o.out;
  std::printf("the tool ended %.1f s after the database host went silent (bound %lld s)\n",
              std::chrono::duration<double>(*took).count(),
              static_cast<long long>(kSilenceLimit.count()));
}

// The bytes of TCP connections of the thread's network namespace to `port` not yet acknowledged
// by their peer (the tx_queue of /proc/net/tcp), summed.
long SendQueue(int port) {
  std::ifstream in("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  long queued = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) == port)
      queued += std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return queued;
}

// The database host goes silent while a bulk statement is being sent, with megabytes of it still
// to go: keep-alive sends no probe while data waits to be sent, so only the time-out for
// unacknowledged data (TCP_USER_TIMEOUT) ends the connection soon; the kernel alone would retry
// for a quarter of an hour. The relay stops reading before the statement starts (its history
// request is held until then), so the statement stalls part way; then the link drops. Small
// socket buffers in the test's network, and every row's `ip` (the first word of the command
// line) 8 KiB long, make the statement far larger than what the sockets hold.
TEST_F(Faults, HostVanishedWhileABulkStatementIsSent) {
  OwnNetwork net;
  if (!net.unavailable.empty()) GTEST_SKIP() << net.unavailable;
  for (const char* key :
       {"net.ipv4.tcp_rmem=4096 16384 65536", "net.ipv4.tcp_wmem=4096 16384 65536"})
    ASSERT_EQ(vktest::Run({"/usr/sbin/sysctl", "-q", "-w", key}).status, 0) << key;
  Relay relay(kRelayPort, db_.socket);
  // One statement for the whole batch (no transaction around parts): the server's packet limit.
  ASSERT_TRUE(UseRelayedAccount("vk_fault_sending", "&interpolateParams=true&maxAllowedPacket=0"))
      << "the relay does not answer";
  Sql(db_, "ALTER TABLE " + table_ + " MODIFY ip MEDIUMTEXT");
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, go = false;
  sim::Config cfg;
  cfg.devices = 512;
  cfg.beforeHistory = [&](uint32_t) {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  };
  StartSim(cfg);

  bool stalled = false, dropped = false;
  std::optional<std::chrono::steady_clock::duration> took;
  const std::string longPort = "-p=" + std::string(8192, '0') + std::to_string(port_);
  auto o = vktest::Run(
      {vktest::Binary("vornakell"), longPort, "-host", "http://127.0.0.1", "-pass",
       vktest::kSimPassword, "-mysql", dsn_, "-table", table_, "-mode", "strict"},
      {}, [&](pid_t pid) {
        {
          // The history request comes after the database is open: its connection is idle.
          std::unique_lock lock(mu);
          EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return asked; }));
          relay.Pause();
          go = true;
          cv.notify_all();
        }
        stalled = vktest::WaitFor([] { return SendQueue(kRelayPort) > 0; });
        dropped = net.Drop(kRelayPort);
        took = EndsInTime(pid);
      });
  ASSERT_TRUE(stalled) << "the statement never stalled: " << o.out;
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(took) << "the tool still waited " << kSilenceLimit.count()
                    << " s after the database host went silent";
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_EQ(Occurrences(o.out, "Can't insert data: "), 1u) << o.out;
  EXPECT_TRUE(o.out.ends_with(Summary(0, 512))) << o.out;
  std::printf("the tool ended %.1f s after the database host went silent mid-statement\n",
              std::chrono::duration<double>(*took).count());
}

// Connections are killed over and over while statements run. A statement cut off that way
// may or may not have been stored, so its batch is reported; a batch that is not reported
// has every one of its rows stored.
TEST_F(Faults, ConnectionsKilledWhileStatementsRunLoseNoReadingSilently) {
  UseOwnAccount("vk_fault_killer");
  constexpr int kBatches = 8;
  sim::Config cfg;
  cfg.devices = kBatches * 512;
  // Replies one after the other, so that the kills meet busy and idle connections alike.
  for (int b = 1; b < kBatches; ++b) {
    cfg.faults.push_back(
        sim::Fault{.path = kHistory, .delayMs = 300 * b, .device = vktest::FirstOfBatch(b)});
  }
  StartSim(cfg);
  int kills = 0, rounds = 0;
  auto o = Tool({"-mode", "strict"}, true, [&](pid_t pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    auto running = [&] {
      const auto fields = vktest::StatFields(stat);
      return !fields.empty() && fields[0] != "Z";
    };
    // The kills start once the batches do: the tool's first connection, made and checked
    // before them, is not what this test is about (losing it ends the run at once).
    vktest::WaitFor([&] { return sim_->Counters().Requests(sim::kHistoryPath) > 0 || !running(); });
    while (running()) {
      ++rounds;
      kills += KillConnections(db_, "vk_fault_killer");
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  });
  EXPECT_GT(kills, 0);
  auto rows = Rows();
  auto r = vktest::Judge(o, rows, cfg);
  EXPECT_EQ(Occurrences(o.out, "Can't read meterings"), 0u);
  EXPECT_TRUE(r.counted) << o.out;
  EXPECT_EQ(o.status, r.reported > 0 ? 1 : 0);
  EXPECT_LE(r.incomplete, r.reported) << "a batch lost rows without being reported";
  auto expected = ExpectedRows(RunDay() - 86400, "-host");
  for (const auto& [id, row] : rows) EXPECT_EQ(row, expected.at(id)) << id;
  std::printf(
      "kill rounds: %d, connections killed: %d, batches reported: %d, with rows missing: %d\n",
      rounds, kills, r.reported, r.incomplete);
}

// A server that has turned read-only refuses every insert; with rejectReadOnly each batch's
// statement is tried once more on a new connection, then the batch is reported. Once the
// server takes writes again, a new run stores everything.
TEST_F(Faults, ReadOnlyServerWithRejectReadOnly) {
  ASSERT_TRUE(UseOwnServer()) << "no server of the test's own";
  dsn_ += "?rejectReadOnly=true";
  sim::Config cfg;
  cfg.devices = 2 * 512;
  StartSim(cfg);
  auto executed = [&] {
    return std::stoi(Sql(db_,
                         "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
                         "VARIABLE_NAME = 'COM_STMT_EXECUTE'"));
  };

  Sql(db_, "SET GLOBAL read_only = 1");
  const int before = executed();
  auto o = Tool({"-mode", "strict"});
  const int after = executed();
  EXPECT_EQ(o.status, 1);
  std::string summary = Summary(0, 1024);
  ASSERT_TRUE(o.out.ends_with(summary)) << o.out;
  std::string messages = o.out.substr(0, o.out.size() - summary.size());
  EXPECT_TRUE(
      Consists(messages, Failures(2, "Can't insert data: ",
                                  "Error 1290: The MariaDB server is running with the --read-only "
                                  "option so it cannot execute this statement")))
      << messages;
  EXPECT_EQ(after - before, 4);  // two batches, each statement tried twice
  EXPECT_TRUE(Rows().empty());

  Sql(db_, "SET GLOBAL read_only = 0");
  o = Tool({"-mode", "strict"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, Summary(1024, 1024));
  EXPECT_EQ(Rows(), ExpectedRows(RunDay() - 86400, "-host"));
}

}  // namespace
