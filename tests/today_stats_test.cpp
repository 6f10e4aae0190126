// The start-up rebuild of today's device state: the folding of stats rows
// into Hist entries, and against a real MariaDB the read of today's rows,
// the traffic accounts and the first device load that completes the rebuild.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/database.h"
#include "monitor/device_registry.h"
#include "monitor/main_thread.h"
#include "monitor/poll_recording.h"
#include "monitor/today_stats.h"
#include "monitor/worker_hooks.h"
#include "snmp/snmp_thread.h"
#include "support/test_env.h"

namespace veltrane {
namespace {

using testsupport::HasLine;
using testsupport::TempRoot;
using testsupport::FixedNoon;
using testsupport::TestDb;

// Column positions of a stats row as the rebuild selects it.
enum { cDevice, cLatency, cRxDiff, cTxDiff, cCell, cLevel, cConnect, cDisconnect, cTime,
       // The positions run from 0 to 14, so a row has fifteen cells; StatsRow and every With call
       // index them by these names.
       cUptime, cAlt, cStatus, cTemp, cVoltage, cQuality };

using Row = std::vector<std::string>;

// A row of device dev at hh:mm of 2024-03-05 through SIM 1, without level,
// temperature or quality.
Row StatsRow(int dev, const std::string& hhmm) {
  // Device, then latency 10, rx diff 100, tx diff 50, cell 1000, level 0 (counted as no level),
  // connect 5 above disconnect 1, the time, uptime 0, alt 0 (SIM 1) and status 4; the three empty
  // cells are temperature, voltage and quality.
  return {std::to_string(dev), "10", "100", "50", "1000", "0", "5", "1",
          "2024-03-05 " + hhmm + ":00", "0", "0", "4", "", "", ""};
}
// The row is taken by value, so nested With calls each return a changed copy and the caller's row
// stays as it was.
Row With(Row r, int column, const std::string& value) {
  r[column] = value;
  return r;
}

// The views point into r's strings and are parsed and folded within this call, while r is still
// alive.
void FoldInto(TMainThread& w, TStatsRebuild& current, const Row& r) {
  std::vector<std::string_view> views(r.begin(), r.end());
  AddStatsRow(w, current, ParseStatsRow(views));
}

// Folds the rows into a fresh worker; returns it for inspection.
std::unique_ptr<TMainThread> Fold(const std::vector<Row>& rows) {
  // A fresh worker per call keeps cases from sharing Hist entries, and one TStatsRebuild carries
  // the running state from row to row as the rebuild does.
  auto w = std::make_unique<TMainThread>();
  TStatsRebuild current;
  for (const Row& r : rows) FoldInto(*w, current, r);
  return w;
}

TEST(StatsFold, FirstRowStartsTheDayEntry) {
  // 4294967297 is 2^32 + 1, so keeping the low 32 bits leaves an rx of 1; level -70 is the only
  // level sample.
  auto w = Fold({With(With(StatsRow(7, "10:30"), cLevel, "-70"), cRxDiff, "4294967297")});
  ASSERT_EQ(w->Hist.size(), 1u);
  const THist& e = w->Hist[0];
  EXPECT_EQ(e.device_id, 7);
  // No device has been loaded, so the entry has no device index yet, and the three health values
  // keep 255.
  EXPECT_EQ(e.IMainDb, -1);
  EXPECT_EQ(e.DayPolls, 1);
  EXPECT_EQ(e.DayAnswers, 1);
  EXPECT_EQ(e.LatencySum, 10);
  EXPECT_EQ(e.Rx, 1);  // low 32 bits of the counter
  EXPECT_EQ(e.Tx, 50);
  EXPECT_EQ(e.Samples, 1);
  EXPECT_EQ(e.LevelCount, 1);
  EXPECT_EQ(e.LevelMin, -70);
  EXPECT_EQ(e.LastCell, 1000);
  EXPECT_EQ(e.CellCount, 1);
  EXPECT_EQ(e.LastConnect, 5u);
  EXPECT_EQ(e.Health, 255);
  EXPECT_EQ(e.HealthAlt, 255);
  EXPECT_EQ(e.HealthAlt2, 255);
  EXPECT_TRUE(e.NoDayRow);
  EXPECT_TRUE(e.FirstPollPending);
  EXPECT_FALSE(e.IdentityPending);
  EXPECT_EQ(e.PollCountdown, 0);
  EXPECT_EQ(e.TempCount, 0);
  EXPECT_EQ(e.QualCount, 0);
  std::tm day{};
  day.tm_year = 124;
  day.tm_mon = 2;
  day.tm_mday = 5;
  // 10:30 is 37800 s into the day, and 37800 / 86400 = 0.4375 is added to the day number.
  EXPECT_DOUBLE_EQ(e.LastSampleTime, common::DayNumber(day) + (10 * 3600 + 30 * 60) / 86400.0);
}

// Each case folds rows of one device; the level columns are checked against the expected count,
// sum, min and max, and the three status-change counters against the expected change counts.
TEST(StatsFold, LevelsStatusesAndAddresses) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    int32_t levelCount, levelSum, levelMin, levelMax;
    int32_t numTech, numTech2, numTech3;
  } cases[] = {
      {"levels -70 -80 0",
       {With(StatsRow(1, "01:00"), cLevel, "-70"), With(StatsRow(1, "02:00"), cLevel, "-80"),
        StatsRow(1, "03:00")},
       2, -150, -80, -70, 0, 0, 0},
      {"first level 0", {StatsRow(1, "01:00"), With(StatsRow(1, "02:00"), cLevel, "-75")},
       1, -75, -75, -75, 0, 0, 0},
      // The first row's status is the day's last status so far: 4 then 4 is
      // no change.
      {"statuses 4 4", {StatsRow(1, "01:00"), StatsRow(1, "02:00")}, 0, 0, 0, 0, 0, 0, 0},
      {"statuses 4 4 7",
       {StatsRow(1, "01:00"), StatsRow(1, "02:00"), With(StatsRow(1, "03:00"), cStatus, "7")},
       0, 0, 0, 0, 1, 0, 0},
      {"changes counted on the row's address",
       {StatsRow(1, "01:00"), With(With(StatsRow(1, "02:00"), cStatus, "7"), cAlt, "1"),
        With(With(StatsRow(1, "03:00"), cStatus, "2"), cAlt, "5")},
       0, 0, 0, 0, 0, 1, 1},
  };
  // Every row is an answered poll, so DayPolls and DayAnswers both equal the number of rows in
  // each case.
  for (const Case& c : cases) {
    auto w = Fold(c.rows);
    ASSERT_EQ(w->Hist.size(), 1u) << c.name;
    const THist& e = w->Hist[0];
    EXPECT_EQ(e.LevelCount, c.levelCount) << c.name;
    EXPECT_EQ(e.LevelSum, c.levelSum) << c.name;
    EXPECT_EQ(e.LevelMin, c.levelMin) << c.name;
    EXPECT_EQ(e.LevelMax, c.levelMax) << c.name;
    EXPECT_EQ(e.NumTech, c.numTech) << c.name;
    EXPECT_EQ(e.NumTech2, c.numTech2) << c.name;
    EXPECT_EQ(e.NumTech3, c.numTech3) << c.name;
    EXPECT_EQ(e.DayPolls, static_cast<int32_t>(c.rows.size())) << c.name;
    EXPECT_EQ(e.DayAnswers, static_cast<int32_t>(c.rows.size())) << c.name;
  }
}

