#pragma once
// Process, /proc and row-count helpers shared by the benchmarks that run the
// daemon, its peers and a private MariaDB.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

inline double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline void Sleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

inline std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}


// Starts argv[0] with argv, stdin from /dev/null, stdout and stderr to
// `output`. No shell.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& output) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits up to `seconds` for pid; true when it has ended (exit code in *rc).
inline bool WaitEnded(pid_t pid, double seconds, int* rc = nullptr) {
  auto t0 = Clock::now();
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (rc) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    if (r < 0) return true;
    if (SecondsSince(t0) >= seconds) return false;
    Sleep(0.05);
  }
}

// SIGTERM, then SIGKILL after `grace` seconds.
inline void Stop(pid_t& pid, double grace) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!WaitEnded(pid, grace)) {
    kill(pid, SIGKILL);
    WaitEnded(pid, 10);
  }
  pid = -1;
}

inline int RunToEnd(const std::vector<std::string>& args, const std::string& output) {
  pid_t pid = Spawn(args, output);
  if (pid < 0) return -1;
  int rc = -1;
  WaitEnded(pid, 600, &rc);
  return rc;
}

// utime + stime in seconds from a /proc stat file; -1 when it is gone.
inline double CpuSecondsOf(const std::string& statPath) {
  std::string stat = ReadLine(statPath);
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command: state is field 3; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Of a whole process.
inline double CpuSeconds(pid_t pid) { return CpuSecondsOf("/proc/" + std::to_string(pid) + "/stat"); }

// The thread of pid that has used the most CPU time: the daemon's worker,
// once it has recorded for a while. -1 when none is found.
inline pid_t BusiestThread(pid_t pid) {
  pid_t best = -1;
  double most = -1;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const pid_t tid = std::atoi(t.path().filename().c_str());
    const double cpu = CpuSecondsOf(t.path().string() + "/stat");
    if (cpu > most) {
      most = cpu;
      best = tid;
    }
  }
  return best;
}

// Nanoseconds a thread has spent on a CPU and waiting in the run queue
// for one (/proc/PID/task/TID/schedstat).
struct TSchedStat {
  double RunNs = 0, WaitNs = 0;
};

inline TSchedStat SchedStat(pid_t pid, pid_t tid) {
  TSchedStat s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
  in >> s.RunNs >> s.WaitNs;
  return s;
}

// A field of /proc/PID/status in KiB, -1 when missing.
inline long StatusKb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
  return -1;
}

inline int FreePort(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

inline long long CountRows(MYSQL* h, const std::string& table) {
  std::string sql = "SELECT COUNT(*) FROM " + table;
  if (mysql_real_query(h, sql.data(), static_cast<unsigned long>(sql.size())) != 0) return -1;
  MYSQL_RES* r = mysql_store_result(h);
  if (!r) return -1;
  long long n = -1;
  if (MYSQL_ROW row = mysql_fetch_row(r))
    if (row[0]) n = std::atoll(row[0]);
  mysql_free_result(r);
  return n;
}

}  // namespace bench
