// The worker's state machine and tick, driven turn by turn on a manual
// stopwatch without starting its thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "common/clock.h"
#include "common/data_db.h"
#include "common/log_writer.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"
#include "support/test_env.h"

namespace veltrane {
namespace {

using testsupport::TempRoot;
using testsupport::TestDb;

// Advances the manual stopwatch in 5 ms turns until ms have passed.
void RunFor(TMainThread& w, uint32_t ms) {
  for (uint32_t t = 0; t < ms; t += 5) {
    w.Timer.Advance(5);
    w.Turn();
  }
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StopRequested = false;
    MinuteCountdown = 60;
    TrapAliveCountdown = 10;
    NumTrap = 12;
    NumPoll = 345;
    db_ = TestDb::CreateDatabaseForTest();
    root_.WriteIni(TestDb::IniDatabaseSection(db_) + "[Monitoring]\nStartDelay=2000\n");
    w_.Timer.SetManual(0);
  }
  void TearDown() override {
    // The loading states start real poll threads and the trap receiver.
    if (PollThreadsCreated) {
      ReleasePollSlots();
      FreePollThreads();
      PollThreadsCreated = false;
    }
    if (TrapThreadsCreated) {
      FreeTrapThread();
      FreeTrapSlots();
      TrapThreadsCreated = false;
    }
  }
  TempRoot root_;
  std::string db_;
  TMainThread w_;
};

TEST_F(WorkerTest, StartDelayCountsDownThenLoadsAndRuns) {
  w_.Turn();  // state 0
  EXPECT_EQ(w_.Status.load(), stStartDelay);
  EXPECT_EQ(w_.StartDelay, 2000u);
  RunFor(w_, 5);
  EXPECT_EQ(w_.StartDelayLeft.load(), 1u);
  RunFor(w_, 1000);
  EXPECT_EQ(w_.StartDelayLeft.load(), 0u);
  RunFor(w_, 1100);
  EXPECT_EQ(w_.Status.load(), stRunning);
  EXPECT_EQ(w_.StartDelayLeft.load(), 0u);  // keeps its last value
  auto lines = root_.LogLines("quorvellin.log");
  std::vector<std::string> expected = {"Version 2.4.26 - 20241218", "Start quorvel 002",
                                       "Start status (0)", "End status=0 (Next=1)"};
  ASSERT_GE(lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Scaning start"), lines.end());
}

TEST_F(WorkerTest, ForceStartEndsTheDelayAtOnce) {
  w_.Turn();
  w_.ForceStart = true;
  RunFor(w_, 5);
  EXPECT_NE(w_.Status.load(), stStartDelay);
}

TEST_F(WorkerTest, StopRequestMovesRunningWorkerToStopped) {
  w_.Turn();
  w_.ForceStart = true;
  RunFor(w_, 10);
  ASSERT_EQ(w_.Status.load(), stRunning);
  StopRequested = true;
  RunFor(w_, 5);
  EXPECT_EQ(w_.Status.load(), stStopping);
  RunFor(w_, 5);
  EXPECT_EQ(w_.Status.load(), stStopped);
  StopRequested = false;
}

TEST_F(WorkerTest, CountdownsFireEveryNPlusOneTicks) {
  // Ticks are counted directly: the 10 countdown reloads on the 11th tick,
  // the minute countdown on the 61st.
  MinuteCountdown = 60;
  w_.TenSecondCountdown = 10;
  int tenFired = 0, minuteFired = 0;
  for (int tick = 1; tick <= 122; ++tick) {
    uint16_t tenBefore = w_.TenSecondCountdown;
    int32_t minBefore = MinuteCountdown;
    w_.Tick();
    if (tenBefore == 0) ++tenFired;
    if (minBefore == 0) ++minuteFired;
    if (tick == 11) EXPECT_EQ(tenFired, 1);
    if (tick == 61) EXPECT_EQ(minuteFired, 1);
  }
  EXPECT_EQ(tenFired, 11);
  EXPECT_EQ(minuteFired, 2);
}

// One turn after the manual stopwatch moved on by ms.
void TurnAfter(TMainThread& w, uint32_t ms) {
  w.Timer.Advance(ms);
  w.Turn();
}

TEST_F(WorkerTest, FailedStatisticsWaitTenSecondsThenTheDelayStartsAgain) {
  root_.WriteIni(TestDb::IniDatabaseSection("no_such_database") +
                 "[Monitoring]\nStartDelay=2000\n");
  std::remove(root_.IniBakPath().c_str());
  w_.Turn();
  w_.ForceStart = true;
  TurnAfter(w_, 5);
  ASSERT_EQ(w_.Status.load(), stStatsFailed);
  auto log = root_.RunningLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "ERROR by reading stats");
  EXPECT_EQ(log.back(), "DB1 connect --------- NO");

  TurnAfter(w_, 9995);
  TurnAfter(w_, 5);  // exactly 10000 ms: not yet
  EXPECT_EQ(w_.Status.load(), stStatsFailed);
  TurnAfter(w_, 5);
  EXPECT_EQ(w_.Status.load(), stStartDelay);
  // The command that ended the delay still holds: the next turn tries again.
  TurnAfter(w_, 5);
  EXPECT_EQ(w_.Status.load(), stStatsFailed);
  EXPECT_EQ(testsupport::CountLines(root_.RunningLog(), "ERROR by reading stats"), 2);
}

TEST_F(WorkerTest, FailedDeviceLoadIsRetriedEveryTenSecondsUntilItWorks) {
  w_.Turn();
  w_.ForceStart = true;
  TurnAfter(w_, 5);
  ASSERT_EQ(w_.Status.load(), stLoading);
  {
    const auto log = root_.RunningLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "End status=1 (Next=2)");
    EXPECT_EQ(log.back(), "DB1 connect ------- yes");
  }
  ASSERT_TRUE(TestDb::Exec(db_, "RENAME TABLE devices TO devices_gone"));
  TurnAfter(w_, 5);
  ASSERT_EQ(w_.Status.load(), stLoadFailed);
  EXPECT_TRUE(testsupport::HasLine(root_.RunningLog(), "Error by reading of database."));

