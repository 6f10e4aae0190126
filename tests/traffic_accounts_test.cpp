// The day change and the traffic accounts, against the private server, with
// the wall clock moved by hand across midnights, month ends and changes of
// daylight-saving time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/database.h"
#include "monitor/device_registry.h"
#include "monitor/main_thread.h"
#include "monitor/today_stats.h"
#include "monitor/traffic_accounts.h"
#include "monitor/worker_hooks.h"
#include "support/test_env.h"

namespace veltrane {
namespace {

using testsupport::CountLines;
using testsupport::HasLine;
using testsupport::Rows;
using testsupport::TempRoot;
using testsupport::TestDb;

constexpr auto At = testsupport::LocalTimeT;

int64_t Day(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  return common::DayNumber(tm);
}

void SetClock(std::time_t t) {
  common::SetWallClockForTest([t] { return t; });
}

using testsupport::ScopedTz;

TEST(PeriodStart, LatestDayNotAfterTodayClampedToTheMonth) {
  struct Case {
    int y, m, d, s;
    int sy, sm, sd;
  } const cases[] = {
      {2025, 1, 6, 1, 2025, 1, 1},     {2025, 1, 6, 6, 2025, 1, 6},
      {2025, 1, 6, 20, 2024, 12, 20},  // across the change of year
      {2025, 4, 30, 31, 2025, 4, 30},  // 31 in April starts on the 30th
      {2025, 4, 6, 31, 2025, 3, 31},   {2025, 3, 1, 30, 2025, 2, 28},
      {2024, 3, 1, 30, 2024, 2, 29},   {2025, 3, 30, 31, 2025, 2, 28},
      {2025, 3, 31, 31, 2025, 3, 31},  {2025, 2, 28, 29, 2025, 2, 28},
      {2025, 5, 1, 31, 2025, 4, 30},   {2025, 12, 31, 31, 2025, 12, 31},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PeriodStartDay(Day(c.y, c.m, c.d), c.s), Day(c.sy, c.sm, c.sd))
        << c.y << "-" << c.m << "-" << c.d << " start " << c.s;

  // The date is computed here, never left to the server (which turns
  // 2025-4-31 into NULL).
  EXPECT_EQ(AccountSumTail(2, 0, Day(2025, 4, 6), 31),
            "stats WHERE device_id=2 AND alt=0 AND time BETWEEN \"2025-03-31 00:00:00\" AND "
            "\"2025-04-06 23:59:59\"");
}

class TrafficAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVEL_REQUIRE_TEST_DB();
    db_ = TestDb::CreateDatabaseForTest();
    root_.WriteIni(TestDb::IniDatabaseSection(db_));
    w_.StartingUp = false;
    SetClock(At(2025, 1, 19, 12, 0, 0));
  }
  void TearDown() override { common::SetWallClockForTest({}); }

  void Sql(const std::string& sql) { ASSERT_TRUE(TestDb::Exec(db_, sql)) << TestDb::LastError(); }
  void Load() { ASSERT_TRUE(LoadDevices(w_)); }
  THist& E(int32_t id) { return w_.Hist.at(HistIndexByDeviceId(w_, id)); }
  TMainDbRec& D(int32_t id) { return w_.Devices.at(DeviceIndexById(w_, id)); }
  std::string Accounts(int32_t id) {
    const Rows r = TestDb::Query(db_,
                                 "SELECT CONCAT_WS(',',rx_account,tx_account,rx_account_alt,"
                                 "tx_account_alt,rx_account_alt2,tx_account_alt2) FROM devices "
                                 "WHERE device_id=" + std::to_string(id));
    return r.empty() ? "" : r[0][0];
  }
  static std::string Mem(const THist& e) {
    return std::to_string(e.RxAccount) + "," + std::to_string(e.TxAccount) + "," +
           std::to_string(e.RxAccountAlt) + "," + std::to_string(e.TxAccountAlt) + "," +
           std::to_string(e.RxAccountAlt2) + "," + std::to_string(e.TxAccountAlt2);
  }
  static void Fill(THist& e) {
    e.RxAccount = 100;
    e.TxAccount = 200;
    e.RxAccountAlt = 300;
    e.TxAccountAlt = 400;
    e.RxAccountAlt2 = 500;
    e.TxAccountAlt2 = 600;
  }

