/*
 * Defines, with their starting values, the process-wide atomics the header declares; as
 * namespace-scope atomics with constant initializers they hold these values before any thread
 * starts.
 */
#include "common/daemon_flags.h"

namespace veltrane {

std::atomic<bool> StopRequested{false};
std::atomic<bool> StopSignalled{false};
std::atomic<int32_t> MinuteCountdown{60};
std::atomic<int32_t> TrapAliveCountdown{10};
std::atomic<uint32_t> NumTrap{0};
std::atomic<uint32_t> NumPoll{0};
std::atomic<bool> PollThreadsCreated{false};
std::atomic<bool> TrapThreadsCreated{false};
std::atomic<int32_t> PollSlotCount{0};
std::atomic<int32_t> SnmpRequestTimeout{10000};
std::atomic<int32_t> TrapSlotCount{500};
std::atomic<int32_t> TrapSocketCountdown{0};
std::atomic<int32_t> ShortestTrapPeriod{3600};

}  // namespace veltrane
