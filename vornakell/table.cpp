#include "vornakell/table.h"

#include <array>
#include <charconv>

#include "vornakell/upsert.h"

namespace vornakell {
namespace {

bool PlainIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '$';
    if (!ok) return false;
  }
  return true;
}

// Appends `v` with six digits after the decimal point and a NUL after it.
void AppendFixed6(std::string& out, double v) {
  std::array<char, 400> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, 6);
  out.append(buf.data(), r.ptr).push_back('\0');
}

}  // namespace

api::Result<TableName> ParseTableName(std::string_view table) {
  std::string_view db, name = table;
  if (size_t dot = table.find('.'); dot != std::string_view::npos) {
    db = table.substr(0, dot);
    name = table.substr(dot + 1);
    if (!PlainIdentifier(db)) name = {};
  }
  if (!PlainIdentifier(name)) {
    return api::Invalid("table name is not a plain identifier: " + std::string(table));
  }
  TableName parts{.schema = std::string(db), .name = std::string(name), .quoted = {}};
  if (!db.empty()) parts.quoted.append("`").append(db).append("`.");
  parts.quoted.append("`").append(name).append("`");
  return parts;
}

api::Result<RowsStatement> UpsertInto(std::string_view table) {
  auto parts = ParseTableName(table);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return UpsertRows(parts->quoted);
}

RowValues EncodeRows(std::span<const Row> rows, std::string_view source) {
  RowValues out;
  // The five numbers of every row as text, one after the other, then the rows' values, which
  // point into them: `numbers` is not to grow once they do.
  out.numbers.reserve(rows.size() * 5 * 16);
  for (const Row& row : rows) {
    const auto& m = *row.reading;
    for (double v : {m.Aplus_summ, m.AplusT1, m.AplusT2, m.AplusT3, m.AplusT4}) {
      AppendFixed6(out.numbers, v);
    }
  }
  out.values.reserve(rows.size() * 8);
  const char* next = out.numbers.data();
  for (const Row& row : rows) {
    out.values.push_back(uint64_t{row.device});
    out.values.push_back(uint64_t{row.reading->Timestamp});
    for (int i = 0; i < 5; ++i) {
      std::string_view text(next);
      out.values.push_back(text);
      next += text.size() + 1;
    }
    out.values.push_back(source);
  }
  return out;
}

}  // namespace vornakell
