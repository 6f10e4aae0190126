// Not built yet: the poll scheduler, dispatcher and result recording.
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"

namespace veltrane {
void ArmFirstPolls(TMainThread&) {}
void SchedulePolls(TMainThread&) {}
void DispatchPollJobs(TMainThread&) {}
void CollectPollResults(TMainThread&) {}
void RepeatPollPass(TMainThread&) {}
}  // namespace veltrane
