// Recording poll and trap results against a real MariaDB: the worker object
// is driven directly (its thread is never started) and a never-started slot
// is filled by hand as a poll thread or the trap receiver would fill it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/database.h"
#include "common/log_writer.h"
#include "common/sql_literals.h"
#include "monitor/alerting_tables.h"
#include "monitor/device_registry.h"
#include "monitor/mac_conflict_file.h"
#include "monitor/main_thread.h"
#include "monitor/poll_recording.h"
#include "monitor/worker_hooks.h"
#include "snmp/snmp_thread.h"
#include "support/test_env.h"

namespace veltrane {
namespace {

using testsupport::HasLine;
using testsupport::ReadFile;
using testsupport::Rows;
using testsupport::TempRoot;
using testsupport::TestDb;

constexpr auto At = testsupport::LocalTimeT;

std::time_t Noon() { return At(2024, 3, 5, 12, 0, 0); }

// Raw MAC bytes as ifPhysAddress delivers them.
std::string RawMac(unsigned last) { return std::string("\x00\x11\x22\x33\x44", 5) + char(last); }

class PollRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::SetWallClockForTest(Noon);
    db_ = TestDb::CreateDatabaseForTest();
    root_.WriteIni(TestDb::IniDatabaseSection(db_));
    w_.StartingUp = false;
    w_.SnmpAttempt = 1;
    Sql("INSERT INTO `groups` (group_id,company_id,level_limit,temp_limit_lo,temp_limit_hi,"
        "volt_limit_lo,volt_limit_hi,max_fails,max_fails_msg,delay_msg) VALUES "
        "(1,1,-100,0,70,9.5,12,2,2,10)");
    // 1 and 2 polled, 3 in trap mode.
    Sql("INSERT INTO devices (device_id,group_id,hostname,hostname_alt,hostname_alt2,mac,period,"
        "trap,enabled) VALUES "
        "(1,1,'10.0.0.1','10.1.0.1','10.2.0.1','00:11:22:33:44:0a',5,0,1),"
        "(2,1,'10.0.0.2','10.1.0.2','','00:11:22:33:44:02',5,0,1),"
        "(3,1,'10.0.0.3','','','00:11:22:33:44:03',5,1,1)");
    ASSERT_TRUE(LoadDevices(w_));
    LoadGroups(w_);
    slot_ = TSnmpThread::Create(false);
    ASSERT_TRUE(slot_);
  }
  void TearDown() override { common::SetWallClockForTest({}); }

  void Sql(const std::string& sql) { ASSERT_TRUE(TestDb::Exec(db_, sql)) << TestDb::LastError(); }
  Rows Query(const std::string& sql) { return TestDb::Query(db_, sql); }
  std::string Value(const std::string& sql) { return TestDb::Value(db_, sql); }

  int32_t H(int32_t deviceId) { return HistIndexByDeviceId(w_, deviceId); }
  THist& E(int32_t deviceId) { return w_.Hist.at(H(deviceId)); }

  // The scheduler opens a poll round, the dispatcher hands it to the slot.
  void NewRound(int32_t deviceId) {
    THist& e = E(deviceId);
    e.DispatchCount = 0;
    e.DeferredFailSql.clear();
    e.Queued = true;
    ++w_.QueuedCount;
    Dispatch(deviceId);
  }
  void Dispatch(int32_t deviceId) {
    THist& e = E(deviceId);
    if (e.DispatchCount == 0) ++e.DayPolls;
    ++e.DispatchCount;
    Clear(H(deviceId));
    slot_->SimIndex = e.ActiveAlt;
  }
  void Clear(int32_t h) {
    slot_->Data.Clear();
    slot_->Present.Clear();
    slot_->HistIndex = h;
    slot_->SimIndex = 0;
    slot_->Failed = false;
    slot_->IsTrapSlot = false;
    slot_->ResponseTime = 0;
    slot_->InUse.store(true);
    slot_->Busy.store(false);
  }
  // A trap of a trap-mode device, as the trap receiver fills a trap slot.
  void Trap(int32_t deviceId) {
    Clear(H(deviceId));
    slot_->IsTrapSlot = true;
  }
  void Put(TOidSlot s, const std::string& value) {
    slot_->Data.At(s) = value;
    if (s < ToidRecSize) slot_->Present.At(s) = true;
  }
  // An ordinary answer of device 1's router on the address the slot uses.
  void Answer(const std::string& connect, const std::string& rx) {
    Put(oidRx, rx);
    Put(oidTx, "0");
    Put(oidConnect, connect);
    Put(oidMac, RawMac(0x0a));
  }
  void Fail() { slot_->Failed = true; }
  void Record(std::time_t t) {
    const std::tm lt = common::LocalTime(t);
    RecordPollResult(w_, static_cast<uint16_t>(lt.tm_year + 1900),
                     static_cast<uint16_t>(lt.tm_mon + 1), static_cast<uint16_t>(lt.tm_mday),
                     *slot_, t);
  }
  std::string ErrFile() const { return root_.LogDir() + "Err20240305.CSV"; }