  TempRoot root_;
  std::string db_;
  TMainThread w_;
};

// Which resets a day change makes, in two time zones, one of them with its
// changes of daylight-saving time on 2025-03-30 and 2025-10-26.
TEST_F(TrafficAccountsTest, DayChangeResetsEveryPeriodThatBeganSinceTheLastOne) {
  Sql("INSERT INTO devices (device_id,hostname,period) VALUES (1,'10.0.0.1',15)");
  Load();
  struct Case {
    int py, pm, pd;  // the last day change
    int y, m, d, h, mi;  // now
    int s;
    bool reset;
  } const cases[] = {
      {2025, 1, 19, 2025, 1, 20, 0, 0, 20, true},  // midnight of the start day
      {2025, 1, 19, 2025, 1, 20, 0, 0, 21, false},
      {2025, 1, 20, 2025, 1, 21, 0, 0, 20, false},
      {2025, 1, 20, 2025, 1, 20, 23, 59, 20, false},  // same day: nothing
      {2025, 4, 29, 2025, 4, 30, 0, 0, 31, true},     // 31 falls on the 30th in April
      {2025, 4, 29, 2025, 4, 30, 0, 0, 30, true},
      {2025, 4, 30, 2025, 5, 1, 0, 0, 31, false},  // and not once more on the 1st
      {2025, 5, 30, 2025, 5, 31, 0, 0, 31, true},
      {2025, 2, 27, 2025, 2, 28, 0, 0, 30, true},
      {2024, 2, 28, 2024, 2, 29, 0, 0, 30, true},  // leap year
      {2024, 2, 28, 2024, 2, 29, 0, 0, 29, true},
      {2024, 2, 29, 2024, 3, 1, 0, 0, 30, false},
      {2024, 12, 31, 2025, 1, 1, 0, 0, 1, true},
      {2025, 3, 29, 2025, 3, 30, 0, 0, 30, true},   // a 23-hour day
      {2025, 3, 30, 2025, 3, 30, 23, 59, 31, false},
      {2025, 10, 25, 2025, 10, 26, 0, 0, 26, true},  // a 25-hour day
      {2025, 10, 26, 2025, 10, 26, 23, 59, 27, false},
      {2025, 10, 26, 2025, 10, 27, 0, 0, 27, true},
      // Days missed outside state 3 or while the daemon was down.
      {2025, 1, 18, 2025, 1, 22, 9, 0, 20, true},
      {2025, 1, 18, 2025, 1, 22, 9, 0, 22, true},
      {2025, 1, 18, 2025, 1, 22, 9, 0, 18, false},
      {2025, 1, 18, 2025, 1, 22, 9, 0, 23, false},
      {2025, 4, 28, 2025, 5, 2, 9, 0, 31, true},  // its day was 30 April
      {2024, 11, 1, 2025, 1, 22, 9, 0, 25, true},
  };
  for (const char* tz : {"UTC", "Europe/Prague"}) {
    ScopedTz zone(tz);
    for (const Case& c : cases) {
      const std::string what = std::string(tz) + " " + std::to_string(c.y) + "-" +
                               std::to_string(c.m) + "-" + std::to_string(c.d) + " start " +
                               std::to_string(c.s);
      D(1).accounting_start = D(1).accounting_start_alt = D(1).accounting_start_alt2 =
          static_cast<uint8_t>(c.s);
      Fill(E(1));
      w_.DayStamp = static_cast<uint32_t>(Day(c.py, c.pm, c.pd));
      SetClock(At(c.y, c.m, c.d, c.h, c.mi, 0));
      DayRollover(w_);
      EXPECT_EQ(Mem(E(1)), c.reset ? "0,0,0,0,0,0" : "100,200,300,400,500,600") << what;
      EXPECT_EQ(w_.DayStamp, static_cast<uint32_t>(Day(c.y, c.m, c.d))) << what;
    }
  }
}

