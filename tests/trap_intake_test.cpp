// Trap intake against real peers: snmptrap (v1 and v2c, numeric OIDs) sends
// to the real trap receiver on a private port, the worker object (its
// thread never started) takes the slots with CollectTrapResults into the
// private MariaDB. The daemon-process test at the end runs the whole road
// in the built veltrane.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/database.h"
#include "common/paths.h"
#include "common/sql_literals.h"
#include "monitor/device_registry.h"
#include "monitor/main_thread.h"
#include "monitor/trap_intake.h"
#include "monitor/worker_hooks.h"
#include "snmp/trap_receiver.h"
#include "snmp/value_decoding.h"
#include "support/daemon_process.h"
#include "support/snmp_trap_sender.h"
#include "support/test_env.h"

namespace veltrane {
namespace {

using testsupport::Rows;
using testsupport::TempRoot;
using testsupport::TestDb;
using Clock = std::chrono::steady_clock;

constexpr const char* kOidRx = "1.3.6.1.2.1.2.2.1.10.2";
constexpr const char* kOidTx = "1.3.6.1.2.1.2.2.1.16.2";
constexpr const char* kOidMac = "1.3.6.1.2.1.2.2.1.6.1";
constexpr const char* kOidUptime = "1.3.6.1.4.1.58127.4.16.0";
constexpr const char* kOidPeriod = "1.3.6.1.4.1.58127.4.22.0";
constexpr const char* kOidNumSim = "1.3.6.1.4.1.58127.4.19.0";
constexpr const char* kOidLatitude = "1.3.6.1.4.1.58127.7.2.0";
constexpr const char* kOidLongitude = "1.3.6.1.4.1.58127.7.3.0";
constexpr const char* kOidSignalq = "1.3.6.1.4.1.58127.4.26.0";
constexpr const char* kOidTemp = "1.3.6.1.4.1.58127.3.3.0";
constexpr const char* kOidVoltage = "1.3.6.1.4.1.58127.3.4.0";
constexpr const char* kOidDescr = "1.3.6.1.2.1.1.1.0";
constexpr const char* kEnterprise = "1.3.6.1.4.1.58127.1.10";  // model VX30

bool WaitUntil(const std::function<bool()>& pred, int ms = 5000) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// "00A01B2C3D" + two hex digits: the MAC of test device n.
std::string MacHex(int n) {
  char b[3];
  std::snprintf(b, sizeof b, "%02X", n & 0xff);
  return std::string("00A01B2C3D") + b;
}
std::string MacText(int n) { return "00:A0:1B:2C:3D:" + MacHex(n).substr(10); }

std::vector<std::string> Counters(int n, const std::string& rx = "1200") {
  return {kOidMac, "x", MacHex(n), kOidRx, "c", rx, kOidTx, "c", "560"};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class TrapIntake : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVEL_REQUIRE_TEST_DB();
    db_ = TestDb::CreateDatabaseForTest();
    root_.WriteIni(TestDb::IniDatabaseSection(db_) + "[Monitoring]\nPeriodMonitor=15\n");
    w_.StartingUp = false;
    w_.PeriodMonitor = 15;
    ASSERT_TRUE(common::ConnectDatabase(w_));
    Sql("INSERT INTO `groups` (group_id,company_id,max_fails_msg) VALUES (1,1,2),(7,1,2)");
    StopRequested.store(false);
    NumTrap.store(0);
    TrapSlotCount.store(kTrapSlotsMax);
    CreateTrapSlots();
    CreateTrapThread();
    ASSERT_TRUE(TrapThread->Bound());
    Reload();
  }
  void TearDown() override {
    FreeTrapThread();
    FreeTrapSlots();
  }

  void Sql(const std::string& sql) { ASSERT_TRUE(TestDb::Exec(db_, sql)) << TestDb::LastError(); }
  Rows Query(const std::string& sql) { return TestDb::Query(db_, sql); }
  std::string Value(const std::string& sql) { return TestDb::Value(db_, sql); }
  void Reload() {
    ASSERT_TRUE(LoadDevices(w_));
    LoadGroups(w_);
    LoadCompanies(w_);
  }

