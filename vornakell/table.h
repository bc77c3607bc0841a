#pragma once

// The target table: its name, read once for the run, and the rows of readings as the table
// gets them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vornakell/api/driver_tervane7.h>
#include <vornakell/api/error.h>

#include "vornakell/db/statement.h"

namespace vornakell {

// The parts of a table name, `name` or `database.name`, each a plain identifier
// ([A-Za-z0-9_$]+); a name of another form is an error.
struct TableName {
  std::string schema;  // empty: the connection's database
  std::string name;
  std::string quoted;  // each part in backquotes, as statements name it
};
[[nodiscard]] api::Result<TableName> ParseTableName(std::string_view table);

// The upsert into `table`: a plain identifier ([A-Za-z0-9_$]+), optionally qualified by a
// database name of the same form, each part quoted in backquotes. A name of another form is an
// error that fails the store of every batch that has a reading.
[[nodiscard]] api::Result<RowsStatement> UpsertInto(std::string_view table);

// One row to store: a reading of `device`, which stands at `position` among the devices that the
// store reports its refused rows for.
struct Row {
  uint32_t device = 0;
  const api::METERINGS_1_0_98_2_0_255* reading = nullptr;
  size_t position = 0;
};

// The bound values of `rows`, eight a row in the table's column order: the device, the
// reading's time, the five energies with six digits after the decimal point (as printf's %f
// writes them) and `source` for the `ip` column. `values` points into `numbers`, so the two
// live together.
struct RowValues {
  std::string numbers;
  std::vector<Param> values;
};
[[nodiscard]] RowValues EncodeRows(std::span<const Row> rows, std::string_view source);

}  // namespace vornakell
