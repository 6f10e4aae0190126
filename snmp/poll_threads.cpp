#include "snmp/poll_threads.h"

#include <algorithm>
#include <string>

#include "common/log_writer.h"
#include "common/daemon_flags.h"

namespace veltrane {

std::array<std::unique_ptr<TSnmpThread>, kPollSlotsMax + 1> PollSlots;

TSnmpThread* PollSlot(int32_t i) {
  if (i < 1 || i > kPollSlotsMax) return nullptr;
  return PollSlots[static_cast<size_t>(i)].get();
}

void CreatePollThreads(int32_t n) {
  int32_t from = std::max(PollSlotCount.load(std::memory_order_acquire), 0) + 1;
  int32_t to = std::min(n, kPollSlotsMax);
  for (int32_t i = from; i <= to; ++i) {
    auto& slot = PollSlots[static_cast<size_t>(i)];
    if (slot) continue;  // a slot keeps the thread it already holds
    slot = TSnmpThread::Create(true);
    // Without its thread a slot would hold its first job for ever: leave it
    // empty so the dispatcher passes over it.
    if (!slot) common::WriteLog("ERR create poll thread " + std::to_string(i));
  }
  PollThreadsCreated.store(true, std::memory_order_release);
}

int32_t PollThreadsAlive() {
  int32_t n = 0;
  for (const auto& slot : PollSlots)
    if (slot && slot->Running()) ++n;
  return n;
}

void ReleasePollSlots() {
  for (auto& slot : PollSlots) {
    if (!slot) continue;
    slot->Busy.store(false, std::memory_order_release);
    slot->Terminate();
  }
}

void FreePollThreads() {
  for (auto& slot : PollSlots) {
    if (!slot) continue;
    slot->Terminate();
    slot->WaitFor();
    slot.reset();
  }
  PollThreadsCreated.store(false, std::memory_order_release);
}

}  // namespace veltrane