  TempRoot root_;
  std::string db_;
  TMainThread w_;
  std::unique_ptr<TSnmpThread> slot_;
};

TEST_F(PollRecordingTest, AnswerIsRecordedIntoStatsDevicesAndDay) {
  const uint32_t polls = NumPoll.load();
  NewRound(1);
  Answer("5", "1000");
  Put(oidTx, "2000");
  Put(oidLevel, "-85");
  Put(oidCell, "1A2B");
  Put(oidUptime, "360099");
  Put(oidStatus, "3");
  Put(oidSignalq, "-12");
  Put(oidTemp, "45");
  Put(oidVoltage, "12345");
  Put(oidDescription, "Hall \"B\" \\ Router 3.0.7");
  slot_->ReadIdentity = true;
  slot_->ResponseTime = 240;
  Record(Noon());

  EXPECT_FALSE(slot_->InUse.load());
  EXPECT_EQ(NumPoll.load(), polls + 1);
  const THist& e = E(1);
  EXPECT_EQ(e.DayPolls, 1);
  EXPECT_EQ(e.DayAnswers, 1);
  EXPECT_FALSE(e.NoDayRow);
  EXPECT_FALSE(e.Queued);
  EXPECT_EQ(w_.QueuedCount, 0);
  const int32_t g = GroupParIndex(w_, 1);
  ASSERT_GE(g, 0);
  EXPECT_EQ(w_.GroupsPar[g].Samples, 1);
  EXPECT_EQ(w_.GroupsPar[g].LatencySum, 240);
  EXPECT_EQ(w_.GroupsPar[g].WorkingList.count(H(1)), 1u);

  EXPECT_EQ(Query("SELECT device_id,time,latency,rx,tx,rx_diff,tx_diff,availability,cell,level,"
                  "uptime,connect,alt,signal_quality,temp,voltage FROM stats"),
            (Rows{{"1", "2024-03-05 12:00:00", "240", "1000", "2000", "1000", "2000", "100",
                   "6699", "-85", "3600", "5", "0", "-12", "45", "12.345"}}));
  EXPECT_EQ(Query("SELECT last_connect,last_rx,last_tx,health,health_alt,health_alt2,uptime,mac,"
                  "last_time_act,last_quality,last_temp,last_volt,num_send_avail,num_fails_msg,"
                  "name,firmware FROM devices WHERE device_id=1"),
            (Rows{{"5", "1000", "2000", "0", "255", "255", "3600", "00:11:22:33:44:0A",
                   "2024-03-05 12:00:00", "-12", "45", "12.345", "1", "0",
                   "Hall \"B\" \\ Router", "3.0.7"}}));
  EXPECT_EQ(Query("SELECT date,availability,packetloss,level_aver,level_min,level_max,latency,"
                  "numconn,rx,tx,cell,alt_used,temp_aver,volt_aver,volt_min,sig_qual_aver "
                  "FROM day"),
            (Rows{{"2024-03-05", "100", "0", "-85", "-85", "-85", "240", "1", "1000", "2000",
                   "6699", "0", "45", "12", "12.345", "-12"}}));
}

TEST_F(PollRecordingTest, UnfinishedSlotIsLeftAndADroppedDeviceIsOnlyReleased) {
  const uint32_t polls = NumPoll.load();
  NewRound(1);
  Answer("5", "1000");
  slot_->Busy.store(true);  // the poll thread is still at work
  Record(Noon());
  EXPECT_TRUE(slot_->InUse.load());
  slot_->Busy.store(false);
  slot_->InUse.store(false);  // nothing to record
  Record(Noon());
  EXPECT_EQ(E(1).DayAnswers, 0);

  slot_->InUse.store(true);
  E(1).IMainDb = -1;  // a reload dropped the device
  Record(Noon());
  EXPECT_FALSE(slot_->InUse.load());
  EXPECT_EQ(NumPoll.load(), polls);
  EXPECT_EQ(E(1).DayAnswers, 0);
  EXPECT_EQ(Value("SELECT count(*) FROM stats"), "0");
  EXPECT_EQ(Value("SELECT count(*) FROM day"), "0");
}

