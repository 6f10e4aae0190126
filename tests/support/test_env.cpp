/*
 * Provides the database, file and environment fixtures the tests share. Before main(), a static
 * initialiser points a per-process symbolic link at the shared server's socket, found through the
 * fixture folder's socket and port files, and makes that link the client library's default, so
 * code under test connects through it. PrivateServer copies a seed data folder, runs its own
 * server process on its own socket and port, and can take over the link through MakeDefault until
 * it is destroyed. TestDb and PrivateServer use the same connect, run, query and crash-marking
 * helpers, which differ only in the socket passed to them. TempRoot and ScopedTz set environment
 * variables for one scope and restore them afterwards.
 */
#include "support/test_env.h"

#include "support/snmpd_fixture.h"

#include "common/sql_literals.h"

#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace fs = std::filesystem;

namespace testsupport {
namespace {

// The lenient mode the system's own sessions set at connect.
constexpr const char* kSessionMode = "SET SESSION sql_mode='NO_ENGINE_SUBSTITUTION'";
// A unix socket path must stay below 108 bytes.
constexpr size_t kMaxSocketPath = 100;

// Holds the message of the most recent failure of any helper here; TestDb::LastError returns it,
// and each new failure overwrites it.
std::string& LastErrorText() {
  static std::string e;
  return e;
}

std::string SourceDir() {
  // This file is tests/support/test_env.cpp under the source folder.
  std::string f = __FILE__;
  auto p = f.rfind("/tests/support/");
  // Falls back to "." when the compiled path does not contain /tests/support/, so the schema is
  // then looked up relative to the working directory.
  return p == std::string::npos ? std::string(".") : f.substr(0, p);
}

std::string SchemaPath() { return SourceDir() + "/sql/schema.sql"; }

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string ReadTrimmed(const std::string& path) { return Trimmed(ReadFile(path)); }

// The fixture's folder: QUORVEL_TEST_DB_DIR, else testdb/ of the build
// folder that holds this test program (build/tests/<program>).
std::string FixtureDir() {
  if (const char* d = std::getenv("QUORVEL_TEST_DB_DIR"); d && *d) return d;
  char buf[4096];
  // readlink does not add a terminating NUL, so the string is built from the returned length n; an
  // error gives an empty folder, and DefaultLink then stays unavailable.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  fs::path exe(std::string(buf, static_cast<size_t>(n)));
  // For build/tests/prog the result is build/testdb.
  return (exe.parent_path().parent_path() / "testdb").string();
}

std::string MakeTempDir(const std::string& pattern) {
  std::string t = pattern;
  if (!::mkdtemp(t.data())) return {};
  return t;
}

// Points `link` at `target` in one step, so a connect never finds it missing.
bool PointLink(const std::string& link, const std::string& target) {
  // A leftover .new link from an earlier run is removed first, because symlink fails on an
  // existing path; rename then swaps the link in one step.
  std::string tmp = link + ".new";
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return false;
  return ::rename(tmp.c_str(), link.c_str()) == 0;
}

// The process's default socket: a symbolic link of its own that leads to
// the shared server, or to a PrivateServer made default.
struct DefaultLink {
  std::string fixtureDir;
  std::string fixtureSocket;
  int fixturePort = 0;
  bool available = false;
  std::string linkDir;
  std::string linkPath;
  bool linkInTmp = false;

