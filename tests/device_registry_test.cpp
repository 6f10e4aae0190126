// The device registry against a real MariaDB: the load of table devices, the
// period rule, the links between Devices and Hist across reloads, and the
// lookups by MAC, hostname and id. The worker object is driven directly.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <limits>

#include "common/clock.h"
#include "common/data_db.h"
#include "common/database.h"
#include "common/sql_literals.h"
#include "monitor/device_registry.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"
#include "support/test_env.h"

namespace veltrane {
namespace {

using testsupport::HasLine;
using testsupport::TempRoot;
using testsupport::FixedNoon;
using testsupport::TestDb;


// Fixes the wall clock to FixedNoon for each test and restores it in TearDown. PeriodMonitor 15
// with KoefTime 60 makes the default period 15 x 60 = 900 s.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::SetWallClockForTest(FixedNoon);
    db_ = TestDb::CreateDatabaseForTest();
    root_.WriteIni(TestDb::IniDatabaseSection(db_));
    w_.PeriodMonitor = 15;
    w_.KoefTime = 60;
    w_.StartingUp = false;
  }
  void TearDown() override { common::SetWallClockForTest({}); }

  void Sql(const std::string& sql) { ASSERT_TRUE(TestDb::Exec(db_, sql)) << TestDb::LastError(); }

  // UPDATE statements the worker's own session has sent so far.
  int UpdatesSent() {
    common::TDataDb t;
    EXPECT_TRUE(common::SelectQuery(w_, "show session status like 'Com_update'", 2, t));
    return t.size() == 2 && !t[1].empty() ? std::stoi(t[1][0]) : -1;
  }

  const THist& HistOf(int32_t deviceId) {
    int32_t h = HistIndexByDeviceId(w_, deviceId);
    // A missing id fails the test here. at(-1) then throws instead of reading outside the vector.
    EXPECT_GE(h, 0) << deviceId;
    return w_.Hist.at(h);
  }
  const TMainDbRec& DeviceOf(int32_t deviceId) {
    int32_t i = DeviceIndexById(w_, deviceId);
    EXPECT_GE(i, 0) << deviceId;
    return w_.Devices.at(i);
  }

  TempRoot root_;
  std::string db_;
  TMainThread w_;
};

// PeriodSeconds turns the stored text into seconds and sets fixUp when the table row is due for
// repair.
TEST(PeriodRule, StoredMinutesBecomeSecondsAndBadValuesTheDefault) {
  struct Case {
    const char* stored;
    int32_t koefTime;
    int32_t seconds;
    bool fixUpDue;
  } cases[] = {
      {"", 60, 900, true},     // NULL
      {"0", 60, 900, true},
      {"x", 60, 900, true},
      {"99999999999", 60, 900, true},  // not a 32-bit number
      {"5", 60, 300, false},
      {"5", 30, 300, false},  // stored minutes are always times 60
      {"", 30, 450, true},    // only the default uses KoefTime
      {"-5", 60, 900, false},  // would poll on every tick; the table keeps it
      {"35791395", 60, 900, false},  // 2147483700 s does not fit
      {"35791394", 60, 2147483640, false},
  };
  // Worked values: "5" gives 5 x 60 = 300 s, whatever KoefTime is. An empty value with KoefTime 30
  // gives the default 15 x 30 = 450 s. 35791394 x 60 = 2147483640 still fits in int32, while
  // 35791395 x 60 = 2147483700 does not and falls back to 900 without a repair.
  for (const Case& c : cases) {
    // fixUp starts as the opposite of the expected result, which proves that PeriodSeconds sets it
    // in both directions.
    bool fixUp = !c.fixUpDue;
    EXPECT_EQ(PeriodSeconds(c.stored, 15, c.koefTime, fixUp), c.seconds) << c.stored;
    EXPECT_EQ(fixUp, c.fixUpDue) << c.stored;
  }
}