  static int32_t InUseCount() {
    int32_t n = 0;
    for (int32_t i = 1; i <= kTrapSlotsMax; ++i)
      if (TrapSlot(i) && TrapSlot(i)->InUse.load()) ++n;
    return n;
  }

  // Sends one trap and lets the worker take it.
  void V1(const std::vector<std::string>& bindings, const std::string& community = "public",
          const std::string& agent = "127.0.0.1") {
    ASSERT_TRUE(testsupport::SendTrapV1("127.0.0.1", Port(), community, kEnterprise, agent, "1",
                                        bindings));
    Take();
  }
  void V2c(const std::vector<std::string>& bindings, const std::string& community = "public") {
    ASSERT_TRUE(testsupport::SendTrapV2c("127.0.0.1", Port(), community, kEnterprise, bindings));
    Take();
  }
  void Take() {
    ASSERT_TRUE(WaitUntil([] { return InUseCount() == 1; }));
    CollectTrapResults(w_);
    EXPECT_EQ(InUseCount(), 0) << "every slot is handed back";
  }
  static uint16_t Port() { return static_cast<uint16_t>(common::TrapPortNumber()); }

  int LogCount(const std::string& line) { return testsupport::CountLines(root_.RunningLog(), line); }
  int32_t Dev(const std::string& mac) { return DeviceIndexByMac(w_, mac); }

  TempRoot root_;
  std::string db_;
  TMainThread w_;
};

TEST_F(TrapIntake, UnknownMacIsRegisteredByTheCompaniesRule) {
  struct Case {
    const char* name;
    const char* companies;  // rows to insert, or "" for none
    bool registered;
    const char* group;
  } cases[] = {
      {"no company: group 1", "", true, "1"},
      {"one company allowing", "(1,1,7)", true, "7"},
      {"one company, addtrap_en NULL", "(1,NULL,7)", true, "7"},
      {"one company refusing", "(1,0,7)", false, ""},
      {"two companies", "(1,1,7),(2,1,7)", false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    Sql("DELETE FROM companies");
    if (*c.companies)
      Sql(std::string("INSERT INTO companies (company_id,addtrap_en,default_group) VALUES ") +
          c.companies);
    LoadCompanies(w_);
    const uint32_t traps = NumTrap.load();
    V1(Counters(n) + std::vector<std::string>{kOidPeriod, "i", "20"});
    Rows rows = Query("SELECT device_id,group_id,trap,new,period,hostname,community FROM devices "
                      "WHERE mac='" + MacText(n) + "'");
    if (!c.registered) {
      EXPECT_TRUE(rows.empty());
      EXPECT_EQ(Dev(MacText(n)), -1);
      EXPECT_EQ(NumTrap.load(), traps);
      // Every further trap of the MAC is refused the same way.
      V1(Counters(n));
      EXPECT_EQ(LogCount("Err IMainDb=-1  mac=" + MacText(n)), 2);
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], c.group);
    EXPECT_EQ(rows[0][2], "1");
    EXPECT_EQ(rows[0][3], "1");
    EXPECT_EQ(rows[0][4], "20");
    EXPECT_EQ(rows[0][5], "127.0.0.1");
    EXPECT_EQ(rows[0][6], "public");
    // Registered in memory and its first trap recorded at once.
    const int32_t d = Dev(MacText(n));
    ASSERT_GE(d, 0);
    const TMainDbRec& dev = w_.Devices[d];
    EXPECT_EQ(std::to_string(dev.device_id), rows[0][0]);
    EXPECT_TRUE(dev.trap && dev.enabled && dev.ReadSerialsPending);
    EXPECT_EQ(dev.period, 20 * 60);
    EXPECT_EQ(w_.Hist[dev.IdxHist].PollCountdown, 20 * 60 + 60);
    EXPECT_EQ(Value("SELECT COUNT(*) FROM stats WHERE device_id=" + rows[0][0]), "1");
    EXPECT_EQ(NumTrap.load(), traps + 1);
  }
}

TEST_F(TrapIntake, RegistrationIsClosedUntilCompaniesWasLoaded) {
  w_.Companies.clear();  // a first load that failed leaves the table unloaded
  V1(Counters(1));
  EXPECT_EQ(Value("SELECT COUNT(*) FROM devices"), "0");
  EXPECT_EQ(LogCount("Err IMainDb=-1  mac=" + MacText(1)), 1);
}

TEST_F(TrapIntake, V2cTrapRegistersWithItsOptionalValues) {
  // v2c carries no agent address: the address is stored as 0.0.0.0, in the
  // column of the trap's SIM.
  const std::string community = "pu\"b\\lic";
  V2c(Counters(1) + std::vector<std::string>{kOidNumSim, "i", "1", kOidSignalq, "i", "-31",
                                             kOidUptime, "t", "12345", kOidTemp, "i", "41",
                                             kOidVoltage, "i", "12345", kOidDescr, "s",
                                             "VX30 3.0.7"},
      community);
  Rows rows = Query("SELECT community,hostname,hostname_alt,last_quality,uptime,last_temp,"
                    "last_volt,period,product,firmware FROM devices");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], community);  // stored intact
  EXPECT_EQ(rows[0][1], "");
  EXPECT_EQ(rows[0][2], "0.0.0.0");
  EXPECT_EQ(rows[0][3], "-31");
  EXPECT_EQ(rows[0][4], "123");  // hundredths of a second to seconds
  EXPECT_EQ(rows[0][5], "41");
  EXPECT_EQ(rows[0][6], "12.345");
  EXPECT_EQ(rows[0][7], "15");  // no period in the trap: PeriodMonitor
  EXPECT_EQ(rows[0][8], "VX30");
  EXPECT_EQ(rows[0][9], "3.0.7");
  const TMainDbRec& dev = w_.Devices[Dev(MacText(1))];
  EXPECT_EQ(dev.last_rx2, 1200u);
  EXPECT_EQ(dev.last_rx, 0u);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM stats"), "1");
}