  DefaultLink() {
    fixtureDir = FixtureDir();
    if (fixtureDir.empty()) return;
    fixtureSocket = ReadTrimmed(fixtureDir + "/socket");
    std::string port = ReadTrimmed(fixtureDir + "/port");
    if (fixtureSocket.empty() || port.empty()) return;
    fixturePort = std::atoi(port.c_str());
    // The fixture counts only when both files exist, the port is positive and the socket path is
    // an actual socket, so a stale folder leaves the tests without the shared server.
    struct stat st {};
    if (fixturePort <= 0 || ::stat(fixtureSocket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
      return;
    linkDir = fixtureDir + "/links/" + std::to_string(::getpid());
    // Per-process link folders keep parallel test programs from redirecting each other's default
    // socket; a path over the limit moves the link under /tmp.
    if ((linkDir + "/mysql.sock").size() > kMaxSocketPath) {
      linkDir = MakeTempDir("/tmp/qvlink.XXXXXX");
      linkInTmp = true;
    } else {
      std::error_code ec;
      // Any folder left by an earlier process that had the same pid is cleared first.
      fs::remove_all(linkDir, ec);
      fs::create_directories(linkDir, ec);
    }
    if (linkDir.empty()) return;
    linkPath = linkDir + "/mysql.sock";
    if (!PointLink(linkPath, fixtureSocket)) return;
    ::setenv("MYSQL_UNIX_PORT", linkPath.c_str(), 1);
    ::setenv("MYSQL_TCP_PORT", std::to_string(fixturePort).c_str(), 1);
    available = true;
  }
  ~DefaultLink() {
    if (!linkDir.empty()) {
      std::error_code ec;
      fs::remove_all(linkDir, ec);
    }
  }
};

DefaultLink& Link() {
  // A function-local static builds the link on first use, so it is ready even for static
  // initialisers in other files that run before this one.
  static DefaultLink link;
  return link;
}
// Set the client library's defaults before main(), before any connection.
[[maybe_unused]] const bool kLinkReady = (Link(), true);

// Holds the PrivateServer that MakeDefault chose, or null; the destructor of that server resets
// it.
PrivateServer*& DefaultServer() {
  static PrivateServer* s = nullptr;
  return s;
}

MYSQL* Open(const std::string& socket, const std::string& db, unsigned long flags = 0) {
  MYSQL* h = mysql_init(nullptr);
  if (!h) {
    LastErrorText() = "mysql_init failed";
    return nullptr;
  }
  unsigned timeout = 5;
  // A 5 s connect timeout keeps the polling loops in Launch and Stop from hanging on a stuck
  // server.
  mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(h, MYSQL_INIT_COMMAND, kSessionMode);
  // Host "localhost" with a socket path makes the client use the unix socket, not TCP; an empty db
  // connects with no current database.
  if (!mysql_real_connect(h, "localhost", "root", "", db.empty() ? nullptr : db.c_str(), 0,
                          socket.c_str(), flags)) {
    LastErrorText() = mysql_error(h);
    mysql_close(h);
    return nullptr;
  }
  return h;
}

// Runs every statement of `sql` (several allowed) and drops their results.
bool RunAll(MYSQL* h, const std::string& sql) {
  if (mysql_real_query(h, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    LastErrorText() = mysql_error(h);
    return false;
  }
  int status = 0;
  // Every result must be fetched and freed before the next one, otherwise the connection stays out
  // of sync; mysql_next_result returns 0 while more results follow, -1 at the end and a positive
  // value on an error in a later statement.
  do {
    if (MYSQL_RES* r = mysql_store_result(h)) mysql_free_result(r);
    status = mysql_next_result(h);
  } while (status == 0);
  if (status > 0) {
    LastErrorText() = mysql_error(h);
    return false;
  }
  return true;
}

bool ExecOn(const std::string& socket, const std::string& db, const std::string& sql) {
  MYSQL* h = Open(socket, db, CLIENT_MULTI_STATEMENTS);
  if (!h) return false;
  bool ok = RunAll(h, sql);
  mysql_close(h);
  return ok;
}

Rows QueryOn(const std::string& socket, const std::string& db, const std::string& sql) {
  Rows rows;
  MYSQL* h = Open(socket, db);
  if (!h) {
    ADD_FAILURE() << "cannot connect for query: " << LastErrorText();
    return rows;
  }
  if (mysql_real_query(h, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    LastErrorText() = mysql_error(h);
    ADD_FAILURE() << "query failed: " << sql << ": " << LastErrorText();
    mysql_close(h);
    return rows;
  }
  if (MYSQL_RES* r = mysql_store_result(h)) {
    unsigned nf = mysql_num_fields(r);
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      unsigned long* lens = mysql_fetch_lengths(r);
      std::vector<std::string> cells(nf);
      for (unsigned j = 0; j < nf; ++j)
        if (row[j]) cells[j].assign(row[j], lens[j]);
      rows.push_back(std::move(cells));
    }
    mysql_free_result(r);
  }
  mysql_close(h);
  return rows;
}

std::string CreateDbOn(const std::string& socket, const std::string& name) {
  std::string schema = ReadFile(SchemaPath());
  if (schema.empty()) {
    ADD_FAILURE() << "schema not found: " << SchemaPath();
    return name;
  }
  std::string q = common::QuoteIdentifier(name);
  // The database is dropped and created again, so a name reused from an earlier run starts empty;
  // USE makes the schema's tables land in it.
  std::string sql = "DROP DATABASE IF EXISTS " + q + "; CREATE DATABASE " + q +
                    " DEFAULT CHARACTER SET utf8mb4; USE " + q + ";\n" + schema;
  if (!ExecOn(socket, "", sql))
    ADD_FAILURE() << "cannot create database " << name << ": " << LastErrorText();
  // The name is returned even when creation failed; the failure reaches the test only through
  // ADD_FAILURE.
  return name;
}

std::string FindServerProgram() {
  for (const char* p : {"/usr/sbin/mariadbd", "/usr/bin/mariadbd", "/usr/sbin/mysqld",
                        "/usr/bin/mysqld"})
    if (::access(p, X_OK) == 0) return p;
  // The bare name is returned when none of the listed paths is executable.
  return "mariadbd";
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  // The port is released again before the server binds it, so another process can take it in
  // between; Launch retries for that reason.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool WaitExit(int pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // ECHILD also counts as exited, because then there is no child left to wait for.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Makes each PrivateServer folder unique within one process, together with the pid in its name.
std::atomic<int> g_serverCounter{0};

// Closes the table in the server, then sets the "crashed" bit of the state
// header of its index file (the byte after the 24-byte base header and the
// 2-byte open count).
bool MarkCrashedOn(const std::string& socket, const std::string& dataDir, const std::string& db,
                   const std::string& table) {
  // FLUSH TABLES makes the server write out and close the table files, so the byte written below
  // is not overwritten by the server's own copy.
  if (!ExecOn(socket, db, "FLUSH TABLES " + common::QuoteIdentifier(table))) return false;
  std::string path = dataDir + "/" + db + "/" + table + ".MYI";
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    LastErrorText() = "cannot open " + path;
    return false;
  }
  constexpr off_t kChangedByte = 26;
  constexpr unsigned char kStateCrashed = 2;
  unsigned char b = 0;
  bool ok = ::pread(fd, &b, 1, kChangedByte) == 1;
  // The bit is ORed in, so the other state bits in that byte stay as they were.
  b |= kStateCrashed;
  ok = ok && ::pwrite(fd, &b, 1, kChangedByte) == 1;
  ::close(fd);
  if (!ok) LastErrorText() = "cannot write " + path;
  return ok;
}

}  // namespace

// ---------------------------------------------------------------- files

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file gives an empty string, which callers such as CreateDbOn and DefaultLink read as
  // "not there".
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  return CountLines(lines, text) > 0;
}

int CountLines(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines)
    if (l == text) ++n;
  return n;
}

// ---------------------------------------------------------------- TempRoot

std::time_t LocalTimeT(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime decide whether daylight saving time applies on that date in the current TZ.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::time_t FixedNoon() { return LocalTimeT(2024, 3, 5, 12, 0, 0); }

std::string LocalMinuteText(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// The previous TZ is saved so the destructor can restore it or unset it again; tzset makes the C
// time functions read the new value.
ScopedTz::ScopedTz(const char* tz) {
  if (const char* old = std::getenv("TZ")) {
    had_ = true;
    old_ = old;
  }
  ::setenv("TZ", tz, 1);
  ::tzset();
}

ScopedTz::~ScopedTz() {
  if (had_)
    ::setenv("TZ", old_.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TempRoot::TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  // TMPDIR is honoured when set and not empty, otherwise /tmp.
  path_ = MakeTempDir(base + "/quorvel-root.XXXXXX");
  if (path_.empty()) {
    ADD_FAILURE() << "cannot create a temporary root";
    return;
  }
  std::error_code ec;
  fs::create_directories(path_ + "/etc", ec);
  fs::create_directories(path_ + "/var/log/quorvel", ec);
  fs::create_directories(path_ + "/usr/bin", ec);
  // The previous root is remembered so the destructor can put it back, or unset the variable when
  // there was none.
  if (const char* old = std::getenv("QUORVEL_ROOT")) {
    hadOldRoot_ = true;
    oldRoot_ = old;
  }
  ::setenv("QUORVEL_ROOT", path_.c_str(), 1);
  // A worker that passes its start delay opens the trap port: keep parallel
  // tests off the real port 162 and off each other's ports.
  if (!std::getenv("QUORVEL_TRAP_PORT")) {
    if (uint16_t port = FreeUdpPort("0.0.0.0")) {
      ::setenv("QUORVEL_TRAP_PORT", std::to_string(port).c_str(), 1);
      setTrapPort_ = true;
    }
  }
}

TempRoot::~TempRoot() {
  if (setTrapPort_) ::unsetenv("QUORVEL_TRAP_PORT");
  if (hadOldRoot_)
    ::setenv("QUORVEL_ROOT", oldRoot_.c_str(), 1);
  else
    ::unsetenv("QUORVEL_ROOT");
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
}

std::string TempRoot::IniPath() const { return path_ + "/etc/quorvel.ini"; }
std::string TempRoot::IniBakPath() const { return path_ + "/etc/quorvel_ini.bak"; }
std::string TempRoot::LogDir() const { return path_ + "/var/log/quorvel/"; }
std::string TempRoot::BinDir() const { return path_ + "/usr/bin/"; }

void TempRoot::WriteIni(const std::string& text) const { WriteFile(IniPath(), text); }
std::string TempRoot::ReadIni() const { return ReadFile(IniPath()); }

std::string TempRoot::ReadLog(const std::string& name) const { return ReadFile(LogDir() + name); }

std::vector<std::string> TempRoot::LogLines(const std::string& name) const {
  // Strips a leading date such as "5-3-24 " or "05-03-24 12:00:00 " so tests can compare message
  // text alone; lines without that prefix are kept whole.
  static const std::regex prefix(R"(^\d{1,2}-\d{1,2}-\d{2}(?: \d{2}:\d{2}:\d{2})? )");
  std::vector<std::string> lines;
  std::istringstream in(ReadLog(name));
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, prefix)) line = line.substr(m.length(0));
    lines.push_back(line);
  }
  return lines;
}

// ---------------------------------------------------------------- TestDb

bool TestDb::Available() { return Link().available; }
std::string TestDb::Socket() { return Link().fixtureSocket; }
int TestDb::Port() { return Link().fixturePort; }
std::string TestDb::DataDir() { return Link().fixtureDir + "/data"; }
std::string TestDb::LastError() { return LastErrorText(); }

std::string TestDb::CreateDatabase(const std::string& name) {
  if (!Available()) {
    ADD_FAILURE() << "no test database server";
    return name;
  }
  return CreateDbOn(Socket(), name);
}

std::string TestDb::NameForTest() {
  std::string raw = "t";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    raw += "_";
    raw += info->test_suite_name();
    raw += "_";
    raw += info->name();
  } else {
    raw += "_pid" + std::to_string(::getpid());
  }
  std::string name;
  // Any character that is not a letter or digit becomes '_', so "Suite.Name/1" gives
  // "Suite_Name_1".
  for (char c : raw) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  // Names over 60 characters keep their first 50 and gain '_' plus 8 hex digits of the name's
  // hash, which makes 59; long names that share a prefix still differ.
  if (name.size() > 60) {
    size_t h = std::hash<std::string>{}(name);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%08zx", h & 0xffffffffu);
    name = name.substr(0, 50) + "_" + hex;
  }
  return name;
}

std::string TestDb::CreateDatabaseForTest() { return CreateDatabase(NameForTest()); }

std::string TestDb::IniDatabaseSection(const std::string& db) {
  return "[Database]\nServer=localhost\nUser=root\nPassword=\nName=" + db + "\n";
}

bool TestDb::Exec(const std::string& db, const std::string& sql) {
  return ExecOn(Socket(), db, sql);
}

std::string TestDb::CreateLoginUser(const std::string& db, const std::string& prefix) {
  // Because users live on the whole server, the database name in the user name keeps tests apart;
  // an empty string signals failure.
  const std::string user = prefix + db;  // users are server-wide: one per test
  return Exec(db, "CREATE USER '" + user + "'@'localhost' IDENTIFIED BY 'Right-1'") ? user : "";
}

Rows TestDb::Query(const std::string& db, const std::string& sql) {
  return QueryOn(Socket(), db, sql);
}

std::string TestDb::Value(const std::string& db, const std::string& sql) {
  Rows r = Query(db, sql);
  // Gives an empty string when there is no row or no column, the same as a NULL cell.
  if (r.empty() || r[0].empty()) return {};
  return r[0][0];
}

bool TestDb::MarkCrashed(const std::string& db, const std::string& table) {
  return MarkCrashedOn(Socket(), DataDir(), db, table);
}

void TestDb::Stop() {
  // Only a PrivateServer made default can be stopped or started; the shared server is left running
  // for the other tests.
  if (PrivateServer* s = PrivateServer::Default())
    s->Stop();
  else
    ADD_FAILURE() << "the shared test server is never stopped: use a PrivateServer";
}

bool TestDb::Start() {
  if (PrivateServer* s = PrivateServer::Default()) return s->Start();
  ADD_FAILURE() << "the shared test server is never stopped: use a PrivateServer";
  return false;
}

bool TestDb::Restart() {
  if (PrivateServer* s = PrivateServer::Default()) return s->Restart();
  ADD_FAILURE() << "the shared test server is never stopped: use a PrivateServer";
  return false;
}

// ---------------------------------------------------------------- PrivateServer

PrivateServer::PrivateServer(const std::string& tag) {
  DefaultLink& link = Link();
  if (!link.available) return;
  // The tag, pid and counter keep servers apart within a process and across parallel processes.
  dir_ = link.fixtureDir + "/private/" + tag + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(g_serverCounter.fetch_add(1));
  std::error_code ec;
  fs::remove_all(dir_, ec);
  fs::create_directories(dir_ + "/tmp", ec);
  dataDir_ = dir_ + "/data";
  std::string seed = link.fixtureDir + "/seed";
  // Each server starts from a copy of the seed data, so what it writes never changes the seed or
  // another server's data.
  fs::copy(seed, dataDir_, fs::copy_options::recursive, ec);
  if (ec) {
    ADD_FAILURE() << "cannot copy " << seed << ": " << ec.message();
    return;
  }
  socket_ = dir_ + "/mysql.sock";
  // A path over the limit moves the socket into a new /tmp folder, which the destructor recognises
  // by its prefix and removes.
  if (socket_.size() > kMaxSocketPath) {
    std::string t = MakeTempDir("/tmp/qvps.XXXXXX");
    socket_ = t + "/mysql.sock";
  }
  WriteFile(dir_ + "/socket", socket_ + "\n");
  ok_ = Launch();
}

PrivateServer::~PrivateServer() {
  // A default server first points the link back at the shared socket, so later connections do not
  // reach a stopped server.
  if (DefaultServer() == this) {
    DefaultServer() = nullptr;
    DefaultLink& link = Link();
    if (link.available) PointLink(link.linkPath, link.fixtureSocket);
  }
  if (Running()) Stop();
  // Kill follows when a clean Stop did not end the process.
  if (Running()) Kill();
  std::error_code ec;
  if (socket_.rfind("/tmp/qvps.", 0) == 0) fs::remove_all(fs::path(socket_).parent_path(), ec);
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// Signal 0 only checks that the process still exists.
bool PrivateServer::Running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

bool PrivateServer::Launch() {
  const std::string prog = FindServerProgram();
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A restart keeps the earlier port on its first attempt; the following attempts ask for a new
    // one after a bind failure.
    if (port_ == 0 || attempt > 0) port_ = FreePort();
    ::unlink(socket_.c_str());
    std::vector<std::string> args = {
        prog,
        "--no-defaults",
        "--datadir=" + dataDir_,
        "--socket=" + socket_,
        "--port=" + std::to_string(port_),
        "--bind-address=127.0.0.1",
        "--user=root",
        "--skip-log-bin",
        "--skip-name-resolve",
        "--myisam-recover-options=OFF",
        "--pid-file=" + dir_ + "/mariadbd.pid",
        "--log-error=" + dir_ + "/error.log",
        "--tmpdir=" + dir_ + "/tmp",
        "--character-set-server=utf8mb4",
        "--collation-server=utf8mb4_general_ci",
        "--innodb-flush-log-at-trx-commit=0",
        "--innodb-doublewrite=0",
    };
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string out = dir_ + "/mariadbd.out";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session keeps signals sent to the test's process group, such as Ctrl-C, away from
    // the server, which is ended through Stop or Kill.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << prog << ": " << std::strerror(rc);
      return false;
    }
    pid_ = pid;
    // The pid is also written to a file in the server's folder, alongside the socket file written
    // by the constructor.
    WriteFile(dir_ + "/pid", std::to_string(pid_) + "\n");

    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool exited = false;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited = true;
        break;
      }
      // The server is ready once a connection over its socket works; an early exit ends the wait
      // instead.
      if (MYSQL* h = Open(socket_, "")) {
        mysql_close(h);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!exited) {
      Kill();
      ADD_FAILURE() << "private server did not answer within 60 s";
      return false;
    }
    pid_ = 0;
    std::string log = ReadFile(dir_ + "/error.log");
    // Only a port conflict in the error log leads to another try; any other early exit is reported
    // with the log.
    if (log.find("Address already in use") == std::string::npos &&
        log.find("Bind on TCP/IP port") == std::string::npos) {
      ADD_FAILURE() << "private server failed to start:\n" << log;
      return false;
    }
  }
  ADD_FAILURE() << "private server found no free port";
  return false;
}