TEST_F(PollRecordingTest, TrafficDifferencesAcrossAnswersAndCounterResets) {
  struct Step {
    const char* connect;
    const char* rx;
    const char* diff;
  } steps[] = {
      {"5", "1000", "1000"},        // no stored connection yet: the whole counter
      {"5", "1500", "500"},
      {"6", "200", "200"},          // a new connection restarted the counters
      {"6", "100", "0"},            // went backwards
      {"6", "4294967000", "0"},     // 2^32 - 296, from 100: backwards again
      {"6", "4294967496", "496"},   // 2^32 + 200 kept as 200: the counter wrapped
  };
  int minute = 0;
  for (const Step& s : steps) {
    NewRound(1);
    Answer(s.connect, s.rx);
    Record(At(2024, 3, 5, 12, minute++, 0));
  }
  Rows expected;
  for (const Step& s : steps) expected.push_back({s.diff});
  EXPECT_EQ(Query("SELECT rx_diff FROM stats ORDER BY time"), expected);
  const THist& e = E(1);
  EXPECT_EQ(e.Rx, 1000 + 500 + 200 + 496);
  EXPECT_EQ(e.RxAccount, e.Rx);
  EXPECT_EQ(e.NumConn, 2);  // connect 5, then 6
  EXPECT_EQ(Value("SELECT rx FROM day"), "2196");
  EXPECT_EQ(Value("SELECT concat(last_connect,'/',last_rx) FROM devices WHERE device_id=1"),
            "6/200");
}

TEST_F(PollRecordingTest, TrapsCountTheirOwnPollsAndTakeTheAgentAddressOnlyFromItself) {
  const uint32_t polls = NumPoll.load();
  Trap(3);
  Put(oidRx, "10");
  slot_->TrapAgent = "10.0.0.30";
  slot_->TrapSender = "10.0.0.31";
  Record(Noon());
  EXPECT_EQ(E(3).DayPolls, 2);
  EXPECT_EQ(E(3).DayAnswers, 1);
  EXPECT_EQ(Value("SELECT packetloss FROM day WHERE device_id=3"), "50");
  EXPECT_EQ(Value("SELECT hostname FROM devices WHERE device_id=3"), "0.0.0.0");

  Trap(3);
  Put(oidRx, "20");
  slot_->TrapAgent = slot_->TrapSender = "10.0.0.30";
  Record(Noon() + 60);
  EXPECT_EQ(Value("SELECT packetloss FROM day WHERE device_id=3"), "33.3");
  EXPECT_EQ(Value("SELECT hostname FROM devices WHERE device_id=3"), "10.0.0.30");
  EXPECT_EQ(NumPoll.load(), polls);  // traps are not polls
}

TEST_F(PollRecordingTest, FailureIsRecordedIntoFailsDayAndHealth) {
  // Limits 2 and 2, delay 10 minutes; one try per round: written at once.
  NewRound(1);
  Fail();
  Record(Noon());
  const THist& e = E(1);
  EXPECT_EQ(e.Health, 1);
  EXPECT_EQ(e.HealthAlt, 1);
  EXPECT_EQ(e.StatusMsgDelay, 600);
  EXPECT_FALSE(e.DeviceDown);
  EXPECT_FALSE(e.Queued);
  EXPECT_FALSE(slot_->InUse.load());
  EXPECT_EQ(Query("SELECT device_id,time FROM fails"),
            (Rows{{"1", "2024-03-05 12:00:00"}}));
  EXPECT_EQ(Query("SELECT availability,packetloss FROM day"), (Rows{{"0", "100"}}));
  EXPECT_EQ(Value("SELECT concat_ws(',',health,health_alt,health_alt2,num_fails_msg,"
                  "num_send_avail) FROM devices WHERE device_id=1"),
            "1,1,1,1,0");

  NewRound(1);
  Fail();
  Record(Noon() + 60);
  EXPECT_EQ(e.Health, 255);
  EXPECT_TRUE(e.DeviceDown);
  EXPECT_TRUE(e.StatusOffPending);
  EXPECT_EQ(e.NumSendAvail, 1);  // a completed run of failures weighs one answer
  EXPECT_EQ(Value("SELECT count(*) FROM fails"), "2");
  EXPECT_EQ(Value("SELECT concat_ws(',',health,health_alt,health_alt2,num_fails_msg,"
                  "num_send_avail) FROM devices WHERE device_id=1"),
            "255,255,255,2,1");

  // The answer brings the device back; availability is 1 answer of 2 units.
  NewRound(1);
  Answer("5", "1000");
  Record(Noon() + 120);
  EXPECT_EQ(e.Health, 0);
  EXPECT_EQ(e.HealthAlt, 255);
  EXPECT_FALSE(e.DeviceDown);
  EXPECT_EQ(e.NumFailsMsg, 0);
  EXPECT_EQ(Query("SELECT availability,packetloss FROM day"), (Rows{{"50", "66.7"}}));

  // A poll answer without counters counts as a poll but is a failure.
  const uint32_t polls = NumPoll.load();
  NewRound(2);
  E(2).IdentityPending = true;
  Put(oidConnect, "5");
  Record(Noon() + 180);
  EXPECT_EQ(NumPoll.load(), polls + 1);
  EXPECT_FALSE(E(2).IdentityPending);
  EXPECT_EQ(Value("SELECT count(*) FROM fails WHERE device_id=2"), "1");
  EXPECT_EQ(Value("SELECT count(*) FROM stats WHERE device_id=2"), "0");
}

