#pragma once

// A row that the table refuses for its own data, and what a store does with such a row.

#include <cstddef>

#include <vornakell/api/error.h>

namespace vornakell {

// A row of a store that the table refused for its own data (a value out of its column's range,
// too long or of the wrong form, a NULL, a CHECK or foreign key constraint): its index among the
// store's rows, and the server's error.
struct RefusedRow {
  size_t row = 0;
  api::Error error;
};

// What a store does when the table refuses a row for its own data.
enum class OnRefusedRow {
  kFailStore,  // the store fails with the row's error, as any other failure fails it
  kSetApart,   // only that row is left out and reported; the store goes on with the others
};

}  // namespace vornakell
