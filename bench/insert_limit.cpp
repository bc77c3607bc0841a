// vornakell-insert-limit: the fastest form of the collector's inserts that its rules allow.
// Each of N threads holds one connection and one prepared single-row
// INSERT ... ON DUPLICATE KEY UPDATE with the collector's eight bound values, autocommit on,
// and executes it for its share of the rows, one statement at a time. Prints the rows per
// second from the moment all threads are connected and prepared to the last answer.
//
//   vornakell-insert-limit HOST PORT USER PASSWORD DATABASE TABLE ROWS THREADS

#include <mysql.h>

#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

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

// Inserts the ids [first, first + count); false with a message on the first failure.
bool Worker(const Target& t, uint64_t first, uint64_t count, std::barrier<>& ready) {
  std::unique_ptr<MYSQL, MysqlCloser> m(mysql_init(nullptr));
  std::unique_ptr<MYSQL_STMT, StmtCloser> stmt;
  bool ok = mysql_real_connect(m.get(), t.host, t.user, t.password, t.database, t.port, nullptr,
                               0) != nullptr &&
            mysql_autocommit(m.get(), 1) == 0;
  if (ok) {
    stmt.reset(mysql_stmt_init(m.get()));
    ok = stmt && mysql_stmt_prepare(stmt.get(), t.query.data(), t.query.size()) == 0;
  }
  if (!ok) std::fprintf(stderr, "insert-limit: %s\n", mysql_error(m.get()));
  ready.arrive_and_wait();
  if (!ok) return false;

  // The values of a collector row: two integers and six texts (five %f numbers, the ip).
  uint64_t id = 0, ts = 1700000000;
  char energy[5][32] = {"12345.678000", "6000.100000", "4000.200000", "2345.378000", "0.000000"};
  const char ip[] = "-host";
  MYSQL_BIND b[8] = {};
  b[0].buffer_type = b[1].buffer_type = MYSQL_TYPE_LONGLONG;
  b[0].is_unsigned = b[1].is_unsigned = 1;
  b[0].buffer = &id;
  b[1].buffer = &ts;
  for (int i = 0; i < 5; ++i) {
    b[2 + i].buffer_type = MYSQL_TYPE_STRING;
    b[2 + i].buffer = energy[i];
    b[2 + i].buffer_length = std::strlen(energy[i]);
  }
  b[7].buffer_type = MYSQL_TYPE_STRING;
  b[7].buffer = const_cast<char*>(ip);
  b[7].buffer_length = sizeof ip - 1;
  if (mysql_stmt_bind_param(stmt.get(), b) != 0) {
    std::fprintf(stderr, "insert-limit: %s\n", mysql_stmt_error(stmt.get()));
    return false;
  }
  for (id = first; id < first + count; ++id) {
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
    std::fputs(
        "usage: vornakell-insert-limit HOST PORT USER PASSWORD DATABASE TABLE ROWS THREADS\n",
        stderr);
    return 2;
  }
  Target t{argv[1], static_cast<unsigned>(std::atoi(argv[2])), argv[3], argv[4], argv[5], {}};
  const std::string table = argv[6];
  const uint64_t rows = std::strtoull(argv[7], nullptr, 10);
  const int threads = std::atoi(argv[8]);
  if (threads <= 0) return 2;
  t.query = "INSERT INTO `" + table +
            "` (`modem_id`,`ts`,`summ`,`T1`,`T2`,`T3`,`T4`,`ip`) VALUES (?,?,?,?,?,?,?,?)"
            " ON DUPLICATE KEY UPDATE `modem_id`=VALUES(`modem_id`),`ts`=VALUES(`ts`),"
            "`summ`=VALUES(`summ`),`T1`=VALUES(`T1`),`T2`=VALUES(`T2`),`T3`=VALUES(`T3`),"
            "`T4`=VALUES(`T4`),`ip`=VALUES(`ip`)";
  mysql_library_init(0, nullptr, nullptr);

  std::barrier ready(threads + 1);
  std::vector<std::jthread> workers;
  std::vector<char> ok(threads, 0);
  for (int i = 0; i < threads; ++i) {
    const uint64_t first = 1 + rows * i / threads, last = 1 + rows * (i + 1) / threads;
    workers.emplace_back([&, i, first, last] { ok[i] = Worker(t, first, last - first, ready); });
  }
  ready.arrive_and_wait();
  const auto start = std::chrono::steady_clock::now();
  workers.clear();  // joins
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (char good : ok) {
    if (!good) return 1;
  }
  std::printf("rows %llu seconds %.3f rows_per_s %.0f\n", static_cast<unsigned long long>(rows),
              seconds, rows / seconds);
  return 0;
}
