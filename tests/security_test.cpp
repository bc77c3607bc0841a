// What the tool lets in and what it lets out: SQL built from table names and values, secrets
// in output, errors, the table and the process list, TLS verification and proxies.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <vornakell/api/test_server.h>

#include "tests/e2e_fixture.h"

namespace {

using vktest::EndToEnd;
using vktest::Sql;

using Security = EndToEnd;

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) out.append({kDigits[c >> 4], kDigits[c & 15]});
  return out;
}

std::string Fixed6(double v) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Table names that try to smuggle SQL into the insert are refused by the tool itself: the
// server's audit log shows that not one statement of the tool's account reached it.
TEST_F(Security, TableNamesBuiltToInjectSqlAreRefusedBeforeAnyStatement) {
  const std::string user = "vk_sec_inject";
  UseOwnAccount(user);
  if (Sql(db_,
          "SELECT COUNT(*) FROM information_schema.PLUGINS WHERE PLUGIN_NAME = "
          "'SERVER_AUDIT'") == "0\n") {
    Sql(db_, "INSTALL SONAME 'server_audit'");
  }
  const std::string audit = db_.dir + "/audit-" + std::to_string(getpid()) + ".log";
  Sql(db_, "SET GLOBAL server_audit_file_path = '" + audit +
               "'; SET GLOBAL server_audit_incl_users = '" + user +
               "'; SET GLOBAL server_audit_events = 'QUERY'; SET GLOBAL server_audit_logging = ON");
  auto auditedStatements = [&] {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(audit));
    for (std::string line; std::getline(in, line);) {
      if (line.find("," + user + ",") != std::string::npos &&
          line.find("INSERT") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  };
  sim::Config cfg;
  cfg.devices = 10;
  StartSim(cfg);

  const std::string& t = table_;
  for (const std::string& name : {
           t + "`; DROP TABLE " + t + "; --",
           t + " (modem_id) VALUES (1); DROP TABLE " + t + "; --",
           t + ";DROP TABLE " + t,
           "`" + t + "`",
           "vornakell_test.`" + t,
           "vornakell_test." + t + "`.`x",
           "a.b." + t,
           t + "/**/",
           t + "'",
           t + " ",
           t + "\n",
           std::string("t_\xc3\xa4"),  // a letter, but not an ASCII one
           std::string(),
       }) {
    auto o = Tool({"-table", name, "-mode", "strict"});
    const std::string text = "table name is not a plain identifier: " + name;
    EXPECT_EQ(o.status, 78) << name;
    EXPECT_EQ(o.out, "Can't insert data: " + text + text + "0/10(0.000000%)\n") << name;
  }
  EXPECT_EQ(Count(), 0);
  EXPECT_TRUE(auditedStatements().empty());

  // The audit log does see the tool's inserts when the name is a plain one.
  auto o = Tool({"-mode", "strict"});
  Sql(db_, "SET GLOBAL server_audit_logging = OFF");
  EXPECT_EQ(o.out, "10/10(100.000000%)\n");
  EXPECT_EQ(Count(), 10);
  EXPECT_FALSE(auditedStatements().empty());
  std::filesystem::remove(audit);
}

// The first word of the command line goes into every row. Quotes, backslashes, comments and a
// multi-byte lead byte before a quote reach the column unchanged, whether the values are bound
// to a prepared statement or escaped into the text by the client, in the character set and
// SQL mode of the connection.
TEST_F(Security, IpValuesNeverChangeTheStatement) {
  Sql(db_, "ALTER TABLE " + table_ + " MODIFY ip VARBINARY(255)");  // the bytes, unconverted
  sim::Config cfg;
  cfg.devices = 10;
  StartSim(cfg);
  const std::string words[] = {
      "x'); DROP TABLE " + table_ + "; -- \\' \" ` ? ?,? /* \\",
      "\xbf' OR 1=1; DROP TABLE " + table_ + "; -- ",
  };
  for (const char* parameters : {"", "?interpolateParams=true",
                                 "?interpolateParams=true&sql_mode=%27NO_BACKSLASH_ESCAPES%27",
                                 "?interpolateParams=true&charset=gbk"}) {
    dsn_ = db_.dsn + parameters;
    for (const std::string& word : words) {
      SCOPED_TRACE(std::string(parameters) + " " + word);
      Sql(db_, "DELETE FROM " + table_);
      // -mode takes the word first; the later strict wins.
      const std::string first = "-mode=" + word;
      auto o = vktest::Run({vktest::Binary("vornakell"), first, "-host", "http://127.0.0.1", "-p",
                            std::to_string(port_), "-pass", vktest::kSimPassword, "-mysql", dsn_,
                            "-table", table_, "-mode", "strict"});
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.out, "10/10(100.000000%)\n");
      EXPECT_EQ(Sql(db_, "SELECT COUNT(*), COUNT(DISTINCT ip), HEX(MIN(ip)) FROM " + table_),
                "10\t1\t" + Hex(first) + "\n");
    }
  }
}