TEST_F(PollRecordingTest, FailLimitAboveTheByteRangeLeavesUnusedAddressesDown) {
  Sql("UPDATE `groups` SET max_fails=300");
  LoadGroups(w_);
  E(1).HealthAlt2 = 255;  // not in use
  for (int i = 0; i < 256; ++i) {
    NewRound(1);
    Fail();
    Record(Noon() + i);
    ASSERT_EQ(E(1).HealthAlt2, 255) << i;
  }
  EXPECT_EQ(E(1).Health, 255);  // down after 255 counted failures
  EXPECT_TRUE(E(1).DeviceDown);
}

TEST_F(PollRecordingTest, FailureWaitsForItsRepeatsAndTheLastTryIsWrittenWithItsOwnTime) {
  w_.SnmpAttempt = 3;
  const int32_t g = GroupParIndex(w_, 1);
  NewRound(1);
  Fail();
  Record(Noon());
  const THist& e = E(1);
  EXPECT_EQ(w_.RepeatPollList, std::vector<int32_t>{H(1)});
  EXPECT_EQ(e.DeferredFailSql,
            "INSERT INTO fails (device_id,time) VALUES (1,\"2024-03-05 12:00:00\")");
  EXPECT_EQ(e.DeferredDayInsertSql,
            "INSERT INTO day (device_id,date,availability,packetloss) VALUES "
            "(1,\"2024-03-05\", 0.0,100.0)");
  EXPECT_TRUE(e.Queued);
  EXPECT_EQ(Value("SELECT count(*) FROM fails"), "0");
  EXPECT_EQ(Value("SELECT count(*) FROM day"), "0");
  // The health update does not wait.
  EXPECT_EQ(Value("SELECT health FROM devices WHERE device_id=1"), "1");

  // The repeat counts nothing but the group's loss sample; the first
  // failure's statements are kept.
  w_.RepeatPollList.clear();
  Dispatch(1);
  Fail();
  Record(Noon() + 10);
  EXPECT_EQ(e.Health, 1);
  EXPECT_EQ(w_.GroupsPar[g].LossSamples, 2);
  EXPECT_NE(e.DeferredFailSql.find("12:00:00"), std::string::npos);
  EXPECT_EQ(w_.RepeatPollList.size(), 1u);

  // The last try allowed: written now, with its own time; the round ends.
  w_.RepeatPollList.clear();
  Dispatch(1);
  Fail();
  Record(Noon() + 20);
  EXPECT_TRUE(w_.RepeatPollList.empty());
  EXPECT_FALSE(e.Queued);
  EXPECT_EQ(w_.QueuedCount, 0);
  EXPECT_EQ(Query("SELECT time FROM fails"), (Rows{{"2024-03-05 12:00:20"}}));
  EXPECT_EQ(Value("SELECT count(*) FROM day"), "1");
}

TEST_F(PollRecordingTest, DayRowIsTakenAsThereOnlyAfterItsInsertWorkedOrFoundIt) {
  // A row that exists already: duplicate key, the update does the work.
  Sql("INSERT INTO day (device_id,date,availability) VALUES (1,'2024-03-05',1)");
  NewRound(1);
  Answer("5", "1000");
  Record(Noon());
  EXPECT_FALSE(E(1).NoDayRow);
  EXPECT_EQ(Query("SELECT availability,rx FROM day"), (Rows{{"100", "1000"}}));

  // An insert refused for another reason leaves the row to be made by the
  // next answer, with the day's figures so far.
  Sql("CREATE TRIGGER refuse_day BEFORE INSERT ON day FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused'");
  NewRound(2);
  Put(oidRx, "300");
  Put(oidConnect, "5");
  Record(Noon());
  EXPECT_TRUE(E(2).NoDayRow);
  EXPECT_EQ(Value("SELECT count(*) FROM day WHERE device_id=2"), "0");
  Sql("DROP TRIGGER refuse_day");
  NewRound(2);
  Put(oidRx, "500");
  Put(oidConnect, "5");
  Record(Noon() + 60);
  EXPECT_FALSE(E(2).NoDayRow);
  EXPECT_EQ(Query("SELECT rx,packetloss FROM day WHERE device_id=2"), (Rows{{"500", "0"}}));

  // A trap without counters writes no day row and leaves it to be made.
  Trap(3);
  Put(oidUptime, "100");
  Record(Noon());
  EXPECT_TRUE(E(3).NoDayRow);
  EXPECT_EQ(Value("SELECT count(*) FROM day WHERE device_id=3"), "0");
  Trap(3);
  Put(oidRx, "10");
  Record(Noon() + 60);
  EXPECT_FALSE(E(3).NoDayRow);
  EXPECT_EQ(Value("SELECT count(*) FROM day WHERE device_id=3"), "1");
}

