#pragma once
// Small database helpers shared by the benchmarks (they talk to the private
// server directly, outside the daemon's session).
#include <mysql.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace bench {

// The socket of the running test server whose folder QUORVEL_TEST_DB_DIR
// names, also set as MYSQL_UNIX_PORT for the daemon's own connections; ""
// when the variable is unset or empty or the folder holds no server.
inline std::string TestServerSocket() {
  const char* dir = std::getenv("QUORVEL_TEST_DB_DIR");
  if (!dir || !*dir) return "";
  std::ifstream in(std::string(dir) + "/socket");
  std::string socket;
  std::getline(in, socket);
  if (!socket.empty()) ::setenv("MYSQL_UNIX_PORT", socket.c_str(), 1);
  return socket;
}

// A root connection over the socket that takes several statements at once;
// nullptr with the server's text in `error` when it cannot be made.
inline MYSQL* ConnectRoot(const std::string& socket, std::string& error) {
  MYSQL* h = mysql_init(nullptr);
  if (!mysql_real_connect(h, nullptr, "root", "", nullptr, 0, socket.c_str(),
                          CLIENT_MULTI_STATEMENTS)) {
    error = mysql_error(h);
    mysql_close(h);
    return nullptr;
  }
  return h;
}

// A root connection to the test server of QUORVEL_TEST_DB_DIR; nullptr
// with the reason in `why` when there is none to use.
inline MYSQL* ConnectTestServer(std::string& why) {
  const std::string socket = TestServerSocket();
  if (socket.empty()) {
    why = "set QUORVEL_TEST_DB_DIR to the folder of a running test server";
    return nullptr;
  }
  return ConnectRoot(socket, why);
}

// The text of sql/schema.sql.
inline std::string SchemaText() {
  std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/sql/schema.sql");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
