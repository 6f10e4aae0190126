// The CSV import of device data against the private MariaDB: the files of
// the import folder, the statements they give, what is refused, and the
// heartbeat of long files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "common/daemon_flags.h"
#include "common/database.h"
#include "common/numbers.h"
#include "maintenance/csv_import.h"
#include "maintenance/text_file.h"
#include "monitor/csv_import_job.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"
#include "support/test_env.h"

namespace veltrane {
namespace {

using testsupport::CountLines;
using testsupport::HasLine;
using testsupport::TempRoot;
using testsupport::TestDb;
using testsupport::WriteFile;

TEST(SplitSemicolons, TrimsTheLineAndAddsNoFieldForAFinalSemicolon) {
  struct Case {
    std::string line;
    std::vector<std::string> fields;
  } cases[] = {
      {"a;;b", {"a", "", "b"}},
      {"a;b;", {"a", "b"}},
      {";", {""}},
      {"", {}},
      {" \t a; b \x01", {"a", " b"}},
      {"\"q\";x", {"\"q\"", "x"}},  // quotes are part of the value
      {";;", {"", ""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out{"stale"};
    maintenance::SplitSemicolons(c.line, out);
    EXPECT_EQ(out, c.fields) << c.line;
  }
}

TEST(SplitLines, EndsALineAtLfCrOrCrLf) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(maintenance::SplitLines("a\nb\rc\r\nd"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(maintenance::SplitLines("a\r\n"), (V{"a"}));
  EXPECT_EQ(maintenance::SplitLines("a\n\nb\r\r"), (V{"a", "", "b", ""}));
  EXPECT_EQ(maintenance::SplitLines(""), V{});
}

TEST(ImportStatement, QuotesNamesAndValuesAndLeavesSecretsOutOfTheLogText) {
  std::vector<std::string> h{"hostname", "co`l x", "Community", "period"};
  std::vector<std::string> v{"router-a", "x\"y\\z", "s3cr'et", "5"};
  EXPECT_EQ(maintenance::ImportUpdateSql(h, v, 17),
            "UPDATE devices SET `co``l x`=\"x\\\"y\\\\z\",`Community`=\"s3cr\\'et\",`period`=\"5\" "
            "WHERE device_id=17");
  EXPECT_EQ(maintenance::ImportUpdateSql(h, v, -1, true),
            "UPDATE devices SET `co``l x`=\"x\\\"y\\\\z\",`Community`=\"***\",`period`=\"5\" "
            "WHERE `hostname`=\"router-a\"");
  std::vector<std::string> hk{"v3_AuthPsw", "period"};
  EXPECT_EQ(maintenance::ImportUpdateSql(hk, {"k'ey", "5"}, -1, true),
            "UPDATE devices SET `period`=\"5\" WHERE `v3_AuthPsw`=\"***\"");
}

class CsvImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StopRequested = false;
    db_ = TestDb::CreateDatabaseForTest();
    dir_ = root_.Path() + "/import";
    std::filesystem::create_directories(dir_);
    root_.WriteIni(TestDb::IniDatabaseSection(db_) + "DirImportCSV=" + dir_ + "\n");
    w_.StartingUp = false;
    ASSERT_TRUE(common::ConnectDatabase(w_));
  }

  void Sql(const std::string& sql) { ASSERT_TRUE(TestDb::Exec(db_, sql)) << TestDb::LastError(); }
  std::string Value(const std::string& sql) { return TestDb::Value(db_, sql); }
  std::string Column(int id, const std::string& col) {
    return Value("SELECT " + col + " FROM devices WHERE device_id=" + std::to_string(id));
  }

  TempRoot root_;
  std::string db_, dir_;
  TMainThread w_;
};

TEST_F(CsvImportTest, AppliesEveryLowerCaseCsvWithEscapedValuesAndRegistryKeys) {
  Sql("INSERT INTO devices (device_id,hostname,hostname_alt,period) VALUES "
      "(17,'router-a',NULL,1),(18,'router-c','router-b',1),(19,'',NULL,1),(20,'router-n',NULL,1)");
  ASSERT_TRUE(LoadDevices(w_));
  // The registry still knows 17 as router-a; 20 is added after the load.
  Sql("UPDATE devices SET hostname='renamed' WHERE device_id=17");
  Sql("INSERT INTO devices (device_id,hostname,period) VALUES (21,'router-new',1)");

  // CR-only line ends, a value that needs escaping, a final ";", a line with
  // too few fields, one with an empty key, the alternate address as a key.
  WriteFile(dir_ + "/a.csv",
            "hostname;description;period\r"
            "router-a;say \"hi\" \\ it's;5;\r"
            "router-b;alt address;9\r"
            "router-new;new \xC3\xA9;7\r"
            "router-n;too few\r"
            ";empty key;8\r");
  // The key column device_id compares as text; a header name holding a
  // backquote stays one (unknown) identifier.
  WriteFile(dir_ + "/b.csv", "device_id;location\r\n20;rack `7`\r\n");
  WriteFile(dir_ + "/e.csv", "hostname;location`=1,`description\nrouter-a;injected\n");
  WriteFile(dir_ + "/devices.CSV", "hostname;description\nrouter-a;upper case file\n");
  std::filesystem::create_directories(dir_ + "/sub.d");
  std::filesystem::create_directories(dir_ + "/sub");
  WriteFile(dir_ + "/sub.d/c.csv", "hostname;location\nrouter-new;from sub.d\n");
  WriteFile(dir_ + "/sub/d.csv", "hostname;location\nrouter-new;from sub\n");

  ImportAllDevices(w_);

  EXPECT_EQ(Column(17, "description"), "say \"hi\" \\ it's");
  EXPECT_EQ(Column(17, "period"), "5");
  EXPECT_EQ(Column(18, "period"), "1");  // only the primary address is a key
  EXPECT_EQ(Column(21, "description"), "new \xC3\xA9");
  EXPECT_EQ(Column(21, "location"), "from sub.d");
  EXPECT_EQ(Column(20, "description"), "");
  EXPECT_EQ(Column(19, "period"), "1");  // the empty key touched nothing
  EXPECT_EQ(Column(20, "location"), "rack `7`");
  EXPECT_EQ(Column(17, "location"), "");
  auto log = root_.RunningLog();
  EXPECT_TRUE(HasLine(log, "Import file start: " + dir_ + "/a.csv"));
  EXPECT_TRUE(HasLine(log, "Import file start: " + dir_ + "/sub.d/c.csv"));
  EXPECT_EQ(CountLines(log, "Import file stop: "), 4);
  EXPECT_TRUE(HasLine(log, "Empty key in line 5 of " + dir_ + "/a.csv"));
  for (const auto& l : log) EXPECT_EQ(l.find("devices.CSV"), std::string::npos) << l;
}

TEST_F(CsvImportTest, UnknownColumnFailsEachLineAndSecretsReachNoLogLine) {
  Sql("INSERT INTO devices (device_id,hostname,community) VALUES (1,'r1','old'),(2,'r2','old')");
  ASSERT_TRUE(LoadDevices(w_));
  WriteFile(dir_ + "/1.csv", "hostname;COMMUNITY;no_such\nr1;TopSecret1;x\nr2;TopSecret2;y\n");
  WriteFile(dir_ + "/2.csv", "hostname;no_such\nr1;visible\n");
  WriteFile(dir_ + "/3.csv", "hostname;community\nr2;Fresh\"One\n");
  ImportAllDevices(w_);

  EXPECT_EQ(Column(1, "community"), "old");
  EXPECT_EQ(Column(2, "community"), "Fresh\"One");  // the files after a failing one still run
  auto log = root_.RunningLog();
  EXPECT_EQ(CountLines(log, "MySQL error 1054"), 2);
  EXPECT_TRUE(HasLine(log, "ERR UPDATE devices SET `COMMUNITY`=\"***\",`no_such`=\"x\" "
                           "WHERE device_id=1"));
  // An ordinary failure is logged with the server's text and the statement.
  EXPECT_TRUE(HasLine(log, "ERR UPDATE devices SET `no_such`=\"visible\" WHERE device_id=1"));
  std::string all = root_.ReadLog("quorvellin.log");
  EXPECT_EQ(all.find("TopSecret"), std::string::npos);
  EXPECT_EQ(all.find("Fresh"), std::string::npos);
}

TEST_F(CsvImportTest, OnlyRegularFilesInsideTheFolderAndBelowTheCapAreRead) {
  Sql("INSERT INTO devices (device_id,hostname) VALUES (1,'r1')");
  ASSERT_TRUE(LoadDevices(w_));
  const std::string fifo = dir_ + "/pipe.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string outside = root_.Path() + "/outside.csv";
  WriteFile(outside, "hostname;location\nr1;outside\n");
  ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/link.csv").c_str()), 0);
  const std::string big = dir_ + "/big.csv";
  WriteFile(big, "hostname;location\nr1;big\n");
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(maintenance::kMaxImportFileBytes + 1)), 0);

