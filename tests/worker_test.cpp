// The worker's state machine and tick, driven turn by turn on a manual
// stopwatch without starting its thread.
#include <gtest/gtest.h>

#include <algorithm>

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
