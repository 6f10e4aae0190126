/*
 * Runs the daemon's worker on a thread of its own. Start launches Execute, which sleeps about 5 ms
 * between turns until Terminate is called. Each turn does three things in order: it takes a
 * pending control command, advances the state machine by one step, and runs Tick once 1000 ms have
 * passed since TickTime. The states go from init through the start delay and loading into running,
 * and a failed load is retried after 10 s. Tick reloads the registry when ReloadCountdown runs
 * out, and it steps the trap, minute and ten-second countdowns.
 */
#include "monitor/main_thread.h"

#include <pthread.h>
#include <time.h>

#include <exception>

#include "common/log_writer.h"
#include "monitor/worker_hooks.h"
#include "notify/message_rings.h"

namespace veltrane {

using common::WriteLog;

namespace {

// 4 << 20 = 4194304 bytes, the stack size Start asks for.
constexpr size_t kWorkerStackBytes = 4u << 20;

// arg is the TMainThread that Start passes. The destructor joins the thread, so the object
// outlives Execute.
void* ThreadEntry(void* arg) {
  static_cast<TMainThread*>(arg)->Execute();
  return nullptr;
}

void Sleep5ms() {
  // When a signal interrupts nanosleep, it stores the time still left in ts. Retrying with &ts
  // therefore sleeps only that remainder, about 5 ms in total.
  timespec ts{0, 5 * 1000 * 1000};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void LogConnection(const TMainThread& w) {
  WriteLog(w.Connected ? "DB1 connect ------- yes" : "DB1 connect --------- NO");
}

// Loads shared by state 2 and the reload: settings, devices, alerting tables.
// False when the devices could not be loaded.
bool LoadRegistry(TMainThread& w) {
  LoadMonitoringSettings(w);
  return LoadDevices(w);
}

void LoadAlertingTables(TMainThread& w) {
  LoadUsers(w);
  LoadUserGroups(w);
  LoadGroups(w);
  LoadCompanies(w);
  // DeviceCount is set only after LoadDevices has refilled Devices.
  w.DeviceCount = static_cast<int32_t>(w.Devices.size());
  // The release store pairs with acquire loads on other threads, so they see the timeout just read
  // from the settings.
  SnmpRequestTimeout.store(w.SnmpTimeOut, std::memory_order_release);
}

void ConnectIfNeeded(TMainThread& w) {
  if (!w.Connected) {
    WriteLog("Try connect db");
    common::ConnectDatabase(w);
  }
}

}  // namespace

TMainThread::TMainThread() {
  DbOptions = common::DaemonDbOptions([](common::TMailMessage m) { AddMail(std::move(m)); });
  // DayStamp starts at the current local day number.
  DayStamp = common::DayNumber(common::LocalNow());
}

TMainThread::~TMainThread() {
  // Stops and joins a running thread, so Execute never touches a destroyed object.
  if (started_ && !Terminated()) {
    Terminate();
    WaitFor();
  }
}

void TMainThread::Start() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  // started_ is true only when pthread_create returned 0. WaitFor and the destructor join only in
  // that case.
  started_ = pthread_create(&thread_, &attr, ThreadEntry, this) == 0;
  pthread_attr_destroy(&attr);
  if (!started_) WriteLog("ERR create worker thread");
}

void TMainThread::WaitFor() {
  if (started_) {
    pthread_join(thread_, nullptr);
    // Cleared so that a second WaitFor does not join the same thread twice.
    started_ = false;
  }
}

void TMainThread::Execute() {
  try {
    while (!Terminated()) {
      Sleep5ms();
      Turn();
    }
  } catch (const std::exception& e) {
    // Polling, recording and the heartbeat stop; the watchdog notices the
    // stale heartbeat and restarts the daemon.
    WriteLog(std::string("ERR worker stopped: ") + e.what());
  } catch (...) {
    WriteLog("ERR worker stopped");
  }
}

void TMainThread::Turn() {
  std::string command;
  if (TakeCommand(command)) ExecuteControlCommand(*this, command);
  StateStep();
  // The unsigned difference survives wrap of the millisecond counter. For example, TickTime
  // 0xFFFFFF00 and now 0x2E8 give 256 + 744 = 1000.
  if (static_cast<uint32_t>(NowMs() - TickTime) >= 1000) Tick();
}

void TMainThread::StateStep() {
  switch (Status.load(std::memory_order_relaxed)) {
    // Resets the log flags and the trap period, and clears Hist and the stopwatch. StateTime is
    // taken only after Timer.Clear.
    case stInit: {
      StartingUp = true;
      Connected = false;
      common::LogTrapEnabled.store(false, std::memory_order_release);
      common::LogThreadEnabled.store(false, std::memory_order_release);
      common::LogEmailSmsEnabled.store(false, std::memory_order_release);
      ShortestTrapPeriod.store(3600, std::memory_order_release);
      KoefTime = 60;
      WriteLog("Version 2.4.26 - 20241218");
      WriteLog("Start quorvel 002");
      WriteLog("Start status (0)");
      Hist.clear();
      Timer.Clear();
      Status = stStartDelay;
      StateTime = NowMs();
      TickTime = StateTime;
      StartDelay = ReadStartDelay(*this);
      WriteLog("End status=0 (Next=1)");
      break;
    }
    case stStartDelay: {
      uint32_t e = NowMs() - StateTime;
      if (e < StartDelay && !ForceStart) {
        // Shows the remaining whole seconds. For example, StartDelay 30000 and e = 12500 give 17.
        StartDelayLeft.store((StartDelay - e) / 1000, std::memory_order_relaxed);
        break;
      }
      LoadDemoData(*this);
      if (!LoadTodayStats(*this)) {
        WriteLog("ERROR by reading stats");
        // stStatsFailed returns here after 10 s, but StateTime was set at the failure. With
        // StartDelay 30000, the next attempt therefore comes about 30 s after the failure.
        Status = stStatsFailed;
        StateTime = NowMs();
        LogConnection(*this);
        break;
      }
      CheckNullAvailability(*this);
      Status = stLoading;
      TrapSlotCount.store(500, std::memory_order_release);
      CreateTrapSlots();
      CreateTrapThread();
      TrapThreadsCreated.store(true, std::memory_order_release);
      WriteLog("End status=1 (Next=2)");
      LogConnection(*this);
      break;
    }
    case stLoading: {
      ForceStart = false;
      QueuedCount = 0;
      // QueuedCount and the queued-address figure are reset together with the queue, so the counts
      // match the empty queue.
      PollQueue.clear();  // every device is armed afresh on entering state 3
      PollFigures.QueuedAddresses = 0;
      Timer.Clear();
      StateTime = NowMs();
      // StartingUp limits the traffic-account load and the reset catch-up to the first load of the
      // run.
      if (StartingUp) LoadTrafficAccounts(*this);
      if (!LoadRegistry(*this)) {
        WriteLog("Error by reading of database.");
        Status = stLoadFailed;
        StateTime = NowMs();
        break;
      }
      if (StartingUp) CatchUpAccountResets(*this);
      LoadAlertingTables(*this);
      int32_t n = PollThreadCount(*this);
      WriteLog("NumUsedThread=" + std::to_string(n));
      CreatePollThreads(n);
      // Published with release only after the threads exist. DispatchPollJobs reads it with
      // acquire before it uses any slot.
      PollSlotCount.store(n, std::memory_order_release);
      PollThreadsCreated.store(true, std::memory_order_release);
      StartingUp = false;
      WriteLog("Scaning start");
      ConnectIfNeeded(*this);
      Status = stRunning;
      ReloadCountdown = 300;
      ArmFirstPolls(*this);
      break;
    }
    case stRunning: {
      DayRollover(*this);
      CollectTrapResults(*this);
      // Once the stop is under way the worker neither dispatches nor collects:
      // the poll threads may still be writing their slots.
      if (!StopRequested.load(std::memory_order_acquire)) {
        DispatchPollJobs(*this);
        CollectPollResults(*this);
        if (!RepeatPollList.empty()) RepeatPollPass(*this);
      }
      // Loaded again, so a stop that arrives during the dispatch still moves to stStopping in this
      // turn. stStopped falls to default and stays there.
      if (StopRequested.load(std::memory_order_acquire)) Status = stStopping;
      break;
    }
    case stLoadFailed:
      if (static_cast<uint32_t>(NowMs() - StateTime) > 10000) Status = stLoading;
      break;
    case stStatsFailed:
      if (static_cast<uint32_t>(NowMs() - StateTime) > 10000) Status = stStartDelay;
      break;
    case stStopping:
      Status = stStopped;
      break;
    default:
      break;
  }
}

void TMainThread::Tick() {
  // A reconnect that failed in the previous tick may be tried again.
  common::AllowReconnect(*this);
  if (Status.load(std::memory_order_relaxed) == stRunning) {
    if (ReloadCountdown > 0) {
      // The reload runs on the tick that finds the countdown at 0, after 300 decrements.
      --ReloadCountdown;
    } else {
      ReloadCountdown = 300;
      if (ReadBackupSettings(*this)) {
        DailyBackupJob(*this);
        RecomputeTrafficAccounts(*this);
      }
      if (!LoadRegistry(*this)) {
        WriteLog("Error by Reading Devices");
      } else {
        LoadAlertingTables(*this);
        int32_t n = PollThreadCount(*this);
        int32_t have = PollSlotCount.load(std::memory_order_relaxed);
        if (n != have) WriteLog("NumUsedThread=" + std::to_string(n));
        // Poll threads only grow. With 40 slots and n = 24, NumUsedThread=24 is logged, but all 40
        // slots stay.
        if (n > have) {
          CreatePollThreads(n);
          PollSlotCount.store(n, std::memory_order_release);
        }
        ConnectIfNeeded(*this);
      }
    }
  }

  SchedulePolls(*this);

  int32_t c = TrapSocketCountdown.load(std::memory_order_acquire);
  // compare_exchange_weak reloads c when it fails, so the loop retries with the current value. The
  // countdown is lowered atomically and never below 0.
  while (c > 0 && !TrapSocketCountdown.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel)) {
  }

