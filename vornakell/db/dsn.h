#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vornakell/api/error.h>

namespace vornakell {

enum class TLSMode { Off, Verify, SkipVerify, Preferred };

// Connection settings read from a connection string of the form
// [user[:password]@][network[(address)]]/[database][?name=value&...]
struct DSN {
  std::string user;
  std::string password;
  std::string net;   // "tcp", "unix", or e.g. "tcp4"/"tcp6" with an address
  std::string addr;  // host:port for tcp, socket path for unix
  std::string dbname;

  // allowAllFiles, columnsWithAlias, parseTime and loc are read and checked like the
  // others, so that a connection string is accepted or refused as before, but nothing uses
  // them; clientFoundRows and multiStatements only set login flags whose effect the tool
  // never sees (it reads no affected-row count and sends one statement at a time).
  bool allowAllFiles = false;
  bool allowCleartextPasswords = false;
  bool allowNativePasswords = true;
  bool allowOldPasswords = false;
  bool bulk = false;  // a batch's rows stored with one execution, all or nothing
  bool clientFoundRows = false;
  bool columnsWithAlias = false;
  bool interpolateParams = false;
  bool multiStatements = false;
  bool parseTime = false;
  bool rejectReadOnly = false;
  std::string collation = "utf8mb4_general_ci";
  std::string loc = "UTC";  // "UTC", "Local" or a zone of the time zone database
  int64_t maxAllowedPacket = 4 << 20;
  std::chrono::nanoseconds timeout{0};
  std::chrono::nanoseconds readTimeout{0};
  std::chrono::nanoseconds writeTimeout{0};
  TLSMode tls = TLSMode::Off;

  std::map<std::string, std::string> params;  // session variables, values decoded
  std::vector<std::string> charsets;          // from "charset", tried in order
};

[[nodiscard]] api::Result<DSN> ParseDSN(std::string_view text);

// The parts of a connection string before its database name, as views into it: the
// account part ends at the last '@' before the last '/', and the password follows the
// account's first ':'. What is missing stays empty (all of it without a '/').
struct DSNAccount {
  std::string_view user;
  std::string_view password;
  std::string_view server;  // network and address
};
[[nodiscard]] DSNAccount SplitAccount(std::string_view text);

// Splits "host:port" or "[host]:port"; none when addr has no such form.
[[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(
    std::string_view addr);

// Query-value percent-decoding: %XX is a byte, '+' a blank.
[[nodiscard]] api::Result<std::string> PercentDecode(std::string_view text);
// Durations such as "30s", "1m30s", "-2.5ms", "0".
[[nodiscard]] api::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace vornakell
