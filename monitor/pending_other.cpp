// Not built yet: trap intake, events and alert buffer, control commands and
// maintenance jobs.
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"

namespace veltrane {
std::atomic<bool> AvailConversionBusy{false};
void CollectTrapResults(TMainThread&) {}
void ServeAlertBuffer(TMainThread&) {}
void LogDeviceEvent(TMainThread&, int32_t, const std::string&, int32_t, int32_t, const std::string&) {}
void LogSystemEvent(TMainThread&, int32_t, const std::string&) {}
void ExecuteControlCommand(TMainThread&, std::string_view) {}
void ImportAllDevices(TMainThread&) {}
void LoadDemoData(TMainThread&) {}
void CheckNullAvailability(TMainThread&) {}
bool ReadBackupSettings(TMainThread&) { return false; }
void DailyBackupJob(TMainThread&) {}
void ReadConvAvailTime(TMainThread&) {}
void StartAvailConversion(TMainThread&) {}
void StopAvailThread(TMainThread&) {}
}  // namespace veltrane
