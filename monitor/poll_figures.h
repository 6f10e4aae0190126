#pragma once
// Running figures of the poll road. The repeat estimate reads them instead of
// walking the poll queue and the whole registry for every failed poll, which
// during a mass outage would cost a registry walk per repeat entry.
#include <cstddef>
#include <cstdint>
#include <limits>

namespace veltrane {

struct TPollFigures {
  // Non-empty addresses of the devices whose entries are in PollQueue,
  // counted as entries go in and out. The scheduler counts them afresh on
  // every tick, so a reload that changed a device's addresses is caught up
  // on the same tick.
  int64_t QueuedAddresses = 0;
  // Least PollCountdown of the enabled polled devices with a valid Hist
  // entry, as the scheduler's walk left it. Anything else that moves a
  // polled countdown clears LeastCountdownKnown; a registry whose size
  // changed since the count is counted again before use.
  int32_t LeastCountdown = std::numeric_limits<int32_t>::max();
  bool LeastCountdownKnown = false;
  size_t DevicesCounted = 0;
  size_t HistCounted = 0;
};

}  // namespace veltrane
