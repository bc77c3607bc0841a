#include "vornakell/db/dsn.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <optional>

#include "vornakell/db/decimal.h"

namespace vornakell {
namespace {

constexpr std::string_view kZoneDir = "/usr/share/zoneinfo";

// Collations whose multi-byte characters may contain the byte of a backslash or a quote, so
// that escaping by the client is not safe with them.
constexpr std::array<std::string_view, 12> kUnsafeCollations = {
    "big5_chinese_ci",    "sjis_japanese_ci",  "gbk_chinese_ci",
    "big5_bin",           "gb2312_bin",        "gbk_bin",
    "sjis_bin",           "cp932_japanese_ci", "cp932_bin",
    "gb18030_chinese_ci", "gb18030_bin",       "gb18030_unicode_520_ci"};

[[nodiscard]] api::Result<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return false;
  return api::Invalid("invalid bool value: " + std::string(v));
}

[[nodiscard]] api::Result<int64_t> ParseInt(std::string_view v) {
  const auto d = ReadDecimal(v);
  if (!d) return api::Invalid("invalid integer \"" + std::string(v) + "\"");
  if (d->clamped) return api::Invalid("integer out of range \"" + std::string(v) + "\"");
  return d->value;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that IsHex accepted. Digits sort below letters in ASCII, so one comparison
// tells them apart, and | 0x20 folds the case: 'B' (0x42) becomes 'b' (0x62), which gives 11.
int HexValue(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// A zone name must stay inside the zone database: plain relative path components only.
bool IsZoneName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  size_t start = 0;
  // The last component moves start to size() + 1, which ends the loop: "Europe/Berlin" is checked
  // as "Europe" and then "Berlin".
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      // A NUL byte is refused here too. IsZoneFile passes the name on as a C string, which would
      // end at the NUL and look up a different name from the one stored.
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-' || c == '+' || c == '.';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// realpath with a null buffer allocates its result with malloc, so it has to be released with free
// and not with delete.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// True when name is a TZif file of the zone database, after all links are followed.
bool IsZoneFile(std::string_view name) {
  // The directory is resolved as well, because it may itself be reached through a link; the prefix
  // test below compares two resolved paths.
  std::unique_ptr<char, FreeDeleter> dir(realpath(std::string(kZoneDir).c_str(), nullptr));
  std::string path = std::string(kZoneDir) + "/" + std::string(name);
  std::unique_ptr<char, FreeDeleter> real(realpath(path.c_str(), nullptr));
  if (!dir || !real) return false;
  std::string_view inside(real.get());
  // The added '/' makes the match end at a component: a sibling directory whose name merely begins
  // with the same letters does not pass.
  std::string prefix = std::string(dir.get()) + "/";
  if (!inside.starts_with(prefix)) return false;
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOFOLLOW fails if the
  // last component has become a link since realpath ran.
  int fd = open(real.get(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char magic[4];
  // A directory can be opened for reading, but read fails on it, so a name such as "Europe" ends
  // as false here. A file shorter than four bytes does too.
  bool ok = read(fd, magic, sizeof magic) == sizeof magic && std::string_view(magic, 4) == "TZif";
  close(fd);
  return ok;
}

[[nodiscard]] api::Result<std::string> ParseLocation(std::string_view value) {
  auto name = PercentDecode(value);
  if (!name) return std::unexpected(name.error());
  if (name->empty() || *name == "UTC") return std::string("UTC");
  if (*name == "Local") return std::string("Local");
  if (!IsZoneName(*name) || !IsZoneFile(*name)) return api::Invalid("unknown time zone " + *name);
  return *name;
}

// The TLS mode of a tls value; other values would name a registered configuration, and the
// tool registers none.
[[nodiscard]] api::Result<TLSMode> ParseTLS(std::string_view value) {
  if (auto on = ParseBool(value)) return *on ? TLSMode::Verify : TLSMode::Off;
  std::string lower(value);
  std::ranges::transform(lower, lower.begin(),
                         [](char c) { return c | (c >= 'A' && c <= 'Z' ? 0x20 : 0); });
  if (lower == "skip-verify") return TLSMode::SkipVerify;
  if (lower == "preferred") return TLSMode::Preferred;
  auto name = PercentDecode(value);
  if (!name) return api::Invalid("invalid value for TLS config name: " + name.error().text);
  return api::Invalid("invalid value / unknown config name: " + *name);
}

// Keeps empty pieces: an empty list gives one empty string, and "a,,b" gives three entries.
std::vector<std::string> SplitCharsets(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    // On the last piece comma is npos; the difference is then at least the length left, and substr
    // cuts it to the end of the list.
    out.emplace_back(list.substr(start, comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Settings that are read as they come; the TLS mode and the server key wait for the checks.
struct Pending {
  // Optional, because "tls=" must still reach ParseTLS and be refused, while a missing tls keeps
  // the default. For the server key an empty value counts the same as none.
  std::optional<std::string> tls;
  std::string serverPubKey;
};

[[nodiscard]] api::Status SetParam(DSN& dsn, Pending& pending, std::string_view name,
                                   std::string_view value) {
  static constexpr std::pair<std::string_view, bool DSN::*> kBools[] = {
      {"allowAllFiles", &DSN::allowAllFiles},
      {"allowCleartextPasswords", &DSN::allowCleartextPasswords},
      {"allowNativePasswords", &DSN::allowNativePasswords},
      {"allowOldPasswords", &DSN::allowOldPasswords},
      {"bulk", &DSN::bulk},
      {"clientFoundRows", &DSN::clientFoundRows},
      {"columnsWithAlias", &DSN::columnsWithAlias},
      {"interpolateParams", &DSN::interpolateParams},
      {"multiStatements", &DSN::multiStatements},
      {"parseTime", &DSN::parseTime},
      {"rejectReadOnly", &DSN::rejectReadOnly},
  };
  static constexpr std::pair<std::string_view, std::chrono::nanoseconds DSN::*> kDurations[] = {
      {"readTimeout", &DSN::readTimeout},
      {"timeout", &DSN::timeout},
      {"writeTimeout", &DSN::writeTimeout},
  };
  // Sets the field that the table names for name, if any.
  auto setField = [&](const auto& table, auto parse) -> std::optional<api::Status> {
    for (auto [key, field] : table) {
      if (name != key) continue;
      auto parsed = parse(value);
      if (!parsed) return api::Status(std::unexpected(parsed.error()));
      dsn.*field = *parsed;
      return api::Status{};
    }
    return std::nullopt;
  };
  if (auto set = setField(kBools, ParseBool)) return *set;
  if (auto set = setField(kDurations, ParseDuration)) return *set;
  if (name == "collation") {
    dsn.collation = value;
  } else if (name == "compress") {
    return api::Invalid("compression not implemented yet");
  } else if (name == "loc") {
    auto loc = ParseLocation(value);
    if (!loc) return std::unexpected(loc.error());
    dsn.loc = std::move(*loc);
  } else if (name == "maxAllowedPacket") {
    auto n = ParseInt(value);
    if (!n) return std::unexpected(n.error());
    dsn.maxAllowedPacket = *n;
  } else if (name == "serverPubKey") {
    auto key = PercentDecode(value);
    if (!key) return api::Invalid("invalid value for server pub key name: " + key.error().text);
    pending.serverPubKey = std::move(*key);
  } else if (name == "strict") {
    return api::Invalid("invalid DSN: strict mode is no longer supported");
  } else if (name == "tls") {
    pending.tls = value;
  } else {
    auto decoded = PercentDecode(value);
    if (!decoded) return std::unexpected(decoded.error());
    if (name == "charset") {
      dsn.charsets = SplitCharsets(*decoded);
    } else {
      dsn.params[std::string(name)] = std::move(*decoded);
    }
  }
  return {};
}

}  // namespace

// The results are views into addr and are valid only as long as its text. Either part may be
// empty, and the port is not checked to be a number: ":" gives two empty parts.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view addr) {
  std::string_view host, port;
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    // close + 1 is at most the size, so substr does not throw; "[::1]" without a port yields an
    // empty piece there and no result.
    if (close == std::string_view::npos || addr.substr(close + 1, 1) != ":") return std::nullopt;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.find(':');
    // With a second colon outside brackets, as in "::1", host and port cannot be told apart.
    // ParseDSN takes this refusal as the sign to add brackets and a port.
    if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != port.npos)
    return std::nullopt;
  return std::pair{host, port};
}

api::Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else if (i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      // For "%2F" this is 2 << 4 | 15 = 47, the byte of '/'. The result may be any byte, NUL
      // included.
      out += static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2]));
      i += 2;
    } else {
      // substr stops at the end of the text, so a cut-off sequence is quoted as it stands, such as
      // "%2" or "%".
      return api::Invalid("invalid percent-encoding \"" + std::string(text.substr(i, 3)) + "\"");
    }
  }
  return out;
}