TEST_F(TrafficAccountsTest, DayChangeWritesTheResetDevicesAndClearsTheDailyLimits) {
  Sql("INSERT INTO devices (device_id,hostname,period,accounting_start,accounting_start_alt,"
      "accounting_start_alt2,rx_account,tx_account,rx_account_alt,tx_account_alt,"
      "rx_account_alt2,tx_account_alt2) VALUES "
      "(17,'10.0.0.17',15,20,1,1,9000,9100,5200,1800,0,0),"
      "(18,'10.0.0.18',15,21,21,21,1,2,3,4,5,6),"
      "(19,'10.0.0.19',15,0,40,20,1,2,3,4,5,6)");
  Load();
  for (int32_t id : {17, 18, 19}) Fill(E(id));
  E(17).RxAccountAlt = 5200;
  E(17).TxAccountAlt = 1800;
  E(17).RxAccountAlt2 = E(17).TxAccountAlt2 = 0;
  THist gone;  // a device no longer loaded
  gone.device_id = 99;
  Fill(gone);
  AppendHist(w_, gone);
  w_.MailLimits = {TWatchWarning{1, 5, true}, TWatchWarning{2, 1, false}};
  w_.SmsLimits = {TWatchWarning{1, 3, true}};
  w_.DayStamp = static_cast<uint32_t>(Day(2025, 1, 19));

  // No change of day yet.
  SetClock(At(2025, 1, 19, 23, 59, 59));
  DayRollover(w_);
  EXPECT_EQ(w_.MailLimits[0].Count, 5);

  SetClock(At(2025, 1, 20, 0, 0, 0));
  DayRollover(w_);
  for (const auto* limits : {&w_.MailLimits, &w_.SmsLimits})
    for (const TWatchWarning& l : *limits) {
      EXPECT_EQ(l.Count, 0);
      EXPECT_FALSE(l.Limited);
    }
  // One start day matched: one update with all six accounts.
  EXPECT_EQ(Accounts(17), "0,0,5200,1800,0,0");
  // No start day today: no update.
  EXPECT_EQ(Mem(E(18)), "100,200,300,400,500,600");
  EXPECT_EQ(Accounts(18), "1,2,3,4,5,6");
  // Start days that are no day of the month are skipped with a line each.
  EXPECT_EQ(Mem(E(19)), "100,200,300,400,0,0");
  EXPECT_EQ(Accounts(19), "100,200,300,400,0,0");
  const auto log = root_.RunningLog();
  EXPECT_TRUE(HasLine(
      log, "Accounting start day 0 of device 19 (SIM 1) is not a day of the month; account skipped"));
  EXPECT_TRUE(HasLine(
      log, "Accounting start day 40 of device 19 (SIM 2) is not a day of the month; account skipped"));
  EXPECT_EQ(Mem(w_.Hist.at(HistIndexByDeviceId(w_, 99))), "100,200,300,400,500,600");

  // Not connected: memory only, the day still moves on.
  w_.Connected = false;
  SetClock(At(2025, 1, 21, 0, 0, 5));
  DayRollover(w_);
  EXPECT_EQ(Mem(E(18)), "0,0,0,0,0,0");
  EXPECT_EQ(Accounts(18), "1,2,3,4,5,6");
  EXPECT_EQ(w_.DayStamp, static_cast<uint32_t>(Day(2025, 1, 21)));
}

