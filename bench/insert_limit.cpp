// vornakell-insert-limit: the fastest form of the collector's inserts, as a yardstick. It
// stores the rows that the collector stores for the simulator's first DEVICES devices on the
// DAYS days from FROM (Unix seconds, 00:00 UTC): one row a device for DAYS 1 (yesterday's
// reading), one a device and day for more (every reading of the interval, as with -history),
// with the same eight values and the same keys. The device list is cut into batches of 512 in
// list order, a batch's rows ordered by device and time, batch b on connection b % CONNECTIONS,
// as the collector's rounds of workers take them. Each thread makes the rows of its own batches
// (all threads at once, so that the program's wall holds as little of that as the collector's
// holds of its reading), then holds one connection and one prepared single-row INSERT ... ON
// DUPLICATE KEY UPDATE, autocommit on, with no pause between batches.
//   row: the statement is executed for each row, one at a time (the limit of the collector's
//     default mode, with 21 connections).
//   batch: the statement is executed once per batch by MariaDB's array binding, all rows of
//     the batch (512 x DAYS) in one execution (the limit of its bulk mode).
// Prints the rows per second from the moment all threads are connected and prepared to the
// last answer; the bench also divides the rows by the program's whole wall, as it does the
// collector's.
//
//   vornakell-insert-limit HOST PORT USER PASSWORD DATABASE TABLE DEVICES FROM DAYS CONNECTIONS
//                          row|batch

#include <mysql.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/sim.h"
#include "vornakell/db/handles.h"
#include "vornakell/sizes.h"
#include "vornakell/upsert.h"

