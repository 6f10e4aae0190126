// The nightly job on the worker's session against the shared test server,
// with a small database folder of the test's own, the settable clock and an
// injected free-space reading.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/database.h"
#include "common/log_writer.h"
#include "maintenance/free_space.h"
#include "maintenance/heartbeat_thread.h"
#include "monitor/backup_job.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"
#include "support/test_env.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using testsupport::CountLines;
using testsupport::FileExists;
using testsupport::HasLine;
using testsupport::LocalTimeT;
using testsupport::TempRoot;
using testsupport::TestDb;
using testsupport::WriteFile;

constexpr auto Local = testsupport::LocalMinuteText;

class BackupJobTest : public ::testing::Test {
 protected:
  // Each test gets its own database and a database folder holding one 10-byte file. The backup
  // base sits under the temp root, the INI names all three, and the free space reads 1000 for the
  // backup disk and 1000000 for the database.
  void SetUp() override {
    QUORVEL_REQUIRE_TEST_DB();
    db_ = TestDb::CreateDatabaseForTest();
    dbDir_ = root_.Path() + "/db";
    base_ = root_.Path() + "/back/";
    fs::create_directories(dbDir_);
    WriteFile(dbDir_ + "/a.MYD", "0123456789");  // 10 bytes of "database files"
    WriteIni("2:00");
    // DestBackup is a global that persists across tests. Clearing it lets the first test check
    // that reading the settings sets it.
    DestBackup.clear();
    SetFree(1000, 1000000);
  }
  void TearDown() override {
    // This restores the real clock and free-space reader. If poll threads were created during the
    // test, they are released and freed here, so the next test starts without them.
    common::SetWallClockForTest({});
    maintenance::SetFreeSpaceReaderForTest({});
    if (PollThreadsCreated) {
      ReleasePollSlots();
      FreePollThreads();
      PollThreadsCreated = false;
    }
  }
  void WriteIni(const std::string& backupTime, const std::string& extra = "") {
    std::string ini = TestDb::IniDatabaseSection(db_);
    // "-" leaves BackupTime out entirely. Extra lines join the same section before [Monitoring].
    if (backupTime != "-") ini += "BackupTime=" + backupTime + "\n";
    ini += "DestBackup=" + base_ + "\nDirDatabase=" + dbDir_ + "\n" + extra +
           "[Monitoring]\nStartDelay=2000\n";
    root_.WriteIni(ini);
  }
  void SetNow(std::time_t t) {
    now_ = t;
    // The clock lambda reads now_ on every call, so later SetNow calls move time without
    // installing a new clock.
    common::SetWallClockForTest([this] { return now_; });
  }
  // Free space of the backup disk and of the database's own file system.
  void SetFree(int64_t backup, int64_t database) {
    // The paths are captured by value, so changing dbDir_ later does not move this split. Any
    // folder that starts with dbDir gets the database reading, and every other folder gets the
    // backup reading.
    std::string base = base_, dbDir = dbDir_;
    maintenance::SetFreeSpaceReaderForTest([=](const std::string& folder) {
      if (folder.rfind(dbDir, 0) == 0) return database;
      return backup;
    });
  }
  // The job due now, as the reload countdown runs it.
  void RunJobAt(std::time_t t) {
    // Reading the settings a minute early, with NextBackupTime zeroed, makes the due time t
    // itself. For t at 02:00 with BackupTime 2:00, a read at 01:59 gives 02:00 the same day, which
    // the job then finds due.
    SetNow(t - 60);
    w_.NextBackupTime = 0;
    ASSERT_TRUE(ReadBackupSettings(w_));
    SetNow(t);
    DailyBackupJob(w_);
  }
  std::vector<std::string> Log() const { return root_.RunningLog(); }

  TempRoot root_;
  std::string db_, dbDir_, base_;
  std::time_t now_ = 0;
  TMainThread w_;
};

