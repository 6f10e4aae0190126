#include "watchdog/watchdog_main.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "common/log_writer.h"
#include "watchdog/run_process.h"
#include "watchdog/watch_mail.h"
#include "watchdog/watch_thread.h"

namespace watchkpx {
namespace {

const int kHandledSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// The handler only records the signal; the main loop runs the stop steps,
// which log, start a process and join threads (none of it is safe in a
// handler).
volatile sig_atomic_t g_pendingSignal = 0;

extern "C" void HandleWatchSignal(int sig) {
  if (sig == SIGTERM) {
    g_pendingSignal = SIGTERM;
  } else if (sig == SIGQUIT) {
    if (g_pendingSignal != SIGTERM) g_pendingSignal = SIGQUIT;
  }
  // SIGHUP, SIGINT: caught, no effect.
}

std::unique_ptr<TMainThread> g_watch;

sigset_t HandledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kHandledSignals) sigaddset(&set, s);
  return set;
}

void SleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  ::nanosleep(&ts, nullptr);  // a signal ends it early
}

}  // namespace

void StartWatch() {
  WatchRunning.store(true, std::memory_order_release);
  // The threads inherit a mask that blocks the handled signals, so only the
  // main thread runs the handler.
  sigset_t set = HandledSet();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  g_watch = std::make_unique<TMainThread>();
  g_watch->Start();
  StartWatchAlerts();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void StopWatch() {
  if (g_watch) {
    g_watch->RequestStop();
    g_watch->Join();
    common::CloseDatabase(g_watch->Db);
    common::FreeDataDb(g_watch->Data);
    g_watch.reset();
  }
  StopSmsMailThreads();
}

int RunWatchdog() {
  common::SetRunningLogName("WacthKPX.log");
  for (int sig : kHandledSignals) {
    struct sigaction sa {};
    sa.sa_handler = HandleWatchSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(sig, &sa, nullptr) != 0) return 1;
  }
  // A mail server that closes its end must not end the watchdog.
  signal(SIGPIPE, SIG_IGN);
  DaemonStarted.store(false, std::memory_order_release);

  for (;;) {
    StartWatch();
    while (WatchRunning.load(std::memory_order_acquire) && g_pendingSignal == 0) SleepMs(100);
    if (g_pendingSignal == SIGQUIT) _exit(0);
    if (g_pendingSignal == SIGTERM) {
      common::WriteLog("End program");
      pid_t pid = DaemonPid.load(std::memory_order_acquire);
      if (pid > 0) {
        common::WriteLog("Kill " + std::to_string(pid));
        KillDaemon(pid);
      }
      StopWatch();
      ReapStartedCommands();
      return 0;
    }
    StopWatch();
  }
}

}  // namespace watchkpx
