#pragma once
// The pool of poll threads: slots 1 to 500, of which 1 to PollSlotCount are
// in use. The worker creates the pool and hands jobs to the slots; the
// orderly stop releases and frees it.
#include <array>
#include <cstdint>
#include <memory>

#include "snmp/snmp_thread.h"

namespace veltrane {

inline constexpr int32_t kPollSlotsMax = 500;

// Index 1..500; entry 0 is never used. An entry is null while its slot holds
// no thread (not created yet, or its thread could not be started).
extern std::array<std::unique_ptr<TSnmpThread>, kPollSlotsMax + 1> PollSlots;

// Slot i, or null when i is out of range or the slot holds no thread.
TSnmpThread* PollSlot(int32_t i);

// Creates a running poll thread for every slot from PollSlotCount + 1 to n
// (never beyond 500) that holds none yet, and sets PollThreadsCreated. The
// caller sets PollSlotCount afterwards. The worker's hook of the same name
// calls this.
void CreatePollThreads(int32_t n);

// The number of slots that hold a poll thread.
int32_t PollThreadsAlive();

// Clears every slot's Busy flag and asks each thread to end.
void ReleasePollSlots();
// Waits for each poll thread, then frees it.
void FreePollThreads();

}  // namespace veltrane