TEST_F(BackupJobTest, BackupTimeGivesTheNextDueTime) {
  struct Case { const char* text; int hour; const char* due; };
  // All cases are read on 5 March. 2:00 read at 03:00 has passed, so it falls the next day. "3" is
  // minute 3 of the default hour 2, and "25:30" read at noon is 01:30 the next day.
  const Case cases[] = {
      {"2:00", 1, "2025-03-05 02:00"}, {"2:00", 3, "2025-03-06 02:00"},
      {"3", 1, "2025-03-05 02:03"},    {"x:y", 1, "2025-03-05 02:00"},
      {"25:30", 12, "2025-03-06 01:30"}, {"", 1, "2025-03-05 02:00"},
      {"2:00", 2, "2025-03-05 02:00"},  // due exactly now: today
  };
  for (const auto& c : cases) {
    TMainThread w;
    WriteIni(c.text);
    SetNow(LocalTimeT(2025, 3, 5, c.hour, 0, 0));
    EXPECT_TRUE(ReadBackupSettings(w)) << c.text;
    EXPECT_EQ(Local(w.NextBackupTime), c.due) << c.text << " at " << c.hour;
    // The raw text is kept for comparison on the next read.
    EXPECT_EQ(w.LastBackupTime, c.text);
  }
  EXPECT_EQ(DestBackup, base_);

  // The same text keeps the due time; a changed one moves it the same day.
  TMainThread w;
  WriteIni("2:00");
  SetNow(LocalTimeT(2025, 3, 5, 1, 0, 0));
  ReadBackupSettings(w);
  SetNow(LocalTimeT(2025, 3, 5, 3, 0, 0));
  ReadBackupSettings(w);
  // Unchanged text keeps the due time already set even though now is past it, so a late job still
  // runs. Changed text is recomputed for the same day.
  EXPECT_EQ(Local(w.NextBackupTime), "2025-03-05 02:00");
  WriteIni("4:00");
  ReadBackupSettings(w);
  EXPECT_EQ(Local(w.NextBackupTime), "2025-03-05 04:00");

  WriteIni("-");
  // Without BackupTime, ReadBackupSettings returns false.
  EXPECT_FALSE(ReadBackupSettings(w));
}

TEST_F(BackupJobTest, TheJobRunsOnceWhenDueAndAdvancesFirst) {
  SetNow(LocalTimeT(2025, 3, 5, 1, 0, 0));
  ASSERT_TRUE(ReadBackupSettings(w_));
  SetNow(LocalTimeT(2025, 3, 5, 1, 59, 59));
  // One second before the due time, nothing starts.
  DailyBackupJob(w_);
  EXPECT_FALSE(HasLine(Log(), "Start backup"));

  // This folder for the day before should be deleted once the backup completes.
  fs::create_directories(base_ + "20250304");
  WriteFile(base_ + "20250304/old.MYD", "old");
  // The listing takes only names with a dot: not the server's shared files.
  WriteFile(dbDir_ + "/ibdata1", "shared tablespace");
  SetNow(LocalTimeT(2025, 3, 5, 2, 4, 0));
  DailyBackupJob(w_);
  // The job moved NextBackupTime a day ahead, so the call right after it finds nothing due.
  EXPECT_EQ(Local(w_.NextBackupTime), "2025-03-06 02:00");
  DailyBackupJob(w_);  // the next check, five minutes later, finds it done
  auto log = Log();
  EXPECT_EQ(CountLines(log, "Start backup"), 1);
  // "Free space : 1000" is the injected backup-disk reading. "Backup files : 10" is the byte total
  // of a.MYD, and the count is 1 because ibdata1 has no dot.
  const std::vector<std::string> order = {
      "Start backup", "ImportAllDevices...START", "ImportAllDevices...END", "FLUSH start",
      "FLUSH end", "Free space : 1000", "Backup files : 10", "Backup files count = 1",
      "Copy start " + dbDir_ + "/a.MYD", "Day - Backup of database"};
  size_t at = 0;
  // The loop checks that these lines appear in this order, with other lines allowed between them.
  for (const auto& line : log)
    if (at < order.size() && line == order[at]) ++at;
  EXPECT_EQ(at, order.size()) << "missing or out of order: " << order[std::min(at, order.size() - 1)];
  EXPECT_EQ(testsupport::ReadFile(base_ + "20250305/a.MYD"), "0123456789");
  EXPECT_FALSE(FileExists(base_ + "20250305/ibdata1"));
  EXPECT_FALSE(FileExists(base_ + "20250304"));
  // The heartbeat of the job, never inserted into an empty table.
  EXPECT_EQ(TestDb::Value(db_, "select count(*) from wd_info"), "0");
  // The tables are unlocked again: the worker's session writes.
  EXPECT_TRUE(common::ExecSql(w_, "insert into fails (device_id,time) values (1,Now())"));

  // Days without a check: the next run is the first due time after now.
  SetNow(LocalTimeT(2025, 3, 9, 3, 0, 0));
  DailyBackupJob(w_);
  // A check at 03:00 on 9 March gives 10 March 02:00 as the next due time.
  EXPECT_EQ(Local(w_.NextBackupTime), "2025-03-10 02:00");
}