TEST_F(TrafficAccountsTest, AnUnusableStartDayIsLoggedOncePerRunAndAddress) {
  Sql("INSERT INTO devices (device_id,hostname,period,accounting_start,accounting_start_alt,"
      "accounting_start_alt2) VALUES (19,'10.0.0.19',15,0,40,20),(20,'10.0.0.20',15,0,5,5)");
  Load();
  w_.DayStamp = static_cast<uint32_t>(Day(2025, 1, 19));
  // Recomputation cycles and day changes, each meeting the same start days.
  for (int day : {19, 20, 21}) {
    SetClock(At(2025, 1, day, 12, 0, 0));
    RecomputeTrafficAccounts(w_);
    DayRollover(w_);
    RecomputeTrafficAccounts(w_);
  }
  const auto log = root_.RunningLog();
  const char* lines[] = {
      "Accounting start day 0 of device 19 (SIM 1) is not a day of the month; account skipped",
      "Accounting start day 40 of device 19 (SIM 2) is not a day of the month; account skipped",
      "Accounting start day 0 of device 20 (SIM 1) is not a day of the month; account skipped",
  };
  for (const char* line : lines) EXPECT_EQ(CountLines(log, line), 1) << line;
  EXPECT_EQ(CountLines(log, "Accounting start day 20 of device 19 (SIM 3) is not a day of the "
                            "month; account skipped"),
            0);
}

// A start after the daemon was down: the worker comes up as at start-up
// (accounts loaded, then the first device load) on the day `now`, with the
// previous run's last heartbeat on the day `last` (none: a fresh install).
// Three addresses with start days s1..s3; which of them are reset, in
// memory and in the table, and the next day change does not reset again.
TEST_F(TrafficAccountsTest, StartAfterADowntimeCatchesUpTheMissedResets) {
  struct Case {
    const char* what;
    const char* last;  // wd_info.time; nullptr: no row; "NULL": a row without time
    int y, m, d;       // today
    int s1, s2, s3;
    const char* accounts;  // expected, in memory and stored
  } const cases[] = {
      {"down across day 20", "2025-01-18 23:59:00", 2025, 1, 22, 20, 18, 22,
       "0,0,300,400,0,0"},
      {"down up to the start day", "2025-01-19 08:00:00", 2025, 1, 20, 20, 19, 21,
       "0,0,300,400,500,600"},
      {"31 falls on 30 April", "2025-04-28 10:00:00", 2025, 5, 2, 31, 30, 1,
       "0,0,0,0,0,0"},
      {"30 April already passed", "2025-04-30 10:00:00", 2025, 5, 3, 31, 30, 4,
       "100,200,300,400,500,600"},
      {"30 falls on 28 February", "2025-02-27 10:00:00", 2025, 3, 1, 30, 29, 2,
       "0,0,0,0,500,600"},
      {"leap year", "2024-02-28 10:00:00", 2024, 3, 2, 29, 30, 28, "0,0,0,0,500,600"},
      {"over the year end", "2024-12-30 10:00:00", 2025, 1, 2, 31, 30, 2,
       "0,0,300,400,0,0"},
      {"down over 31 days", "2024-11-01 10:00:00", 2025, 1, 22, 23, 1, 31,
       "0,0,0,0,0,0"},
      {"31 in a month of 31 days", "2025-03-29 10:00:00", 2025, 4, 1, 31, 30, 29,
       "0,0,0,0,500,600"},
      {"restart on the same day", "2025-01-20 00:00:30", 2025, 1, 20, 20, 20, 20,
       "100,200,300,400,500,600"},
      {"fresh install", nullptr, 2025, 1, 20, 20, 20, 20, "100,200,300,400,500,600"},
      {"heartbeat without time", "NULL", 2025, 1, 20, 20, 20, 20, "100,200,300,400,500,600"},
      {"heartbeat ahead of the clock", "2025-01-25 10:00:00", 2025, 1, 22, 20, 21, 22,
       "100,200,300,400,500,600"},
  };
  Sql("INSERT INTO devices (device_id,hostname,period) VALUES (1,'10.0.0.1',15)");
  for (const Case& c : cases) {
    Sql("UPDATE devices SET rx_account=100,tx_account=200,rx_account_alt=300,"
        "tx_account_alt=400,rx_account_alt2=500,tx_account_alt2=600,accounting_start=" +
        std::to_string(c.s1) + ",accounting_start_alt=" + std::to_string(c.s2) +
        ",accounting_start_alt2=" + std::to_string(c.s3));
    Sql("DELETE FROM wd_info");
    if (c.last)
      Sql(std::string("INSERT INTO wd_info (time,num_poll,num_trap) VALUES (") +
          (std::string(c.last) == "NULL" ? "NULL" : "'" + std::string(c.last) + "'") + ",1,1)");
    SetClock(At(c.y, c.m, c.d, 9, 0, 0));

    TMainThread w;
    w.StartingUp = true;
    LoadTrafficAccounts(w);
    ASSERT_TRUE(LoadDevices(w)) << c.what;
    CatchUpAccountResets(w);
    w.StartingUp = false;
    const THist& e = w.Hist.at(HistIndexByDeviceId(w, 1));
    EXPECT_EQ(Mem(e), c.accounts) << c.what;
    EXPECT_EQ(Accounts(1), c.accounts) << c.what;

    // The day change that follows at the first turn of the same day resets
    // nothing more.
    Fill(w.Hist.at(HistIndexByDeviceId(w, 1)));
    DayRollover(w);
    EXPECT_EQ(Mem(w.Hist.at(HistIndexByDeviceId(w, 1))), "100,200,300,400,500,600") << c.what;
  }
}

