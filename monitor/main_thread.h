#pragma once
// The daemon's single worker: database connection, [Monitoring] settings,
// device registry, poll queue, alerting tables and group accumulators. Its
// loop runs 5 ms turns of a small state machine plus a tick that comes at
// least 1000 ms after the end of the previous tick's work.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/data_db.h"
#include "common/daemon_flags.h"
#include "common/database.h"
#include "monitor/poll_figures.h"
#include "monitor/registry_types.h"
#include "monitor/alerting_types.h"

namespace veltrane {

using common::TDataDb;
struct TAccountSums;  // monitor/traffic_accounts.cpp

// Worker states.
enum : uint8_t {
  stInit = 0,
  stStartDelay = 1,
  stLoading = 2,
  stRunning = 3,
  stLoadFailed = 100,
  stStatsFailed = 101,
  stStopping = 202,
  stStopped = 203,
};

class TMainThread : public common::TDbSession {
 public:
  TMainThread();
  ~TMainThread() override;

  // Thread control. Start runs Execute on a thread of its own (4 MiB stack).
  void Start();
  void Terminate() { terminated_.store(true, std::memory_order_release); }
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  void WaitFor();

  // The thread body: turns until terminated. Tests drive Turn() directly.
  void Execute();
  void Turn();          // one turn without its 5 ms sleep
  void StateStep();     // step 3 of a turn
  void Tick();          // the tick's work (steps 1 to 8)
  uint32_t NowMs() const { return Timer.NowMs(); }

  // --- state (start value after construction) ---
  std::atomic<uint8_t> Status{stInit};
  bool ForceStart = false;
  int32_t DeviceCount = 0;
  int32_t SnmpAttempt = 3;
  int32_t DateReadingDesrc = 0;
  std::atomic<uint32_t> StartDelayLeft{0};
  uint32_t StateTime = 0;
  uint32_t TickTime = 0;
  uint32_t StartDelay = 30000;
  common::TStopwatch Timer;
  int32_t PeriodMonitor = 15;
  int32_t KoefTime = 60;
  int32_t SnmpTimeOut = 10000;
  std::deque<int32_t> PollQueue;        // Hist indices waiting for a poll slot
  std::vector<int32_t> RepeatPollList;  // Hist indices whose failed poll waits for a repeat
  TPollFigures PollFigures;             // running sums of the queue for the repeat estimate
  std::time_t NextBackupTime = 0;
  uint16_t ConvAvailHour = 0;
  uint16_t ConvAvailMinute = 0;
  bool AvailConversionPending = false;
  bool AvailConversionRunning = false;
  std::string LastBackupTime;
  uint16_t TenSecondCountdown = 10;
  TDataDb Users, UserGroups, LogRows, Groups, Companies, Accounts, AccountsAlt, AccountsAlt2;
  uint32_t DayStamp = 0;
  int32_t ReloadCountdown = 0;
  int32_t QueuedCount = 0;
  std::vector<TGroupsPar> GroupsPar;
  // Daily alert counts per company, one array per channel: entries are only
  // appended; the day change zeroes them.
  std::vector<TWatchWarning> MailLimits, SmsLimits;
  // Per-day stats sums kept between traffic-account recomputations.
  std::shared_ptr<TAccountSums> AccountSums;
  // Addresses (device_id, 0..2) whose unusable start day has been logged:
  // once per run, not at every recomputation and day change.
  std::set<std::pair<int32_t, int>> BadStartDaysLogged;
  // The day of the last heartbeat before this run (-1: none, or unreadable),
  // taken once before this run's first heartbeat replaces it: the start-up
  // catches up the account resets of the days the daemon was down.
  int64_t LastRunDay = -1;
  bool LastRunDayTaken = false;

  // The device registry: Devices is refilled at every load, Hist only grows.
  // Hold indices into them, never references, across anything that can add
  // a device.
  std::vector<TMainDbRec> Devices;
  std::vector<THist> Hist;
  TRegistryIndex RegistryIndex;

 private:
  std::atomic<bool> terminated_{false};
  pthread_t thread_{};
  bool started_ = false;
};

// The control line handed from the main thread to the worker.
void HandCommand(const std::string& line);
bool TakeCommand(std::string& line);  // worker side: copy and clear in one step

// The worker's heartbeat statements for the watchdog.
std::string HeartbeatUpdateSql(uint32_t numTrap, uint32_t numPoll);
std::string HeartbeatInsertSql(uint32_t numPoll, uint32_t numTrap);

}  // namespace veltrane
