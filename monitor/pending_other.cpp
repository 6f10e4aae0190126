// Not built yet: trap intake, events and alert buffer, group summaries, day
// roll-over, MAC-conflict notice, control commands and maintenance jobs.
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"

namespace veltrane {
void CollectTrapResults(TMainThread&) {}
void ServeAlertBuffer(TMainThread&) {}
void WriteGroupSummaries(TMainThread&) {}
void DayRollover(TMainThread&) {}
void RecomputeTrafficAccounts(TMainThread&) {}
void SendMacConflictNotice(TMainThread&) {}
void LogDeviceEvent(TMainThread&, int32_t, const std::string&, int32_t, int32_t, const std::string&) {}
void LogSystemEvent(TMainThread&, int32_t, const std::string&) {}
void ExecuteControlCommand(TMainThread&, std::string_view) {}
void DeleteOldErrFiles() {}
bool ReadBackupSettings(TMainThread&) { return false; }
void DailyBackupJob(TMainThread&) {}
}  // namespace veltrane