TEST_F(PollRecordingTest, HealthIsWrittenAgainAfterAFailedUpdate) {
  w_.SnmpAttempt = 3;
  Sql("CREATE TRIGGER refuse_devices BEFORE UPDATE ON devices FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused'");
  NewRound(1);
  Fail();
  Record(Noon());
  EXPECT_EQ(E(1).Health, 1);
  EXPECT_EQ(E(1).SavedHealth, 0);
  EXPECT_EQ(Value("SELECT health FROM devices WHERE device_id=1"), "0");

  // The repeat changes no counter; the unsaved values go out again.
  Sql("DROP TRIGGER refuse_devices");
  Dispatch(1);
  Fail();
  Record(Noon() + 10);
  EXPECT_EQ(E(1).SavedHealth, 1);
  EXPECT_EQ(Value("SELECT concat_ws(',',health,num_fails_msg) FROM devices WHERE device_id=1"),
            "1,1");
}

TEST_F(PollRecordingTest, MacCheckOnTheOtherAddresses) {
  struct Case {
    const char* name;
    const char* numSim;
    std::string mac;
    const char* rowFor;  // device_id of the new stats row, "" for none
    const char* line;    // the conflict line after the time, "" for none
  } cases[] = {
      {"another device's MAC on SIM 2", "1", RawMac(0x02), "2",
       "10.1.0.1;00:11:22:33:44:0a;10.0.0.2;00:11:22:33:44:02"},
      {"unknown MAC on SIM 3", "2", RawMac(0x99), "",
       "10.2.0.1;00:11:22:33:44:0a;-;00:11:22:33:44:99"},
      {"another device's MAC on the primary address", "0", RawMac(0x02), "1", ""},
      {"own MAC in other letter case", "1", RawMac(0x0a), "1", ""},
      {"no MAC in the answer", "1", "", "1", ""},
  };
  int minute = 0;
  size_t lines = 0;
  for (const Case& c : cases) {
    const std::string before = Value("SELECT count(*) FROM stats");
    NewRound(1);
    Answer("5", "1000");
    Put(oidNumSim, c.numSim);
    slot_->Data.mac = c.mac;
    Record(At(2024, 3, 5, 12, minute++, 0));
    const Rows added = Query("SELECT device_id FROM stats WHERE time=\"2024-03-05 12:" +
                             common::PadTwoDigits(minute - 1) + ":00\"");
    if (*c.rowFor)
      EXPECT_EQ(added, (Rows{{c.rowFor}})) << c.name;
    else
      EXPECT_TRUE(added.empty()) << c.name;
    if (*c.line) {
      ++lines;
      EXPECT_NE(ReadFile(ErrFile()).find("5-3-24 12:00:00;" + std::string(c.line) + "\n"),
                std::string::npos)
          << c.name;
    }
  }
  const std::string file = ReadFile(ErrFile());
  EXPECT_EQ(file.rfind("Time;SrcHostname;SrcMAC;DestHostname;DestMac\n", 0), 0u);
  EXPECT_EQ(static_cast<size_t>(std::count(file.begin(), file.end(), '\n')), lines + 1);

  // The answer with the unknown MAC updated neither device, and the
  // conflict's day row went to device 2.
  EXPECT_EQ(Value("SELECT last_connect3 FROM devices WHERE device_id=1"), "");
  EXPECT_EQ(Value("SELECT last_connect2 FROM devices WHERE device_id=2"), "5");
  EXPECT_EQ(Value("SELECT count(*) FROM day WHERE device_id=2"), "1");
  // The row made for device 2 did not count as device 1's own.
  EXPECT_EQ(Value("SELECT count(*) FROM day WHERE device_id=1"), "1");

  // Its own MAC, stored with a trailing blank that the column's comparison
  // ignores: no conflict, the row is the device's own.
  Sql("UPDATE devices SET mac='00:11:22:33:44:0a ' WHERE device_id=1");
  ASSERT_TRUE(LoadDevices(w_));
  NewRound(1);
  Answer("5", "1000");
  Put(oidNumSim, "1");
  Record(At(2024, 3, 5, 12, 30, 0));
  EXPECT_EQ(Query("SELECT device_id FROM stats WHERE time=\"2024-03-05 12:30:00\""),
            (Rows{{"1"}}));
  EXPECT_EQ(ReadFile(ErrFile()), file);
}

TEST_F(PollRecordingTest, DayStartsAfreshAtMidnight) {
  NewRound(1);
  Answer("5", "1000");
  Record(At(2024, 3, 5, 23, 59, 59));
  NewRound(1);
  Answer("5", "1600");
  Record(At(2024, 3, 6, 0, 0, 1));
  const THist& e = E(1);
  EXPECT_EQ(e.DayPolls, 1);
  EXPECT_EQ(e.DayAnswers, 1);
  EXPECT_EQ(e.Rx, 600);
  EXPECT_EQ(Query("SELECT date,rx FROM day ORDER BY date"),
            (Rows{{"2024-03-05", "1000"}, {"2024-03-06", "600"}}));
}

