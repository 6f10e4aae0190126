#pragma once
// Small database helpers shared by the benchmarks (they talk to the private
// server directly, outside the daemon's session).
#include <mysql.h>

#include <algorithm>
#include <functional>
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

// Makes database `name` afresh from the schema text, inserts `groupsInsert`
// (a whole INSERT INTO `groups` statement), then n rows of table devices in
// blocks of 1000 (`devicesInsert` up to VALUES, row(k) the parenthesised
// values of device k), and with dayRows also today's day rows. On failure
// `error` holds the server's text.
inline bool CreateBenchDatabase(MYSQL* h, const std::string& name, const std::string& schema,
                                const std::string& groupsInsert, const std::string& devicesInsert,
                                int n, const std::function<std::string(int)>& row, bool dayRows,
                                std::string& error) {
  bool ok = RunAll(h, "DROP DATABASE IF EXISTS " + name + "; CREATE DATABASE " + name +
                          " DEFAULT CHARACTER SET utf8mb4; USE " + name) &&
            RunAll(h, schema) && RunAll(h, groupsInsert);
  for (int i = 0; ok && i < n; i += 1000) {
    std::string sql = devicesInsert;
    for (int k = i; k < std::min(n, i + 1000); ++k) sql += (k > i ? "," : "") + row(k);
    ok = RunAll(h, sql);
  }
  if (ok && dayRows)
    ok = RunAll(h, "INSERT INTO day (device_id,date,availability,packetloss) "
                   "SELECT device_id,CURDATE(),100.0,0.0 FROM devices");
  if (!ok) error = mysql_error(h);
  return ok;
}

}  // namespace bench