TEST_F(BackupJobTest, FreeSpaceDecidesTheDailyAndMonthlyWork) {
  const std::string daily = "There is not enough disk space for daily backup (" + base_ + ").";
  const std::string monthly =
      "There is not enough disk space for the next monthly backup (" + base_ + ").";
  // A subscriber of the space events gets each message as an event row.
  ASSERT_TRUE(TestDb::Exec(db_, "INSERT INTO users (user_id,company_id,email) VALUES "
                                "(10,1,'u10@test')"));
  ASSERT_TRUE(TestDb::Exec(db_, "INSERT INTO user_group (group_id,user_id,space_email) VALUES "
                                "(1,10,1)"));
  LoadUsers(w_);
  LoadUserGroups(w_);
  struct Case { size_t files; int64_t free; bool dailyCopy, monthlyCopy; const char* message; };
  // For a 10-byte file, 10 free fails the daily copy, 11 allows it but not the monthly one, and 22
  // allows both. For 100 bytes, 109 fails, 110 allows daily, 219 does not allow monthly, and 220
  // allows both. So daily work needs free space of at least 1.1 times the size and monthly work
  // 2.2 times. A reading of -1 allows neither.
  const Case cases[] = {{10, 11, true, false, "monthly"},
                        {10, 22, true, true, ""},
                        {10, 10, false, false, "daily"},
                        {10, -1, false, false, "daily"},
                        // Just below each threshold, and between them.
                        {100, 109, false, false, "daily"},
                        {100, 110, true, false, "monthly"},
                        {100, 160, true, false, "monthly"},
                        {100, 219, true, false, "monthly"},
                        {100, 220, true, true, ""}};
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.free) + " free for " + std::to_string(c.files);
    // Each case clears the backup folder, the running log and the event rows, so the checks see
    // only this run.
    fs::remove_all(base_);
    fs::remove_all(root_.LogDir() + "quorvellin.log");
    ASSERT_TRUE(TestDb::Exec(db_, "DELETE FROM log"));
    WriteFile(dbDir_ + "/a.MYD", std::string(c.files, 'd'));
    SetFree(c.free, 1000000);
    // The run is on 1 March, so the monthly work is considered.
    RunJobAt(LocalTimeT(2025, 3, 1, 2, 0, 0));
    auto log = Log();
    EXPECT_EQ(FileExists(base_ + "20250301/a.MYD"), c.dailyCopy) << what;
    EXPECT_EQ(FileExists(base_ + "202503/a.MYD"), c.monthlyCopy) << what;
    EXPECT_EQ(HasLine(log, "Backup month"), c.monthlyCopy) << what;
    EXPECT_EQ(HasLine(log, daily), std::string(c.message) == "daily") << what;
    EXPECT_EQ(HasLine(log, monthly), std::string(c.message) == "monthly") << what;
    EXPECT_EQ(HasLine(log, "Free space : " + std::to_string(c.free)), true) << what;
    const std::string message = std::string(c.message) == "daily"     ? daily
                                : std::string(c.message) == "monthly" ? monthly
                                                                      : "";
    const testsupport::Rows events =
        TestDb::Query(db_, "SELECT event,user_id,company_id,posted_email FROM log");
    // Each message yields one event row for user 10 of company 1 with posted_email 1. No message
    // means no row.
    EXPECT_EQ(events, message.empty() ? testsupport::Rows{}
                                      : (testsupport::Rows{{message, "10", "1", "1"}}))
        << what;
  }
}

