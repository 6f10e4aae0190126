// Not built yet: trap intake, events and alert buffer, group summaries, day
// roll-over, MAC-conflict notice, control commands and maintenance jobs.
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"

namespace veltrane {
std::atomic<bool> AvailConversionBusy{false};
void CollectTrapResults(TMainThread&) {}
void ServeAlertBuffer(TMainThread&) {}
void WriteGroupSummaries(TMainThread&) {}
void DayRollover(TMainThread&) {}
void RecomputeTrafficAccounts(TMainThread&) {}
void SendMacConflictNotice(TMainThread&) {}
void LogDeviceEvent(TMainThread&, int32_t, const std::string&, int32_t, int32_t, const std::string&) {}
void LogSystemEvent(TMainThread&, int32_t, const std::string&) {}
void ExecuteControlCommand(TMainThread&, std::string_view) {}
void ImportAllDevices(TMainThread&) {}
void DeleteOldErrFiles() {}
void LoadDemoData(TMainThread&) {}
void CheckNullAvailability(TMainThread&) {}
void ReadConvAvailTime(TMainThread&) {}
void StartAvailConversion(TMainThread&) {}
void StopAvailThread(TMainThread&) {}
}  // namespace veltrane
