/*
 * Reads section [Monitoring] of the configuration file into the worker and sizes the poll-thread
 * pool from the loaded devices. LoadMonitoringSettings first recovers the file when [Monitoring]
 * or [Database] is missing, and otherwise backs it up. It then reads the keys and writes back the
 * defaults that are absent. PollThreadCountOf grows with the number of polled addresses and
 * shrinks with the shortest poll period.
 */
#include "monitor/monitoring_settings.h"

#include <algorithm>
#include <limits>

#include "common/ini_backup.h"
#include "common/ini_file.h"
#include "common/paths.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"

namespace veltrane {

namespace {

constexpr const char* kSection = "Monitoring";

}  // namespace

void LoadMonitoringSettings(TMainThread& w) {
  {
    // This scope closes the file before recovery or backup. The second TIniFile then reads the
    // file as it stands afterwards.
    common::TIniFile ini(common::GetIniFileName());
    if (!ini.SectionExists(kSection) || !ini.SectionExists("Database"))
      common::RecoverIniFile();
    else
      common::BackupIniFile(w.StartingUp);
  }

  common::TIniFile ini(common::GetIniFileName());
  w.SnmpAttempt = ini.ReadInteger(kSection, "SnmpAttempt", 3);
  w.KoefTime = ini.ReadInteger(kSection, "KoefTime", 60);
  w.PeriodMonitor = ini.ReadInteger(kSection, "PeriodMonitor", 15);
  const int32_t trapSlots = ini.ReadInteger(kSection, "NumThreadTrap", kMaxTrapSlots);
  // NumThreadTrap is capped at 500, with no lower bound applied here.
  TrapSlotCount.store(std::min(trapSlots, kMaxTrapSlots), std::memory_order_release);
  w.SnmpTimeOut = ini.ReadInteger(kSection, "SnmpTimeOut", 10000);
  w.DateReadingDesrc = ini.ReadInteger(kSection, "DateReadingDesrc", 0);

  // A key that cannot be saved is simply not written; the value read is used.
  if (!ini.SectionExists(kSection)) {
    ini.WriteInteger(kSection, "SnmpAttempt", w.SnmpAttempt);
    ini.WriteInteger(kSection, "PeriodMonitor", w.PeriodMonitor);
    ini.WriteInteger(kSection, "SnmpTimeOut", w.SnmpTimeOut);
    ini.WriteInteger(kSection, "DateReadingDesrc", w.DateReadingDesrc);
    ini.WriteInteger(kSection, "KoefTime", w.KoefTime);
  }
  // A section that exists without KoefTime still gains the key.
  if (!ini.ValueExists(kSection, "KoefTime")) ini.WriteInteger(kSection, "KoefTime", w.KoefTime);
}

uint32_t ReadStartDelay(TMainThread& w) {
  common::TIniFile ini(common::GetIniFileName());
  const int32_t delay = ini.ReadInteger(kSection, "StartDelay", 30000);
  // The value is in milliseconds. A missing key is written back with the default 30000.
  if (!ini.ValueExists(kSection, "StartDelay")) ini.WriteInteger(kSection, "StartDelay", delay);
  return static_cast<uint32_t>(delay);
}

int32_t PollThreadCountOf(const std::vector<TMainDbRec>& devices, int32_t snmpTimeOut,
                          int32_t koefTime, int32_t snmpAttempt) {
  bool anyPolled = false;
  int64_t leastPeriod = std::numeric_limits<int64_t>::max();
  int64_t addresses = 0;
  for (const TMainDbRec& d : devices) {
    // Trap devices are skipped. Each non-empty hostname of a polled device counts as one address,
    // so a device adds 0 to 3.
    if (d.trap) continue;
    anyPolled = true;
    leastPeriod = std::min<int64_t>(leastPeriod, d.period);
    addresses += !d.hostname.empty();
    addresses += !d.hostname_alt.empty();
    addresses += !d.hostname_alt2.empty();
  }

  // Example: timeout 10000 and KoefTime 60 give scale 1. With least period 15 and 30 addresses, n
  // = (6 × 30) / 15 = 12. SnmpAttempt 3 then gives 12 × 3 × 2 = 72. If no device is polled, n
  // stays 1.
  int64_t n = 1;
  if (anyPolled && leastPeriod >= 1) {
    const int64_t timeout = snmpTimeOut > 0 ? snmpTimeOut : 10000;
    const int64_t scale = koefTime >= 1 && koefTime <= 60 ? 60 / koefTime : 1;
    int64_t divisor = leastPeriod / scale;
    if (divisor < 1) divisor = 1;
    n = ((60000 / timeout) * addresses) / divisor;
  }
  // The count is clamped both before and after the multiplication, so the result stays between 1
  // and 500.
  n = std::clamp<int64_t>(n, 1, kMaxPollSlots);
  const int64_t attempts = snmpAttempt >= 1 ? snmpAttempt : 1;
  return static_cast<int32_t>(std::clamp<int64_t>(n * attempts * 2, 1, kMaxPollSlots));
}

int32_t PollThreadCount(const TMainThread& w) {
  return PollThreadCountOf(w.Devices, w.SnmpTimeOut, w.KoefTime, w.SnmpAttempt);
}

}  // namespace veltrane
