#pragma once
// Process-wide state of the daemon shared between the main thread, the
// worker and the poll and trap threads. Each value is read and written
// through its atomic; hand-offs use release/acquire.
#include <atomic>
#include <cstdint>

namespace veltrane {

extern std::atomic<bool> StopRequested;
extern std::atomic<bool> StopSignalled;
extern std::atomic<int32_t> MinuteCountdown;
extern std::atomic<int32_t> TrapAliveCountdown;
extern std::atomic<uint32_t> NumTrap;
extern std::atomic<uint32_t> NumPoll;
extern std::atomic<bool> PollThreadsCreated;
extern std::atomic<bool> TrapThreadsCreated;
extern std::atomic<int32_t> PollSlotCount;
extern std::atomic<int32_t> SnmpRequestTimeout;
extern std::atomic<int32_t> TrapSlotCount;
extern std::atomic<int32_t> TrapSocketCountdown;
extern std::atomic<int32_t> ShortestTrapPeriod;

}  // namespace veltrane