// Only cConnect and cDisconnect differ, apart from the alt of the last two rows.
TEST(StatsFold, TrafficSamplesAndConnectionsByAddress) {
  auto conn = [](Row r, const char* connect, const char* disconnect) {
    return With(With(r, cConnect, connect), cDisconnect, disconnect);
  };
  auto w = Fold({
      conn(StatsRow(1, "01:00"), "5", "1"),                  // SIM 1, sets LastConnect 5
      conn(StatsRow(1, "02:00"), "6", "1"),                  // new connection: counted
      conn(StatsRow(1, "03:00"), "6", "1"),                  // same connection
      conn(StatsRow(1, "04:00"), "7", "9"),                  // not above disconnect
      conn(With(StatsRow(1, "05:00"), cAlt, "1"), "8", "1"),  // SIM 2: counted there
      conn(With(StatsRow(1, "06:00"), cAlt, "5"), "9", "1"),  // any other alt: SIM 3, never counted
  });
  // SIM 1 gets four rows of rx 100 and tx 50, giving 400 and 200. The 6 after 5 is the only
  // counted SIM 1 connection, because 7 is not above the disconnect value 9. LastConnect ends at
  // SIM 2's 8, not the alt-5 row's 9.
  const THist& e = w->Hist[0];
  EXPECT_EQ(e.NumConn, 1);
  EXPECT_EQ(e.NumConn2, 1);
  EXPECT_EQ(e.NumConn3, 0);
  EXPECT_EQ(e.LastConnect, 8u);
  EXPECT_EQ(e.Rx, 400);
  EXPECT_EQ(e.Tx, 200);
  EXPECT_EQ(e.Rx2, 100);
  EXPECT_EQ(e.Tx2, 50);
  EXPECT_EQ(e.Rx3, 100);
  EXPECT_EQ(e.Samples, 4);
  EXPECT_EQ(e.SamplesAlt, 1);
  EXPECT_EQ(e.SamplesAlt2, 1);
}