// A platform that answers fixed history readings for the devices 1 to 3.
class FixedPlatform {
 public:
  FixedPlatform() {
    platform_.SetApi([this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (req.path == sim::kDevicePath) {
        res.set_content(R"({"x_ids":[1,2,3]})", "application/json");
      } else {
        res.set_content(history_, "application/json");
      }
    });
  }
  // Each device gets one reading whose five energy members are written as `numbers[id - 1]`.
  void SetReadings(const std::vector<std::vector<std::string>>& numbers) {
    std::string body = "[";
    for (size_t i = 0; i < numbers.size(); ++i) {
      if (i > 0) body += ',';
      body += R"({"modem":)" + std::to_string(i + 1) + R"(,"meterings":[{"1.0.0":1546300800)";
      const char* keys[] = {"1.8.0", "1.8.1", "1.8.2", "1.8.3", "1.8.4"};
      for (int k = 0; k < 5; ++k) body += std::string(",\"") + keys[k] + "\":" + numbers[i][k];
      body += "}]}";
    }
    std::lock_guard lock(mu_);
    history_ = body + "]";
  }
  std::string Url() { return platform_.Url(); }

 private:
  std::mutex mu_;
  std::string history_;
  api::testing::FakePlatform platform_;  // last: it stops before what its handler uses
};

// Energy values come from the platform as JSON numbers and reach the table as six-decimal
// numbers, however they are written; one beyond the column's range is refused by the server
// as a value, and nothing else happens.
TEST_F(Security, EnergyValuesNeverChangeTheStatement) {
  FixedPlatform platform;
  const std::vector<std::vector<std::string>> numbers = {
      {"12345678901.2345678", "1e-4", "-987654.3215", "0", "5E2"},
      {"1.5e+10", "0.0005", "-1", "7", "123456789.9999999"},
      {"4.2E-3", "1000", "2.000", "-0.5e3", "9.999999e5"},
  };
  auto run = [&] {
    return vktest::Run({vktest::Binary("vornakell"), "-host", platform.Url(), "-p", "0", "-user",
                        "user", "-pass", "secret", "-mysql", dsn_, "-table", table_, "-mode",
                        "strict"});
  };
  for (const char* parameters : {"", "?interpolateParams=true"}) {
    SCOPED_TRACE(parameters);
    dsn_ = db_.dsn + parameters;
    Sql(db_, "DELETE FROM " + table_);
    platform.SetReadings(numbers);
    auto o = run();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "3/3(100.000000%)\n");
    vktest::RowMap expected;
    for (uint32_t id = 1; id <= 3; ++id) {
      vktest::Row row{"1546300800"};
      for (const std::string& n : numbers[id - 1])
        row.push_back(Fixed6(std::strtod(n.c_str(), nullptr) / 1000));
      row.push_back("-host");
      expected[id] = row;
    }
    EXPECT_EQ(Rows(), expected);

    Sql(db_, "DELETE FROM " + table_);
    platform.SetReadings({{"1e300", "1", "1", "1", "1"}});
    o = run();
    const std::string range = "Error 1264: Out of range value for column 'summ' at row 1";
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Can't insert data: " + range + range + "0/3(0.000000%)\n");
    EXPECT_EQ(Count(), 0);
  }
}