TEST_F(BackupJobTest, AnIncompleteListingKeepsYesterdaysFolder) {
  fs::create_directories(base_ + "20250228");
  // 20250228 is the day before the 1 March runs below.
  WriteFile(base_ + "20250228/a.MYD", "last good copy");
  struct Case { std::string dirDatabase; std::string logged; };
  WriteFile(root_.Path() + "/plainfile", "x");
  // A missing folder, a plain file and an empty folder with a total length of 0 all count as
  // incomplete listings, so yesterday's folder survives each one.
  const Case cases[] = {{root_.Path() + "/missing", "Directory not exists:" + root_.Path() + "/missing"},
                        {root_.Path() + "/plainfile", "Directory not exists:" + root_.Path() + "/plainfile"},
                        {root_.Path() + "/empty", "LengthAll=0"}};
  fs::create_directories(root_.Path() + "/empty");
  for (const auto& c : cases) {
    dbDir_ = c.dirDatabase;
    WriteIni("2:00");
    RunJobAt(LocalTimeT(2025, 3, 1, 2, 0, 0));
    EXPECT_TRUE(HasLine(Log(), c.logged)) << c.dirDatabase;
    EXPECT_EQ(testsupport::ReadFile(base_ + "20250228/a.MYD"), "last good copy") << c.dirDatabase;
  }
  // A complete listing the next day deletes the folder of the day before.
  dbDir_ = root_.Path() + "/db";
  WriteIni("2:00");
  RunJobAt(LocalTimeT(2025, 3, 1, 2, 0, 0));
  EXPECT_FALSE(FileExists(base_ + "20250228"));
}

TEST_F(BackupJobTest, ABackupFolderInsideTheDatabaseFolderIsRefused) {
  // The backup base is the database folder itself, so the job refuses before making the day folder
  // or copying.
  base_ = dbDir_ + "/";
  WriteIni("2:00");
  RunJobAt(LocalTimeT(2025, 3, 5, 2, 0, 0));
  EXPECT_TRUE(HasLine(Log(), "ERR DestBackup " + base_ + " lies inside DirDatabase " + dbDir_));
  EXPECT_FALSE(FileExists(dbDir_ + "/20250305"));
  EXPECT_FALSE(HasLine(Log(), "Day - Backup of database"));
}

