/*
 * Turns a connection string into checked connection settings, where the first unknown collation,
 * unknown network or bad address ends the work with an error instead of half-filled settings.
 */
#include "vornakell/db/settings.h"

#include <algorithm>
#include <charconv>
#include <climits>

namespace vornakell {
namespace {

#include "vornakell/db/collations.inc"

}  // namespace

unsigned LimitSeconds(std::chrono::nanoseconds d) {
  // Capped at 2147483 s, a limit still fits an int once counted in milliseconds.
  constexpr int64_t kMaxSeconds = INT_MAX / 1000;
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  // Rounding up turns 1 ns into 1 s; rounded down it would become 0, which means no limit.
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<unsigned>(std::min<int64_t>(s, kMaxSeconds));
}

api::Result<Settings> MakeSettings(const DSN& dsn) {
  // A binary search finds entries only while kCollations stays sorted in string_view order.
  if (!std::ranges::binary_search(kCollations, std::string_view(dsn.collation)))
    return api::Invalid("unknown collation");
  Settings s;
  s.dsn = dsn;
  if (dsn.net == "unix") {
    s.host = "localhost";
    s.socket = dsn.addr;
    s.protocol = MYSQL_PROTOCOL_SOCKET;
  } else if (dsn.net == "tcp" || dsn.net == "tcp4" || dsn.net == "tcp6") {
    auto hostPort = SplitHostPort(dsn.addr);
    if (!hostPort) return api::Invalid("address " + dsn.addr + ": missing port in address");
    auto [host, port] = *hostPort;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), s.port);
    // "3306x" leaves end short of the text's end and "70000" is above the range, so both are
    // refused.
    if (ec != std::errc() || end != port.data() + port.size() || port.empty() || s.port > 65535)
      return api::Invalid("address " + dsn.addr + ": invalid port");
    s.host = host;
  } else {
    return api::Invalid("unknown network " + dsn.net);
  }
  std::string_view collation = dsn.collation;
  // "utf8mb4_general_ci" gives "utf8mb4".
  s.charset = collation == "binary" ? "binary" : collation.substr(0, collation.find('_'));
  if (dsn.clientFoundRows) s.flags |= CLIENT_FOUND_ROWS;
  if (dsn.multiStatements) s.flags |= CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS;
  return s;
}

}  // namespace vornakell
