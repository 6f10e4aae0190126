#pragma once
// Small database helpers shared by the benchmarks (they talk to the private
// server directly, outside the daemon's session).
#include <mysql.h>

#include <string>

namespace bench {

// Runs one or more statements and throws their results away; true when all
// of them ran.
inline bool RunAll(MYSQL* h, const std::string& sql) {
  if (mysql_real_query(h, sql.data(), static_cast<unsigned long>(sql.size())) != 0) return false;
  do {
    if (MYSQL_RES* r = mysql_store_result(h)) mysql_free_result(r);
  } while (mysql_next_result(h) == 0);
  return mysql_errno(h) == 0;
}

}  // namespace bench