// The recomputation equals one SUM per address over its period, as the rows
// arrive, as days pass and after a failed read.
class RecomputeTest : public TrafficAccountsTest {
 protected:
  void SetUp() override {
    TrafficAccountsTest::SetUp();
    if (IsSkipped()) return;
    Sql("INSERT INTO devices (device_id,hostname,period,accounting_start,accounting_start_alt,"
        "accounting_start_alt2) VALUES (1,'h1',15,1,20,31),(2,'h2',15,31,30,6),"
        "(3,'h3',15,6,7,15),(4,'h4',15,20,20,20),(5,'h5',15,0,1,1)");
    Load();
    // 2025-02-25 to 2025-04-08 (two days ahead of the clock), every
    // address, a row at each end of the day and one between; alt 5
    // belongs to no account.
    std::string sql = "INSERT INTO stats (device_id,time,alt,rx_diff,tx_diff) VALUES ";
    uint32_t seed = 7;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) % 100000; };
    bool first = true;
    for (int id = 1; id <= 5; ++id)
      for (int64_t day = Day(2025, 2, 25); day <= Day(2025, 4, 8); ++day) {
        int y = 0, m = 0, d = 0;
        CivilFromDayNumber(day, y, m, d);
        char date[16];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", y, m, d);
        for (int alt : {0, 1, 2, 5})
          for (const char* t : {"00:00:00", "13:14:15", "23:59:59"}) {
            sql += (first ? "(" : ",(") + std::to_string(id) + ",'" + date + " " + t + "'," +
                   std::to_string(alt) + "," + std::to_string(next()) + "," +
                   std::to_string(next()) + ")";
            first = false;
          }
      }
    Sql(sql);
  }

  // Every account of every device with a usable start day equals the sum
  // the single statement of its address gives, in memory and in the table.
  void ExpectPartSums(const std::string& when) {
    const int64_t today = common::DayNumber(common::LocalNow());
    for (const TMainDbRec& d : w_.Devices) {
      const THist& e = w_.Hist.at(d.IdxHist);
      const Rows stored = TestDb::Query(
          db_, "SELECT rx_account,tx_account,rx_account_alt,tx_account_alt,rx_account_alt2,"
               "tx_account_alt2 FROM devices WHERE device_id=" + std::to_string(d.device_id));
      const int64_t mem[6] = {e.RxAccount,    e.TxAccount,     e.RxAccountAlt,
                              e.TxAccountAlt, e.RxAccountAlt2, e.TxAccountAlt2};
      for (int a = 0; a < 3; ++a) {
        const int s = StartDayOf(d, a);
        if (!ValidStartDay(s)) continue;
        const Rows r = TestDb::Query(
            db_, "SELECT IFNULL(SUM(rx_diff),0),IFNULL(SUM(tx_diff),0) FROM " +
                     AccountSumTail(d.device_id, a, today, s));
        const std::string what = when + ": device " + std::to_string(d.device_id) + " SIM " +
                                 std::to_string(a + 1);
        ASSERT_EQ(r.size(), 1u) << what;
        EXPECT_EQ(std::to_string(mem[2 * a]), r[0][0]) << what;
        EXPECT_EQ(std::to_string(mem[2 * a + 1]), r[0][1]) << what;
        EXPECT_EQ(stored[0][2 * a], r[0][0]) << what;
        EXPECT_EQ(stored[0][2 * a + 1], r[0][1]) << what;
      }
    }
  }
};