  // A FIFO handed over directly (as if it replaced a listed file) must not
  // block: nobody ever writes to it.
  auto done = std::async(std::launch::async, [&] {
    maintenance::TImportContext ctx{w_, nullptr, dir_, nullptr};
    maintenance::ImportCsvFile(ctx, fifo);
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ImportAllDevices(w_);

  EXPECT_EQ(Column(1, "location"), "");
  auto log = root_.RunningLog();
  EXPECT_TRUE(HasLine(log, "Error by import from file : " + fifo));
  EXPECT_TRUE(HasLine(log, "Import file outside the import folder: " + dir_ + "/link.csv"));
  EXPECT_TRUE(HasLine(log, "Import file too large (" +
                               std::to_string(maintenance::kMaxImportFileBytes + 1) +
                               " bytes): " + big));
  EXPECT_FALSE(HasLine(log, "Import file start: " + fifo));  // never listed
}

TEST_F(CsvImportTest, HeartbeatAfterEveryThousandAppliedLines) {
  // A trigger records, at every heartbeat, how many lines were applied.
  Sql("CREATE TABLE hb_seen (n INT) ENGINE=MyISAM");
  Sql("CREATE TRIGGER hb AFTER UPDATE ON wd_info FOR EACH ROW "
      "INSERT INTO hb_seen SELECT count(*) FROM devices WHERE location='done'");
  Sql("INSERT INTO wd_info (time,num_poll,num_trap,backup) VALUES (Now(),0,0,0)");
  Sql("INSERT INTO devices (device_id,hostname) SELECT seq,concat('h',seq) FROM seq_1_to_2500");
  ASSERT_TRUE(LoadDevices(w_));
  std::string csv = "hostname;location\n";
  for (int i = 1; i <= 2500; ++i) {
    if (i == 1000) csv += "h-skipped;x;y\n";  // a skipped line is not counted
    csv += "h" + std::to_string(i) + ";done\n";
  }
  WriteFile(dir_ + "/many.csv", csv);
  NumTrap = 7;
  NumPoll = 8;
  ImportAllDevices(w_);

  EXPECT_EQ(Value("SELECT count(*) FROM devices WHERE location='done'"), "2500");
  auto seen = TestDb::Query(db_, "SELECT n FROM hb_seen");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0][0], "1000");
  EXPECT_EQ(seen[1][0], "2000");
  EXPECT_EQ(Value("SELECT concat(backup,' ',num_trap,' ',num_poll) FROM wd_info"), "1 7 8");
}

// A line beyond the server's max_allowed_packet is sent once and logged
// short, also where it sets a secret column: then the statement shows with
// the secret's value redacted and the server's error by its number, which
// is that of the failed statement, not of the recovery after it.
TEST_F(CsvImportTest, ALineBeyondTheServersPacketLimitIsSentOnceAndLoggedShort) {
  int64_t limit = 0;
  ASSERT_TRUE(common::ParseInt64(Value("SELECT @@global.max_allowed_packet"), limit));
  const size_t huge = static_cast<size_t>(limit) + (4u << 20);
  struct Case {
    const char* what;
    std::string header, firstValues, shownHead;
  } cases[] = {
      {"plain", "hostname;description", "r1;", "UPDATE devices SET `description`=\""},
      {"secret column", "hostname;community;description", "r1;TopSecret1;",
       "UPDATE devices SET `community`=\"***\",`description`=\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sql("DELETE FROM devices");
    Sql("INSERT INTO devices (device_id,hostname,community) VALUES (1,'r1','old'),(2,'r2','old')");
    ASSERT_TRUE(LoadDevices(w_));
    const bool secret = c.header.find("community") != std::string::npos;
    const std::string tail = "\" WHERE device_id=1";
    const size_t sentLength = c.shownHead.size() + huge + tail.size() +
                              (secret ? std::string("TopSecret1").size() - 3 : 0);
    const size_t shownLength = c.shownHead.size() + huge + tail.size();
    // The line after the oversized one still gets through.
    WriteFile(dir_ + "/huge.csv", c.header + "\n" + c.firstValues + std::string(huge, 'x') +
                                      "\nr2;" + (secret ? "new;" : "") + "after\n");
    unlink((root_.LogDir() + "quorvellin.log").c_str());
    ImportAllDevices(w_);

    EXPECT_EQ(Column(1, "description"), "");
    EXPECT_EQ(Column(1, "community"), "old");
    EXPECT_EQ(Column(2, "description"), "after");
    const auto log = root_.RunningLog();
    // The server dropped the connection once: no second sending cost the
    // fresh connection, so the next line went through on it.
    EXPECT_EQ(CountLines(log, "MySQL Ping sending"), 5);
    EXPECT_EQ(CountLines(log, "MySql reconnect..."), 1);
    EXPECT_TRUE(HasLine(log, "Statement of " + std::to_string(sentLength) +
                                 " bytes is beyond the server's max_allowed_packet of " +
                                 std::to_string(limit) + ": not sent again"));
    EXPECT_EQ(CountLines(log, "ERR " + c.shownHead + std::string(1000 - c.shownHead.size(), 'x') +
                                  "... (" + std::to_string(shownLength) + " bytes)"),
              1);
    if (secret) {
      EXPECT_TRUE(HasLine(log, "MySQL error 2006") || HasLine(log, "MySQL error 2013"))
          << "the failed statement's error";
      EXPECT_EQ(root_.ReadLog("quorvellin.log").find("TopSecret1"), std::string::npos);
    }
    EXPECT_LT(root_.ReadLog("quorvellin.log").size(), 10000u);
    unlink((dir_ + "/huge.csv").c_str());
  }
}

TEST_F(CsvImportTest, FileWithOnlyAHeaderOrAMissingFolderChangesNothing) {
  Sql("INSERT INTO devices (device_id,hostname) VALUES (1,'r1')");
  WriteFile(dir_ + "/h.csv", "hostname;location\n");
  ImportAllDevices(w_);
  EXPECT_EQ(Column(1, "location"), "");
  std::filesystem::remove_all(dir_);
  ImportAllDevices(w_);
  EXPECT_TRUE(HasLine(root_.RunningLog(), "Directory not exists:" + dir_));
}

}  // namespace
}  // namespace veltrane
