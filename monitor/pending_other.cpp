// Routines of the worker that are not built yet; each is replaced by its
// real definition elsewhere and its line deleted here.
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"

namespace veltrane {
bool ReadBackupSettings(TMainThread&) { return false; }
void DailyBackupJob(TMainThread&) {}
}  // namespace veltrane