bool PrivateServer::Start() {
  if (dataDir_.empty()) return false;
  if (Running()) return true;
  return Launch();
}

void PrivateServer::Stop() {
  if (!Running()) return;
  // A SQL SHUTDOWN is tried first; SIGTERM is the fallback when no connection can be made.
  if (MYSQL* h = Open(socket_, "")) {
    mysql_query(h, "SHUTDOWN");
    mysql_close(h);
  } else {
    ::kill(pid_, SIGTERM);
  }
  // Waits up to 30 s for a clean exit before SIGKILL and another 10 s.
  if (!WaitExit(pid_, std::chrono::seconds(30))) {
    ::kill(pid_, SIGKILL);
    WaitExit(pid_, std::chrono::seconds(10));
  }
  pid_ = 0;
}

void PrivateServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  WaitExit(pid_, std::chrono::seconds(10));
  pid_ = 0;
}

void PrivateServer::MakeDefault() {
  DefaultLink& link = Link();
  if (!link.available || socket_.empty()) {
    ADD_FAILURE() << "no default socket to redirect";
    return;
  }
  if (!PointLink(link.linkPath, socket_)) ADD_FAILURE() << "cannot redirect the default socket";
  // DefaultServer is set even when redirecting the link failed; that failure is reported only
  // through ADD_FAILURE.
  DefaultServer() = this;
}

PrivateServer* PrivateServer::Default() { return DefaultServer(); }

bool PrivateServer::MarkCrashed(const std::string& db, const std::string& table) {
  return MarkCrashedOn(socket_, dataDir_, db, table);
}

std::string PrivateServer::CreateDatabase(const std::string& name) {
  return CreateDbOn(socket_, name);
}

bool PrivateServer::Exec(const std::string& db, const std::string& sql) {
  return ExecOn(socket_, db, sql);
}

Rows PrivateServer::Query(const std::string& db, const std::string& sql) {
  return QueryOn(socket_, db, sql);
}

}  // namespace testsupport
