// The one-time demo-data load against the private MariaDB: its key, its
// texts, failing statements, and the project's own demo file.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/ini_file.h"
#include "maintenance/demo_file.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"
#include "pswsetup/root_user.h"
#include "support/test_env.h"

namespace veltrane {
namespace {

using testsupport::CountLines;
using testsupport::HasLine;
using testsupport::ReadFile;
using testsupport::TempRoot;
using testsupport::TestDb;
using testsupport::WriteFile;

// Each test gets a fresh database of its own, its own TempRoot and a worker object. path_ is the
// fixed place where LoadDemoData looks for the demo file.
class DemoDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDb::CreateDatabaseForTest();
    path_ = maintenance::DemoFilePath();
    w_.StartingUp = false;
  }
  // Rewrites the whole ini file each time: this test's database section plus the WriteDemoData
  // key.
  void Key(const std::string& value) {
    root_.WriteIni(TestDb::IniDatabaseSection(db_) + "[Monitoring]\nWriteDemoData=" + value +
                   "\n");
  }
  int32_t KeyNow() {
    // The default of 99 keeps a missing key apart from a key that was cleared to 0.
    return common::TIniFile(root_.IniPath()).ReadInteger("Monitoring", "WriteDemoData", 99);
  }
  std::string Value(const std::string& sql) { return TestDb::Value(db_, sql); }

  TempRoot root_;
  std::string db_, path_;
  TMainThread w_;
};

TEST_F(DemoDataTest, MinusOneRequestsTheLoadAndAFailingLineIsCountedButTheKeyCleared) {
  Key("-1");
  // The separators are CRLF, a blank CRLF line, LF and a lone CR, and the last statement has no
  // line end. That gives five pieces; the blank one is not counted. The table nosuch makes one of
  // the four statements fail, hence "1 of 4 failed".
  WriteFile(path_,
            "INSERT INTO companies (company_id) VALUES (1)\r\n"
            "\r\n"
            "INSERT INTO nosuch (x) VALUES (1)\n"
            "INSERT INTO `groups` (group_id,company_id) VALUES (1,1)\r"
            "INSERT INTO users (user_id,company_id,username) VALUES (1,1,'demo')");
  LoadDemoData(w_);

  EXPECT_EQ(Value("SELECT count(*) FROM companies"), "1");
  EXPECT_EQ(Value("SELECT count(*) FROM `groups`"), "1");
  EXPECT_EQ(Value("SELECT username FROM users"), "demo");
  auto log = root_.RunningLog();
  EXPECT_TRUE(HasLine(log, "Start writing demo data"));
  EXPECT_TRUE(HasLine(log, "Demo data: 1 of 4 failed"));
  EXPECT_FALSE(HasLine(log, "Demo data OK"));
  // The key is cleared even though a statement failed. The second call below therefore inserts
  // nothing, and companies stays at 1.
  EXPECT_EQ(KeyNow(), 0);
  // A second start does not insert again.
  LoadDemoData(w_);
  EXPECT_EQ(Value("SELECT count(*) FROM companies"), "1");
}

TEST_F(DemoDataTest, KeyZeroDoesNothingAndMissingOrUnreadableFileKeepsTheKey) {
  Key("0");
  WriteFile(path_, "INSERT INTO companies (company_id) VALUES (1)\n");
  LoadDemoData(w_);
  // With key 0, LoadDemoData writes nothing at all to the running log, even though a valid file is
  // present.
  EXPECT_TRUE(root_.RunningLog().empty());

  Key("1");
  std::filesystem::remove(path_);
  // A positive key requests the load just as -1 does. When the file is missing, the error is
  // logged and the key stays 1, so a later start tries again.
  LoadDemoData(w_);
  EXPECT_TRUE(HasLine(root_.RunningLog(), "file " + path_ + " not exists."));
  EXPECT_EQ(KeyNow(), 1);

  std::filesystem::create_directories(path_);  // exists, but is no file
  LoadDemoData(w_);
  // A directory at the file's path gives a read error instead of "not exists". The key is kept and
  // no row is inserted.
  EXPECT_TRUE(HasLine(root_.RunningLog(), "ERR reading file " + path_));
  EXPECT_EQ(KeyNow(), 1);
  EXPECT_EQ(Value("SELECT count(*) FROM companies"), "0");
}

