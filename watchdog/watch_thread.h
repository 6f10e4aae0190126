#pragma once
// The watch thread of watchkpx: it starts the daemon once, then counts
// changes of the wall clock's seconds value down to the heartbeat checks of
// table wd_info, and kills and restarts a daemon that has stopped beating.
//
// The logic is WatchTurn over the TMainThread state, so tests drive the
// countdowns in-process with the settable clock (common/clock.h); the
// thread only calls it once per second change.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/data_db.h"
#include "common/database.h"
#include "watchdog/run_process.h"

namespace watchkpx {

// Program-wide values shared by the main thread and the watch thread.
extern std::atomic<int32_t> DaemonPid;  // last daemon started (or adopted); 0 when none
extern std::atomic<bool> DaemonStarted;  // the first watch thread has run its start
extern std::atomic<bool> WatchRunning;   // a watch thread is wanted

// The daemon's process name for pidof and killall.
inline constexpr const char* kDaemonName = "veltrane";

enum : int32_t { kStateCounting = 0, kStateCheck = 1, kStateAfterKill = 2 };

class TMainThread {
 public:
  // State 0, the first check FirstCheckSeconds() away; reads WatchDogPeriod.
  TMainThread();
  ~TMainThread();
  TMainThread(const TMainThread&) = delete;
  TMainThread& operator=(const TMainThread&) = delete;

  void Start();        // runs Execute on a thread of its own
  void RequestStop();  // wakes every wait of the thread
  void Join();
  bool StopRequested() const { return stop_.load(std::memory_order_acquire); }
  const std::atomic<bool>* StopFlag() const { return &stop_; }
  // Sleeps up to ms; true when a stop was requested meanwhile.
  bool WaitStop(int ms);

  void Execute();

  int32_t WatchState = kStateCounting;
  bool FirstCheck = true;
  int32_t LastSecond = 99;
  int32_t Countdown = 900;
  common::TDbSession Db;  // Db.Connected, Db.MySql: open only during a check
  common::TDataDb Data;

  // Bounds of the blocking steps (tests shorten them).
  int32_t StartPauseMs = 2000;  // after the first start, before pidof
  int32_t KillWaitMs = 30000;   // for the killed daemon's orderly stop

 private:
  std::atomic<bool> stop_{false};
  std::mutex waitLock_;
  std::condition_variable waitCv_;
  std::thread thread_;
};

// The first start of the daemon (only when no daemon runs yet).
void StartDaemonOnce(TMainThread& t);
// One turn of the loop: counts a change of the clock's seconds, runs the
// check or the restart step when due.
void WatchTurn(TMainThread& t);
// The heartbeat check (state 1).
void RunCheck(TMainThread& t);
// The step after a kill (state 2, countdown at 0).
void RunRestartStep(TMainThread& t);
// Sends the daemon SIGTERM through "kill <pid>" (the system call when the
// program is missing). Never for a pid of 0 or below.
void KillDaemon(pid_t pid);

// Whether the daemon runs, as far as the watchdog can tell.
enum class TPresence { Running, NotRunning, Unknown };

struct TPidofAnswer {
  TPresence Presence = TPresence::Unknown;
  std::string Line;  // the first line pidof printed (when Running)
};

// pidof's answer from how it ended: exit code 0 with a pid line is Running,
// exit code 1 without output is NotRunning. A pidof that could not answer
// (not started, killed at its bound, ended by a signal, any other code or
// output) is Unknown: never read as "not running".
TPidofAnswer ReadPidofAnswer(const TCommandResult& result, const std::vector<std::string>& output);
// Runs "pidof veltrane" and reads its answer.
TPidofAnswer PidofDaemon();
// The daemon the watchdog started itself and has not reaped, while alive,
// runs whatever pidof says; otherwise pidof's answer holds.
TPresence DaemonPresence(TPresence pidof, bool ownChildAlive);

}  // namespace watchkpx
