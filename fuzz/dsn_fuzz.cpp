// The connection string reader.
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "vornakell/db/dsn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto dsn = vornakell::ParseDSN(text);
  if (!dsn) return 0;
  // Account and database are taken from the text as they stand.
  FUZZ_CHECK(text.find(dsn->user) != std::string_view::npos);
  FUZZ_CHECK(text.find(dsn->password) != std::string_view::npos);
  FUZZ_CHECK(text.find(dsn->dbname) != std::string_view::npos);
  FUZZ_CHECK(!dsn->net.empty() && !dsn->addr.empty());
  // A time zone never names a file outside the zone database.
  const std::string_view loc = dsn->loc;
  FUZZ_CHECK(!loc.starts_with('/') && loc.find("..") == std::string_view::npos);
  return 0;
}
