// Routines of the worker that are not built yet; each is replaced by its
// real definition elsewhere and its line deleted here.
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"

namespace veltrane {
std::atomic<bool> AvailConversionBusy{false};
void WriteGroupSummaries(TMainThread&) {}
void DayRollover(TMainThread&) {}
void RecomputeTrafficAccounts(TMainThread&) {}
void SendMacConflictNotice(TMainThread&) {}
void ImportAllDevices(TMainThread&) {}
void DeleteOldErrFiles() {}
void LoadDemoData(TMainThread&) {}
void CheckNullAvailability(TMainThread&) {}
bool ReadBackupSettings(TMainThread&) { return false; }
void DailyBackupJob(TMainThread&) {}
void ReadConvAvailTime(TMainThread&) {}
void StartAvailConversion(TMainThread&) {}
void StopAvailThread(TMainThread&) {}
}  // namespace veltrane
