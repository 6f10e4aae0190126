#pragma once
// Everything the worker's states and tick call in the other parts of the
// daemon. Each routine lives in the file of the part that owns it.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "snmp/poll_threads.h"
#include "snmp/trap_receiver.h"

namespace veltrane {

class TMainThread;

// [Monitoring] settings and the poll-thread count.
void LoadMonitoringSettings(TMainThread& w);
uint32_t ReadStartDelay(TMainThread& w);
int32_t PollThreadCount(const TMainThread& w);

// Device registry, alerting tables, start-up rebuild.
bool LoadDevices(TMainThread& w);
void LoadUsers(TMainThread& w);
void LoadUserGroups(TMainThread& w);
void LoadGroups(TMainThread& w);
void LoadCompanies(TMainThread& w);
bool LoadTodayStats(TMainThread& w);
void LoadTrafficAccounts(TMainThread& w);

// Poll road.
void ArmFirstPolls(TMainThread& w);
void SchedulePolls(TMainThread& w);
void DispatchPollJobs(TMainThread& w);
void CollectPollResults(TMainThread& w);
void RepeatPollPass(TMainThread& w);

// Poll threads and trap receiver.
// (the poll-thread pool and the trap receiver are declared in the snmp/
// headers included above)

// Traps, events, summaries, day change, MAC conflicts.
void CollectTrapResults(TMainThread& w);
void ServeAlertBuffer(TMainThread& w);
void WriteGroupSummaries(TMainThread& w);
void DayRollover(TMainThread& w);
void RecomputeTrafficAccounts(TMainThread& w);
// Takes the day of the heartbeat row left by the previous run, once and
// before this run writes its own (the minute jobs call it first).
void NoteLastRunDay(TMainThread& w);
// At the first device load: the account resets of the start days that
// passed while the daemon was down, as the day change makes them.
void CatchUpAccountResets(TMainThread& w);
void SendMacConflictNotice(TMainThread& w);
// One device event (codes 1 to 10) for the subscribed users of the device's group.
void LogDeviceEvent(TMainThread& w, int32_t code, const std::string& timeLiteral,
                    int32_t deviceIndex, int32_t addressIndex, const std::string& extra);
// The rows of a system event (only code 11, free disk space, writes any).
void LogSystemEvent(TMainThread& w, int32_t code, const std::string& text);
// One line of today's MAC-conflict file.
void WriteMacConflict(const std::string& srcHostname, const std::string& srcMac,
                      const std::string& destHostname, const std::string& destMac);

// Control commands.
void ExecuteControlCommand(TMainThread& w, const std::string_view line);

// Maintenance.
// Applies every import file of DirImportCSV (the nightly job's first step).
void ImportAllDevices(TMainThread& w);
// Deletes the MAC-conflict files from 30 days back.
void DeleteOldErrFiles();
void LoadDemoData(TMainThread& w);
void CheckNullAvailability(TMainThread& w);
bool ReadBackupSettings(TMainThread& w);
void DailyBackupJob(TMainThread& w);
void ReadConvAvailTime(TMainThread& w);
void StartAvailConversion(TMainThread& w);
void StopAvailThread(TMainThread& w);
extern std::atomic<bool> AvailConversionBusy;

}  // namespace veltrane