// No password or token shows in what the tool prints, in its error texts or in the table,
// through a run with renewals and failed batches and through failed start-ups.
TEST_F(Security, NoPasswordOrTokenInOutputErrorsOrTable) {
  sim::Config cfg;
  cfg.devices = 3 * 512;
  cfg.tokenRequests = 2;  // the device list and one more request; then renewals
  cfg.faults = {
      sim::Fault{
          .path = std::string(sim::kHistoryPath), .status = 401, .device = vktest::FirstOfBatch(1)},
      sim::Fault{
          .path = std::string(sim::kHistoryPath), .status = 500, .device = vktest::FirstOfBatch(2)},
  };
  StartSim(cfg);
  std::string printed;
  auto keep = [&](const vktest::Output& o) { printed += o.out + o.err; };
  keep(Tool({}));
  keep(Tool({"-mode", "strict"}));
  keep(vktest::Run({vktest::Binary("vornakell"), "-host", "http://127.0.0.1", "-p",
                    std::to_string(port_), "-pass", "wrong-secret"}));
  const std::string dbPassword = "db-Secret/pw";
  const std::string account = "vk_native:" + dbPassword + "@";
  for (const std::string& dsn : {
           account + "tcp(127.0.0.1:" + db_.port + ")/vornakell_test",  // wrong password
           account + "tcp(127.0.0.1:1)/vornakell_test",                 // nobody there
           account + "tcp(127.0.0.1:" + db_.port + "/vornakell_test",   // no closing brace
           account + "unix(/nonexistent/mysqld.sock)/vornakell_test",
           account + "bogus/vornakell_test",
           account + "tcp(127.0.0.1:" + db_.port + ")/vornakell_test?tls=true",
           account + "tcp(127.0.0.1:" + db_.port + ")/vornakell_test?sql_mode=%zz",
       }) {
    keep(Tool({"-mysql", dsn}, false));
  }
  // The token set of every login and renewal, as the tool sent it back, and the session cookie.
  std::set<std::string> secrets{vktest::kSimPassword, "native-pw", "wrong-secret", dbPassword};
  for (const sim::LoggedRequest& r : sim_->Counters().recent) {
    if (std::string bearer = r.Header("authorization"); bearer.size() > 7) {
      secrets.insert(bearer.substr(7));
    }
    if (std::string cookie = r.Header("cookie"); !cookie.empty()) {
      secrets.insert(cookie.substr(cookie.find('=') + 1));
    }
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object()) continue;
    for (const char* key : {"KELVRA_JWT", "rt", "sc", "sessid", "password"}) {
      if (body.contains(key)) secrets.insert(body[key].get<std::string>());
    }
  }
  EXPECT_GE(sim_->Counters().renewals, 1);
  EXPECT_GE(secrets.size(), 10u);
  const std::string table = Sql(db_, "SELECT * FROM " + table_);
  EXPECT_EQ(Count(), 512);
  for (const std::string& secret : secrets) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(printed.find(secret), std::string::npos) << secret;
    EXPECT_EQ(table.find(secret), std::string::npos) << secret;
  }
}

// Both passwords are blanked in the process's own argument memory in every form they can
// be written in, a repeated option included.
TEST_F(Security, PasswordsAreMaskedInEveryFormOnTheCommandLine) {
  sim::Config cfg;
  cfg.devices = 1;
  cfg.faults.push_back(sim::Fault{.path = std::string(sim::kDevicePath), .delayMs = 1500});
  StartSim(cfg);
  std::string cmdline;
  auto o = vktest::Run(
      {vktest::Binary("vornakell"), "-pass=first-secret", "--pass", "second-secret",
       "-mysql=u1:p@ss:w/rd@tcp(127.0.0.1:1)/db", "--mysql", "u2:other/secret@tcp(127.0.0.1:1)/db",
       "--pass=" + vktest::kSimPassword, "-p", std::to_string(port_)},
      {}, [&](pid_t pid) {
        vktest::WaitFor([&] { return sim_->Counters().Requests(sim::kDevicePath) > 0; });
        cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
      });
  EXPECT_EQ(o.status, 1);  // nobody listens on port 1
  ASSERT_FALSE(cmdline.empty());
  for (const char* secret : {"first-secret", "second-secret", "p@ss:w/rd", "other/secret",
                             vktest::kSimPassword.c_str()}) {
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(cmdline.find(std::string("-pass=xxxxxxxxxxxx") + '\0'), std::string::npos);
  EXPECT_NE(cmdline.find("u1:xxxxxxxxx@tcp("), std::string::npos);
  EXPECT_NE(cmdline.find("u2:xxxxxxxxxxxx@tcp("), std::string::npos);
}

// HTTPS to a platform with a self-signed certificate fails verification; trusting that
// certificate (SSL_CERT_FILE, as for OpenSSL) makes the run work, as long as the certificate
// names the host.
TEST_F(Security, HttpsVerifiesThePlatformsCertificate) {
  const std::string dir = std::string(VK_BINARY_DIR) + "/tls-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  auto makeCertificate = [&](const std::string& name, const std::string& altNames) {
    auto o = vktest::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                          "/CN=" + name, "-addext", "subjectAltName=" + altNames, "-keyout",
                          dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem"});
    EXPECT_EQ(o.status, 0) << o.err;
  };
  makeCertificate("platform", "IP:127.0.0.1,DNS:localhost");
  makeCertificate("other", "DNS:other.example");
  struct Case {
    std::string certificate;  // served by the platform
    std::vector<std::string> env;
    std::string out;
  } cases[] = {
      {"platform",
       {"SSL_CERT_FILE="},  // the system's roots
       "Can't open connection: SSL certificate problem: self-signed certificate"},
      {"platform", {"SSL_CERT_FILE=" + dir + "/platform.pem"}, "10/10(100.000000%)\n"},
      {"other",
       {"SSL_CERT_FILE=" + dir + "/other.pem"},
       "Can't open connection: SSL: no alternative certificate subject name matches target host "
       "name '127.0.0.1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    sim::Config cfg;
    cfg.devices = 10;
    cfg.certFile = dir + "/" + c.certificate + ".pem";
    cfg.keyFile = dir + "/" + c.certificate + ".key";
    StartSim(cfg);
    auto o = vktest::Run({vktest::Binary("vornakell"), "-host", "https://127.0.0.1", "-p",
                          std::to_string(port_), "-pass", vktest::kSimPassword, "-mode", "strict"},
                         c.env);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.status, c.out.starts_with("Can't") ? 1 : 0);
  }
  std::filesystem::remove_all(dir);
}

