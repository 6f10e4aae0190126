// The alerting tables and the group accumulators against a real MariaDB:
// the four loads, a refused select keeping the previous rows, and the
// report periods with their floor.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/database.h"
#include "monitor/alerting_tables.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"
#include "support/test_env.h"
#include "support/worker_tables.h"

namespace veltrane {
namespace {

using testsupport::HasLine;
using testsupport::TempRoot;
using testsupport::TestDb;

class AlertingTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDb::CreateDatabaseForTest();
    root_.WriteIni(TestDb::IniDatabaseSection(db_));
    w_.StartingUp = false;
    w_.SnmpTimeOut = 10000;
    w_.SnmpAttempt = 3;
    // Groups 1 to 3 have rows; group 9 has none.
    Sql("INSERT INTO `groups` (group_id,company_id,report_period) VALUES (1,1,60),(2,1,3600),"
        "(3,1,NULL)");
    Sql("INSERT INTO devices (device_id,group_id,period,trap,enabled) VALUES "
        "(1,1,5,0,1),(2,1,15,1,0),(3,2,15,0,1),(4,3,1,0,1),(5,9,10,0,1)");
  }

  void Sql(const std::string& sql) { ASSERT_TRUE(TestDb::Exec(db_, sql)) << TestDb::LastError(); }

  void LoadAll() { testsupport::LoadAlertingTables(w_); }

  int32_t PeriodOf(int32_t groupId) {
    int32_t g = GroupParIndex(w_, groupId);
    EXPECT_GE(g, 0) << groupId;
    return g < 0 ? -1 : w_.GroupsPar[g].ReportPeriod;
  }

  TempRoot root_;
  std::string db_;
  TMainThread w_;
};

TEST_F(AlertingTablesTest, ReportPeriodIsTheTablesValueRaisedToTheFloorOfItsDevices) {
  struct Case {
    int32_t timeout;
    int32_t group1, group2, group3, group9;
  } cases[] = {
      // floor = (timeout div 1000) * (attempts + 1) + period; disabled and
      // trap-mode devices count too (device 2: 15 minutes in group 1).
      {10000, 940, 3600, 100, 640},
      // 2 s per attempt, truncated; group 9, without a row, keeps the 640 it
      // had since its new floor of 608 is lower.
      {2500, 908, 3600, 68, 640},
  };
  for (const Case& c : cases) {
    w_.SnmpTimeOut = c.timeout;
    LoadAll();
    EXPECT_EQ(PeriodOf(1), c.group1) << c.timeout;
    EXPECT_EQ(PeriodOf(2), c.group2) << c.timeout;
    EXPECT_EQ(PeriodOf(3), c.group3) << c.timeout;  // NULL report_period reads as 0
    EXPECT_EQ(PeriodOf(9), c.group9) << c.timeout;  // no row: its floor when new
  }
  EXPECT_EQ(GroupParIndex(w_, 42), -1);
}

TEST_F(AlertingTablesTest, ReloadsAddNoSecondEntryAndKeepTheAccumulators) {
  LoadAll();
  ASSERT_EQ(w_.GroupsPar.size(), 4u);  // in the order first met: 1, 2, 3, 9
  EXPECT_EQ(w_.GroupsPar[0].group_id, 1);
  EXPECT_EQ(w_.GroupsPar[3].group_id, 9);
  w_.GroupsPar[0].Samples = 3;
  w_.GroupsPar[0].HistList.insert(4);
  w_.GroupsPar[0].HistList.insert(4);
  w_.GroupsPar[0].Seconds = 17;

  Sql("DELETE FROM devices WHERE group_id=9");
  LoadAll();
  ASSERT_EQ(w_.GroupsPar.size(), 4u);  // a group without devices keeps its entry
  EXPECT_EQ(w_.GroupsPar[0].Samples, 3);
  EXPECT_EQ(w_.GroupsPar[0].HistList.size(), 1u);
  EXPECT_EQ(w_.GroupsPar[0].Seconds, 17);
}

TEST_F(AlertingTablesTest, RefusedSelectKeepsThePreviousRowsAndNewGroupsStillGetTheirFloor) {
  Sql("INSERT INTO companies (company_id,warning_enabled,addtrap_en,default_group) VALUES "
      "(1,1,NULL,5)");
  Sql("INSERT INTO users (user_id,company_id,email,phone) VALUES (7,1,'a@b.c','123')");
  LoadAll();
  ASSERT_EQ(w_.Companies.size(), 29u);
  ASSERT_EQ(w_.Companies[ccCompanyId].size(), 1u);
  EXPECT_EQ(w_.Companies[ccAddtrapEn][0], "");  // NULL arrives as the empty text
  EXPECT_EQ(w_.Companies[ccDefaultGroup][0], "5");
  ASSERT_EQ(w_.Users.size(), 4u);
  EXPECT_EQ(w_.Users[ucEmail][0], "a@b.c");
  ASSERT_EQ(w_.Groups.size(), 15u);
  ASSERT_EQ(w_.Groups[gcGroupId].size(), 3u);

  Sql("RENAME TABLE companies TO companies_gone, users TO users_gone, `groups` TO groups_gone");
  Sql("INSERT INTO devices (device_id,group_id,period,trap,enabled) VALUES (6,7,20,0,1)");
  LoadAll();
  EXPECT_EQ(w_.Companies[ccCompanyId].size(), 1u);
  EXPECT_EQ(w_.Companies[ccDefaultGroup][0], "5");
  EXPECT_EQ(w_.Users[ucUserId][0], "7");
  EXPECT_EQ(w_.Groups[gcGroupId].size(), 3u);
  // The users statement as the server received it.
  EXPECT_TRUE(HasLine(root_.RunningLog(), "ERR select user_id ,company_id,email,phone from users"));
  EXPECT_EQ(PeriodOf(7), 40 + 1200);  // met while groups could not be read
  EXPECT_EQ(PeriodOf(2), 3600);       // the previous rows still give the table's value
}

TEST_F(AlertingTablesTest, WithoutAConnectionTablesStayAndFloorsAreStillApplied) {
  LoadAll();
  common::CloseDatabase(w_);
  root_.WriteIni(TestDb::IniDatabaseSection("no_such_database"));
  std::remove(root_.IniBakPath().c_str());
  TMainDbRec rec;
  rec.device_id = 50;
  rec.group_id = 8;
  rec.period = 600;
  w_.Devices.push_back(rec);
  AddGroupPar(w_, 8);
  LoadGroups(w_);
  EXPECT_EQ(w_.Groups[gcGroupId].size(), 3u);
  EXPECT_EQ(PeriodOf(8), 640);
  EXPECT_EQ(PeriodOf(1), 940);
}

}  // namespace
}  // namespace veltrane
