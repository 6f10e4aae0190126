#pragma once
// The worker's side of the CSV import (ImportAllDevices is in worker_hooks.h).
#include <cstdint>
#include <string_view>

namespace veltrane {

class TMainThread;

// Device number of the first registry entry whose primary hostname equals
// value, when key is exactly "hostname"; -1 otherwise or when none does.
int32_t FindDeviceByKey(const TMainThread& w, std::string_view key, std::string_view value);

}  // namespace veltrane