TEST_F(TrapIntake, PeriodsOutsideOneMinuteToOneYearAreNotGiven) {
  struct Case {
    const char* period;
    const char* registered;  // stored period after the first trap
    int32_t knownSeconds;    // in memory after a second trap with the same value
  } cases[] = {
      {"0", "15", 15 * 60}, {"-5", "15", 15 * 60}, {"99999999", "15", 15 * 60},
      {"527041", "15", 15 * 60}, {"527040", "527040", 527040 * 60}, {"30", "30", 30 * 60},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    ++n;
    const std::vector<std::string> trap = Counters(n) + std::vector<std::string>{kOidPeriod, "i", c.period};
    V1(trap);
    const std::string where = " FROM devices WHERE mac='" + MacText(n) + "'";
    EXPECT_EQ(Value("SELECT period" + where), c.registered);
    // The stored period survives the recording of a trap without a valid
    // one (it is not overwritten with null), and a reload keeps it.
    V1(trap);
    EXPECT_EQ(Value("SELECT period" + where), c.registered);
    const int32_t d = Dev(MacText(n));
    ASSERT_GE(d, 0);
    EXPECT_EQ(w_.Devices[d].period, c.knownSeconds);
    EXPECT_EQ(w_.Hist[w_.Devices[d].IdxHist].PollCountdown, c.knownSeconds + 60);
  }
  Reload();
  EXPECT_EQ(w_.Devices[Dev(MacText(1))].period, 15 * 60);
}

