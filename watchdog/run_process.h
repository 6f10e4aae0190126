#pragma once
// Starting and collecting the processes of the watchdog: the daemon and the
// system commands pidof, kill and killall. Nothing goes through a shell.
//
// Every child starts with an empty signal mask and default dispositions (the
// watch thread blocks the signals the main thread handles, and a blocked
// SIGTERM would survive exec) and inherits no descriptor beyond 0, 1 and 2.
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

namespace watchkpx {

// What a command run with wait came to. Only a command that ended by itself
// with an exit code has answered; one that could not be started, was killed
// at the bound, ended by a signal or could not be collected has not.
struct TCommandResult {
  bool Started = false;  // the program could be started
  bool Exited = false;   // it ended by itself with an exit code, within the bound
  int Code = -1;         // that exit code (when Exited)
};

// Runs a command line: the first blank-separated word is the program (looked
// up in PATH when it holds no '/'), the others its arguments. Without wait it
// returns once the process has started; the process is reaped later by
// ReapStartedCommands. With wait it collects the lines the process writes to
// its standard output into output (cleared first) and waits for its end
// (bounded: a command still running after 10 s is killed); a nonzero exit
// code is logged as "AProcess.ExitCode=", and result (when given) tells how
// it ended. Returns the process id, or 0 when the program could not be
// started (logged).
pid_t RunProcess(const std::string& commandLine, bool wait, std::vector<std::string>* output,
                 TCommandResult* result = nullptr);

// Starts the daemon at path without waiting; 0 when it could not be started
// (logged). The caller owns the pid and collects it with WaitProcess.
pid_t StartDaemonProcess(const std::string& path);

// Collects the commands started without waiting that have ended, each by
// its own pid, so the daemon's exit status is never taken by mistake.
void ReapStartedCommands();

// The outcome of waiting for a process.
struct TWaitResult {
  int Code = -1;          // exit code; minus the signal that ended it; -1 when
                          // no child could be collected
  bool Collected = false; // the pid was reaped (or is no child of ours): forget it
  bool TimedOut = false;  // still running when the bound or the stop came
  bool Exited = false;    // reaped here after ending with an exit code (Code)
};

// Waits at most timeoutMs for pid to end, returning early when stop is set.
// pid must be above 0.
TWaitResult WaitProcess(pid_t pid, int timeoutMs, const std::atomic<bool>* stop);

// True while pid is a child of this process that has not ended. It reaps
// nothing, so the exit status stays for WaitProcess; a pid that is no child
// of ours (or is collected already) gives false.
bool OwnChildAlive(pid_t pid);

// The first word of a pidof line as a pid (0 when it is none).
pid_t FirstPid(const std::string& line);

}  // namespace watchkpx
