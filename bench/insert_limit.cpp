// vornakell-insert-limit: the fastest form of the collector's inserts that its rules allow.
// It stores the rows that the collector stores for the simulator's first DEVICES devices on
// the day DAY (Unix seconds), with the same eight values and the same keys: the device list
// cut into batches of 512 in list order, batch b on connection b % 21, as the collector's
// rounds of 21 workers take them. Each of the 21 threads holds one connection and one prepared
// single-row INSERT ... ON DUPLICATE KEY UPDATE, autocommit on, and executes it for its rows
// one at a time, with no pause between batches. Prints the rows per second from the moment
// all threads are connected and prepared to the last answer.
//
//   vornakell-insert-limit HOST PORT USER PASSWORD DATABASE TABLE DEVICES DAY

#include <mysql.h>

#include <array>
#include <barrier>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim.h"
#include "vornakell/upsert.h"

namespace {

constexpr size_t kWorkers = vornakell::kMaxWorkers;
constexpr size_t kBatch = vornakell::kBatchSize;

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};

struct Target {
  const char* host;
  unsigned port;
  const char* user;
  const char* password;
  const char* database;
  std::string query;
};

// The bound values of one row: two integers and six texts (five %f numbers, the ip).
struct Row {
  uint64_t id = 0, ts = 0;
  std::array<std::array<char, 32>, 5> energy{};
  std::array<unsigned long, 5> length{};
};

Row MakeRow(uint32_t id, int64_t day) {
  const sim::Reading r = sim::ReadingFor(id, day);
  Row row{.id = id, .ts = static_cast<uint64_t>(r.ts)};
  for (size_t i = 0; i < 5; ++i) {
    auto& text = row.energy[i];
    auto end = std::to_chars(text.data(), text.data() + text.size(), r.Number(i) / 1000,
                             std::chars_format::fixed, 6);
    row.length[i] = static_cast<unsigned long>(end.ptr - text.data());
  }
  return row;
}

// Stores `rows`; false with a message on the first failure.
bool Worker(const Target& t, const std::vector<Row>& rows, std::barrier<>& ready) {
  std::unique_ptr<MYSQL, MysqlCloser> m(mysql_init(nullptr));
  std::unique_ptr<MYSQL_STMT, StmtCloser> stmt;
  bool ok = mysql_real_connect(m.get(), t.host, t.user, t.password, t.database, t.port, nullptr,
                               0) != nullptr &&
            mysql_autocommit(m.get(), 1) == 0;
  if (ok) {
    stmt.reset(mysql_stmt_init(m.get()));
    ok = stmt && mysql_stmt_prepare(stmt.get(), t.query.data(), t.query.size()) == 0;
  }
  // Bound once; each row is copied into the bound buffers.
  Row current;
  static const char kIp[] = "-host";
  unsigned long ipLength = sizeof kIp - 1;
  std::array<MYSQL_BIND, 8> b{};
  b[0].buffer_type = b[1].buffer_type = MYSQL_TYPE_LONGLONG;
  b[0].is_unsigned = b[1].is_unsigned = 1;
  b[0].buffer = &current.id;
  b[1].buffer = &current.ts;
  for (size_t i = 0; i < 5; ++i) {
    b[2 + i].buffer_type = MYSQL_TYPE_STRING;
    b[2 + i].buffer = current.energy[i].data();
    b[2 + i].buffer_length = current.energy[i].size();
    b[2 + i].length = &current.length[i];
  }
  b[7].buffer_type = MYSQL_TYPE_STRING;
  b[7].buffer = const_cast<char*>(kIp);
  b[7].buffer_length = ipLength;
  b[7].length = &ipLength;
  ok = ok && mysql_stmt_bind_param(stmt.get(), b.data()) == 0;
  if (!ok) std::fprintf(stderr, "insert-limit: %s\n", mysql_error(m.get()));
  ready.arrive_and_wait();
  if (!ok) return false;
  for (const Row& row : rows) {
    current = row;
    if (mysql_stmt_execute(stmt.get()) != 0) {
      std::fprintf(stderr, "insert-limit: %s\n", mysql_stmt_error(stmt.get()));
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fputs("usage: vornakell-insert-limit HOST PORT USER PASSWORD DATABASE TABLE DEVICES DAY\n",
               stderr);
    return 2;
  }
  Target t{argv[1], static_cast<unsigned>(std::atoi(argv[2])), argv[3], argv[4], argv[5], {}};
  t.query = vornakell::UpsertStatement("`" + std::string(argv[6]) + "`");
  sim::Config cfg;
  cfg.devices = std::atoi(argv[7]);
  const int64_t day = std::atoll(argv[8]);

  std::array<std::vector<Row>, kWorkers> rows;
  const std::vector<uint32_t> ids = sim::DeviceIds(cfg);
  for (size_t i = 0; i < ids.size(); ++i)
    rows[i / kBatch % kWorkers].push_back(MakeRow(ids[i], day));

  mysql_library_init(0, nullptr, nullptr);
  std::barrier ready(kWorkers + 1);
  std::vector<std::jthread> workers;
  std::array<char, kWorkers> ok{};
  for (size_t i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, i] { ok[i] = Worker(t, rows[i], ready); });
  }
  ready.arrive_and_wait();
  const auto start = std::chrono::steady_clock::now();
  workers.clear();  // joins
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (char good : ok) {
    if (!good) return 1;
  }
  std::printf("rows %zu seconds %.3f rows_per_s %.0f\n", ids.size(), seconds,
              static_cast<double>(ids.size()) / seconds);
  return 0;
}