api::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return api::Invalid("invalid duration \"" + std::string(text) + "\""); };
  static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
      {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // micro sign
      {"\xCE\xBCs", 1000},                                          // Greek small letter mu
      {"ms", 1000000},     {"s", 1000000000}, {"m", 60'000000000}, {"h", 3600'000000000},
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // 64-bit arithmetic only: 32-bit targets have no 128-bit integers.
  uint64_t total = 0;
  while (!s.empty()) {
    // The number: whole part and optional fraction, at least one digit in all.
    uint64_t whole = 0;
    uint64_t frac = 0, scale = 1;
    size_t digits = 0;
    while (!s.empty() && isDigit(s[0])) {
      if (whole > static_cast<uint64_t>(INT64_MAX - (s[0] - '0')) / 10) return invalid();
      whole = whole * 10 + (s[0] - '0');
      s.remove_prefix(1);
      ++digits;
    }
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && isDigit(s[0])) {
        if (scale <= UINT64_MAX / 100) {  // later digits are below a nanosecond of any unit
          frac = frac * 10 + (s[0] - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
        ++digits;
      }
    }
    if (digits == 0) return invalid();
    // The unit runs up to the next number.
    size_t end = 0;
    while (end < s.size() && !isDigit(s[end]) && s[end] != '.') ++end;
    std::string_view unit = s.substr(0, end);
    s.remove_prefix(end);
    if (unit.empty()) return api::Invalid("missing unit in duration \"" + std::string(text) + "\"");
    auto it = std::ranges::find(kUnits, unit, &std::pair<std::string_view, int64_t>::first);
    if (it == std::end(kUnits)) {
      return api::Invalid("unknown unit \"" + std::string(unit) + "\" in duration \"" +
                          std::string(text) + "\"");
    }
    // frac/scale of the unit, rounded down. scale is a power of ten that shares all but a
    // small factor with the unit, so the product cannot overflow.
    const uint64_t unitNs = it->second, g = std::gcd(unitNs, scale);
    uint64_t amount = frac * (unitNs / g) / (scale / g);
    if (__builtin_mul_overflow(whole, unitNs, &whole) ||
        __builtin_add_overflow(amount, whole, &amount) ||
        __builtin_add_overflow(total, amount, &total) || total > INT64_MAX) {
      return invalid();
    }
  }
  auto ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

// '/' and '@' are searched from the right because a password may contain both; the ':' is searched
// from the left, so a user name cannot contain one. Without an '@' the whole left part is the
// server.
DSNAccount SplitAccount(std::string_view text) {
  DSNAccount out;
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return out;
  out.server = text.substr(0, slash);
  const size_t at = out.server.rfind('@');
  if (at == std::string_view::npos) return out;
  const std::string_view account = out.server.substr(0, at);
  const size_t colon = account.find(':');
  out.user = account.substr(0, colon);
  if (colon != std::string_view::npos) out.password = account.substr(colon + 1);
  out.server.remove_prefix(at + 1);
  return out;
}

api::Result<DSN> ParseDSN(std::string_view text) {
  DSN dsn;
  // Same cut as in SplitAccount, which reports a missing '/' only by empty parts; here it must
  // become an error.
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos)
    return api::Invalid("invalid DSN: missing the slash separating the database name");

  const DSNAccount account = SplitAccount(text);
  dsn.user = account.user;
  dsn.password = account.password;
  std::string_view server = account.server;
  if (size_t open = server.find('('); open != std::string_view::npos) {
    // A ')' that is not last often comes from a raw '/' in a parameter, which moves the cut:
    // "r@tcp(h)/m?loc=Europe/Berlin" leaves "tcp(h)/m?loc=Europe" as the server.
    if (!server.ends_with(')')) {
      if (server.find(')', open) != std::string_view::npos)
        return api::Invalid("invalid DSN: did you forget to escape a param value?");
      return api::Invalid("invalid DSN: network address not terminated (missing closing brace)");
    }
    dsn.net = server.substr(0, open);
    // Drops both parentheses; "tcp()" leaves an empty address, which gets the default below.
    dsn.addr = server.substr(open + 1, server.size() - open - 2);
  } else {
    dsn.net = server;
  }

  std::string_view rest = text.substr(slash + 1);
  size_t question = rest.find('?');
  dsn.dbname = rest.substr(0, question);
  Pending pending;
  if (question != std::string_view::npos) {
    std::string_view params = rest.substr(question + 1);
    while (true) {
      size_t amp = params.find('&');
      std::string_view item = params.substr(0, amp);
      // An item without '=' is skipped. Only the first '=' splits, so a value may contain more of
      // them.
      if (size_t eq = item.find('='); eq != std::string_view::npos) {
        auto set = SetParam(dsn, pending, item.substr(0, eq), item.substr(eq + 1));
        if (!set) return std::unexpected(set.error());
      }
      if (amp == std::string_view::npos) break;
      params.remove_prefix(amp + 1);
    }
  }

  // Has to wait for the end of the loop, since the two parameters may come in either order.
  if (dsn.interpolateParams &&
      std::ranges::find(kUnsafeCollations, dsn.collation) != kUnsafeCollations.end()) {
    return api::Invalid("invalid DSN: interpolateParams can not be used with unsafe collations");
  }
  // Must precede the address defaults, which depend on the network name.
  if (dsn.net.empty()) dsn.net = "tcp";
  if (dsn.addr.empty()) {
    if (dsn.net == "tcp") {
      dsn.addr = "127.0.0.1:3306";
    } else if (dsn.net == "unix") {
      dsn.addr = "/tmp/mysql.sock";
    } else {
      return api::Invalid("default addr for network '" + dsn.net + "' unknown");
    }
  } else if (dsn.net == "tcp" && !SplitHostPort(dsn.addr)) {
    // "h" becomes "h:3306", while "::1" becomes "[::1]:3306", so that the colon of the port stays
    // distinct from those of the address.
    dsn.addr =
        dsn.addr.find(':') == std::string::npos ? dsn.addr + ":3306" : "[" + dsn.addr + "]:3306";
  }
  if (pending.tls) {
    auto mode = ParseTLS(*pending.tls);
    if (!mode) return std::unexpected(mode.error());
    dsn.tls = *mode;
  }
  // There is no list of keys to look the name up in, so a non-empty name is an error.
  if (!pending.serverPubKey.empty())
    return api::Invalid("invalid value / unknown server pub key name: " + pending.serverPubKey);
  return dsn;
}

}  // namespace vornakell