TEST_F(TrapIntake, KnownDevicesByModeAndPosition) {
  Sql("INSERT INTO devices (device_id,group_id,mac,period,trap,enabled) VALUES "
      "(11,1,'" + MacText(11) + "',5,1,1),"   // trap mode
      "(12,1,'" + MacText(12) + "',5,1,0),"   // trap mode, disabled
      "(13,1,'" + MacText(13) + "',5,0,1)");  // polled
  Reload();
  const std::vector<std::string> position = {kOidLatitude, "s", "4916.45N", kOidLongitude, "s",
                                             "12311.12W"};
  auto countdown = [&](int n) { return w_.Hist[w_.Devices[Dev(MacText(n))].IdxHist].PollCountdown; };
  auto stats = [&](int id) { return Value("SELECT COUNT(*) FROM stats WHERE device_id=" + std::to_string(id)); };

  // A position without counters: coordinates and nothing else.
  w_.Hist[w_.Devices[Dev(MacText(11))].IdxHist].PollCountdown = 42;
  V1(std::vector<std::string>{kOidMac, "x", MacHex(11)} + position);
  EXPECT_EQ(Value("SELECT coordinates FROM devices WHERE device_id=11"),
            GpsToDegrees("4916.45N").text + "," + GpsToDegrees("12311.12W").text);
  EXPECT_EQ(countdown(11), 42);
  EXPECT_EQ(stats(11), "0");
  EXPECT_EQ(NumTrap.load(), 0u);

  // Counters: refreshed and recorded.
  V1(Counters(11) + std::vector<std::string>{kOidPeriod, "i", "3", kOidNumSim, "i", "1"});
  EXPECT_EQ(countdown(11), 3 * 60 + 60);
  EXPECT_EQ(stats(11), "1");
  EXPECT_EQ(NumTrap.load(), 1u);

  // Disabled: the period and timeout are refreshed, nothing is recorded.
  V1(Counters(12) + std::vector<std::string>{kOidPeriod, "i", "4"});
  EXPECT_EQ(countdown(12), 4 * 60 + 60);
  EXPECT_EQ(stats(12), "0");
  EXPECT_EQ(NumTrap.load(), 1u);

  // Polled: no refresh, no recording (event 5 is checked below).
  const int32_t before = countdown(13);
  V1(Counters(13));
  EXPECT_EQ(countdown(13), before);
  EXPECT_EQ(stats(13), "0");
  EXPECT_EQ(NumTrap.load(), 1u);
}

TEST_F(TrapIntake, TrapFromAPolledDeviceRaisesTheConflictEvent) {
  Sql("INSERT INTO companies (company_id,warning_enabled,default_group,addtrap_en) VALUES "
      "(1,1,1,1)");
  Sql("INSERT INTO users (user_id,company_id,email) VALUES (1,1,'ops@example.org')");
  Sql("INSERT INTO user_group (group_id,user_id,trap_poll_email) VALUES (1,1,1)");
  Sql("INSERT INTO devices (device_id,group_id,mac,period,trap,enabled,description) VALUES "
      "(13,1,'" + MacText(13) + "',5,0,1,'Pole 13'),"   // polled
      "(14,1,'" + MacText(14) + "',5,0,0,'Pole 14'),"   // polled, disabled
      "(15,1,'" + MacText(15) + "',5,1,0,'Pole 15')");  // trap mode, disabled
  Reload();
  LoadUsers(w_);
  LoadUserGroups(w_);
  const std::vector<std::string> position = {kOidLatitude, "s", "4916.45N", kOidLongitude, "s",
                                             "12311.12W"};
  struct Case {
    const char* name;
    int device;
    bool withPosition;
    bool event;
  } cases[] = {
      {"polled, no latitude", 13, false, true},
      {"polled, with a position", 13, true, false},
      {"polled but disabled", 14, false, false},
      {"trap mode, disabled", 15, false, false},
  };
  int rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    V1(c.withPosition ? Counters(c.device) + position : Counters(c.device));
    rows += c.event;
    EXPECT_EQ(Value("SELECT COUNT(*) FROM log"), std::to_string(rows));
  }
  EXPECT_EQ(Value("SELECT CONCAT(user_id,' ',posted_email,' ',posted_sms) FROM log"), "1 1 0");
}

