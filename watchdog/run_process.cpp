/*
 * Starts and collects the watchdog's child processes without a shell. A command line is split into
 * blank-separated words and spawned with a clean signal state. The waiting path pipes the child's
 * standard output back, reads it under a 10 s bound, and then collects the child with WaitProcess.
 * The non-waiting path records the pid in a mutex-guarded list that ReapStartedCommands later
 * reaps pid by pid. OwnChildAlive looks at a child without reaping it, so WaitProcess can still
 * take its status, and WaitProcess uses a pidfd when it has one so it can also wait for processes
 * that are not its children.
 */
#include "watchdog/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/log_safe.h"
#include "common/log_writer.h"
#include "common/numbers.h"

// Passed to every spawn, so each child gets the watchdog's own environment.
extern char** environ;

namespace watchkpx {
namespace {

// Single bound in milliseconds for both reading a waited command's output and waiting for it to
// end afterwards.
constexpr int kCommandTimeoutMs = 10000;

// Every read or change of g_started happens under this lock.
std::mutex g_startedLock;
std::vector<pid_t> g_started;

// operator>> skips any run of whitespace, so "  pidof   x " gives {"pidof","x"}; a blank line
// gives no words.
std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// Spawns program with a clean signal state and no inherited descriptors
// beyond 0-2; stdoutFd, when >= 0, becomes the child's standard output.
int Spawn(const std::string& program, const std::vector<std::string>& args, bool searchPath,
          int stdoutFd, pid_t& pid) {
  // The pointers point into args, which outlives the spawn call; the final nullptr ends argv as
  // posix_spawn requires.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags posix_spawn ignores the mask and default-disposition attributes set above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the new descriptor 1, so the O_CLOEXEC pipe end still becomes the
  // child's stdout.
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdoutFd, STDOUT_FILENO);
  // Closes every descriptor from 3 upward in the child, including the original pipe end after its
  // dup2.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // posix_spawnp searches PATH; both calls return an error number instead of setting errno, which
  // is why rc goes to strerror.
  int rc = searchPath ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ)
                      : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // Callers treat pid 0 as "not started".
  if (rc != 0) pid = 0;
  return rc;
}

void LogStartError(const std::string& program, int err) {
  common::WriteLog("Error run " + common::LogSafe(program) + ": " + std::strerror(err));
}

// Exit code as is, minus the signal number for a signal (SIGKILL gives -9), -1 otherwise.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// -1 with errno ENOSYS when the headers have no pidfd_open; the kernel may also refuse at run
// time.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

// "1234 567" gives 1234; "", "abc", "0" or "-5" give 0.
pid_t FirstPid(const std::string& line) {
  auto words = SplitWords(line);
  int32_t v = 0;
  if (words.empty() || !common::ParseInt32(words[0], v) || v <= 0) return 0;
  return static_cast<pid_t>(v);
}

pid_t RunProcess(const std::string& commandLine, bool wait, std::vector<std::string>* output,
                 TCommandResult* result) {
  if (output) output->clear();
  if (result) *result = TCommandResult{};
  auto words = SplitWords(commandLine);
  if (words.empty()) return 0;
  // A word holding '/' is used as a path as is.
  const bool search = words[0].find('/') == std::string::npos;

  if (!wait) {
    pid_t pid = 0;
    // stdoutFd -1: the child keeps the watchdog's own stdout.
    int rc = Spawn(words[0], words, search, -1, pid);
    if (rc != 0) {
      LogStartError(words[0], rc);
      return 0;
    }
    // Only pids recorded here are reaped by ReapStartedCommands, so the daemon's status is never
    // taken there.
    std::lock_guard<std::mutex> g(g_startedLock);
    g_started.push_back(pid);
    return pid;
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    LogStartError(words[0], errno);
    return 0;
  }
  pid_t pid = 0;
  int rc = Spawn(words[0], words, search, fds[1], pid);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    LogStartError(words[0], rc);
    return 0;
  }
  if (result) result->Started = true;

  // Read its output until it closes it, within the bound.
  std::string text;
  // The deadline is fixed once, and each poll waits only the time left, so many small reads still
  // end within 10 s in total.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCommandTimeoutMs);
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A poll of 0 means the bound passed; other poll errors stop reading without counting as a
      // timeout.
      timedOut = n == 0;
      break;
    }
    char buf[4096];
    ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    // 0 is end-of-file; a read error also ends the loop.
    if (r <= 0) break;
    text.append(buf, static_cast<size_t>(r));
  }
  ::close(fds[0]);
  if (timedOut) ::kill(pid, SIGKILL);

  // A child that closed its stdout but still runs gets another 10 s; a second timeout kills it and
  // waits 1 s more.
  TWaitResult w = WaitProcess(pid, timedOut ? 1000 : kCommandTimeoutMs, nullptr);
  if (w.TimedOut) {
    ::kill(pid, SIGKILL);
    w = WaitProcess(pid, 1000, nullptr);
  }

  if (output) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      // "123\r\n" gives "123"; a last line without a newline is still kept.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      output->push_back(line);
    }
  }
  if (w.Collected && w.Code != 0) common::WriteLog("AProcess.ExitCode=" + std::to_string(w.Code));
  // A signal death leaves Exited false, so result only reports a child that ended by itself before
  // the read bound.
  if (result && !timedOut && w.Exited) {
    result->Exited = true;
    result->Code = w.Code;
  }
  return pid;
}