  for (int round = 0; round < 2; ++round) {
    TurnAfter(w_, 10000);
    EXPECT_EQ(w_.Status.load(), stLoadFailed) << round;
    TurnAfter(w_, 5);
    EXPECT_EQ(w_.Status.load(), stLoading) << round;
    if (round == 1) ASSERT_TRUE(TestDb::Exec(db_, "RENAME TABLE devices_gone TO devices"));
    TurnAfter(w_, 5);
  }
  EXPECT_EQ(w_.Status.load(), stRunning);
  EXPECT_EQ(testsupport::CountLines(root_.RunningLog(), "Error by reading of database."), 2);
}

// The daemon was down from 28 March to 2 April: the start resets the
// accounts whose start day passed meanwhile, although this run's first
// heartbeat (here during a long start delay) replaced the old row before
// the devices were loaded.
TEST_F(WorkerTest, StartAfterDaysDownResetsTheAccountsWhoseStartDayPassed) {
  struct ClockGuard {
    ClockGuard() {
      common::SetWallClockForTest([] { return testsupport::LocalTimeT(2025, 4, 2, 12, 0, 0); });
    }
    ~ClockGuard() { common::SetWallClockForTest({}); }
  } clock;
  w_.DayStamp = common::DayNumber(common::LocalNow());  // constructed on that day
  ASSERT_TRUE(TestDb::Exec(
      db_, "INSERT INTO devices (device_id,group_id,hostname,period,trap,enabled,"
           "accounting_start,accounting_start_alt,accounting_start_alt2,rx_account,tx_account,"
           "rx_account_alt,tx_account_alt,rx_account_alt2,tx_account_alt2) VALUES "
           "(7,1,'10.9.0.7',15,0,1,31,28,2,1,2,3,4,5,6)"));
  ASSERT_TRUE(TestDb::Exec(
      db_, "INSERT INTO wd_info (time,num_poll,num_trap) VALUES ('2025-03-28 10:00:00',1,1)"));

  w_.Turn();
  ASSERT_TRUE(common::ConnectDatabase(w_));
  MinuteCountdown = 0;
  TrapAliveCountdown = 50;
  TurnAfter(w_, 1000);
  ASSERT_EQ(w_.Status.load(), stStartDelay);
  ASSERT_EQ(TestDb::Query(db_, "SELECT COUNT(*) FROM wd_info WHERE time>'2025-03-28 10:00:00'"),
            (testsupport::Rows{{"1"}}));

  w_.ForceStart = true;
  TurnAfter(w_, 5);
  TurnAfter(w_, 5);
  ASSERT_EQ(w_.Status.load(), stRunning);
  // 31 fell on 31 March and 2 on 2 April; 28 March had passed before the stop.
  EXPECT_EQ(TestDb::Query(db_, "SELECT CONCAT_WS(',',rx_account,tx_account,rx_account_alt,"
                               "tx_account_alt,rx_account_alt2,tx_account_alt2) FROM devices"),
            (testsupport::Rows{{"0,0,3,4,0,0"}}));
}

