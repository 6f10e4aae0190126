// The availability conversion: its arithmetic as a table, the batches
// against the private MariaDB, the stop between rows, its own connection and
// log, and the worker's start and end of the thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/clock.h"
#include "common/daemon_flags.h"
#include "common/numbers.h"
#include "maintenance/avail_conversion.h"
#include "monitor/avail_conversion_job.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"
#include "support/test_env.h"

namespace veltrane {
namespace {

using testsupport::HasLine;
using testsupport::TempRoot;
using testsupport::TestDb;

struct Row {
  const char* time;
  uint32_t uptime, connect, disconnect;
};

// Each case runs its rows through a fresh TAvailRouters as device 7 and checks only the value
// returned for the last row. A row's time counts as seconds since its own midnight, so 10:00 is
// 36000 s and 7200 s of uptime gives 7200/36000 = 20.0. When the connect counter stays the same,
// the downtime is recomputed as seconds minus uptime. For example, 36000-30000 = 6000 gives
// 30000/36000 = 83.3. The exact-half case is 49 of 400 s, which is 12.25 and is expected as 12.3.
TEST(AvailArithmetic, RowsOfOneDeviceGiveTheLastRowsValue) {
  struct Case {
    const char* what;
    std::vector<Row> rows;
    // The expected text shows a fixed-width format, since 0 is written " 0.0" with a leading
    // space.
    const char* value;
  } cases[] = {
      {"first row, up all day", {{"2024-03-05 10:00:00", 36000, 1, 0}}, "100.0"},
      {"first row, up 2 h of 10", {{"2024-03-05 10:00:00", 7200, 1, 0}}, "20.0"},
      {"same connect: downtime is s-u",
       {{"2024-03-05 09:00:00", 1000, 5, 0}, {"2024-03-05 10:00:00", 30000, 5, 0}},
       "83.3"},
      {"new connect, disconnect 4700 adds 300",
       {{"2024-03-05 09:50:00", 99999, 4000, 0}, {"2024-03-05 10:00:00", 10, 5000, 4700}},
       "99.2"},
      {"disconnect above connect wraps below 0",
       {{"2024-03-05 09:50:00", 99999, 4000, 0}, {"2024-03-05 10:00:00", 10, 4700, 5000}},
       " 0.0"},
      {"disconnect 0: the gap minus the uptime",
       {{"2024-03-05 09:50:00", 99999, 1, 0}, {"2024-03-05 10:00:00", 100, 2, 0}},
       "98.6"},
      {"disconnect 0, up since before the gap: unchanged",
       {{"2024-03-05 09:50:00", 99999, 1, 0}, {"2024-03-05 10:00:00", 700, 2, 0}},
       "100.0"},
      {"a new day starts from 0",
       {{"2024-03-04 23:00:00", 0, 4000, 0}, {"2024-03-05 10:00:00", 10, 5000, 4700}},
       "99.2"},
      {"midnight", {{"2024-03-05 00:00:00", 0, 1, 0}}, "100.0"},
      {"empty time", {{"", 0, 1, 0}}, "100.0"},
      {"an exact half rounds up", {{"2024-03-05 00:06:40", 49, 1, 0}}, "12.3"},
  };
  // Trace of the new-connect case. The first row, at 09:50 (35400 s), has uptime 99999, which is
  // above the seconds, so it leaves no downtime. The second row's connect 5000 minus disconnect
  // 4700 adds 300, and 35700/36000 gives 99.2. With disconnect 0, the 600 s gap minus an uptime of
  // 100 adds 500, and 35500/36000 gives 98.6. An uptime of 700, which is at least the gap, adds
  // nothing.
  for (const auto& c : cases) {
    maintenance::TAvailRouters routers;
    std::vector<std::string> log;
    auto sink = [&log](std::string_view l) { log.emplace_back(l); };
    // The -1 is always overwritten, because every case has at least one row.
    float a = -1;
    for (const auto& r : c.rows) a = routers.Apply({7, r.time, r.uptime, r.connect, r.disconnect}, sink);
    EXPECT_EQ(maintenance::AvailUpdateSql(a, "42"),
              std::string("update stats set availability=") + c.value + " where stat_id=42")
        << c.what;
    // The sink receives lines exactly when the last row's time is empty, so only the empty-time
    // case logs anything.
    EXPECT_EQ(log.empty(), std::string(c.rows.back().time) != "") << c.what;
  }
}

TEST(AvailArithmetic, DevicesKeepTheirOwnState) {
  maintenance::TAvailRouters routers;
  // A nullptr sink is accepted. Device 1 at 10:00 with 7200 s of uptime keeps a downtime of
  // 36000-7200 = 28800, which device 2's row, applied later, leaves untouched.
  routers.Apply({1, "2024-03-05 10:00:00", 7200, 1, 0}, nullptr);
  EXPECT_EQ(common::FormatTenths(routers.Apply({2, "2024-03-05 10:00:00", 36000, 1, 0}, nullptr)),
            "100.0");
  EXPECT_EQ(routers.Find(1)->Downtime, 28800u);
  EXPECT_EQ(routers.Size(), 2u);
}

TEST(ConvAvailTime, HourAndMinuteOfTheSetting) {
  struct Case {
    const char* text;
    uint16_t hour, minute;
  } cases[] = {{"4:00", 4, 0}, {"23:59", 23, 59}, {"3", 4, 3},  {"x:y", 4, 0},
               {"", 4, 0},     {"7:", 7, 0},      {":15", 4, 15}};
  // The defaults are hour 4 and minute 0. A part that does not parse keeps its default, and a text
  // without a colon is read as the minute, so "3" gives 4:03. h and m start at 0, so the 4 comes
  // from ParseConvAvailTime itself.
  for (const auto& c : cases) {
    uint16_t h = 0, m = 0;
    ParseConvAvailTime(c.text, h, m);
    EXPECT_EQ(h, c.hour) << c.text;
    EXPECT_EQ(m, c.minute) << c.text;
  }
}

class AvailDbTest : public ::testing::Test {
 protected:
  // Each test gets its own database, and the INI in its temp root points the code under test at
  // it.
  void SetUp() override {
    db_ = TestDb::CreateDatabaseForTest();
    root_.WriteIni(TestDb::IniDatabaseSection(db_));
  }
  void Sql(const std::string& sql) { ASSERT_TRUE(TestDb::Exec(db_, sql)) << TestDb::LastError(); }
  std::string Value(const std::string& sql) { return TestDb::Value(db_, sql); }