TEST_F(RecomputeTest, EqualsThePerAddressSumsCycleAfterCycle) {
  SetClock(At(2025, 4, 6, 12, 0, 0));
  E(5).RxAccount = 777;
  RecomputeTrafficAccounts(w_);
  EXPECT_TRUE(LastRecomputeFigures(w_).FullLoad);
  ExpectPartSums("first cycle");
  EXPECT_EQ(E(5).RxAccount, 777);  // start day 0: skipped
  EXPECT_TRUE(HasLine(root_.RunningLog(),
                      "Accounting start day 0 of device 5 (SIM 1) is not a day of the month; "
                      "account skipped"));

  // Nothing new: nothing written.
  RecomputeTrafficAccounts(w_);
  EXPECT_FALSE(LastRecomputeFigures(w_).FullLoad);
  EXPECT_EQ(LastRecomputeFigures(w_).Updates, 0);
  EXPECT_EQ(LastRecomputeFigures(w_).Unchanged, 14);

  // New rows: today's, one stamped yesterday and one stamped in the
  // future arrive late; the table changed behind the daemon's back.
  Sql("INSERT INTO stats (device_id,time,alt,rx_diff,tx_diff) VALUES "
      "(1,'2025-04-06 12:00:00',0,1000,10),(2,'2025-04-05 08:00:00',2,2000,20),"
      "(3,'2025-04-07 01:00:00',1,3000,30),(4,'2025-03-20 00:00:00',1,4000,40)");
  Sql("UPDATE devices SET tx_account_alt2=1 WHERE device_id=3");
  RecomputeTrafficAccounts(w_);
  EXPECT_FALSE(LastRecomputeFigures(w_).FullLoad);
  // Device 1 SIM 1 (today), device 4 SIM 2 (its period began on 20 March)
  // and device 3 SIM 3 (the table no longer held it); the row of 5 April is
  // before device 2's third period (6 April) and the one of 7 April after today.
  EXPECT_EQ(LastRecomputeFigures(w_).Updates, 3);
  ExpectPartSums("new rows");

  // The next days: device 3's second SIM starts on the 7th; the rows
  // stamped ahead of time now count.
  SetClock(At(2025, 4, 7, 0, 5, 0));
  RecomputeTrafficAccounts(w_);
  ExpectPartSums("7 April");
  SetClock(At(2025, 4, 8, 23, 0, 0));
  RecomputeTrafficAccounts(w_);
  ExpectPartSums("8 April");

  // A refused read changes nothing; the next cycle catches up.
  const std::string before = Mem(E(1));
  Sql("RENAME TABLE stats TO stats_away");
  Sql("UPDATE devices SET rx_account=5 WHERE device_id=1");
  SetClock(At(2025, 4, 20, 9, 0, 0));
  RecomputeTrafficAccounts(w_);
  EXPECT_EQ(Mem(E(1)), before);
  EXPECT_EQ(Accounts(1).substr(0, 2), "5,");
  Sql("RENAME TABLE stats_away TO stats");
  RecomputeTrafficAccounts(w_);
  ExpectPartSums("after a failed read");

  // The clock set back: the kept sums are rebuilt.
  SetClock(At(2025, 4, 6, 18, 0, 0));
  RecomputeTrafficAccounts(w_);
  EXPECT_TRUE(LastRecomputeFigures(w_).FullLoad);
  ExpectPartSums("clock set back");
}

}  // namespace
}  // namespace veltrane