// The registering statement as built, since the recording of the trap
// rewrites the address column afterwards: the agent address only when the
// datagram came from it, the quality only from -31 to -1.
TEST(RegisterDeviceStatement, AgentAddressAndQualityByTheirRules) {
  struct Case {
    int32_t sim;
    const char* agent;
    const char* sender;
    const char* signalq;
    const char* tail;  // the statement after "... new,new_time"
  } cases[] = {
      {0, "10.1.2.3", "10.1.2.3", "",
       ",hostname) VALUES (\"AA:BB\",null,1,1,\"15\",1,Now(),\"10.1.2.3\")"},
      {0, "10.1.2.3", "192.0.2.9", "",
       ",hostname) VALUES (\"AA:BB\",null,1,1,\"15\",1,Now(),\"0.0.0.0\")"},
      {1, "", "192.0.2.9", "",
       ", hostname_alt ) VALUES (\"AA:BB\",null,1,1,\"15\",1,Now(),\"0.0.0.0\")"},
      {2, "10.1.2.3", "10.1.2.3", "-31",
       ", hostname_alt2 ,last_quality) VALUES (\"AA:BB\",null,1,1,\"15\",1,Now(),"
       "\"10.1.2.3\",-31)"},
      {0, "10.1.2.3", "10.1.2.3", "-1",
       ",hostname,last_quality) VALUES (\"AA:BB\",null,1,1,\"15\",1,Now(),\"10.1.2.3\",-1)"},
      {0, "10.1.2.3", "10.1.2.3", "-32",
       ",hostname) VALUES (\"AA:BB\",null,1,1,\"15\",1,Now(),\"10.1.2.3\")"},
      {0, "10.1.2.3", "10.1.2.3", "0",
       ",hostname) VALUES (\"AA:BB\",null,1,1,\"15\",1,Now(),\"10.1.2.3\")"},
      {0, "10.1.2.3", "10.1.2.3", "-5x",
       ",hostname) VALUES (\"AA:BB\",null,1,1,\"15\",1,Now(),\"10.1.2.3\")"},
  };
  auto slot = TSnmpThread::Create(false);
  ASSERT_TRUE(slot);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " from " + c.sender + ", signalq " + c.signalq);
    slot->Data.Clear();
    slot->SimIndex = c.sim;
    slot->TrapAgent = c.agent;
    slot->TrapSender = c.sender;
    slot->Data.signalq = c.signalq;
    EXPECT_EQ(RegisterDeviceSql(*slot, "AA:BB", "1", 15, "null"),
              std::string("INSERT INTO devices (mac,community,trap,group_id,period,new,new_time") +
                  c.tail);
  }
}

TEST_F(TrapIntake, TrapsThatRegisterNothing) {
  // A one-byte MAC has no MAC text: refused, never one new device per trap.
  V1({kOidMac, "x", "0A", kOidRx, "c", "1", kOidTx, "c", "2"});
  V1({kOidMac, "x", "0A", kOidRx, "c", "1", kOidTx, "c", "2"});
  EXPECT_EQ(LogCount("Err IMainDb=-1  mac="), 2);
  // A position only, from an unknown MAC.
  V1(std::vector<std::string>{kOidMac, "x", MacHex(2), kOidLatitude, "s", "4916.45N", kOidLongitude, "s", "12311.12W"});
  EXPECT_EQ(LogCount("Unknown trap coordinate " + MacText(2)), 1);
  EXPECT_EQ(LogCount("Err IMainDb=-1  mac=" + MacText(2)), 1);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM devices"), "0");
  EXPECT_EQ(NumTrap.load(), 0u);
}

TEST_F(TrapIntake, DeviceAddedByTheFrontEndIsNotInsertedTwice) {
  // Added after the registry's last load.
  Sql("INSERT INTO devices (device_id,group_id,mac,period,trap,enabled) VALUES "
      "(40,1,'" + MacText(4) + "',9,1,1)");
  V1(Counters(4));
  EXPECT_EQ(Value("SELECT COUNT(*) FROM devices"), "1");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM stats WHERE device_id=40"), "1");
  const int32_t d = Dev(MacText(4));
  ASSERT_GE(d, 0);
  EXPECT_EQ(w_.Devices[d].device_id, 40);
}