// For i = 10 the hour wraps back to "00"; the fold takes rows as given, so the cells are 100 to
// 110 in that order.
TEST(StatsFold, CellsUpToTenAndEmptyCellsAreNoCell) {
  std::vector<Row> rows;
  for (int i = 0; i < 11; ++i)
    rows.push_back(With(StatsRow(1, "0" + std::to_string(i % 10) + ":00"), cCell,
                        std::to_string(100 + i)));
  // Cell 100 returns once more: its count becomes 2 in slot 0, while 110, which came after the ten
  // slots were full, has no slot.
  rows.push_back(With(StatsRow(1, "11:00"), cCell, "100"));
  rows.push_back(With(StatsRow(1, "12:00"), cCell, ""));  // the answer carried no cell
  // The switches are 100→101 through 109→110 (ten) plus 110→100 (one), which makes 11. The empty
  // cell changes neither NumSwitch nor LastCell.
  auto w = Fold(rows);
  const THist& e = w->Hist[0];
  EXPECT_EQ(e.CellCount, 10);
  EXPECT_EQ(e.Cells[0].cell, 100);
  EXPECT_EQ(e.Cells[0].count, 2);
  EXPECT_EQ(e.Cells[9].cell, 109);
  int total = 0;
  for (const auto& [cell, count] : e.CellPairs()) total += static_cast<int>(count);
  EXPECT_EQ(total, 11);     // the eleventh cell is counted nowhere
  EXPECT_EQ(e.NumSwitch, 11);  // 100..110 and back to 100; the empty cell is no switch
  EXPECT_EQ(e.LastCell, 100);

  // An empty first cell leaves nothing to switch from, so reaching 7 is no switch, and it fills
  // the first of the cell slots.
  auto noCell = Fold({With(StatsRow(2, "01:00"), cCell, ""), With(StatsRow(2, "02:00"), cCell, "7")});
  EXPECT_EQ(noCell->Hist[0].NumSwitch, 0);
  EXPECT_EQ(noCell->Hist[0].LastCell, 7);
  EXPECT_EQ(noCell->Hist[0].CellCount, 1);
}

// Each column is set on its own, so a row can carry one reading without the others.
TEST(StatsFold, EmptyTemperatureVoltageAndQualityAreAbsentNotZero) {
  auto tv = [](Row r, const char* temp, const char* volt, const char* qual) {
    return With(With(With(r, cTemp, temp), cVoltage, volt), cQuality, qual);
  };
  auto w = Fold({
      tv(StatsRow(1, "01:00"), "", "", ""),           // first row: nothing read
      tv(StatsRow(1, "02:00"), "40", "12.5", "-10"),
      tv(StatsRow(1, "03:00"), "30", "11", "-20"),
      tv(StatsRow(1, "04:00"), "", "", "0"),          // 0 is no quality sample
      tv(StatsRow(1, "05:00"), "35", "12,5", "-32"),  // comma: 0 V; -32 no sample
  });
  // Temperatures 40 + 30 + 35 = 105. Volts 12.5 + 11 + 0 = 23.5, the comma row being read as 0,
  // which also sets the minimum. Only -10 and -20 count as quality samples, summing to -30.
  const THist& e = w->Hist[0];
  EXPECT_EQ(e.TempCount, 3);
  EXPECT_EQ(e.TempSum, 105);
  EXPECT_EQ(e.TempMin, 30);
  EXPECT_EQ(e.TempMax, 40);
  EXPECT_DOUBLE_EQ(e.VoltSum, 23.5);
  EXPECT_DOUBLE_EQ(e.VoltMin, 0.0);
  EXPECT_DOUBLE_EQ(e.VoltMax, 12.5);
  EXPECT_EQ(e.QualCount, 2);
  EXPECT_EQ(e.QualSum, -30);
  EXPECT_EQ(e.QualMin, -20);
  EXPECT_EQ(e.QualMax, -10);

  // A single row starts each minimum and maximum at its own value rather than at 0.
  auto first = Fold({tv(StatsRow(2, "01:00"), "25", "12.25", "-5")});
  EXPECT_EQ(first->Hist[0].TempCount, 1);
  EXPECT_EQ(first->Hist[0].TempMin, 25);
  EXPECT_DOUBLE_EQ(first->Hist[0].VoltMax, 12.25);
  EXPECT_EQ(first->Hist[0].QualCount, 1);
}