TEST_F(BackupJobTest, MonthlyDeletionKeepsRowsAtTheLimit) {
  struct Case { int year, month; const char* statsLimit; const char* dayLimit; };
  const Case cases[] = {{2025, 3, "2025-2-01 00:00:00", "2024-3-01"},
                        {2025, 1, "2024-12-01 00:00:00", "2024-1-01"},
                        {2025, 10, "2025-9-01 00:00:00", "2024-10-01"}};
  // 22 bytes free is 2.2 times the 10-byte file, which is enough for the monthly work.
  SetFree(22, 1000000);
  for (const auto& c : cases) {
    fs::remove_all(root_.LogDir() + "quorvellin.log");
    TestDb::Exec(db_, "delete from stats; delete from fails; delete from day;");
    // One row exactly at each limit, one a second (or a day) before it.
    std::string s = std::string("\"") + c.statsLimit + "\"";
    std::string d = std::string("\"") + c.dayLimit + "\"";
    ASSERT_TRUE(TestDb::Exec(db_,
        "insert into stats (device_id,time) values (1," + s + "),(2," + s + " - interval 1 second);"
        "insert into fails (device_id,time) values (1," + s + "),(2," + s + " - interval 1 second);"
        "insert into day (device_id,date) values (1," + d + "),(2," + d + " - interval 1 day);"));
    RunJobAt(LocalTimeT(c.year, c.month, 1, 2, 0, 0));
    for (const char* t : {"stats", "fails", "day"})
      EXPECT_EQ(TestDb::Value(db_, std::string("select group_concat(device_id) from ") + t), "1")
          << t << " " << c.month;
    auto log = Log();
    const std::vector<std::string> expected = {
        "Backup month",
        std::string("OK : DELETE FROM stats WHERE time<\"") + c.statsLimit + "\"",
        std::string("OK : DELETE FROM fails WHERE time<\"") + c.statsLimit + "\"",
        std::string("OK : DELETE FROM day WHERE date<\"") + c.dayLimit + "\"",
        db_ + ".stats,optimize,status,OK",
        db_ + ".fails,optimize,status,OK",
        db_ + ".day,optimize,status,OK"};
    auto it = std::find(log.begin(), log.end(), expected[0]);
    ASSERT_NE(it, log.end()) << c.month;
    // The seven lines after "Backup month" must follow it directly: the three deletes, then each
    // table's optimize result in the same order. std::min stops the slice at the end of the log.
    EXPECT_EQ(std::vector<std::string>(it, std::min(log.end(), it + 7)), expected) << c.month;
    std::tm month = common::LocalTime(LocalTimeT(c.year, c.month, 1, 2, 0, 0));
    char name[16];
    std::strftime(name, sizeof name, "%Y%m", &month);
    EXPECT_TRUE(FileExists(base_ + name + "/a.MYD")) << name;
  }
  // The second of a month runs no monthly work.
  fs::remove_all(root_.LogDir() + "quorvellin.log");
  RunJobAt(LocalTimeT(2025, 3, 2, 2, 0, 0));
  EXPECT_FALSE(HasLine(Log(), "Backup month"));
  // The second of the month runs no monthly work, so device 1's row from the last case remains.
  EXPECT_EQ(TestDb::Value(db_, "select count(*) from stats"), "1");
}

TEST_F(BackupJobTest, OptimizeWaitsForRoomOnTheDatabaseDisk) {
  ASSERT_TRUE(TestDb::Exec(db_, "insert into stats (device_id,time) values (1,Now())"));
  // With 0 free on the database disk the deletes still run, but each OPTIMIZE is skipped with a
  // logged line.
  SetFree(22, 0);
  RunJobAt(LocalTimeT(2025, 3, 1, 2, 0, 0));
  auto log = Log();
  EXPECT_TRUE(HasLine(log, "OK : DELETE FROM day WHERE date<\"2024-3-01\""));
  for (const char* t : {"stats", "fails", "day"}) {
    bool skipped = false;
    for (const auto& l : log)
      if (l.rfind(std::string("OPTIMIZE TABLE ") + t + " skipped: free space 0 below", 0) == 0)
        skipped = true;
    EXPECT_TRUE(skipped) << t;
  }
  EXPECT_FALSE(HasLine(log, db_ + ".stats,optimize,status,OK"));
}