// However the server's comparison and the registry's lookup come to differ,
// a stored device is taken into the registry once: a second entry for one
// device_id would count its trap countdown down twice per tick.
TEST_F(TrapIntake, StoredDeviceIsTakenIntoTheRegistryOnce) {
  auto entries = [&](int32_t id) {
    int n = 0;
    for (const TMainDbRec& d : w_.Devices) n += d.device_id == id;
    return n;
  };
  // Added after the load with a trailing blank, which the column's
  // comparison ignores: the lookup ignores it too.
  Sql("INSERT INTO devices (device_id,group_id,mac,period,trap,enabled) VALUES "
      "(40,1,'" + MacText(4) + " ',9,1,1)");
  for (int i = 0; i < 5; ++i) V1(Counters(4));
  EXPECT_EQ(entries(40), 1);
  ASSERT_GE(Dev(MacText(4)), 0);
  EXPECT_EQ(w_.Devices[Dev(MacText(4))].device_id, 40);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM stats WHERE device_id=40"), "5");
  Reload();
  V1(Counters(4));
  EXPECT_EQ(entries(40), 1);
  ASSERT_GE(Dev(MacText(4)), 0);
  EXPECT_EQ(w_.Devices[Dev(MacText(4))].device_id, 40);

  // Loaded, then its MAC changed in the table: the server finds the row by
  // the new MAC, the registry still holds the old one until the next load.
  Sql("INSERT INTO devices (device_id,group_id,mac,period,trap,enabled) VALUES "
      "(41,1,'" + MacText(5) + "',9,1,1)");
  Reload();
  Sql("UPDATE devices SET mac='" + MacText(6) + "' WHERE device_id=41");
  for (int i = 0; i < 5; ++i) V1(Counters(6));
  EXPECT_EQ(entries(41), 1);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM devices"), "2");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM stats WHERE device_id=41"), "5");
}