// Entries follow the order devices first appear in, so device 1 is entry 0 and collects both of
// its rows.
TEST(StatsFold, EachDeviceGetsOneEntry) {
  auto w = Fold({StatsRow(1, "01:00"), StatsRow(2, "01:00"), StatsRow(1, "02:00")});
  ASSERT_EQ(w->Hist.size(), 2u);
  EXPECT_EQ(w->Hist[0].DayPolls, 2);
  EXPECT_EQ(w->Hist[1].DayPolls, 1);
}

// Each case pairs a day with the quoted bounds expected for it: the leap day ends at March 1, and
// the last day of 2023 ends in 2024.
TEST(StatsFold, TodaysRangeEndsBeforeTheNextMidnight) {
  struct Case {
    int y, m, d;
    const char* from;
    const char* to;
  } cases[] = {{2024, 3, 5, "\"2024-03-05 00:00:00\"", "\"2024-03-06 00:00:00\""},
               {2024, 2, 29, "\"2024-02-29 00:00:00\"", "\"2024-03-01 00:00:00\""},
               {2023, 12, 31, "\"2023-12-31 00:00:00\"", "\"2024-01-01 00:00:00\""}};
  for (const Case& c : cases) {
    std::string sql = TodayStatsSql(c.y, c.m, c.d);
    // The range is half-open, so a row stamped exactly at the next midnight is left out.
    EXPECT_NE(sql.find(std::string("time>=") + c.from + " AND time<" + c.to), std::string::npos)
        << sql;
  }
}

// --- against the database ---


class TodayStatsTest : public ::testing::Test {
 protected:
  // The clock is fixed at 2024-03-05 12:00, so "today" matches the inserted rows. The test's own
  // database is written into the configuration file through Server=localhost. The worker is marked
  // as starting up, and the restart test later clears this flag before it polls.
  void SetUp() override {
    common::SetWallClockForTest(FixedNoon);
    db_ = TestDb::CreateDatabaseForTest();
    root_.WriteIni(TestDb::IniDatabaseSection(db_));
    w_.StartingUp = true;
  }
  // An empty function hands the wall clock back, so no later test in this process sees the fixed
  // noon.
  void TearDown() override { common::SetWallClockForTest({}); }
  void Sql(const std::string& sql) { ASSERT_TRUE(TestDb::Exec(db_, sql)) << TestDb::LastError(); }
  // A missing device records a failure here; at() then gets -1, converted to the largest size_t,
  // and throws, so the test stops instead of reading out of range.
  const THist& HistOf(int32_t id) {
    int32_t h = HistIndexByDeviceId(w_, id);
    EXPECT_GE(h, 0) << id;
    return w_.Hist.at(h);
  }

  TempRoot root_;
  std::string db_;
  TMainThread w_;
};

