#pragma once

// What a statement is made of, shared by every layer of the store path: the values bound to its
// placeholders, and the form of a statement that stores rows.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vornakell {

// A bound value: an unsigned integer or a text.
using Param = std::variant<uint64_t, std::string_view>;

// A statement that stores rows: `head`, then `row` once per row (comma-separated), then `tail`.
// head + row + tail stores one row.
struct RowsStatement {
  std::string head, row, tail;
  [[nodiscard]] std::string Rows(size_t n) const {
    std::string q = head;
    q.reserve(head.size() + n * (row.size() + 1) + tail.size());
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) q += ',';
      q += row;
    }
    q += tail;
    return q;
  }
};

// How the default store mode puts a store's rows into statements (the bulk mode always stores
// them as kMultiRow does).
enum class Statements {
  kEachRow,   // one statement per row, each committed on its own
  kMultiRow,  // all rows or none, as few executions as the packet limit and placeholders allow
};

}  // namespace vornakell
