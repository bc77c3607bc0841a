#pragma once

// Owners of the client library's handles: each closes or frees its handle when it goes.

#include <mysql.h>

#include <memory>

namespace vornakell {

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, MysqlCloser>;
using ResultPtr = std::unique_ptr<MYSQL_RES, MysqlCloser>;

}  // namespace vornakell