TEST_F(TodayStatsTest, ReadsExactlyTodaysRowsInTimeOrder) {
  // Inserted out of time order; the day's first row is at 00:00:00.
  Sql("INSERT INTO stats (device_id,time,latency,cell,level,status,alt) VALUES "
      "(1,'2024-03-05 10:00:00',20,5,-70,4,0),(1,'2024-03-05 23:59:59',20,6,-80,7,0),"
      "(1,'2024-03-05 00:00:00',20,5,-60,4,0),(1,'2024-03-04 23:59:59',20,9,-90,9,0),"
      "(1,'2024-03-06 00:00:00',20,9,-90,9,0),(2,'2024-03-05 12:00:00',30,NULL,NULL,NULL,1)");
  // A device left in the list must be gone after the rebuild, as the next check shows.
  TMainDbRec leftover;
  w_.Devices.push_back(leftover);
  ASSERT_TRUE(LoadTodayStats(w_));
  EXPECT_TRUE(w_.Devices.empty());
  ASSERT_EQ(w_.Hist.size(), 2u);
  // Only the 00:00, 10:00 and 23:59:59 rows of March 5 count; the rows just before and at the
  // day's bounds do not. That gives 3 × 20 = 60 latency and levels from -60 to -80.
  const THist& e = HistOf(1);
  EXPECT_EQ(e.DayPolls, 3);
  EXPECT_EQ(e.LatencySum, 60);
  EXPECT_EQ(e.LevelMin, -80);
  EXPECT_EQ(e.LevelMax, -60);
  EXPECT_EQ(e.NumTech, 1);    // 4, 4, 7 in time order
  EXPECT_EQ(e.NumSwitch, 1);  // 5, 5, 6
  std::tm day{};
  day.tm_year = 124;
  day.tm_mon = 2;
  day.tm_mday = 5;
  // The last row of the day, 23:59:59, is 86399 s after midnight.
  EXPECT_DOUBLE_EQ(e.LastSampleTime, common::DayNumber(day) + 86399 / 86400.0);
  // Device 2's row has alt 1 and a NULL cell, so it is a SIM 2 sample with no cell recorded.
  EXPECT_EQ(HistOf(2).SamplesAlt, 1);
  EXPECT_EQ(HistOf(2).CellCount, 0);
  auto log = root_.RunningLog();
  EXPECT_TRUE(HasLine(log, "Reading start tabel  STATS"));
  EXPECT_TRUE(HasLine(log, "Database stats count: 2"));
}

// 21600 rows 120 s apart make 30 days, ending at 2024-03-05 23:58. The last 720 of them cover all
// 500 values of seq % 500.
TEST_F(TodayStatsTest, TodaysRowsAreFoundThroughTheTimeIndex) {
  // A month of rows, one every two minutes, spread over 500 devices.
  Sql("INSERT INTO stats (device_id,time,latency,alt) SELECT seq % 500, "
      "'2024-02-05 00:00:00' + INTERVAL (seq * 120) SECOND, 10, 0 FROM seq_0_to_21599");
  // The fresh statistics let the optimizer judge how selective the time index is before EXPLAIN
  // runs.
  Sql("ANALYZE TABLE stats");
  auto plan = TestDb::Query(db_, "EXPLAIN " + TodayStatsSql(2024, 3, 5));
  ASSERT_EQ(plan.size(), 1u);
  // In MariaDB's EXPLAIN, column 3 is the access type and column 5 is the chosen key.
  EXPECT_EQ(plan[0][3], "range") << plan[0][5];
  EXPECT_EQ(plan[0][5], "stats_time");

  ASSERT_TRUE(LoadTodayStats(w_));
  int32_t polls = 0;
  for (const THist& e : w_.Hist) polls += e.DayPolls;
  EXPECT_EQ(std::to_string(polls),
            TestDb::Value(db_, "SELECT count(*) FROM stats WHERE date(time)='2024-03-05'"));
  EXPECT_EQ(w_.Hist.size(), 500u);
}

// An empty stats table is a success with no entries.
TEST_F(TodayStatsTest, NoRowsGiveNoEntriesAndFailuresAreReported) {
  ASSERT_TRUE(LoadTodayStats(w_));
  EXPECT_TRUE(w_.Hist.empty());
  EXPECT_TRUE(HasLine(root_.RunningLog(), "Database stats count: 0"));

  // A refused statement is no reason to retry: the worker goes on.
  Sql("RENAME TABLE stats TO stats_gone");
  // The missing table still returns true, so the caller does not try again.
  EXPECT_TRUE(LoadTodayStats(w_));
  {
    // The server's error text, then the rebuild's own line; the statement
    // itself is not logged.
    const auto log = root_.RunningLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.back(), "ERR Reading Table stats");
    EXPECT_NE(log[log.size() - 2].find("stats"), std::string::npos) << log[log.size() - 2];
    // rfind with position 0 matches only at the start, so no line may begin with "ERR SELECT".
    for (const auto& l : log) EXPECT_NE(l.rfind("ERR SELECT", 0), 0u) << l;
  }

  // The connection is closed and the backup copy of the configuration is removed, so the next load
  // must connect anew to a database that does not exist. That failure returns false.
  common::CloseDatabase(w_);
  root_.WriteIni(TestDb::IniDatabaseSection("no_such_database"));
  std::remove(root_.IniBakPath().c_str());
  EXPECT_FALSE(LoadTodayStats(w_));
  EXPECT_TRUE(HasLine(root_.RunningLog(), "ERR connection to MySql server"));
}