TEST_F(RegistryTest, LoadConvertsColumnsAndFixesEmptyPeriodsWithOneUpdate) {
  // With KoefTime 30 the default is 450 s. Device 1 is all NULLs, device 2 has zeros, device 3 is
  // valid and device 4 is negative.
  w_.KoefTime = 30;
  Sql("INSERT INTO devices (device_id,period,trap,enabled,read_gps,read_temp_volt,read_location,"
      "accounting_start,accounting_start_alt,accounting_start_alt2,last_rx,last_rx2,health,"
      "group_id) VALUES (1,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,4294967297,'NuLl',256,4)");
  Sql("INSERT INTO devices (device_id,period,trap,enabled,read_gps,read_temp_volt,read_location,"
      "last_rx2,mac,v3_privacy) VALUES (2,0,0,0,0,0,1,NULL,'00:AA',258)");
  Sql("INSERT INTO devices (device_id,period,last_rx2) VALUES (3,5,'77')");
  Sql("INSERT INTO devices (device_id,period) VALUES (4,-5)");
  const int before = UpdatesSent();

  ASSERT_TRUE(LoadDevices(w_));
  ASSERT_EQ(w_.Devices.size(), 4u);
  // The NULL period of device 1 and the zero period of device 2 are repaired together by a single
  // UPDATE. Device 4's -5 is not repaired.
  EXPECT_EQ(UpdatesSent() - before, 1);

  const TMainDbRec& d1 = DeviceOf(1);
  EXPECT_EQ(d1.period, 450);  // PeriodMonitor 15 x KoefTime 30
  EXPECT_TRUE(d1.trap);
  EXPECT_TRUE(d1.enabled);
  EXPECT_TRUE(d1.read_gps);
  EXPECT_TRUE(d1.read_temp_volt);
  EXPECT_FALSE(d1.read_location);
  // NULL accounting fields load as 1. NULL trap, enabled, read_gps and read_temp_volt load as
  // true, while a NULL read_location loads as false.
  EXPECT_EQ(d1.accounting_start, 1);
  EXPECT_EQ(d1.accounting_start_alt, 1);
  EXPECT_EQ(d1.accounting_start_alt2, 1);
  // 4294967297 is 2^32 + 1, so its low 32 bits give 1. The text 'NuLl' counts as "null" in any
  // letter case.
  EXPECT_EQ(d1.last_rx, 1u);  // low 32 bits
  EXPECT_TRUE(d1.NoLastRx2);
  EXPECT_EQ(d1.last_rx2, 0u);
  EXPECT_EQ(d1.group_id, 4);
  // 256 keeps its low 8 bits, giving 0. By the same rule, v3_privacy 258 becomes 258 - 256 = 2
  // below.
  EXPECT_EQ(HistOf(1).Health, 0);  // 256 keeps its low 8 bits

  const TMainDbRec& d2 = DeviceOf(2);
  EXPECT_EQ(d2.period, 450);
  EXPECT_FALSE(d2.trap);
  EXPECT_FALSE(d2.enabled);
  EXPECT_FALSE(d2.read_gps);
  EXPECT_FALSE(d2.read_temp_volt);
  EXPECT_TRUE(d2.read_location);
  EXPECT_FALSE(d2.NoLastRx2);  // an SQL NULL is no "null" text
  EXPECT_EQ(d2.v3_privacy, 2);
  EXPECT_EQ(DeviceOf(3).period, 300);
  EXPECT_EQ(DeviceOf(3).last_rx2, 77u);
  EXPECT_EQ(DeviceOf(4).period, 450);  // negative: the default, never every tick

  auto periods = TestDb::Query(db_, "SELECT period FROM devices ORDER BY device_id");
  ASSERT_EQ(periods.size(), 4u);
  // The repair stores the default in minutes, 15, not the 450 s used in memory. The negative value
  // is left in the table as it is.
  EXPECT_EQ(periods[0][0], "15");
  EXPECT_EQ(periods[1][0], "15");
  EXPECT_EQ(periods[2][0], "5");
  EXPECT_EQ(periods[3][0], "-5");

  // Nothing left to repair: the next load sends no UPDATE.
  const int afterFirst = UpdatesSent();
  ASSERT_TRUE(LoadDevices(w_));
  // After the repair, rows 1 and 2 hold 15, and device 4's -5 is never repaired. The second load
  // therefore finds nothing to fix.
  EXPECT_EQ(UpdatesSent(), afterFirst);
}