TEST_F(BackupJobTest, ARefusedExportLockStillFlushesAndCopies) {
  // A user without the LOCK TABLES privilege cannot lock for export.
  const std::string user = "bk" + std::to_string(::getpid());
  // The new user lacks the LOCK TABLES privilege. The empty name runs the statements without
  // selecting a database.
  ASSERT_TRUE(TestDb::Exec("", "DROP USER IF EXISTS '" + user + "'@'localhost'; CREATE USER '" +
                                   user + "'@'localhost'; GRANT SELECT,INSERT,UPDATE,DELETE,RELOAD "
                                   "ON *.* TO '" + user + "'@'localhost'"));
  std::string ini = root_.ReadIni();
  // This replaces the 9 characters of "User=root" with the new user.
  ini.replace(ini.find("User=root"), 9, "User=" + user);
  root_.WriteIni(ini);
  RunJobAt(LocalTimeT(2025, 3, 5, 2, 0, 0));
  TestDb::Exec("", "DROP USER '" + user + "'@'localhost'");
  auto log = Log();
  // The refused export lock is logged once, the tables are flushed without the lock, and the day's
  // copy is still made.
  EXPECT_TRUE(HasLine(log, "FLUSH FOR EXPORT refused: tables flushed without lock"));
  EXPECT_FALSE(HasLine(log, "ERR FLUSH"));
  EXPECT_TRUE(HasLine(log, "Day - Backup of database"));
}

TEST_F(BackupJobTest, TheWorkersReloadRunsTheRealJob) {
  w_.Status = stRunning;
  w_.ReloadCountdown = 0;
  w_.Timer.SetManual(0);
  SetNow(LocalTimeT(2025, 3, 5, 2, 0, 0));
  // With running status, a reload countdown of 0 and the manual timer at 0, one Tick runs the
  // reload. The reload runs the job due at 02:00 and resets the countdown to 300.
  w_.Tick();
  EXPECT_TRUE(HasLine(Log(), "Start backup"));
  EXPECT_TRUE(FileExists(base_ + "20250305/a.MYD"));
  EXPECT_EQ(w_.ReloadCountdown, 300);

  // Without BackupTime the reload runs no job.
  WriteIni("-");
  // A fresh worker is used so that no settings read earlier carry over.
  TMainThread w;
  w.Status = stRunning;
  w.ReloadCountdown = 0;
  w.Timer.SetManual(0);
  fs::remove_all(root_.LogDir() + "quorvellin.log");
  w.Tick();
  EXPECT_FALSE(HasLine(Log(), "Start backup"));
}

TEST_F(BackupJobTest, TheHeartbeatThreadBeatsOnItsOwnConnectionUntilStopped) {
  // These globals are read by the lambda at each beat, so the SQL carries their current values.
  NumTrap = 7;
  NumPoll = 9;
  {
    // The thread runs the lambda's SQL every 5 ms on a connection of its own.
    maintenance::THeartbeatThread beat([] { return BackupHeartbeatSql(NumTrap, NumPoll); },
                                       std::chrono::milliseconds(5));
    // The loop waits up to 10 s (2000 × 5 ms) for two beats.
    for (int i = 0; i < 2000 && beat.BeatsSent() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(beat.BeatsSent(), 2u);
    // Beats are counted even while the table is empty, and nothing is inserted.
    EXPECT_EQ(TestDb::Value(db_, "select count(*) from wd_info"), "0");  // never inserts
    ASSERT_TRUE(TestDb::Exec(db_, "insert into wd_info (time,backup) values ('2000-01-01',0)"));
    // After the row is inserted, the test waits for two more beats so at least one of them ran
    // against it.
    uint32_t before = beat.BeatsSent();
    for (int i = 0; i < 2000 && beat.BeatsSent() < before + 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    beat.Stop();
  }
  // After Stop, the beats have left the inserted row with backup 1, the counters 7 and 9, and a
  // time later than the one inserted.
  EXPECT_EQ(TestDb::Query(db_, "select backup,num_trap,num_poll,time>'2000-01-01' from wd_info"),
            (testsupport::Rows{{"1", "7", "9", "1"}}));
}

}  // namespace
}  // namespace veltrane