// The scalar subquery returns two rows only for device 20000, so the error arrives after the
// server has sent the earlier rows.
TEST_F(TodayStatsTest, RowsThatStopPartWayLeaveNoEntriesAndAskForARetry) {
  // A view whose rows fail at run time after many good ones: the server
  // has sent rows when the error comes, as when the connection is lost.
  Sql("INSERT INTO stats (device_id,time,latency,alt) SELECT seq, '2024-03-05 08:00:00', 10, 0 "
      "FROM seq_1_to_20000");
  Sql("RENAME TABLE stats TO stats_rows");
  Sql("CREATE VIEW stats AS SELECT device_id,time,rx_diff,tx_diff,cell,level,connect,"
      "disconnect,uptime,alt,status,temp,voltage,signal_quality,"
      "IF(device_id=20000,(SELECT 1 UNION SELECT 2),latency) AS latency FROM stats_rows");
  // A load that fails part way returns false and keeps none of the entries it had built from the
  // earlier rows.
  EXPECT_FALSE(LoadTodayStats(w_));
  EXPECT_TRUE(w_.Hist.empty());
  EXPECT_EQ(HistIndexByDeviceId(w_, 1), -1);
  EXPECT_EQ(root_.RunningLog().back(), "ERR Reading Table stats");

  // The next try reads the whole day.
  Sql("DROP VIEW stats");
  Sql("RENAME TABLE stats_rows TO stats");
  EXPECT_TRUE(LoadTodayStats(w_));
  EXPECT_EQ(w_.Hist.size(), 20000u);
  EXPECT_EQ(HistOf(1).DayPolls, 1);
}

// Device 2 has three failures today, no stats rows, and a day row already showing 100% loss.
TEST_F(TodayStatsTest, DeviceWithOnlyFailuresTodayKeepsItsLossAfterARestart) {
  Sql("INSERT INTO devices (device_id,group_id,hostname,mac,period,trap,enabled) VALUES "
      "(2,1,'10.0.0.2','00:11:22:33:44:02',5,0,1)");
  Sql("INSERT INTO fails (device_id,time) VALUES (2,'2024-03-05 08:00:00'),"
      "(2,'2024-03-05 09:00:00'),(2,'2024-03-05 10:00:00')");
  Sql("INSERT INTO day (device_id,date,availability,packetloss) VALUES "
      "(2,'2024-03-05',0,100)");
  ASSERT_TRUE(LoadTodayStats(w_));
  LoadTrafficAccounts(w_);
  ASSERT_TRUE(LoadDevices(w_));
  w_.StartingUp = false;
  const int32_t h = HistIndexByDeviceId(w_, 2);
  ASSERT_GE(h, 0);
  EXPECT_EQ(w_.Hist[h].DayPolls, 3);

  // The first poll after the restart is answered.
  auto slot = TSnmpThread::Create(false);
  // RecordPollResult does not count the poll itself, so the increment stands in for the dispatcher
  // before the result is recorded.
  ++w_.Hist[h].DayPolls;  // the dispatcher counts the poll
  slot->HistIndex = h;
  slot->Data.rx = "1000";
  slot->Present.rx = true;
  slot->Data.connect = "5";
  slot->InUse.store(true);
  RecordPollResult(w_, 2024, 3, 5, *slot, FixedNoon());
  EXPECT_EQ(w_.Hist[h].DayPolls, 4);
  // Three failures out of four polls give a packet loss of 75.
  EXPECT_EQ(TestDb::Value(db_, "SELECT packetloss FROM day WHERE device_id=2"), "75");
}

