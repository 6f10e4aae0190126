#pragma once
// A scratch database on the running test server and a private root folder
// whose configuration file points at it, for benchmarks that drive the
// daemon's own routines.
#include <mysql.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/bench_db.h"

namespace bench {

inline std::string ReadFirstLine(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A fresh private root folder (set as QUORVEL_ROOT) whose quorvel.ini names
// database db on the local server; extraIni is appended to the file.
inline std::string MakeScratchRoot(const std::string& db, const std::string& extraIni) {
  char rootTemplate[] = "/tmp/qvbench.XXXXXX";
  std::string root = ::mkdtemp(rootTemplate);
  for (const char* sub : {"/etc", "/var", "/var/log", "/var/log/quorvel", "/usr", "/usr/bin"})
    ::mkdir((root + sub).c_str(), 0755);
  std::ofstream(root + "/etc/quorvel.ini")
      << "[Database]\nServer=localhost\nUser=root\nPassword=\nName=" << db << "\n"
      << extraIni;
  ::setenv("QUORVEL_ROOT", root.c_str(), 1);
  return root;
}

// Connects to the server of QUORVEL_TEST_DB_DIR, creates db afresh from the
// schema and makes a root folder whose quorvel.ini names it (extraIni is
// appended). Returns the connection, or nullptr with the reason printed.
inline MYSQL* OpenScratch(const std::string& db, const std::string& extraIni, std::string& root) {
  const char* dir = std::getenv("QUORVEL_TEST_DB_DIR");
  if (!dir || !*dir) {
    std::printf("skipped: set QUORVEL_TEST_DB_DIR to a running test server "
                "(scripts/testdb.sh start DIR sql/schema.sql)\n");
    return nullptr;
  }
  const std::string socket = ReadFirstLine(std::string(dir) + "/socket");
  ::setenv("MYSQL_UNIX_PORT", socket.c_str(), 1);
  std::string error;
  MYSQL* h = ConnectRoot(socket, error);
  if (!h) {
    std::printf("skipped: %s\n", error.c_str());
    return nullptr;
  }
  if (!RunAll(h, "SET SESSION sql_mode='NO_ENGINE_SUBSTITUTION'; DROP DATABASE IF EXISTS " + db +
                     "; CREATE DATABASE " + db + "; USE " + db) ||
      !RunAll(h, SchemaText())) {
    std::printf("skipped: %s\n", mysql_error(h));
    mysql_close(h);
    return nullptr;
  }
  root = MakeScratchRoot(db, extraIni);
  return h;
}

}  // namespace bench