pid_t StartDaemonProcess(const std::string& path) {
  pid_t pid = 0;
  // argv[0] is the path itself with no PATH search; the pid is not recorded in g_started.
  int rc = Spawn(path, {path}, false, -1, pid);
  if (rc != 0) {
    LogStartError(path, rc);
    return 0;
  }
  return pid;
}

void ReapStartedCommands() {
  std::lock_guard<std::mutex> g(g_startedLock);
  for (auto it = g_started.begin(); it != g_started.end();) {
    int status = 0;
    pid_t r = ::waitpid(*it, &status, WNOHANG);
    // r equal to the pid means reaped; ECHILD means it is gone or not ours; 0 means still running,
    // so it is kept.
    if (r == *it || (r < 0 && errno == ECHILD))
      it = g_started.erase(it);
    else
      ++it;
  }
}

bool OwnChildAlive(pid_t pid) {
  if (pid <= 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended child to be collected; si_pid stays 0 while it
  // runs (or is stopped).
  for (;;) {
    // WNOWAIT keeps the status for WaitProcess.
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0) return info.si_pid == 0;
    // Any error other than EINTR, such as ECHILD for a foreign or already reaped pid, reads as not
    // alive.
    if (errno != EINTR) return false;
  }
}

TWaitResult WaitProcess(pid_t pid, int timeoutMs, const std::atomic<bool>* stop) {
  TWaitResult res;
  // A pid of 0 or less is reported as collected, so the caller forgets it.
  if (pid <= 0) {
    res.Collected = true;
    return res;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // stop is checked once per step, so a stop is noticed within about 100 ms.
  auto stopped = [&] { return stop && stop->load(std::memory_order_acquire); };
  // A pidfd becomes readable when the process ends, child or not; without
  // one, ask waitpid in short steps.
  int pfd = OpenPidFd(pid);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      res.Code = DecodeStatus(status);
      res.Exited = WIFEXITED(status);
      res.Collected = true;
      break;
    }
    if (r < 0 && errno != EINTR) {
      // Not a child of ours (or collected already): wait for it to be gone.
      if (pfd < 0 || errno != ECHILD) {
        res.Collected = true;
        break;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || stopped()) {
      res.TimedOut = true;
      break;
    }
    // Steps are at most 100 ms for poll and 50 ms for sleep; 30 ms left gives a 30 ms step.
    int step = static_cast<int>(left < 100 ? left : 100);
    if (pfd >= 0) {
      pollfd p{pfd, POLLIN, 0};
      int n = ::poll(&p, 1, step);
      // For our own child, readiness leads back to waitpid on the next turn, which reaps it.
      if (n > 0 && r < 0) {
        // Ended, and not ours to collect.
        res.Collected = true;
        break;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(step < 50 ? step : 50));
    }
  }
  if (pfd >= 0) ::close(pfd);
  return res;
}

}  // namespace watchkpx