// Device 2's health of 256 and its NULL and 'x' accounts test how the load narrows and reads bad
// values.
TEST_F(TodayStatsTest, FirstLoadAfterTheRebuildCompletesTheDay) {
  Sql("INSERT INTO devices (device_id,period,health,health_alt,health_alt2,num_send_avail,"
      "rx_account,tx_account,rx_account_alt,tx_account_alt,rx_account_alt2,tx_account_alt2) "
      "VALUES (1,15,3,255,255,8,1000,2000,30,40,50,60),(2,15,256,0,0,0,7,8,NULL,'x',0,0)");
  // Device 1 answered twice today and failed twice; device 3 is no longer in
  // the table.
  Sql("INSERT INTO stats (device_id,time,latency,alt) VALUES (1,'2024-03-05 08:00:00',10,0),"
      "(1,'2024-03-05 09:00:00',10,0),(3,'2024-03-05 09:00:00',10,0)");
  Sql("INSERT INTO fails (device_id,time) VALUES (1,'2024-03-05 08:30:00'),"
      "(1,'2024-03-05 09:30:00'),(2,'2024-03-04 09:30:00')");

  ASSERT_TRUE(LoadTodayStats(w_));
  LoadTrafficAccounts(w_);
  ASSERT_TRUE(LoadDevices(w_));

  const THist& d1 = HistOf(1);
  EXPECT_EQ(d1.IMainDb, DeviceIndexById(w_, 1));
  EXPECT_EQ(d1.DayAnswers, 2);
  // Two stats rows plus the two failures of March 5 make 4 polls; device 2's failure on March 4 is
  // not counted.
  EXPECT_EQ(d1.DayPolls, 4);  // answers from stats plus today's failures
  EXPECT_EQ(d1.Health, 3);
  EXPECT_EQ(d1.HealthAlt, 255);
  EXPECT_EQ(d1.HealthAlt2, 255);
  EXPECT_TRUE(d1.DeviceDown);
  EXPECT_EQ(d1.NumSendAvail, 8);
  EXPECT_TRUE(d1.NoDayRow);
  EXPECT_TRUE(d1.FirstPollPending);
  EXPECT_EQ(d1.RxAccount, 1000);
  EXPECT_EQ(d1.TxAccount, 2000);
  EXPECT_EQ(d1.RxAccountAlt, 30);
  EXPECT_EQ(d1.TxAccountAlt2, 60);

  // Device 2 has no stats row, so its entry comes from LoadDevices, with no polls today.
  const THist& d2 = HistOf(2);  // made by the load itself
  EXPECT_EQ(d2.Health, 0);      // 256 keeps its low 8 bits
  EXPECT_FALSE(d2.DeviceDown);
  EXPECT_EQ(d2.DayPolls, 0);
  EXPECT_EQ(d2.RxAccount, 7);
  EXPECT_EQ(d2.TxAccount, 8);
  EXPECT_EQ(d2.RxAccountAlt, 0);  // NULL
  EXPECT_EQ(d2.TxAccountAlt, 0);  // not a number

  // Device 3 keeps the entry made from its stats row, but with no device row it has no index and
  // no accounts.
  const THist& d3 = HistOf(3);
  EXPECT_EQ(d3.IMainDb, -1);
  EXPECT_EQ(d3.RxAccount, 0);
  EXPECT_EQ(d3.DayPolls, 1);
}

// One stats row makes entry 0 for device 1, so the account loads have an entry to fill.
TEST_F(TodayStatsTest, AFailedAccountSelectKeepsThatTablesRows) {
  Sql("INSERT INTO devices (device_id,period,rx_account,rx_account_alt2) VALUES (1,15,10,30)");
  Sql("INSERT INTO stats (device_id,time,alt) VALUES (1,'2024-03-05 08:00:00',0)");
  ASSERT_TRUE(LoadTodayStats(w_));
  LoadTrafficAccounts(w_);
  EXPECT_EQ(w_.Hist[0].RxAccountAlt2, 30);

  Sql("UPDATE devices SET rx_account=11");
  // Dropping the column makes only the alt2 account select fail; the rx account select still reads
  // the new 11.
  Sql("ALTER TABLE devices DROP COLUMN rx_account_alt2");
  LoadTrafficAccounts(w_);
  EXPECT_EQ(w_.Hist[0].RxAccount, 11);
  EXPECT_EQ(w_.Hist[0].RxAccountAlt2, 0);
  // The failed select clears RxAccountAlt2 to 0, but AccountsAlt2 still holds the rows of the
  // earlier read, with "30" as the only value of its second element.
  ASSERT_EQ(w_.AccountsAlt2.size(), 3u);
  ASSERT_EQ(w_.AccountsAlt2[1].size(), 1u);
  EXPECT_EQ(w_.AccountsAlt2[1][0], "30");
}

}  // namespace
}  // namespace veltrane
