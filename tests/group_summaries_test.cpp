// Group summary rows: the statement's figures, the counting of a report
// period on the worker's tick, and the emptying of the accumulators also
// when no row could be written.
#include <gtest/gtest.h>

#include <string>

#include "common/database.h"
#include "monitor/group_summaries.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"
#include "support/test_env.h"

namespace veltrane {
namespace {

using testsupport::HasLine;
using testsupport::Rows;
using testsupport::TempRoot;
using testsupport::TestDb;

constexpr char kHead[] =
    "Insert INTO summary (group_id,time,device_working,average_latency,average_level,"
    "availability,packetloss) VALUES (";

// The worked example: group 3, device 4 answered, device 9 only failed.
TGroupsPar Example(TMainThread& w) {
  w.Hist.resize(10);
  w.Hist[4].DayAvailability = 99.5;
  w.Hist[9].DayAvailability = 88.0;
  TGroupsPar g;
  g.group_id = 3;
  g.ReportPeriod = 300;
  g.Samples = 3;
  g.LatencySum = 660;
  g.LevelSum = -214;
  g.LossSamples = 4;
  g.LossSum = 0.9;
  g.WorkingList = {4};
  g.HistList = {4, 9};
  return g;
}

TEST(SummaryInsert, FiguresOfThePeriod) {
  TMainThread w;
  w.Hist.resize(3);
  w.Hist[1].DayAvailability = 100;
  w.Hist[2].DayAvailability = 5;
  EXPECT_EQ(SummaryInsertSql(w, Example(w)), std::string(kHead) + "3,Now(),1,220,-71,93.8, 0.2)");

  struct Case {
    const char* what;
    int32_t samples;
    int64_t latencySum, levelSum;
    std::set<int32_t> hist, working;
    int32_t lossSamples;
    double lossSum;
    const char* values;
  };
  const Case cases[] = {
      {"nothing in the period", 0, 0, 0, {}, {}, 0, 0, "1,Now(),0,0,0, 0.0, 0.0)"},
      {"halves go to the even neighbour", 2, 5, -145, {1}, {1}, 2, 0, "1,Now(),1,2,-72,100.0, 0.0)"},
      {"-73.5 gives -74", 2, 7, -147, {2}, {2}, 2, 0, "1,Now(),1,4,-74, 5.0, 0.0)"},
      {"failures only", 0, 0, 0, {1, 2}, {}, 2, 150, "1,Now(),0,0,0,52.5,75.0)"},
      // A week of a big group: the level sum is far beyond 32 bits.
      {"64-bit level sum", 40000000, 4000000000LL, -2800000000LL, {1}, {1}, 1, 0.25,
       "1,Now(),1,100,-70,100.0, 0.3)"},
      {"an index without an entry adds nothing", 1, 10, -80, {2, 7}, {2}, 1, 0,
       "1,Now(),1,10,-80, 2.5, 0.0)"},
  };
  for (const Case& c : cases) {
    TGroupsPar g;
    g.group_id = 1;
    g.Samples = c.samples;
    g.LatencySum = c.latencySum;
    g.LevelSum = c.levelSum;
    g.HistList = c.hist;
    g.WorkingList = c.working;
    g.LossSamples = c.lossSamples;
    g.LossSum = c.lossSum;
    EXPECT_EQ(SummaryInsertSql(w, g), std::string(kHead) + c.values) << c.what;
  }
}

class GroupSummariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVEL_REQUIRE_TEST_DB();
    db_ = TestDb::CreateDatabaseForTest();
    root_.WriteIni(TestDb::IniDatabaseSection(db_));
    ASSERT_TRUE(common::ConnectDatabase(w_));
  }
  Rows Summary() {
    return TestDb::Query(db_,
                         "SELECT group_id,device_working,average_latency,average_level,"
                         "availability,packetloss FROM summary ORDER BY summary_id");
  }
  static bool Empty(const TGroupsPar& g) {
    return g.Seconds == 0 && g.Samples == 0 && g.LossSamples == 0 && g.LatencySum == 0 &&
           g.LevelSum == 0 && g.LossSum == 0 && g.HistList.empty() && g.WorkingList.empty();
  }
  TempRoot root_;
  std::string db_;
  TMainThread w_;
};

TEST_F(GroupSummariesTest, ARowEveryReportPeriodOfTicks) {
  w_.GroupsPar.push_back(Example(w_));
  TGroupsPar quiet;
  quiet.group_id = 5;
  quiet.ReportPeriod = 2;
  w_.GroupsPar.push_back(quiet);

  for (int tick = 1; tick < 300; ++tick) WriteGroupSummaries(w_);
  EXPECT_EQ(w_.GroupsPar[0].Seconds, 299);
  EXPECT_EQ(w_.GroupsPar[0].Samples, 3);
  // Group 5 wrote a row every second tick; group 3 none yet.
  Rows rows = Summary();
  ASSERT_EQ(rows.size(), 149u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"5", "0", "0", "0", "0", "0"}));

  WriteGroupSummaries(w_);  // the 300th tick
  rows = Summary();
  ASSERT_EQ(rows.size(), 151u);
  EXPECT_EQ(rows[149], (std::vector<std::string>{"3", "1", "220", "-71", "93.8", "0.2"}));
  EXPECT_TRUE(Empty(w_.GroupsPar[0]));
  EXPECT_EQ(w_.GroupsPar[0].ReportPeriod, 300);

  // The next period starts from nothing: 300 ticks later an empty row.
  for (int tick = 1; tick <= 300; ++tick) WriteGroupSummaries(w_);
  rows = TestDb::Query(db_, "SELECT device_working,availability FROM summary WHERE group_id=3");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"0", "0"}));
}

TEST_F(GroupSummariesTest, NoRowStillEmptiesThePeriod) {
  // Not connected: no row, the period's figures are dropped.
  w_.Connected = false;
  TGroupsPar g = Example(w_);
  g.Seconds = 299;
  w_.GroupsPar.push_back(g);
  WriteGroupSummaries(w_);
  EXPECT_TRUE(Empty(w_.GroupsPar[0]));
  EXPECT_TRUE(Summary().empty());

  // The insert refused: logged, emptied all the same.
  ASSERT_TRUE(common::ConnectDatabase(w_));
  ASSERT_TRUE(TestDb::Exec(db_, "DROP TABLE summary"));
  g.Seconds = 299;
  w_.GroupsPar[0] = g;
  WriteGroupSummaries(w_);
  EXPECT_TRUE(Empty(w_.GroupsPar[0]));
  EXPECT_TRUE(HasLine(root_.RunningLog(), "ERR " + std::string(kHead) + "3,Now(),1,220,-71,93.8, 0.2)"));

  // A worker outside state 3 still counts and closes periods on its tick.
  w_.Connected = false;
  w_.Status = stStatsFailed;
  g.ReportPeriod = 1;
  w_.GroupsPar[0] = g;
  w_.Tick();
  EXPECT_TRUE(Empty(w_.GroupsPar[0]));
}

}  // namespace
}  // namespace veltrane