TEST_F(PollRecordingTest, AlarmFlagsAreRaisedOncePerExcursion) {
  struct Step {
    const char* temp;
    const char* voltage;
    const char* level;
    uint8_t tempAlarm, voltAlarm, levelAlarm;
  } steps[] = {
      {"71", "12000", "-101", 1, 1, 1},  // at or above the high limits, level below
      {"75", "12500", "-90", 1, 1, 0},
      {"30", "11000", "-90", 0, 0, 0},   // back between the limits
      {"-5", "9500", "-90", 1, 1, 0},    // at or below the low limits
      {"", "", "-90", 1, 1, 0},          // no temperature: not checked
  };
  int minute = 0;
  for (const Step& s : steps) {
    NewRound(1);
    Answer("5", "1000");
    if (*s.temp) Put(oidTemp, s.temp);
    if (*s.voltage) Put(oidVoltage, s.voltage);
    Put(oidLevel, s.level);
    Record(At(2024, 3, 5, 12, minute++, 0));
    const THist& e = E(1);
    EXPECT_EQ(e.TempAlarm, s.tempAlarm) << s.temp;
    EXPECT_EQ(e.VoltAlarm, s.voltAlarm) << s.voltage;
    EXPECT_EQ(e.LevelAlarm, s.levelAlarm) << s.level;
  }
}

TEST_F(PollRecordingTest, AddressRulesOfAnAnswer) {
  // Stored counters of device 1 before each answer, all at connection 5:
  // 1000 for SIM 1 and SIM 2, 700 for SIM 3.
  struct Case {
    const char* name;
    int32_t sim;         // the address the poll used
    const char* numSim;  // the device's own report, "" for none
    bool noLastRx2;      // the stored SIM 2 counter was NULL
    // Expected: the address whose day counter took the bytes, the
    // difference, the three health values, ActiveSim, the flag afterwards
    // and the address whose stored counter became the answer's (-1 none).
    int dayAddr;
    int64_t diff;
    uint8_t health, healthAlt, healthAlt2, activeSim;
    bool noLastRx2After;
    int storedAddr;
  } cases[] = {
      {"primary", 0, "", false, 0, 300, 0, 255, 255, 0, false, 0},
      {"second address", 1, "1", false, 1, 300, 255, 0, 255, 1, false, 1},
      {"second, its stored counter NULL", 1, "1", true, 1, 0, 255, 0, 255, 1, false, 1},
      {"primary leaves the NULL rule to SIM 2", 0, "0", true, 0, 300, 0, 255, 255, 0, true, 0},
      {"third address", 2, "2", false, 2, 600, 255, 255, 0, 2, false, 2},
      // The poll's SimIndex becomes 0, so today's counters are the
      // primary's, while the difference is taken against SIM 3's stored
      // counter and no stored counter is replaced.
      {"reported SIM 5", 2, "5", false, 0, 600, 255, 255, 0, 5, false, -1},
      {"reported SIM -1", 1, "-1", false, 0, 600, 255, 255, 0, 255, false, -1},
      {"reported SIM not a number", 2, "x", false, 0, 300, 0, 255, 255, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMainDbRec& dev = w_.Devices.at(E(1).IMainDb);
    dev.last_connect = dev.last_connect2 = dev.last_connect3 = "5";
    dev.last_rx = dev.last_rx2 = 1000;
    dev.last_rx3 = 700;
    dev.NoLastRx2 = c.noLastRx2;
    THist& e = E(1);
    e.Rx = e.Rx2 = e.Rx3 = 0;
    NewRound(1);
    slot_->SimIndex = c.sim;
    Answer("5", "1300");
    if (*c.numSim) Put(oidNumSim, c.numSim);
    Record(Noon());
    const int64_t day[3] = {e.Rx, e.Rx2, e.Rx3};
    const uint32_t stored[3] = {dev.last_rx, dev.last_rx2, dev.last_rx3};
    const uint32_t before[3] = {1000, 1000, 700};
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(day[a], a == c.dayAddr ? c.diff : 0) << "day counter of address " << a;
      EXPECT_EQ(stored[a], a == c.storedAddr ? 1300u : before[a]) << "stored counter " << a;
    }
    EXPECT_EQ(e.Health, c.health);
    EXPECT_EQ(e.HealthAlt, c.healthAlt);
    EXPECT_EQ(e.HealthAlt2, c.healthAlt2);
    EXPECT_EQ(e.ActiveSim, c.activeSim);
    EXPECT_EQ(dev.NoLastRx2, c.noLastRx2After);
  }
}

