// The nightly copy restores: a private server's database (MyISAM tables of
// the schema and one InnoDB table) is backed up by the job, and a second
// private server takes the copied files and checks every table clean.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/clock.h"
#include "maintenance/free_space.h"
#include "monitor/backup_job.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"
#include "support/test_env.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using testsupport::LocalTimeT;
using testsupport::PrivateServer;
using testsupport::Rows;
using testsupport::TempRoot;

// Both servers create this table, and the target's definition must match the source's, because
// IMPORT TABLESPACE only accepts the copied .ibd and .cfg files into a table with the same
// definition.
constexpr const char* kInnoTable =
    "CREATE TABLE inno_notes (id INT NOT NULL PRIMARY KEY, note VARCHAR(40) NOT NULL, "
    "KEY inno_note (note)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

TEST(BackupRestore, ASecondServerRestoresTheCopyAndChecksItClean) {
  QUORVEL_REQUIRE_TEST_DB();
  TempRoot root;
  PrivateServer source("bksrc");
  ASSERT_TRUE(source.Ok());
  source.MakeDefault();
  const std::string db = source.CreateDatabase("qv_restore");
  ASSERT_TRUE(source.Exec(db, kInnoTable));
  std::string rows;
  // The 500 rows get device_id i%7, a time i minutes after the base time and latency i, so the
  // latency sum is 500*501/2 = 125250, which the target checks at the end.
  for (int i = 1; i <= 500; ++i)
    rows += std::string(i > 1 ? "," : "") + "(" + std::to_string(i % 7) + ",'2025-03-04 10:00:00'" +
            " + interval " + std::to_string(i) + " minute," + std::to_string(i) + ")";
  // stats and devices are not created here: they come with the database that CreateDatabase made.
  ASSERT_TRUE(source.Exec(db, "insert into stats (device_id,time,latency) values " + rows));
  ASSERT_TRUE(source.Exec(db, "insert into inno_notes values (1,'one'),(2,'two'),(3,'three')"));
  ASSERT_TRUE(source.Exec(db, "insert into devices (device_id,hostname) values (17,'router-a')"));

  // Destination root with a trailing slash; the job's copy is expected in a dated folder below it.
  const std::string base = root.Path() + "/back/";
  // BackupTime 2:00 sets when the daily job copies, and DirDatabase points at the source server's
  // folder for this database.
  root.WriteIni("[Database]\nServer=localhost\nUser=root\nPassword=\nName=" + db +
                "\nBackupTime=2:00\nDestBackup=" + base + "\nDirDatabase=" + source.DataDir() +
                "/" + db + "\n[Monitoring]\nStartDelay=2000\n");
  // The settings are read at 01:00 and the job runs at 02:01, just past BackupTime, so the copy is
  // expected under 20250305, the day of this clock.
  common::SetWallClockForTest([] { return LocalTimeT(2025, 3, 5, 1, 0, 0); });
  TMainThread w;
  ASSERT_TRUE(ReadBackupSettings(w));
  common::SetWallClockForTest([] { return LocalTimeT(2025, 3, 5, 2, 1, 0); });
  DailyBackupJob(w);
  common::SetWallClockForTest({});
  auto log = root.RunningLog();
  ASSERT_TRUE(testsupport::HasLine(log, "Day - Backup of database"));
  // The job must have taken the export lock, not just flushed the tables.
  EXPECT_FALSE(testsupport::HasLine(log, "FLUSH FOR EXPORT refused: tables flushed without lock"));
  const std::string copy = base + "20250305/";
  // The MyISAM data, index and definition files, and the InnoDB tablespace with its export
  // metadata, must all be in the copy.
  for (const char* f : {"stats.MYD", "stats.MYI", "stats.frm", "inno_notes.ibd", "inno_notes.cfg"})
    EXPECT_TRUE(testsupport::FileExists(copy + f)) << f;
  // The lock is gone with the job: no export file is left beside the table.
  EXPECT_FALSE(testsupport::FileExists(source.DataDir() + "/" + db + "/inno_notes.cfg"));

  PrivateServer target("bkdst");
  ASSERT_TRUE(target.Ok());
  target.CreateDatabase(db);
  ASSERT_TRUE(target.Exec(db, kInnoTable));
  const std::string into = target.DataDir() + "/" + db + "/";
  // MyISAM files are taken while the server is down; the InnoDB table through
  // its tablespace.
  target.Stop();
  // Only .MYD and .MYI files are copied; the target's tables already have their definitions from
  // its own CreateDatabase.
  for (const auto& e : fs::directory_iterator(copy)) {
    std::string ext = e.path().extension().string();
    if (ext == ".MYD" || ext == ".MYI")
      fs::copy_file(e.path(), into + e.path().filename().string(),
                    fs::copy_options::overwrite_existing);
  }
  ASSERT_TRUE(target.Start());
  // DISCARD drops the target's own tablespace so that the copied .ibd and .cfg can take its place
  // before IMPORT reads them.
  ASSERT_TRUE(target.Exec(db, "ALTER TABLE inno_notes DISCARD TABLESPACE"));
  for (const char* f : {"inno_notes.ibd", "inno_notes.cfg"})
    fs::copy_file(copy + f, into + f, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(target.Exec(db, "ALTER TABLE inno_notes IMPORT TABLESPACE"))
      << testsupport::TestDb::LastError();

  // More than 10 base tables shows the full schema arrived; each one must pass CHECK TABLE
  // EXTENDED, whose last row holds the final Msg_text in column 3.
  Rows tables = target.Query(db, "show full tables where table_type='BASE TABLE'");
  ASSERT_GT(tables.size(), 10u);
  for (const auto& t : tables) {
    Rows check = target.Query(db, "CHECK TABLE `" + t[0] + "` EXTENDED");
    ASSERT_FALSE(check.empty()) << t[0];
    EXPECT_EQ(check.back()[3], "OK") << t[0];
  }
  // The row count and latency sum match the 500 rows inserted on the source.
  EXPECT_EQ(target.Query(db, "select count(*),sum(latency) from stats"),
            (Rows{{"500", "125250"}}));
  EXPECT_EQ(target.Query(db, "select group_concat(note order by id) from inno_notes"),
            (Rows{{"one,two,three"}}));
  EXPECT_EQ(target.Query(db, "select hostname from devices where device_id=17"),
            (Rows{{"router-a"}}));
}

}  // namespace
}  // namespace veltrane
