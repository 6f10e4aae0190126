#include "watchdog/watch_thread.h"

#include <signal.h>

#include <chrono>
#include <vector>

#include "common/clock.h"
#include "common/log_writer.h"
#include "common/log_safe.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "watchdog/run_process.h"
#include "watchdog/watch_config.h"
#include "watchdog/watch_mail.h"

namespace watchkpx {

std::atomic<int32_t> DaemonPid{0};
std::atomic<bool> DaemonStarted{false};
std::atomic<bool> WatchRunning{false};

namespace {

const std::vector<std::string> kHeartbeatColumns = {"time_to_sec(TIMEDIFF(NOW(),time))",
                                                     "num_poll", "num_trap", "backup"};

int64_t WholeOrZero(const std::string& text) {
  int64_t v = 0;
  return common::ParseInt64(text, v) ? v : 0;
}

// A pidof that could not answer leaves the step undone: it is never taken
// for "not running", which would start a second daemon.
void LogNoAnswer(const std::string& skipped) {
  common::WriteLog(std::string("pidof ") + kDaemonName + " gave no answer: " + skipped);
}

void StartDaemonAgain(TMainThread& t) {
  common::WriteLog(common::DaemonPath());
  pid_t pid = StartDaemonProcess(common::DaemonPath());
  DaemonPid.store(pid > 0 ? pid : 0, std::memory_order_release);
}

}  // namespace

TMainThread::TMainThread() {
  Countdown = FirstCheckSeconds();
  Db.DbOptions = WatchDbOptions();
  ReadWatchDogPeriod();
}

TMainThread::~TMainThread() {
  RequestStop();
  Join();
}

void TMainThread::Start() {
  stop_.store(false, std::memory_order_release);
  thread_ = std::thread([this] { Execute(); });
}

void TMainThread::RequestStop() {
  {
    std::lock_guard<std::mutex> g(waitLock_);
    stop_.store(true, std::memory_order_release);
  }
  waitCv_.notify_all();
}

void TMainThread::Join() {
  if (thread_.joinable()) thread_.join();
}

bool TMainThread::WaitStop(int ms) {
  std::unique_lock<std::mutex> lk(waitLock_);
  return waitCv_.wait_for(lk, std::chrono::milliseconds(ms > 0 ? ms : 0),
                          [this] { return StopRequested(); });
}

void TMainThread::Execute() {
  try {
    common::WriteLogBlank();
    common::WriteLog("Watch KPX Start");
    if (!DaemonStarted.load(std::memory_order_acquire)) StartDaemonOnce(*this);
  } catch (...) {
    common::WriteLog("Error start of watch");
  }
  while (!StopRequested()) {
    // The countdowns count changes of the clock's seconds value: sleep to
    // the next change instead of polling, and run a due check at once. The
    // turn reads the seconds through common::NowTime, which is this same
    // clock, so the second waited for is the second seen.
    int waitMs = 5;
    if (WatchState != kStateCheck) {
      auto now = std::chrono::system_clock::now().time_since_epoch();
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1000;
      waitMs = static_cast<int>(1000 - ms) + 2;
    }
    if (WaitStop(waitMs)) break;
    try {
      WatchTurn(*this);
    } catch (...) {
      common::WriteLog("Error in watch turn");
    }
  }
}

TPidofAnswer ReadPidofAnswer(const TCommandResult& result, const std::vector<std::string>& output) {
  TPidofAnswer answer;
  std::string first;
  for (const auto& line : output)
    if (!line.empty()) {
      first = line;
      break;
    }
  if (!result.Started || !result.Exited) return answer;
  if (result.Code == 0 && FirstPid(first) > 0) {
    answer.Presence = TPresence::Running;
    answer.Line = first;
  } else if (result.Code == 1 && first.empty()) {
    answer.Presence = TPresence::NotRunning;
  }
  return answer;
}

TPidofAnswer PidofDaemon() {
  std::vector<std::string> out;
  TCommandResult result;
  RunProcess(std::string("pidof ") + kDaemonName, true, &out, &result);
  return ReadPidofAnswer(result, out);
}

TPresence DaemonPresence(TPresence pidof, bool ownChildAlive) {
  return ownChildAlive ? TPresence::Running : pidof;
}

void KillDaemon(pid_t pid) {
  if (pid <= 0) return;
  if (RunProcess("kill " + std::to_string(pid), false, nullptr) == 0) ::kill(pid, SIGTERM);
}

void StartDaemonOnce(TMainThread& t) {
  // Never a second daemon: one that already runs is watched, not started.
  TPidofAnswer running = PidofDaemon();
  if (running.Presence == TPresence::Running) {
    common::WriteLog(std::string(kDaemonName) + " is already running");
    common::WriteLog("PID : " + common::LogSafe(running.Line));
    DaemonPid.store(FirstPid(running.Line), std::memory_order_release);
    DaemonStarted.store(true, std::memory_order_release);
    return;
  }
  if (running.Presence == TPresence::Unknown) {
    // DaemonStarted stays False: the next check tries the start again.
    LogNoAnswer("start skipped until the next check");
    return;
  }
  common::WriteLog(common::DaemonPath() + " &");
  pid_t pid = StartDaemonProcess(common::DaemonPath());
  DaemonPid.store(pid > 0 ? pid : 0, std::memory_order_release);
  common::WriteLog("ThreadID=" + std::to_string(pid));
  t.WaitStop(t.StartPauseMs);
  TPidofAnswer line = PidofDaemon();
  if (line.Presence == TPresence::Running)
    common::WriteLog("PID : " + common::LogSafe(line.Line));
  else
    common::WriteLog("AList=0");
  DaemonStarted.store(true, std::memory_order_release);
}

void WatchTurn(TMainThread& t) {
  ReapStartedCommands();
  switch (t.WatchState) {
    case kStateCounting:
    case kStateAfterKill: {
      int32_t second = common::LocalNow().tm_sec;
      if (second == t.LastSecond) return;
      t.LastSecond = second;
      if (t.Countdown > 0) {
        --t.Countdown;
        return;
      }
      if (t.WatchState == kStateCounting)
        t.WatchState = kStateCheck;
      else
        RunRestartStep(t);
      return;
    }
    case kStateCheck:
      RunCheck(t);
      return;
    default:
      t.WatchState = kStateCounting;
      return;
  }
}

void RunCheck(TMainThread& t) {
  t.Countdown = EffectivePeriod(EventsCfg()->WatchDogPeriod);
  t.WatchState = kStateCounting;

  // A first start that pidof kept from happening is tried here. A daemon
  // started now has not beaten yet: its first check comes as after a restart.
  if (!DaemonStarted.load(std::memory_order_acquire)) {
    StartDaemonOnce(t);
    if (DaemonStarted.load(std::memory_order_acquire)) {
      t.Countdown = 900;
      return;
    }
  }

  // Opens the connection (re-reading the settings) and reads the heartbeat.
  bool ok = common::SelectColumns(t.Db, "wd_info", kHeartbeatColumns, t.Data);
  if (!ok) {
    std::string text = std::string("Error SqlSel ") + " " + "MySql server may be down!";
    common::WriteLog(text);
    QueueWatchMail(text, EventsCfg()->SmtpDest);
    common::WriteLog("Close DB");
    try {
      common::CloseDatabase(t.Db);
    } catch (...) {
      common::WriteLog("Error by close DB");
    }
    WatchRunning.store(false, std::memory_order_release);
    return;
  }
  auto cfg = EventsCfg();
  if (t.FirstCheck) {
    QueueWatchMail("Start watchkpx, 1.sqlsel OK", cfg->SmtpDest);
    t.FirstCheck = false;
  }

  const bool haveRow = t.Data.size() >= 4 && !t.Data[0].empty();
  int64_t age = 0, polls = 0, traps = 0, backup = 0;
  bool stuck = true;
  if (haveRow) {
    polls = WholeOrZero(t.Data[1][0]);
    traps = WholeOrZero(t.Data[2][0]);
    backup = WholeOrZero(t.Data[3][0]);
    // A row without a time (NULL or empty) tells nothing of the daemon's
    // health: it counts as stuck, not as a heartbeat of age 0.
    bool known = common::ParseInt64(t.Data[0][0], age);
    if (!known) age = 0;
    stuck = !known || (backup != 0 ? age >= 901 : age >= 121);
  }

  std::string state = "time_diff=" + std::to_string(age) + "," + "num_poll=" +
                      std::to_string(polls) + "," + "num_trap=" + std::to_string(traps);
  common::WriteLog(state);

  if (stuck && cfg->Enabled) {
    t.WatchState = kStateAfterKill;
    QueueWatchMail(haveRow ? state : std::string("count_wd=0"), cfg->SmtpDest);
    TPidofAnswer running = PidofDaemon();
    pid_t pid = DaemonPid.load(std::memory_order_acquire);
    switch (DaemonPresence(running.Presence, OwnChildAlive(pid))) {
      case TPresence::Running:
        if (pid > 0) {
          common::WriteLog("Kill " + std::to_string(pid));
          KillDaemon(pid);
        }
        t.Countdown = 60;
        break;
      case TPresence::NotRunning:
        common::WriteLog(std::string(kDaemonName) + " is not running");
        t.Countdown = 60;
        break;
      case TPresence::Unknown:
        // Nothing was killed, so no restart step: the next check decides
        // again (Countdown holds the period).
        LogNoAnswer("kill skipped until the next check");
        t.WatchState = kStateCounting;
        break;
    }
  } else if (!stuck && backup != 0) {
    t.Countdown = 900;
  }
  common::CloseDatabase(t.Db);
}

void RunRestartStep(TMainThread& t) {
  pid_t pid = DaemonPid.load(std::memory_order_acquire);
  common::WriteLog("WaitProcess ..." + std::to_string(pid));
  int code = -1;
  if (pid > 0) {
    TWaitResult w = WaitProcess(pid, t.KillWaitMs, t.StopFlag());
    code = w.Code;
    // Once collected the pid may be reused by any process: forget it.
    if (w.Collected) {
      int32_t expected = pid;
      DaemonPid.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    }
  }
  common::WriteLog("ExitCode=" + std::to_string(code));
  if (t.StopRequested()) return;

  TPidofAnswer running = PidofDaemon();
  // Asked after pidof, so a daemon of ours that pidof missed still counts:
  // never a start while our own child lives.
  pid_t own = DaemonPid.load(std::memory_order_acquire);
  const bool ownAlive = OwnChildAlive(own);
  switch (DaemonPresence(running.Presence, ownAlive)) {
    case TPresence::Running:
      common::WriteLog("Running process: " + (running.Presence == TPresence::Running
                                                  ? common::LogSafe(running.Line)
                                                  : std::to_string(own)));
      RunProcess(std::string("killall -9 ") + kDaemonName, false, nullptr);
      // An unreaped child of ours cannot be another process under a reused
      // pid: kill it directly too, whether or not killall could run or
      // finds it by name.
      if (ownAlive) ::kill(own, SIGKILL);
      t.Countdown = 60;
      return;
    case TPresence::Unknown:
      LogNoAnswer("start skipped, tried again in 60 s");
      t.Countdown = 60;
      return;
    case TPresence::NotRunning:
      break;
  }
  StartDaemonAgain(t);
  t.Countdown = 900;
  t.WatchState = kStateCounting;
}

}  // namespace watchkpx
