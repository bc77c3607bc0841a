#include "vornakell/db/table_check.h"

#include <mysqld_error.h>

#include <algorithm>
#include <set>
#include <vector>

namespace vornakell {
namespace {

constexpr std::string_view kSeriesTable =
    "-history needs a primary or unique key on (modem_id, ts), as aplus_history of "
    "sql/aplus_history.sql (/usr/share/vornakell/aplus_history.sql) has";

// A unique key of the table: its columns (in lower case, as names of columns compare) and whether
// one of them is an AUTO_INCREMENT column.
struct Key {
  std::set<std::string> columns;
  bool surrogate = false;
  std::string named;  // the columns as the table lists them
};

// The table's unique keys from "A:c1,c2;A:c3" (A 1 for a key with an AUTO_INCREMENT column).
std::vector<Key> ParseKeys(std::string_view text) {
  std::vector<Key> keys;
  while (!text.empty()) {
    const size_t end = std::min(text.find(';'), text.size());
    std::string_view key = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    Key k;
    k.surrogate = key.starts_with("1:");
    key.remove_prefix(std::min(key.find(':') + 1, key.size()));
    k.named = key;
    while (!key.empty()) {
      const size_t comma = std::min(key.find(','), key.size());
      k.columns.emplace(key.substr(0, comma));
      key.remove_prefix(std::min(comma + 1, key.size()));
    }
    keys.push_back(std::move(k));
  }
  return keys;
}

// What a table with `keys` lacks for a series, or nothing.
std::string SeriesFault(const std::vector<Key>& keys) {
  const std::set<std::string> series = {"modem_id", "ts"};
  const bool keyed = std::ranges::any_of(keys, [&](const Key& k) { return k.columns == series; });
  for (const Key& k : keys) {
    if (k.surrogate || std::ranges::includes(k.columns, series)) continue;
    if (k.columns == std::set<std::string>{"modem_id"}) {
      return "its unique key is modem_id alone, so -history would keep one row per device; " +
             std::string(kSeriesTable);
    }
    return "its unique key (" + k.named +
           ") would merge readings of other devices or times into one row; " +
           std::string(kSeriesTable);
  }
  if (keyed) return {};
  if (keys.empty()) {
    return "it has no unique key, so -history would add the same readings again on every run; " +
           std::string(kSeriesTable);
  }
  return "it has no unique key on exactly (modem_id, ts); " + std::string(kSeriesTable);
}

// A failure of the probe that tells what the table lacks: none, a column or a right.
bool TellsOfTheTable(const api::Error& e) {
  return e.kind == api::ErrorKind::kInvalidInput || e.code == ER_BAD_FIELD_ERROR;
}

}  // namespace

api::Status CheckTable(Database& db, const TargetTable& table) {
  Database::Session session = db.Hold();
  if (auto probed = session.Value(table.probe); !probed) {
    if (!TellsOfTheTable(probed.error())) return {};
    api::Error e = std::move(probed.error());
    e.kind = api::ErrorKind::kInvalidInput;
    return std::unexpected(std::move(e));
  }
  if (!table.series) return {};
  // The names are plain identifiers (letters, digits, '_' and '$'), so they stand as they are.
  const std::string schema =
      table.schema.empty() ? std::string("DATABASE()") : "'" + std::string(table.schema) + "'";
  const std::string query =
      "SELECT GROUP_CONCAT(k SEPARATOR ';') FROM (SELECT CONCAT(MAX(c.EXTRA LIKE "
      "'%auto_increment%'),':',GROUP_CONCAT(LOWER(s.COLUMN_NAME) ORDER BY s.SEQ_IN_INDEX)) k "
      "FROM information_schema.STATISTICS s JOIN information_schema.COLUMNS c ON "
      "c.TABLE_SCHEMA=s.TABLE_SCHEMA AND c.TABLE_NAME=s.TABLE_NAME AND "
      "c.COLUMN_NAME=s.COLUMN_NAME WHERE s.TABLE_SCHEMA=" +
      schema + " AND s.TABLE_NAME='" + std::string(table.name) +
      "' AND s.NON_UNIQUE=0 GROUP BY s.INDEX_NAME) u";
  auto keys = session.Value(query);
  if (!keys) return {};
  if (std::string fault = SeriesFault(ParseKeys(*keys)); !fault.empty()) return api::Invalid(fault);
  return {};
}

}  // namespace vornakell
