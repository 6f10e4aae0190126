// Not built yet: the poll threads and the trap receiver.
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"

namespace veltrane {
void CreatePollThreads(TMainThread&, int32_t) {}
void ReleasePollSlots() {}
void FreePollThreads() {}
void CreateTrapSlots() {}
void CreateTrapThread() {}
void FreeTrapThread() {}
void FreeTrapSlots() {}
}  // namespace veltrane