  WriteGroupSummaries(*this);

  int32_t t = TrapAliveCountdown.load(std::memory_order_acquire);
  while (t > 0 && !TrapAliveCountdown.compare_exchange_weak(t, t - 1, std::memory_order_acq_rel)) {
  }

  // The block runs when the countdown is at 0 and then restarts it at 60.
  int32_t m = MinuteCountdown.load(std::memory_order_relaxed);
  if (m > 0) {
    MinuteCountdown.store(m - 1, std::memory_order_relaxed);
  } else {
    MinuteCountdown.store(60, std::memory_order_relaxed);
    SendMacConflictNotice(*this);
    if (AvailConversionPending) {
      ReadConvAvailTime(*this);
      StartAvailConversion(*this);
    }
    if (AvailConversionRunning && !AvailConversionBusy.load(std::memory_order_acquire)) {
      AvailConversionRunning = false;
      StopAvailThread(*this);
      WriteLog("End of process availability conversion");
    }
    if (TrapAliveCountdown.load(std::memory_order_acquire) > 0 && Connected) {
      NoteLastRunDay(*this);
      uint32_t traps = NumTrap.load(std::memory_order_relaxed);
      uint32_t polls = NumPoll.load(std::memory_order_relaxed);
      // The update runs first. The insert follows only when the update succeeded but changed no
      // row, so at most one heartbeat row is created.
      if (common::ExecSql(*this, HeartbeatUpdateSql(traps, polls)) &&
          common::AffectedRows(*this) == 0)
        common::ExecSql(*this, HeartbeatInsertSql(polls, traps));
    }
  }

  // Taken after the tick's work, so the next tick starts at least 1000 ms after this one ended.
  TickTime = NowMs();

  // The alert buffer is served on the tick that finds the countdown at 0, which is every 11th
  // tick.
  if (TenSecondCountdown > 0) {
    --TenSecondCountdown;
  } else {
    TenSecondCountdown = 10;
    ServeAlertBuffer(*this);
  }
}

}  // namespace veltrane