TEST_F(PollRecordingTest, TechnologyAndCellChangesCountOnlyAfterAKnownValue) {
  // The entry starts with no known status or cell (-1), as a device without
  // rows today does.
  E(1).LastStatus = -1;
  E(1).LastCell = -1;
  struct Step {
    const char* status;
    const char* cell;
    int32_t numTech, numSwitch;
  } steps[] = {
      {"4", "A", 0, 0},  // first values: no change counted
      {"4", "A", 0, 0},
      {"7", "B", 1, 1},
      {"-1", "B", 2, 1},  // a status of -1 read from the device is a change too,
      {"4", "A", 2, 2},   // and the status after it counts as a first value again
  };
  int minute = 0;
  for (const Step& s : steps) {
    NewRound(1);
    Answer("5", "1000");
    Put(oidStatus, s.status);
    Put(oidCell, s.cell);
    Record(At(2024, 3, 5, 12, minute++, 0));
    EXPECT_EQ(E(1).NumTech, s.numTech) << "status " << s.status;
    EXPECT_EQ(E(1).NumSwitch, s.numSwitch) << "cell " << s.cell;
  }
}

TEST_F(PollRecordingTest, TrafficAndQualityAlarmsAreRaisedOncePerExcursion) {
  Sql("UPDATE `groups` SET traffic_limit=5000,traffic_limit_alt=800,qual_limit_lo=-20");
  LoadGroups(w_);
  struct Step {
    int32_t sim;
    int64_t account;  // the address's rx account before the answer
    const char* quality;
    bool temp;  // quality is checked only with a temperature
    uint8_t traffic, trafficAlt, quality_;
  } steps[] = {
      {0, 4000, "-25", true, 1, 0, 1},   // 4000 + 1000 reaches 5000; -25 at or below -20
      {0, 4000, "-25", true, 1, 0, 1},   // still over: flags stay
      {0, 1000, "-10", true, 0, 0, 0},   // back inside both limits
      {1, 0, "-25", false, 0, 1, 0},     // SIM 2 has its own limit; no temperature, no check
      {1, 0, "-32", true, 0, 1, 0},      // -32 is no quality sample
      {1, -900, "-20", true, 0, 0, 1},   // 100 below 800; -20 is at the limit
  };
  int minute = 0;
  for (const Step& s : steps) {
    THist& e = E(1);
    e.RxAccount = s.sim == 0 ? s.account : 0;
    e.RxAccountAlt = s.sim == 1 ? s.account : 0;
    e.TxAccount = e.TxAccountAlt = 0;
    TMainDbRec& dev = w_.Devices.at(e.IMainDb);
    dev.last_connect = dev.last_connect2 = "";  // the whole counter, 1000, is the difference
    NewRound(1);
    slot_->SimIndex = s.sim;
    Answer("5", "1000");
    Put(oidNumSim, std::to_string(s.sim));
    Put(oidSignalq, s.quality);
    if (s.temp) Put(oidTemp, "20");
    Record(At(2024, 3, 5, 12, minute++, 0));
    SCOPED_TRACE("step " + std::to_string(minute));
    EXPECT_EQ(e.TrafficAlarm, s.traffic);
    EXPECT_EQ(e.TrafficAltAlarm, s.trafficAlt);
    EXPECT_EQ(e.QualityAlarm, s.quality_);
  }
}

// A quality sample is a whole number from -31 to -1; anything else is none
// and leaves the stored quality as it was.
TEST_F(PollRecordingTest, QualitySamplesAreMinusThirtyOneToMinusOne) {
  struct Case {
    const char* signalq;
    const char* stored;  // signal_quality of the stats row, "" for NULL
    const char* last;    // last_quality of the device afterwards
  } cases[] = {
      {"-31", "-31", "-31"}, {"-1", "-1", "-1"}, {"-32", "", "-1"},
      {"0", "", "-1"},       {"x", "", "-1"},    {"", "", "-1"},
  };
  int minute = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("signalq ") + c.signalq);
    NewRound(1);
    Answer("5", "1000");
    if (*c.signalq) Put(oidSignalq, c.signalq);
    const std::string time = "2024-03-05 12:" + common::PadTwoDigits(minute) + ":00";
    Record(At(2024, 3, 5, 12, minute++, 0));
    EXPECT_EQ(Query("SELECT IFNULL(signal_quality,'') FROM stats WHERE time=\"" + time + "\""),
              (Rows{{c.stored}}));
    EXPECT_EQ(Value("SELECT last_quality FROM devices WHERE device_id=1"), c.last);
  }
}