// A companies load whose result set went missing is a failed load: the
// table keeps what it held (refusing registration here), and before a first
// real load registration stays closed.
TEST_F(TrapIntake, CompaniesLoadWithoutItsResultSetOpensNoRegistration) {
  Sql("INSERT INTO companies (company_id,addtrap_en,default_group) VALUES (1,0,7)");
  LoadCompanies(w_);
  // The server accepts the select and then fails while sending its rows.
  Sql("CREATE FUNCTION fail_row(x INT) RETURNS INT BEGIN "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'row lost'; RETURN x; END");
  Sql("RENAME TABLE companies TO companies_rows");
  Sql("CREATE VIEW companies AS SELECT * FROM companies_rows WHERE fail_row(company_id)");
  for (bool loadedBefore : {true, false}) {
    SCOPED_TRACE(loadedBefore ? "refusing table loaded before" : "never loaded");
    if (!loadedBefore) w_.Companies.clear();
    LoadCompanies(w_);
    // The lost result set closed the connection; the worker's loop connects
    // again before its next walk.
    ASSERT_FALSE(w_.Connected);
    ASSERT_TRUE(common::ConnectDatabase(w_));
    const int n = loadedBefore ? 1 : 2;
    V1(Counters(n));
    EXPECT_EQ(Value("SELECT COUNT(*) FROM devices"), "0");
    EXPECT_EQ(Dev(MacText(n)), -1);
    EXPECT_EQ(LogCount("Err IMainDb=-1  mac=" + MacText(n)), 1);
  }
}

// The lookup of a row the front-end added lost its result set: that is no
// answer, not "no such row", and the device is not inserted a second time.
TEST_F(TrapIntake, StoredDeviceLookupWithoutItsResultSetInsertsNothing) {
  Sql("INSERT INTO devices (device_id,group_id,mac,period,trap,enabled) VALUES "
      "(40,1,'" + MacText(4) + "',9,1,1)");
  // The server accepts the select and then fails while sending its rows.
  Sql("CREATE FUNCTION fail_row(x INT) RETURNS INT BEGIN "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'row lost'; RETURN x; END");
  Sql("RENAME TABLE devices TO devices_rows");
  Sql("CREATE VIEW devices AS SELECT * FROM devices_rows "
      "WHERE device_id<>40 OR fail_row(device_id)");
  V1(Counters(4));
  EXPECT_EQ(Value("SELECT COUNT(*) FROM devices_rows"), "1");
  EXPECT_EQ(Dev(MacText(4)), -1);
  EXPECT_EQ(LogCount("Err IMainDb=-1  mac=" + MacText(4)), 1);
}

TEST_F(TrapIntake, RefusedInsertNeverLogsTheCommunity) {
  // The server refuses the insert with a text that shows the community.
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON devices FOR EACH ROW BEGIN "
      "DECLARE m VARCHAR(200); SET m = CONCAT('refused ', NEW.community); "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = m; END");
  V1(Counters(5), "s3cr\"t");
  const std::string log = root_.ReadLog("quorvellin.log");
  EXPECT_EQ(log.find("s3cr"), std::string::npos) << log;
  EXPECT_NE(log.find("refused ***"), std::string::npos) << log;
  EXPECT_NE(log.find("Err INSERT INTO devices (mac,community,trap,group_id,period,new,new_time,"
                     "hostname) VALUES (\"" + MacText(5) + "\",null,1,1,\"15\",1,Now(),\"127.0.0.1\")"),
            std::string::npos)
      << log;
  EXPECT_EQ(LogCount("Err IMainDb=-1  mac=" + MacText(5)), 1);
}

TEST_F(TrapIntake, LostServerEndsTheWalkAndTrapsWait) {
  for (int n : {1, 2})
    ASSERT_TRUE(testsupport::SendTrapV1("127.0.0.1", Port(), "public", kEnterprise, "127.0.0.1",
                                        "1", Counters(n)));
  ASSERT_TRUE(WaitUntil([] { return InUseCount() == 2; }));
  // The server drops the worker's connection and a reconnect cannot succeed
  // (neither the file nor its copy names a database that exists).
  root_.WriteIni(TestDb::IniDatabaseSection(db_ + "_gone") + "[Monitoring]\nPeriodMonitor=15\n");
  std::remove(root_.IniBakPath().c_str());
  Sql("KILL " + std::to_string(mysql_thread_id(w_.MySql)));
  CollectTrapResults(w_);
  // The first trap's statement failed (that trap is lost); the walk ended
  // there instead of trying again for every slot.
  EXPECT_FALSE(w_.Connected);
  EXPECT_EQ(InUseCount(), 1);
  EXPECT_EQ(LogCount("MySql reconnect..."), 1);
  // Not connected: the walk does nothing; once the worker is connected again
  // the waiting trap is taken.
  CollectTrapResults(w_);
  EXPECT_EQ(InUseCount(), 1);
  root_.WriteIni(TestDb::IniDatabaseSection(db_) + "[Monitoring]\nPeriodMonitor=15\n");
  ASSERT_TRUE(common::ConnectDatabase(w_));
  CollectTrapResults(w_);
  EXPECT_EQ(InUseCount(), 0);
  EXPECT_EQ(Value("SELECT mac FROM devices"), MacText(2));
}

// The whole road in the built daemon: a router that only sends traps
// appears in devices and its traps in stats.
TEST(TrapIntakeDaemon, TrapOnlyRouterIsRegisteredAndRecorded) {
  QUORVEL_REQUIRE_TEST_DB();
  TempRoot root;
  const std::string db = TestDb::CreateDatabase("trap_intake_daemon");
  root.WriteIni(TestDb::IniDatabaseSection(db) + "[Monitoring]\nStartDelay=200\n");
  const uint16_t port = static_cast<uint16_t>(common::TrapPortNumber());
  testsupport::Daemon d(testsupport::FreeTcpPort());
  ASSERT_TRUE(WaitUntil([&] { return testsupport::HasLine(root.RunningLog(), "Scaning start"); },
                        20000));
  const std::vector<std::string> trap = Counters(9) + std::vector<std::string>{kOidPeriod, "i", "2"};
  auto stats = [&] { return TestDb::Value(db, "SELECT COUNT(*) FROM stats"); };
  // The receiver may still be binding: send until the first is recorded.
  ASSERT_TRUE(WaitUntil(
      [&] {
        testsupport::SendTrapV1("127.0.0.1", port, "public", kEnterprise, "127.0.0.1", "1", trap);
        return WaitUntil([&] { return stats() != "0"; }, 500);
      },
      10000));
  EXPECT_EQ(TestDb::Value(db, "SELECT CONCAT(trap,',',enabled,',',period,',',group_id) FROM devices "
                              "WHERE mac='" + MacText(9) + "'"),
            "1,1,2,1");
  const std::string first = stats();
  ASSERT_TRUE(testsupport::SendTrapV2c("127.0.0.1", port, "public", kEnterprise, trap));
  EXPECT_TRUE(WaitUntil([&] { return stats() != first; }));
  EXPECT_EQ(TestDb::Value(db, "SELECT COUNT(*) FROM devices"), "1");
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(20), 0);
}

}  // namespace
}  // namespace veltrane