namespace {

constexpr size_t kBatch = vornakell::kBatchSize;
constexpr int64_t kDay = 86400;

struct Target {
  const char* host;
  unsigned port;
  const char* user;
  const char* password;
  const char* database;
  std::string query;
  bool arrays;  // one execution per batch
};

// The bound values of one row: two integers and six texts (five %f numbers, the ip). Bound
// row-wise: the statement reads row r at the address of row 0 plus r * sizeof(Row).
struct Row {
  uint64_t id = 0, ts = 0;
  std::array<std::array<char, 32>, 6> text{};
  std::array<unsigned long, 6> length{};
};

Row MakeRow(uint32_t id, int64_t day) {
  const sim::Reading r = sim::ReadingFor(id, day);
  Row row{.id = id, .ts = static_cast<uint64_t>(r.ts)};
  for (size_t i = 0; i < 5; ++i) {
    auto& text = row.text[i];
    auto end = std::to_chars(text.data(), text.data() + text.size(), r.Number(i) / 1000,
                             std::chars_format::fixed, 6);
    row.length[i] = static_cast<unsigned long>(end.ptr - text.data());
  }
  static constexpr std::string_view kIp = "-host";
  kIp.copy(row.text[5].data(), kIp.size());
  row.length[5] = kIp.size();
  return row;
}

using Batch = std::vector<Row>;

// Binds the eight values of `row` (and, with an array size, of the rows after it).
bool Bind(MYSQL_STMT* stmt, Row& row) {
  std::array<MYSQL_BIND, 8> b{};
  b[0].buffer_type = b[1].buffer_type = MYSQL_TYPE_LONGLONG;
  b[0].is_unsigned = b[1].is_unsigned = 1;
  b[0].buffer = &row.id;
  b[1].buffer = &row.ts;
  for (size_t i = 0; i < 6; ++i) {
    b[2 + i].buffer_type = MYSQL_TYPE_STRING;
    b[2 + i].buffer = row.text[i].data();
    b[2 + i].buffer_length = row.text[i].size();
    b[2 + i].length = &row.length[i];
  }
  return mysql_stmt_bind_param(stmt, b.data()) == 0;
}

// The batches of connection `connection`: batch b of `ids` goes on connection b % connections.
std::vector<Batch> BatchesOf(const std::vector<uint32_t>& ids, int64_t from, int64_t days,
                             size_t connections, size_t connection) {
  std::vector<Batch> batches;
  for (size_t first = connection * kBatch; first < ids.size(); first += connections * kBatch) {
    Batch& batch = batches.emplace_back();
    for (size_t i = first; i < std::min(ids.size(), first + kBatch); ++i) {
      for (int64_t d = 0; d < days; ++d) batch.push_back(MakeRow(ids[i], from + d * kDay));
    }
  }
  return batches;
}

// Makes and stores its batches (BatchesOf); false with a message on the first failure.
bool Worker(const Target& t, std::vector<Batch> batches, std::barrier<>& ready) {
  vornakell::MysqlPtr m(mysql_init(nullptr));
  vornakell::StmtPtr stmt;
  bool ok = mysql_real_connect(m.get(), t.host, t.user, t.password, t.database, t.port, nullptr,
                               0) != nullptr &&
            mysql_autocommit(m.get(), 1) == 0;
  if (ok) {
    stmt.reset(mysql_stmt_init(m.get()));
    ok = stmt && mysql_stmt_prepare(stmt.get(), t.query.data(), t.query.size()) == 0;
  }
  Row current;  // single rows are copied here; bound once
  if (ok && t.arrays) {
    const size_t rowSize = sizeof(Row);
    ok = mysql_stmt_attr_set(stmt.get(), STMT_ATTR_ROW_SIZE, &rowSize) == 0;
  } else if (ok) {
    ok = Bind(stmt.get(), current);
  }
  if (!ok) std::fprintf(stderr, "insert-limit: %s\n", mysql_error(m.get()));
  ready.arrive_and_wait();
  if (!ok) return false;
  auto execute = [&] {
    if (mysql_stmt_execute(stmt.get()) == 0) return true;
    std::fprintf(stderr, "insert-limit: %s\n", mysql_stmt_error(stmt.get()));
    return false;
  };
  for (Batch& batch : batches) {
    if (t.arrays) {
      unsigned int size = static_cast<unsigned int>(batch.size());
      if (mysql_stmt_attr_set(stmt.get(), STMT_ATTR_ARRAY_SIZE, &size) != 0 ||
          !Bind(stmt.get(), batch.front()) || !execute()) {
        return false;
      }
      continue;
    }
    for (const Row& row : batch) {
      current = row;
      if (!execute()) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t days = argc == 12 ? std::atoll(argv[9]) : 0;
  const size_t connections = argc == 12 ? std::strtoul(argv[10], nullptr, 10) : 0;
  const std::string_view execution = argc == 12 ? argv[11] : "";
  if (days <= 0 || connections == 0 || (execution != "row" && execution != "batch")) {
    std::fputs(
        "usage: vornakell-insert-limit HOST PORT USER PASSWORD DATABASE TABLE DEVICES FROM DAYS "
        "CONNECTIONS row|batch\n",
        stderr);
    return 2;
  }
  Target t{argv[1],
           static_cast<unsigned>(std::atoi(argv[2])),
           argv[3],
           argv[4],
           argv[5],
           {},
           execution == "batch"};
  std::string table = "`";  // appended, not added: g++ 12 -O3 warns falsely about "`" + name
  t.query = vornakell::UpsertRows(table.append(argv[6]).append("`")).Rows(1);
  sim::Config cfg;
  cfg.devices = std::atoi(argv[7]);
  const int64_t from = std::atoll(argv[8]);

  const std::vector<uint32_t> ids = sim::DeviceIds(cfg);

  mysql_library_init(0, nullptr, nullptr);
  std::barrier ready(static_cast<std::ptrdiff_t>(connections) + 1);
  std::vector<std::jthread> workers;
  std::vector<char> ok(connections);
  for (size_t i = 0; i < connections; ++i) {
    workers.emplace_back(
        [&, i] { ok[i] = Worker(t, BatchesOf(ids, from, days, connections, i), ready); });
  }
  ready.arrive_and_wait();
  const auto start = std::chrono::steady_clock::now();
  workers.clear();  // joins
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (char good : ok) {
    if (!good) return 1;
  }
  const double rows = static_cast<double>(ids.size()) * static_cast<double>(days);
  std::printf("rows %.0f seconds %.3f rows_per_s %.0f\n", rows, seconds, rows / seconds);
  return 0;
}
