#pragma once
// The worker's side of the availability conversion (the hooks are in
// worker_hooks.h) and its end at the orderly stop.
#include <cstdint>
#include <memory>

#include "maintenance/avail_conversion.h"

namespace veltrane {

// The conversion thread while it exists.
extern std::unique_ptr<maintenance::TAvailThread> AvailThread;

// Hour and minute of "h:mm" (hour 4 and minute 0 where unreadable; without
// a colon the hour is 4 and the whole text is the minute).
void ParseConvAvailTime(const std::string& text, uint16_t& hour, uint16_t& minute);

// The orderly stop: asks a running conversion to stop after its current row
// and waits for it at most timeoutMs (its statements time out after 60 s).
void StopAvailThreadAtShutdown(uint32_t timeoutMs = 70000);

}  // namespace veltrane