TEST_F(WorkerTest, FirstReloadOnTheThreeHundredFirstTickKeepsTheLargerPollPool) {
  auto devices = [&](int from, int to) {
    ASSERT_TRUE(TestDb::Exec(
        db_, "INSERT INTO devices (device_id,group_id,hostname,period,trap,enabled) SELECT seq,1,"
             "concat('10.9.',seq DIV 200,'.',seq MOD 200),1,0,1 FROM seq_" +
                 std::to_string(from) + "_to_" + std::to_string(to)));
  };
  devices(1, 100);
  w_.Turn();
  w_.ForceStart = true;
  TurnAfter(w_, 5);
  TurnAfter(w_, 5);
  ASSERT_EQ(w_.Status.load(), stRunning);
  ASSERT_EQ(w_.DeviceCount, 100);
  const int32_t pool = PollSlotCount.load();

  // Fewer devices ask for fewer poll threads; the reload sees them on its
  // 301st tick only, and keeps the pool.
  ASSERT_TRUE(TestDb::Exec(db_, "DELETE FROM devices WHERE device_id>5"));
  for (int tick = 1; tick <= 300; ++tick) w_.Tick();
  EXPECT_EQ(w_.DeviceCount, 100);
  w_.Tick();
  EXPECT_EQ(w_.DeviceCount, 5);
  const int32_t fewer = PollThreadCount(w_);
  ASSERT_LT(fewer, pool);
  EXPECT_EQ(PollSlotCount.load(), pool);
  EXPECT_TRUE(testsupport::HasLine(root_.RunningLog(), "NumUsedThread=" + std::to_string(fewer)));

  // More devices than ever: the next reload, 301 ticks later, grows it.
  devices(1000, 1400);
  for (int tick = 1; tick <= 300; ++tick) w_.Tick();
  EXPECT_EQ(w_.DeviceCount, 5);
  w_.Tick();
  EXPECT_EQ(w_.DeviceCount, 406);
  const int32_t more = PollThreadCount(w_);
  ASSERT_GT(more, pool);
  EXPECT_EQ(PollSlotCount.load(), more);
}

TEST_F(WorkerTest, HeartbeatInsertsThenUpdatesItsRow) {
  EXPECT_EQ(HeartbeatUpdateSql(12, 345),
            "update wd_info set time=Now(),num_trap=12,num_poll=345,backup=0");
  EXPECT_EQ(HeartbeatInsertSql(345, 12),
            "insert into wd_info (time,num_poll,num_trap) values (Now(),345,12)");
  ASSERT_TRUE(common::ConnectDatabase(w_));
  for (int round = 0; round < 2; ++round) {
    MinuteCountdown = 0;
    TrapAliveCountdown = 50;
    NumPoll = 345 + round;
    w_.Tick();
  }
  auto rows = TestDb::Query(db_, "select num_poll,num_trap,backup from wd_info");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "346");
  EXPECT_EQ(rows[0][1], "12");
  EXPECT_EQ(rows[0][2], "0");
}

TEST_F(WorkerTest, NoHeartbeatWhileTrapReceiverIsSilent) {
  ASSERT_TRUE(common::ConnectDatabase(w_));
  MinuteCountdown = 0;
  TrapAliveCountdown = 0;
  w_.Tick();
  EXPECT_TRUE(TestDb::Query(db_, "select * from wd_info").empty());
}

}  // namespace
}  // namespace veltrane
