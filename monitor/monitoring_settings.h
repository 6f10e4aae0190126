#pragma once
// Section [Monitoring] of the configuration file and the number of poll
// threads. LoadMonitoringSettings, ReadStartDelay and PollThreadCount are
// declared in worker_hooks.h.
#include <cstdint>
#include <vector>

#include "monitor/registry_types.h"

namespace veltrane {

constexpr int32_t kMaxPollSlots = 500;
constexpr int32_t kMaxTrapSlots = 500;

// The poll-thread count for these devices and settings, from 1 to 500.
// Settings that would divide by 0 or give no thread fall back as follows: a
// timeout of 0 or below counts as the default 10000 ms, a KoefTime outside
// 1..60 as 60, a least period too short to leave a divisor of at least 1 as
// giving the divisor 1, and an SnmpAttempt below 1 as 1.
int32_t PollThreadCountOf(const std::vector<TMainDbRec>& devices, int32_t snmpTimeOut,
                          int32_t koefTime, int32_t snmpAttempt);

}  // namespace veltrane