// A forward proxy for plain HTTP: it notes each request, which comes in absolute form, and
// hands it to the simulator whatever host it names, so that a name that no resolver knows
// (platform.invalid) works through it.
class Proxy {
 public:
  explicit Proxy(int upstream) : upstream_(upstream) {
    auto forward = [this](const httplib::Request& req, httplib::Response& res) {
      Forward(req, res);
    };
    server_.Get(".*", forward);
    server_.Post(".*", forward);
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Proxy() {
    server_.stop();
    thread_.join();
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port); }

  int port = 0;

 private:
  void Forward(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req.method + " " + req.target);
    }
    size_t scheme = req.target.find("://");
    size_t path = scheme == std::string::npos ? scheme : req.target.find('/', scheme + 3);
    if (path == std::string::npos) {
      res.status = 400;
      return;
    }
    httplib::Client upstream("127.0.0.1", upstream_);
    httplib::Headers headers;
    for (const char* name : {"authorization", "Cookie"}) {
      if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
    }
    std::string target = req.target.substr(path);
    std::string type = req.get_header_value("Content-Type");
    auto reply = req.method == "POST" ? upstream.Post(target, headers, req.body, type)
                                      : upstream.Get(target, headers);
    if (!reply) {
      res.status = 502;
      return;
    }
    res.status = reply->status;
    if (reply->has_header("Set-Cookie")) {
      res.set_header("Set-Cookie", reply->get_header_value("Set-Cookie"));
    }
    res.set_content(reply->body, reply->get_header_value("Content-Type"));
  }

  int upstream_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  httplib::Server server_;
  std::thread thread_;
};

// HTTP_PROXY (or http_proxy) carries the whole run; NO_PROXY (or no_proxy) exempts the hosts it
// names, and HTTPS_PROXY does not serve http addresses. Direct runs use 0.0.0.0, which reaches
// the simulator on this machine without any name to resolve.
TEST_F(Security, ProxyVariablesAreHonoured) {
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    unsetenv(name);
  }
  sim::Config cfg;
  cfg.devices = 10;
  StartSim(cfg);
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host;
    std::vector<std::string> env;
    bool proxied;
  };
  for (bool upper : {true, false}) {
    auto var = [&](std::string name, const std::string& value) {
      if (!upper) {
        std::ranges::transform(name, name.begin(), [](unsigned char ch) {
          return static_cast<char>(std::tolower(ch));
        });
      }
      return name + "=" + value;
    };
    Proxy proxy(port_);
    const Case cases[] = {
        {"platform.invalid", {var("HTTP_PROXY", proxy.Url())}, true},
        {"0.0.0.0", {var("HTTP_PROXY", proxy.Url())}, true},
        {"platform.invalid",
         {var("HTTP_PROXY", proxy.Url()), var("NO_PROXY", "other.example,127.0.0.1")},
         true},
        {"0.0.0.0", {var("HTTP_PROXY", proxy.Url()), var("NO_PROXY", "0.0.0.0")}, false},
        {"0.0.0.0", {var("HTTP_PROXY", proxy.Url()), var("NO_PROXY", "*")}, false},
        {"0.0.0.0", {var("HTTPS_PROXY", proxy.Url())}, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.host + " " + c.env.back());
      size_t before = proxy.Requests().size();
      auto o = vktest::Run({vktest::Binary("vornakell"), "-host", "http://" + c.host, "-p", port,
                            "-pass", vktest::kSimPassword, "-mode", "strict"},
                           c.env);
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.out, "10/10(100.000000%)\n");
      auto seen = proxy.Requests();
      if (!c.proxied) {
        EXPECT_EQ(seen.size(), before);
        continue;
      }
      ASSERT_EQ(seen.size(), before + 3);  // login, device list, one batch
      const std::string origin = "http://" + c.host + ":" + port + "/";
      EXPECT_EQ(seen[before], "POST " + origin + "auth");
      EXPECT_TRUE(seen[before + 1].starts_with("GET " + origin + "telecom/api/device?"));
      EXPECT_TRUE(seen[before + 2].starts_with("GET " + origin + "driver_tervane7/api/report/"));
    }
  }
}

}  // namespace