  // n NULL rows over ten devices, all up, plus converted rows to be left alone.
  void NullRows(int n) {
    // seq_1_to_n is MariaDB's sequence table. It yields n rows with device ids 1..10 in turn and
    // times one second apart from 10:00. The uptime of 100000 is above any seconds-since-midnight,
    // so every one of these rows converts to 100.
    Sql("INSERT INTO stats (device_id,time,uptime,connect,disconnect) SELECT seq%10+1,"
        "'2024-03-05 10:00:00'+INTERVAL seq SECOND,100000,1,0 FROM seq_1_to_" +
        std::to_string(n));
    // This row already holds 55.5 and has uptime 0. Its value must survive, which shows that only
    // NULL rows are selected.
    Sql("INSERT INTO stats (device_id,time,uptime,connect,disconnect,availability) "
        "VALUES (1,'2024-03-05 09:00:00',0,1,0,55.5)");
  }
  std::vector<std::string> AvailLog() { return root_.LogLines("AvailKPX.log"); }

  TempRoot root_;
  std::string db_;
};

TEST_F(AvailDbTest, BatchesOfAThousandInStatIdOrderWith64BitCounters) {
  // The 2500 generated rows plus the two counter rows make 2502 NULL rows: two full batches of
  // 1000 and a last batch of 502.
  NullRows(2500);
  // Counters read as 64 bits and kept to their low 32 bits.
  Sql("INSERT INTO stats (device_id,time,uptime,connect,disconnect) VALUES "
      "(50,'2024-03-05 10:00:00',2147483648,1,0),(51,'2024-03-05 10:00:00',4294967396,1,0)");
  common::TDbSession s;
  s.DbOptions = maintenance::AvailDbOptions();
  maintenance::ConvertAvailability(s, nullptr);

  EXPECT_EQ(Value("SELECT count(*) FROM stats WHERE availability IS NULL"), "0");
  // The count of 2501 is the 2500 generated rows plus device 50. The value 2147483648 still fits
  // in the low 32 bits and exceeds the seconds, so that row gives 100.
  EXPECT_EQ(Value("SELECT count(*) FROM stats WHERE availability=100"), "2501");
  // 4294967396 is 2^32 + 100, so its low 32 bits are 100, and 100/36000 rounds to 0.3.
  EXPECT_EQ(Value("SELECT availability FROM stats WHERE device_id=51"), "0.3");
  EXPECT_EQ(Value("SELECT availability FROM stats WHERE uptime=0"), "55.5");
  auto log = AvailLog();
  std::vector<std::string> expected = {"Start converting",
                                       "Converted :1000 record  (total:1000)",
                                       "Converted :1000 record  (total:2000)",
                                       "Converted :502 record  (total:2502)", "End converting"};
  EXPECT_EQ(log, expected);
  // The conversion writes only to its own log and never to the running log.
  EXPECT_TRUE(root_.RunningLog().empty());
}

TEST_F(AvailDbTest, StopBetweenRowsEndsTheConversion) {
  NullRows(2500);
  common::TDbSession s;
  s.DbOptions = maintenance::AvailDbOptions();
  int rows = 0;
  // The callback returns true from its 1501st call, and the expectations show exactly 1500 rows
  // converted before the stop took effect.
  maintenance::ConvertAvailability(s, [&rows] { return ++rows > 1500; });

  EXPECT_EQ(Value("SELECT count(*) FROM stats WHERE availability IS NULL"), "1000");
  // In the fresh database the generated rows take stat_ids 1..2500 in order. So converted rows
  // topping out at 1500 show the batches run in stat_id order. A stop still logs the partial batch
  // and "End converting".
  EXPECT_EQ(Value("SELECT max(stat_id) FROM stats WHERE availability=100"), "1500");
  std::vector<std::string> expected = {"Start converting",
                                       "Converted :1000 record  (total:1000)",
                                       "Converted :500 record  (total:1500)", "End converting"};
  EXPECT_EQ(AvailLog(), expected);
}

TEST_F(AvailDbTest, ThreadConnectsOnItsOwnAndNeverWritesTheConfiguration) {
  // No [Database] section: the defaults name no reachable server.
  root_.WriteIni("[Monitoring]\nStartDelay=1000\n");
  const std::string before = root_.ReadIni();
  std::atomic<bool> busy{true};
  // The thread starts on construction and clears busy when done. The loop waits for that up to 30
  // s (3000 × 10 ms).
  maintenance::TAvailThread t(busy);
  for (int i = 0; i < 3000 && busy.load(std::memory_order_acquire); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(busy.load(std::memory_order_acquire));
  EXPECT_TRUE(t.WaitFor(1000));

  auto log = AvailLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "");  // the blank line of the thread's start
  EXPECT_TRUE(HasLine(log, "ERR connect mysql - Sock=NIL"));
  // A failed connect makes the thread neither read the .bak copy of the INI, rewrite the INI, nor
  // create that backup file. It still ends with "End converting".
  EXPECT_FALSE(HasLine(log, "Try reading from file quorvel_ini.bak"));
  EXPECT_TRUE(HasLine(log, "End converting"));
  EXPECT_TRUE(root_.RunningLog().empty());
  EXPECT_EQ(root_.ReadIni(), before);
  EXPECT_FALSE(testsupport::FileExists(root_.IniBakPath()));
}

TEST_F(AvailDbTest, WorkerCountsStartsAtItsMinuteAndFreesTheThread) {
  TMainThread w;
  w.StartingUp = false;
  // With no NULL rows, the count is logged as 0 and no conversion is marked pending.
  CheckNullAvailability(w);
  EXPECT_TRUE(HasLine(root_.RunningLog(), "Stats availability NULL :0"));
  EXPECT_FALSE(w.AvailConversionPending);

  NullRows(30);
  CheckNullAvailability(w);
  EXPECT_TRUE(HasLine(root_.RunningLog(), "Stats availability NULL :30"));
  ASSERT_TRUE(w.AvailConversionPending);

  // Another minute: nothing starts.
  std::tm now = common::LocalNow();
  // (hour+2)%24 never equals the current hour, so the configured time cannot match now and
  // StartAvailConversion must not start anything.
  root_.WriteIni(TestDb::IniDatabaseSection(db_) + "ConvAvailTime=" +
                 std::to_string((now.tm_hour + 2) % 24) + ":00\n");
  ReadConvAvailTime(w);
  StartAvailConversion(w);
  EXPECT_FALSE(w.AvailConversionRunning);

  // This minute (read again should the minute roll over meanwhile).
  for (int i = 0; i < 2 && !w.AvailConversionRunning; ++i) {
    now = common::LocalNow();
    root_.WriteIni(TestDb::IniDatabaseSection(db_) + "ConvAvailTime=" +
                   std::to_string(now.tm_hour) + ":" + std::to_string(now.tm_min) + "\n");
    ReadConvAvailTime(w);
    StartAvailConversion(w);
  }
  ASSERT_TRUE(w.AvailConversionRunning);
  // Starting the conversion clears the pending flag.
  EXPECT_FALSE(w.AvailConversionPending);
  EXPECT_TRUE(HasLine(root_.RunningLog(), "Start availability conversion.."));
  // AvailConversionBusy is the global flag the started thread clears when it finishes. The loop
  // waits for that up to 30 s.
  for (int i = 0; i < 3000 && AvailConversionBusy.load(std::memory_order_acquire); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(AvailConversionBusy.load(std::memory_order_acquire));

  // Both countdowns are zeroed before Tick. The expectations below show that this tick releases
  // the finished thread, resets AvailThread and logs the end.
  MinuteCountdown = 0;
  TrapAliveCountdown = 0;
  w.Tick();
  EXPECT_FALSE(w.AvailConversionRunning);
  EXPECT_EQ(AvailThread, nullptr);
  EXPECT_TRUE(HasLine(root_.RunningLog(), "End of process availability conversion"));
  EXPECT_TRUE(HasLine(AvailLog(), "Converted :30 record  (total:30)"));
  EXPECT_EQ(Value("SELECT count(*) FROM stats WHERE availability IS NULL"), "0");
}

TEST_F(AvailDbTest, OrderlyStopEndsAWaitingThreadAtOnce) {
  NullRows(10);
  // The flag is set before the thread is built, as the worker would set it, and the thread runs on
  // the global pointer and flag that the shutdown call handles.
  AvailConversionBusy = true;
  AvailThread = std::make_unique<maintenance::TAvailThread>(AvailConversionBusy);
  // The ten rows stay NULL, so the shutdown ended the thread before it converted any row. It also
  // cleared both the pointer and the busy flag.
  StopAvailThreadAtShutdown(10000);
  EXPECT_EQ(AvailThread, nullptr);
  EXPECT_FALSE(AvailConversionBusy.load());
  EXPECT_EQ(Value("SELECT count(*) FROM stats WHERE availability IS NULL"), "10");
}

}  // namespace
}  // namespace veltrane
