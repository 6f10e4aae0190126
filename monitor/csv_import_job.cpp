// The worker's side of the CSV import: the registry answers the hostname
// key, the worker's own connection carries the statements.
#include <exception>

#include "common/daemon_flags.h"
#include "common/log_writer.h"
#include "maintenance/csv_import.h"
#include "monitor/csv_import_job.h"
#include "monitor/device_registry.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"

namespace veltrane {

// Device number of the first registry entry whose primary hostname equals
// the value, for the key column "hostname" only (case counts); -1 otherwise.
int32_t FindDeviceByKey(const TMainThread& w, std::string_view key, std::string_view value) {
  if (key != "hostname") return -1;
  int32_t i = DeviceIndexByHostname(w, value);
  return i < 0 ? -1 : w.Devices[static_cast<size_t>(i)].device_id;
}

void ImportAllDevices(TMainThread& w) {
  common::RunLoggingErrors("ImportAllDevices", [&] {
    maintenance::TImportContext ctx{
        w,
        [&w](std::string_view k, std::string_view v) { return FindDeviceByKey(w, k, v); },
        maintenance::ImportFolder(),
        [] { return StopRequested.load(std::memory_order_acquire); }};
    maintenance::ImportAllFiles(ctx);
  });
}

}  // namespace veltrane