TEST_F(RegistryTest, FirstLoadTakesStoredStateLaterLoadsKeepTheEntries) {
  Sql("INSERT INTO devices (device_id,period,trap,health,health_alt,health_alt2,num_send_avail,"
      "num_fails_msg) VALUES (1,15,0,3,255,255,40,2),(2,15,0,1,255,255,0,0),"
      "(3,10,1,2,2,2,0,0)");
  // Entries that exist before the first load (as the rebuild leaves them).
  for (int32_t id : {1, 2, 3}) {
    THist e;
    e.device_id = id;
    e.Health = e.HealthAlt = e.HealthAlt2 = 255;
    e.DayAnswers = 5;
    AppendHist(w_, e);
  }
  w_.StartingUp = true;
  ASSERT_TRUE(LoadDevices(w_));

  struct Expect {
    int32_t id;
    uint8_t health, healthAlt, healthAlt2;
    bool down;
    int32_t countdown;
  } expects[] = {{1, 3, 255, 255, true, 0}, {2, 1, 255, 255, false, 0}, {3, 2, 2, 2, true, 660}};
  for (const Expect& x : expects) {
    const THist& e = HistOf(x.id);
    EXPECT_EQ(e.Health, x.health) << x.id;
    EXPECT_EQ(e.HealthAlt, x.healthAlt) << x.id;
    EXPECT_EQ(e.HealthAlt2, x.healthAlt2) << x.id;
    EXPECT_EQ(e.SavedHealth, x.health) << x.id;
    EXPECT_EQ(e.DeviceDown, x.down) << x.id;
    EXPECT_EQ(e.PollCountdown, x.countdown) << x.id;
    EXPECT_EQ(e.DayAnswers, 5) << x.id;  // the rebuilt day goes on
    // Each device's IdxHist must point back to the entry that carries its own id.
    EXPECT_EQ(w_.Hist[DeviceOf(x.id).IdxHist].device_id, x.id);
  }
  EXPECT_EQ(HistOf(1).NumSendAvail, 40);
  EXPECT_EQ(HistOf(1).SavedNumFailsMsg, 2);
  EXPECT_EQ(w_.Hist.size(), 3u);

  // A later load keeps health and counters even when the table changed.
  w_.StartingUp = false;
  // With StartingUp false, a reload ignores the table's health and counter values and keeps each
  // device's IdxHist.
  Sql("UPDATE devices SET health=0,health_alt=0,health_alt2=0,num_send_avail=99");
  std::vector<int32_t> indices;
  for (const TMainDbRec& d : w_.Devices) indices.push_back(d.IdxHist);
  ASSERT_TRUE(LoadDevices(w_));
  for (size_t i = 0; i < w_.Devices.size(); ++i) EXPECT_EQ(w_.Devices[i].IdxHist, indices[i]);
  EXPECT_EQ(HistOf(1).Health, 3);
  EXPECT_TRUE(HistOf(1).DeviceDown);
  EXPECT_EQ(HistOf(1).NumSendAvail, 40);
}

TEST_F(RegistryTest, RemovedDeviceKeepsItsEntryAndGetsItBackNewDevicesStartFresh) {
  Sql("INSERT INTO devices (device_id,period,trap) VALUES (1,15,0),(2,15,0),(3,15,0)");
  ASSERT_TRUE(LoadDevices(w_));
  const int32_t h2 = DeviceOf(2).IdxHist;
  const int32_t h3 = DeviceOf(3).IdxHist;
  w_.Hist[h2].DayAnswers = 7;
  w_.Hist[h2].LevelAlarm = 1;

  Sql("DELETE FROM devices WHERE device_id=2");
  ASSERT_TRUE(LoadDevices(w_));
  EXPECT_EQ(w_.Devices.size(), 2u);
  // A removed device's entry stays in Hist, unlinked by IMainDb -1, so nothing of its state is
  // lost.
  EXPECT_EQ(w_.Hist[h2].IMainDb, -1);
  EXPECT_EQ(DeviceIndexById(w_, 2), -1);
  EXPECT_EQ(DeviceOf(3).IdxHist, h3);
  // Device 3 moves from index 2 to index 1, and its entry's IMainDb follows it.
  EXPECT_EQ(w_.Hist[h3].IMainDb, DeviceIndexById(w_, 3));

  Sql("INSERT INTO devices (device_id,period,trap) VALUES (2,15,0),(4,10,1),(5,20,0)");
  ASSERT_TRUE(LoadDevices(w_));
  EXPECT_EQ(DeviceOf(2).IdxHist, h2);
  EXPECT_EQ(w_.Hist[h2].DayAnswers, 7);
  EXPECT_EQ(w_.Hist[h2].LevelAlarm, 1);
  // Device 2 finds its old entry again, with its counters. Hist grows only by the new ids 4 and 5,
  // from 3 to 5 entries.
  EXPECT_EQ(w_.Hist.size(), 5u);

  const THist& trapEntry = HistOf(4);
  EXPECT_EQ(trapEntry.PollCountdown, 660);
  const THist& polledEntry = HistOf(5);
  EXPECT_EQ(polledEntry.PollCountdown, 0);
  for (const THist* e : {&trapEntry, &polledEntry}) {
    EXPECT_TRUE(e->NoDayRow);
    EXPECT_TRUE(e->IdentityPending);
    EXPECT_TRUE(e->FirstPollPending);
    EXPECT_EQ(e->LastStatus, -1);
    EXPECT_EQ(e->LastCell, -1);
    EXPECT_EQ(e->DayPolls, 0);
  }
}