TEST_F(DemoDataTest, NoConnectionKeepsTheKey) {
  // The ini points to a database that does not exist. The connection error is logged and the key
  // stays 1.
  root_.WriteIni(TestDb::IniDatabaseSection("no_such_database_here") +
                 "[Monitoring]\nWriteDemoData=1\n");
  WriteFile(path_, "INSERT INTO companies (company_id) VALUES (1)\n");
  LoadDemoData(w_);
  EXPECT_TRUE(HasLine(root_.RunningLog(), "ERR connection to MySql server"));
  EXPECT_EQ(KeyNow(), 1);
}

// The project's demo file fits the routers that scripts/demo_devices.sh
// registers: every statement succeeds and every device ends in a group of
// the company, whose users are subscribed.
TEST_F(DemoDataTest, ProjectDemoFileLoadsOverTheDemoDevices) {
  Key("1");
  // Three devices at the hostnames named above are registered first. The project's
  // sql/demo_data.sql is then copied from the source tree to the demo path.
  ASSERT_TRUE(TestDb::Exec(db_,
                           "INSERT INTO devices (device_id,hostname,period) VALUES "
                           "(1,'127.0.0.21',1),(2,'127.0.0.22',1),(3,'127.0.0.24',1)"))
      << TestDb::LastError();
  WriteFile(path_, ReadFile(std::string(QUORVEL_SOURCE_DIR) + "/sql/demo_data.sql"));
  LoadDemoData(w_);

  EXPECT_TRUE(HasLine(root_.RunningLog(), "Demo data OK"));
  EXPECT_EQ(Value("SELECT count(*) FROM devices"), "3");
  // All three devices must reach a company through their group, so no demo device is left without
  // a group.
  EXPECT_EQ(Value("SELECT count(*) FROM devices d JOIN `groups` g ON g.group_id=d.group_id "
                  "JOIN companies c ON c.company_id=g.company_id"),
            "3");
  // Every subscription must name an existing user and group. The non-zero check below keeps this
  // from passing on an empty table.
  EXPECT_EQ(Value("SELECT count(*) FROM user_group ug JOIN users u ON u.user_id=ug.user_id "
                  "JOIN `groups` g ON g.group_id=ug.group_id"),
            Value("SELECT count(*) FROM user_group"));
  EXPECT_NE(Value("SELECT count(*) FROM user_group"), "0");
}

// The project's demo file and the root user of pswsetup, in either order:
// every demo statement succeeds, root is inserted, and the demo's rows
// leave root alone (no subscription of root to any group).
TEST_F(DemoDataTest, ProjectDemoFileAndTheRootUserInEitherOrder) {
  const std::string demo = ReadFile(std::string(QUORVEL_SOURCE_DIR) + "/sql/demo_data.sql");
  auto insertRoot = [] {
    pswsetup::TPswDb db;
    bool inserted = pswsetup::InsertRootUser(db, "Rootpass12");
    pswsetup::ClosePswDatabase(db);
    return inserted;
  };
  int loads = 0;
  // The same steps run twice, once in each order. Each pass recreates the database and rewrites
  // the key and the demo file, but the TempRoot and its running log carry over.
  for (bool demoFirst : {true, false}) {
    const char* order = demoFirst ? "demo data first" : "root user first";
    TestDb::CreateDatabase(db_);
    Key("1");
    WriteFile(path_, demo);
    if (!demoFirst) {
      EXPECT_TRUE(insertRoot()) << order;
    }
    LoadDemoData(w_);
    // The running log accumulates across passes. The count of "Demo data OK" must therefore equal
    // the loads so far: 1 in the first pass, 2 in the second.
    EXPECT_EQ(++loads, CountLines(root_.RunningLog(), "Demo data OK")) << order;
    if (demoFirst) {
      EXPECT_TRUE(insertRoot()) << order;
    }

    // Whatever the order, root ends up as user 2 of company 0 with rights 0, and its password
    // matches PASSWORD('Rootpass12').
    EXPECT_EQ((testsupport::Rows{{"2", "0", "0", "1"}}),
              TestDb::Query(db_, "SELECT user_id, company_id, rights, "
                                 "password = PASSWORD('Rootpass12') FROM users "
                                 "WHERE username = 'root'"))
        << order;
    EXPECT_EQ(Value("SELECT count(*) FROM users WHERE username IN ('operator','technician')"),
              "2")
        << order;
    EXPECT_EQ(Value("SELECT count(*) FROM user_group ug JOIN users u ON u.user_id = ug.user_id "
                    "WHERE u.username = 'root'"),
              "0")
        << order;
    // No subscription uses user_id 2, root's id. A demo row with that id cannot attach to root,
    // whichever user got the id first.
    EXPECT_EQ(Value("SELECT count(*) FROM user_group WHERE user_id = 2"), "0") << order;
  }
}

}  // namespace
}  // namespace veltrane