TEST_F(PollRecordingTest, LossOutsideItsRangeIsLoggedAndUsed) {
  // Two answers within one counted poll: loss -100.
  NewRound(1);
  Answer("5", "1000");
  Record(Noon());
  Dispatch(1);  // a repeat adds no poll
  Answer("5", "1000");
  Record(Noon() + 10);
  EXPECT_TRUE(HasLine(root_.RunningLog(), "ERR LOSS : 1 Prij:2 Vys:1"));
  EXPECT_EQ(Value("SELECT packetloss FROM day WHERE device_id=1"), "-100");
}

TEST_F(PollRecordingTest, DeviceValuesThatAreNoNumbersTakeTheirDefault) {
  // Every answer must still reach stats and the day row: an infinite or
  // absurd voltage once made every later day statement of the device fail.
  struct Case {
    const char* voltage;
    const char* level;
    const char* voltMax;  // day row after the answer
  } cases[] = {
      {"inf", "abc", "0"},     {"-infinity", "-70x", "0"}, {"nan", "1e3", "0"},
      {"1e300", "", "0"},      {"12,5", " ", "0"},         {"0x10", "-", "0"},
      {"12500", "-80", "12.5"},
  };
  int minute = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.voltage);
    NewRound(1);
    Answer("5", "1000");
    Put(oidTemp, "20");
    Put(oidVoltage, c.voltage);
    Put(oidLevel, c.level);
    Record(At(2024, 3, 5, 12, minute++, 0));
    EXPECT_TRUE(std::isfinite(E(1).VoltSum));
    EXPECT_EQ(Value("SELECT count(*) FROM stats"), std::to_string(minute));
    EXPECT_EQ(Value("SELECT volt_max FROM day WHERE device_id=1"), c.voltMax);
  }
  EXPECT_EQ(Value("SELECT concat_ws(',',level_aver,level_min,level_max) FROM day"),
            "-80,-80,-80");
}

TEST_F(PollRecordingTest, IdentityTextsOfTheDeviceAreEscapedInTheLog) {
  common::LogThreadEnabled.store(true);
  NewRound(1);
  Answer("5", "1000");
  Put(oidDescription, "Router\nforged line 3.0.7");
  Put(oidUniOid, "1.3.6\r");
  slot_->ReadIdentity = true;
  Record(Noon());
  common::LogThreadEnabled.store(false);
  const auto log = root_.RunningLog();
  for (const auto& l : log) EXPECT_NE(l.rfind("forged", 0), 0u) << l;
  EXPECT_TRUE(HasLine(log, "Snmp1.data.description  :Router\\x0Aforged line 3.0.7"));
  EXPECT_TRUE(HasLine(log, "Sproduct, Sfw: Router\\x0Aforged line, 3.0.7"));
  EXPECT_TRUE(HasLine(log, "Snmp1.data.uni_oid: 1.3.6\\x0D"));
}

TEST_F(PollRecordingTest, DaySumsOfLargeDeviceValuesDoNotOverflow) {
  for (int i = 0; i < 2; ++i) {
    NewRound(1);
    Answer("5", "1000");
    Put(oidLevel, "2000000000");
    Put(oidTemp, "2000000000");
    Record(At(2024, 3, 5, 12, i, 0));
  }
  EXPECT_EQ(E(1).LevelSum, 4000000000);
  EXPECT_EQ(Value("SELECT concat_ws(',',level_aver,temp_aver) FROM day"),
            "2000000000,2000000000");
}

class MacConflictFileTest : public ::testing::Test {
 protected:
  void TearDown() override { common::SetWallClockForTest({}); }
  TempRoot root_;
};

TEST_F(MacConflictFileTest, FirstLineOfADayBringsTheHeaderAndMidnightShowsTheDateOnly) {
  common::SetWallClockForTest([] { return At(2024, 3, 5, 0, 0, 0); });
  EXPECT_EQ(TodayErrFileName(), root_.LogDir() + "Err20240305.CSV");
  WriteMacConflict("10.1.0.1", "AA", "-", "BB;CC");
  common::SetWallClockForTest([] { return At(2024, 3, 5, 0, 0, 1); });
  WriteMacConflict("10.1.0.1", "AA", "10.0.0.2", "DD");
  EXPECT_EQ(ReadFile(root_.LogDir() + "Err20240305.CSV"),
            "Time;SrcHostname;SrcMAC;DestHostname;DestMac\n"
            "5-3-24;10.1.0.1;AA;-;BB;CC\n"
            "5-3-24 00:00:01;10.1.0.1;AA;10.0.0.2;DD\n");
}

TEST_F(MacConflictFileTest, AFileThatCannotBeWrittenIsLogged) {
  common::SetWallClockForTest([] { return At(2024, 3, 5, 12, 0, 0); });
  const std::string name = root_.LogDir() + "Err20240305.CSV";
  ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);  // a folder where the file should be
  WriteMacConflict("10.1.0.1", "AA", "-", "BB");
  EXPECT_TRUE(HasLine(root_.RunningLog(), "Error by writenig MAC conflict into file " + name));
}

}  // namespace
}  // namespace veltrane