TEST_F(RegistryTest, FailedLoadKeepsTheRegistryAndAFailedFirstLoadAsksForARetry) {
  Sql("INSERT INTO devices (device_id,period) VALUES (1,15),(2,15)");
  ASSERT_TRUE(LoadDevices(w_));
  Sql("RENAME TABLE devices TO devices_gone");

  // At a reload the worker goes on with the devices it has.
  EXPECT_TRUE(LoadDevices(w_));
  ASSERT_EQ(w_.Devices.size(), 2u);
  EXPECT_EQ(w_.Hist[w_.Devices[1].IdxHist].IMainDb, 1);
  EXPECT_TRUE(HasLine(root_.RunningLog(), "ERR Reading Table DEVICE"));

  // While starting up the failure sends the worker to its retry state.
  w_.StartingUp = true;
  EXPECT_FALSE(LoadDevices(w_));
  EXPECT_EQ(w_.Devices.size(), 2u);

  // No connection at all, neither with the file nor with its copy.
  common::CloseDatabase(w_);
  root_.WriteIni(TestDb::IniDatabaseSection("no_such_database"));
  // Removing the ini copy leaves no fallback connection. The load then fails even outside
  // start-up, while the device list is kept.
  std::remove(root_.IniBakPath().c_str());
  w_.StartingUp = false;
  EXPECT_FALSE(LoadDevices(w_));
  EXPECT_EQ(w_.Devices.size(), 2u);
}

TEST_F(RegistryTest, FirstLoadAddsTodaysFailuresOnce) {
  Sql("INSERT INTO devices (device_id,period) VALUES (1,15),(2,15),(3,15)");
  // The counted day runs from 2024-03-05 00:00:00 to 23:59:59, both ends included. The rows dated
  // 03-04 23:59:59 and 03-06 00:00:00 fall outside it. That gives device 1 two failures, device 2
  // one and device 3 none.
  Sql("INSERT INTO fails (device_id,time) VALUES (1,'2024-03-05 00:00:00'),"
      "(1,'2024-03-05 11:00:00'),(2,'2024-03-05 23:59:59'),(1,'2024-03-04 23:59:59'),"
      "(3,'2024-03-06 00:00:00')");
  w_.StartingUp = true;
  ASSERT_TRUE(LoadDevices(w_));
  EXPECT_EQ(HistOf(1).DayPolls, 2);
  EXPECT_EQ(HistOf(2).DayPolls, 1);
  EXPECT_EQ(HistOf(3).DayPolls, 0);
  EXPECT_TRUE(HasLine(root_.RunningLog(), "Reading Fails OK (2)"));
  EXPECT_TRUE(HasLine(root_.RunningLog(), "Database DEVICE count: 3"));

  w_.StartingUp = false;
  ASSERT_TRUE(LoadDevices(w_));
  // Failures are added only at the first load, so a reload leaves DayPolls at 2.
  EXPECT_EQ(HistOf(1).DayPolls, 2);
}

