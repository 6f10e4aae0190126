#pragma once
// Test environment: a temporary root for /etc and /var/log/quorvel, and the
// private MariaDB servers the tests run against.
//
// The CTest fixture `testdb` (scripts/testdb.sh) starts one server for the
// whole run; QUORVEL_TEST_DB_DIR names its folder (without it, the build
// folder's testdb/ is used when a server runs there). Before main() this
// library points the client library's defaults (MYSQL_UNIX_PORT,
// MYSQL_TCP_PORT) at that server, so the unchanged setting Server=localhost
// of a test's configuration file reaches it. Connector/C reads those
// variables once, at its first use: a test must not set them itself.
//
// Tests run as separate processes in parallel: give every test a database
// of its own (CreateDatabaseForTest), and never stop the shared server. A
// test that needs a server to go down and come back uses a PrivateServer.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace testsupport {

using Rows = std::vector<std::vector<std::string>>;

// A temporary folder holding etc/, var/log/quorvel/ and usr/bin/, made the
// system's root through QUORVEL_ROOT for the object's lifetime.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& Path() const { return path_; }  // no trailing slash
  std::string IniPath() const;                       // etc/quorvel.ini
  std::string IniBakPath() const;                    // etc/quorvel_ini.bak
  std::string LogDir() const;                        // var/log/quorvel/ (trailing slash)
  std::string BinDir() const;                        // usr/bin/ (trailing slash)

  void WriteIni(const std::string& text) const;
  std::string ReadIni() const;
  // Content of var/log/quorvel/<name>; empty when the file is missing.
  std::string ReadLog(const std::string& name) const;
  // Lines of that log with the "D-M-YY hh:nn:ss " (or midnight "D-M-YY ")
  // prefix removed; a blank line stays an empty string.
  std::vector<std::string> LogLines(const std::string& name) const;
  // Lines of the running log of the daemon (quorvellin.log).
  std::vector<std::string> RunningLog() const { return LogLines("quorvellin.log"); }

 private:
  std::string path_;
  std::string oldRoot_;
  bool hadOldRoot_ = false;
  bool setTrapPort_ = false;
};

// The local time of a civil date and time (for the settable wall clock).
std::time_t LocalTimeT(int year, int month, int day, int hour, int minute, int second);
// 2024-03-05 12:00:00 local time: far from midnight, so "today" is fixed.
std::time_t FixedNoon();
// t as local "YYYY-MM-DD hh:mm".
std::string LocalMinuteText(std::time_t t);

// Sets the process's time zone (TZ) for the object's lifetime.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// Whole-file helpers.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);  // empty when missing
bool FileExists(const std::string& path);
// True when some line equals text exactly.
bool HasLine(const std::vector<std::string>& lines, const std::string& text);
// Number of lines equal to text.
int CountLines(const std::vector<std::string>& lines, const std::string& text);

// The shared private server of the fixture.
class TestDb {
 public:
  static bool Available();
  static std::string Socket();  // its unix socket
  static int Port();            // its TCP port on 127.0.0.1
  static std::string DataDir();  // its data folder (database files)

  // Creates database `name` afresh (dropped first when it exists) from
  // sql/schema.sql and returns its name. Fails the test on error.
  static std::string CreateDatabase(const std::string& name);
  // CreateDatabase with a name made from the running test's suite and name.
  static std::string CreateDatabaseForTest();
  static std::string NameForTest();

  // "[Database]\nServer=localhost\nUser=root\nPassword=\nName=<db>\n"
  static std::string IniDatabaseSection(const std::string& db);

  // Statements on a connection of the test's own (not the session under
  // test), with the same lenient sql_mode as the system's sessions.
  static bool Exec(const std::string& db, const std::string& sql);
  static Rows Query(const std::string& db, const std::string& sql);  // NULL as ""
  static std::string Value(const std::string& db, const std::string& sql);  // first cell
  static std::string LastError();
  // A server-wide user prefix + db whose password is "Right-1", for tests of
  // a refused login; its name, or "" when it could not be made.
  static std::string CreateLoginUser(const std::string& db, const std::string& prefix);

  // Marks a MyISAM table of `db` as crashed, as the server does after a
  // failed write: the next statement on it fails with error 145 until the
  // table is repaired (the servers never recover tables on their own).
  static bool MarkCrashed(const std::string& db, const std::string& table);

  // Stop/start the server that this process's default socket leads to.
  // Only a PrivateServer made default can be stopped this way; the shared
  // server stays up for the other tests, and asking for it fails the test.
  static void Stop();
  static bool Start();
  static bool Restart();
};

// A server of the test's own, on its own data folder, socket and port,
// started from the fixture's pristine data folder. For tests that stop the
// server, kill it or damage its files.
class PrivateServer {
 public:
  explicit PrivateServer(const std::string& tag = "srv");
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  bool Ok() const { return ok_; }  // installed and started once
  bool Start();                     // same folder, socket and port
  void Stop();                      // clean shutdown, waited for
  void Kill();                      // SIGKILL, waited for
  bool Restart() { Stop(); return Start(); }
  bool Running() const;

  const std::string& Socket() const { return socket_; }
  int Port() const { return port_; }
  const std::string& DataDir() const { return dataDir_; }
  int Pid() const { return pid_; }  // the server process, 0 when stopped

  // Makes Server=localhost of this process lead to this server until the
  // object ends (or another server is made default).
  void MakeDefault();

  std::string CreateDatabase(const std::string& name);
  bool Exec(const std::string& db, const std::string& sql);
  Rows Query(const std::string& db, const std::string& sql);
  bool MarkCrashed(const std::string& db, const std::string& table);

  static PrivateServer* Default();  // the one made default, or nullptr

 private:
  bool Launch();
  std::string dir_, dataDir_, socket_;
  int port_ = 0;
  int pid_ = 0;
  bool ok_ = false;
};

}  // namespace testsupport

// Opens a test that needs the shared server: fails it when the fixture
// should be there (running under CTest), skips it otherwise.
#define QUORVEL_REQUIRE_TEST_DB()                                            \
  do {                                                                       \
    if (!::testsupport::TestDb::Available()) {                               \
      if (std::getenv("QUORVEL_TEST_DB_DIR"))                                \
        FAIL() << "test database server not reachable";                      \
      GTEST_SKIP() << "no test database server (run through ctest)";         \
    }                                                                        \
  } while (0)
