// Section [Monitoring]: defaults, the keys written back into the file, the
// start delay, and the poll-thread count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ini_file.h"
#include "monitor/main_thread.h"
#include "monitor/monitoring_settings.h"
#include "monitor/worker_hooks.h"
#include "support/test_env.h"

namespace veltrane {
namespace {

using testsupport::TempRoot;

// Every written file starts with this section, so the cases differ only in their [Monitoring]
// part.
const char* const kDatabase = "[Database]\nServer=localhost\nName=x\n";

// LoadMonitoringSettings writes defaults back for missing keys, and the cases show that this
// depends on KoefTime. When KoefTime is missing, all five keys are written, present ones with
// their own values. When it is present, nothing else is added. NumThreadTrap and StartDelay are
// never written here.
TEST(MonitoringSettings, MissingKeysTakeDefaultsAndTheFileIsCompletedAsDescribed) {
  struct Case {
    const char* name;
    std::string monitoring;  // the file's [Monitoring] section, "" for none
    std::vector<std::pair<const char*, const char*>> written;  // keys expected afterwards
    std::vector<const char*> absent;
  } cases[] = {
      {"no section", "",
       {{"SnmpAttempt", "3"}, {"PeriodMonitor", "15"}, {"SnmpTimeOut", "10000"},
        {"DateReadingDesrc", "0"}, {"KoefTime", "60"}},
       {"NumThreadTrap", "StartDelay"}},
      {"all but KoefTime",
       "[Monitoring]\nSnmpAttempt=2\nPeriodMonitor=5\nSnmpTimeOut=4000\nDateReadingDesrc=1\n",
       {{"SnmpAttempt", "2"}, {"PeriodMonitor", "5"}, {"SnmpTimeOut", "4000"},
        {"DateReadingDesrc", "1"}, {"KoefTime", "60"}},
       {"NumThreadTrap"}},
      {"KoefTime present", "[Monitoring]\nKoefTime=30\n", {{"KoefTime", "30"}},
       {"SnmpAttempt", "NumThreadTrap"}},
  };
  for (const Case& c : cases) {
    // A fresh root for each case, so no key written by an earlier case is seen.
    TempRoot root;
    root.WriteIni(std::string(kDatabase) + c.monitoring);
    TMainThread w;
    LoadMonitoringSettings(w);
    common::TIniFile ini(root.IniPath());
    for (auto& [key, value] : c.written)
      EXPECT_EQ(ini.ReadString("Monitoring", key, "<missing>"), value) << c.name << " " << key;
    for (const char* key : c.absent)
      EXPECT_FALSE(ini.ValueExists("Monitoring", key)) << c.name << " " << key;
  }
}

// NumThreadTrap goes into the shared atomic TrapSlotCount rather than the worker, and 800 is
// capped at 500.
TEST(MonitoringSettings, ValuesAreReadAndTrapSlotsAreCappedAt500) {
  TempRoot root;
  root.WriteIni(std::string(kDatabase) +
                "[Monitoring]\nSnmpAttempt=4\nKoefTime=30\nPeriodMonitor=7\nSnmpTimeOut=2500\n"
                "DateReadingDesrc=2\nNumThreadTrap=800\n");
  TMainThread w;
  LoadMonitoringSettings(w);
  EXPECT_EQ(w.SnmpAttempt, 4);
  EXPECT_EQ(w.KoefTime, 30);
  EXPECT_EQ(w.PeriodMonitor, 7);
  EXPECT_EQ(w.SnmpTimeOut, 2500);
  EXPECT_EQ(w.DateReadingDesrc, 2);
  EXPECT_EQ(TrapSlotCount.load(), 500);

  root.WriteIni(std::string(kDatabase) + "[Monitoring]\nNumThreadTrap=20\nSnmpAttempt=x\n");
  LoadMonitoringSettings(w);
  EXPECT_EQ(TrapSlotCount.load(), 20);
  // The second load overwrites the same worker; a value that is not a number falls back to the
  // default.
  EXPECT_EQ(w.SnmpAttempt, 3);  // not a number: the default
  // TrapSlotCount outlives the test, so it is set back to 500 for later tests.
  TrapSlotCount = 500;
}

// A missing StartDelay gives 30000 and is written to the file; a present one is returned and the
// file is left byte for byte as it was.
TEST(MonitoringSettings, StartDelayIsWrittenOnlyWhenMissing) {
  TempRoot root;
  root.WriteIni(std::string(kDatabase) + "[Monitoring]\nKoefTime=60\n");
  TMainThread w;
  EXPECT_EQ(ReadStartDelay(w), 30000u);
  EXPECT_EQ(common::TIniFile(root.IniPath()).ReadString("Monitoring", "StartDelay", ""), "30000");

  root.WriteIni(std::string(kDatabase) + "[Monitoring]\nStartDelay=2000\n");
  EXPECT_EQ(ReadStartDelay(w), 2000u);
  EXPECT_EQ(root.ReadIni(), std::string(kDatabase) + "[Monitoring]\nStartDelay=2000\n");
}

// Builds count devices sharing one period, with the first 1, 2 or 3 address fields filled, so the
// fleet holds count times addresses addresses.
std::vector<TMainDbRec> Fleet(int count, int addresses, int32_t period) {
  std::vector<TMainDbRec> devices(static_cast<size_t>(count));
  for (TMainDbRec& d : devices) {
    d.period = period;
    if (addresses >= 1) d.hostname = "10.0.0.1";
    if (addresses >= 2) d.hostname_alt = "10.0.0.2";
    if (addresses >= 3) d.hostname_alt2 = "10.0.0.3";
  }
  return devices;
}

// PollThreadCountOf takes the devices, the SNMP time-out, KoefTime and the attempts. With 3
// attempts and no devices the count is still 6. Zero or negative attempts give 2. Large fleets
// stop at 500, and a time-out or KoefTime of 0 does not divide by zero.
TEST(PollThreadCount, FollowsTheFormulaWithinOneTo500) {
  struct Case {
    const char* name;
    std::vector<TMainDbRec> devices;
    int32_t timeout, koef, attempts, threads;
  } cases[] = {
      {"no devices", {}, 10000, 60, 3, 6},
      {"100 x 1 address, 900 s", Fleet(100, 1, 900), 10000, 60, 3, 6},
      {"2000 x 2 addresses, 300 s", Fleet(2000, 2, 300), 10000, 60, 3, 480},
      {"3000 x 3 addresses, 60 s", Fleet(3000, 3, 60), 10000, 60, 3, 500},
      {"30 addresses, 3600 s", Fleet(10, 3, 3600), 10000, 60, 3, 6},
      {"KoefTime 30 halves the divisor", Fleet(1000, 1, 600), 10000, 30, 1, 40},
      // Settings that would divide by 0 or give no thread.
      {"timeout 0", Fleet(100, 1, 60), 0, 60, 3, 60},
      {"KoefTime 0", Fleet(100, 1, 60), 10000, 0, 3, 60},
      {"KoefTime 120", Fleet(100, 1, 60), 10000, 120, 3, 60},
      {"period below the scale", Fleet(100, 1, 1), 10000, 20, 3, 500},
      {"attempts 0", {}, 10000, 60, 0, 2},
      {"attempts negative", {}, 10000, 60, -4, 2},
      {"timeout above a minute", Fleet(100, 1, 60), 70000, 60, 3, 6},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PollThreadCountOf(c.devices, c.timeout, c.koef, c.attempts), c.threads) << c.name;
}

// The trap device has a period of 1, which would otherwise count, yet the result equals the
// fleet's alone. A default TMainThread gives the same 480, matching the explicit 10000, 60 and 3.
TEST(PollThreadCount, TrapModeDevicesCountNeitherForThePeriodNorTheAddresses) {
  std::vector<TMainDbRec> devices = Fleet(2000, 2, 300);
  TMainDbRec trap;
  trap.trap = true;
  trap.period = 1;
  trap.hostname = "10.0.0.9";
  devices.insert(devices.begin(), trap);
  EXPECT_EQ(PollThreadCountOf(devices, 10000, 60, 3), 480);

  TMainThread w;
  w.Devices = devices;
  EXPECT_EQ(PollThreadCount(w), 480);
}

}  // namespace
}  // namespace veltrane