TEST_F(RegistryTest, LookupsGiveTheFirstMatchAndMacsIgnoreLetterCase) {
  Sql("INSERT INTO devices (device_id,period,mac,hostname) VALUES "
      "(1,15,'00:11:22:33:44:AA','10.0.0.1'),(2,15,'00:11:22:33:44:aa','10.0.0.1'),"
      "(3,15,NULL,'10.0.0.3'),(4,15,'00:11:22:33:44:BB','10.0.0.4')");
  ASSERT_TRUE(LoadDevices(w_));

  struct Case {
    const char* mac;
    int32_t index;
  } cases[] = {{"00:11:22:33:44:aa", 0}, {"00:11:22:33:44:AA", 0}, {"00:11:22:33:44:bb", 3},
               {"", -1}, {"00:11:22:33:44", -1}};
  // Devices 1 and 2 differ only in letter case, so both spellings find index 0. An empty MAC or a
  // MAC cut short finds nothing.
  for (const Case& c : cases) EXPECT_EQ(DeviceIndexByMac(w_, c.mac), c.index) << c.mac;

  EXPECT_EQ(DeviceIndexByHostname(w_, "10.0.0.1"), 0);
  EXPECT_EQ(DeviceIndexByHostname(w_, "10.0.0.4"), 3);
  EXPECT_EQ(DeviceIndexByHostname(w_, "10.0.0.9"), -1);
  EXPECT_EQ(DeviceIndexById(w_, 4), 3);

  // Devices registered between loads are found at once.
  TMainDbRec rec;
  rec.device_id = 10;
  rec.mac = "00:11:22:33:44:CC";
  rec.trap = true;
  rec.period = 600;
  // RegisterDevice appends the device and returns its index, 4. Its new entry gets the trap
  // countdown of 660.
  int32_t i = RegisterDevice(w_, rec);
  EXPECT_EQ(i, 4);
  EXPECT_EQ(DeviceIndexByMac(w_, "00:11:22:33:44:cc"), 4);
  EXPECT_EQ(w_.Hist[w_.Devices[4].IdxHist].PollCountdown, 660);
  rec.device_id = 11;
  rec.mac = "00:11:22:33:44:DD";
  // A device pushed straight into Devices, without RegisterDevice, is still found, because the MAC
  // lookup scans the Devices vector.
  w_.Devices.push_back(rec);
  EXPECT_EQ(DeviceIndexByMac(w_, "00:11:22:33:44:DD"), 5);

  // The next load replaces them by the table's rows.
  ASSERT_TRUE(LoadDevices(w_));
  // The reload rebuilds Devices from the table, so both devices that were added between loads
  // disappear.
  EXPECT_EQ(DeviceIndexByMac(w_, "00:11:22:33:44:CC"), -1);
  EXPECT_EQ(DeviceIndexByMac(w_, "00:11:22:33:44:BB"), 3);
}

// The lookup by MAC finds what the server's comparison of the mac column
// finds: letter case and trailing blanks aside, anything else counting.
TEST_F(RegistryTest, MacLookupAgreesWithTheColumnsComparison) {
  Sql("INSERT INTO devices (device_id,period,mac) VALUES "
      "(1,15,'00:11:22:33:44:AA '),(2,15,'00:11:22:33:44:BB'),(3,15,' 00:11:22:33:44:CC'),"
      "(4,15,'00:11:22:33:44:DD\t')");
  ASSERT_TRUE(LoadDevices(w_));
  // Trailing blanks are ignored: stored 'AA ' matches 'aa  '. A leading blank and a tab both
  // count, so ' CC' matches only ' cc', and 'DD\t' matches only "DD\t".
  for (const char* mac : {"00:11:22:33:44:AA", "00:11:22:33:44:aa  ", "00:11:22:33:44:BB ",
                          "00:11:22:33:44:bb", "00:11:22:33:44:CC", " 00:11:22:33:44:cc",
                          "00:11:22:33:44:DD", "00:11:22:33:44:DD\t"}) {
    const std::string text = mac;
    const std::string server = TestDb::Value(
        db_, "SELECT device_id FROM devices WHERE mac=" + common::QuoteSql(text) +
                 " ORDER BY device_id LIMIT 1");
    const int32_t i = DeviceIndexByMac(w_, text);
    // A failed lookup maps to an empty string, so it agrees with a server query that returns no
    // row.
    EXPECT_EQ(i < 0 ? std::string() : std::to_string(w_.Devices[i].device_id), server)
        << "[" << text << "]";
  }
}

}  // namespace
}  // namespace veltrane
