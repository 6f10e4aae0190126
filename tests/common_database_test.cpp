// Database connection, statements with recovery, table repair and column
// tables, against the private MariaDB servers of the tests.
#include <mysql.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/data_db.h"
#include "common/database.h"
#include "common/events_cfg.h"
#include "common/paths.h"
#include "common/sql_literals.h"
#include "support/test_env.h"

namespace {

using testsupport::CountLines;
using testsupport::HasLine;
using testsupport::PrivateServer;
using testsupport::ReadFile;
using testsupport::TempRoot;
using testsupport::TestDb;
using testsupport::WriteFile;

// Monitoring section appended to every settings file these tests write.
const char* kMonitoring = "[Monitoring]\nPeriodMonitor=15\n";
// The client library's reason when nothing listens on 127.0.0.2.
const char* kRefused127002 = "Can't connect to server on '127.0.0.2' (115)";
// Warning section with mails on; the key SmptUser is spelled as the reader expects, and
// smtp-secret is later searched for in the log.
const char* kWarning =
    "[WarningCfg]\nenabled=1\nSmtpHostname=mail.test\nSmtpPort=2525\nSmtpFrom=from@test\n"
    "SmtpDest=dest@test\nSmtpSub=Alert\nSmptUser=smtpuser\nSmtpPsw=smtp-secret\n";

// Each test gets its own database, a settings file with database, monitoring and warning sections,
// and a session whose mail hook stores messages in mails_ instead of sending them.
class Database : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVEL_REQUIRE_TEST_DB();
    db_ = TestDb::CreateDatabaseForTest();
    root_.WriteIni(TestDb::IniDatabaseSection(db_) + kMonitoring + kWarning);
    s_.DbOptions = common::DaemonDbOptions(
        [this](common::TMailMessage m) { mails_.push_back(std::move(m)); });
  }

  // Lines of the running log written by the session under test.
  std::vector<std::string> Log() const { return root_.RunningLog(); }
  // Runs through TestDb's own connection, not through s_, so it does not disturb the session.
  std::string Count(const std::string& table) {
    return TestDb::Value(db_, "select count(*) from " + table);
  }
  // The server-side id of the session's connection.
  unsigned long SessionId() { return s_.MySql ? mysql_thread_id(s_.MySql) : 0; }

  TempRoot root_;
  std::string db_;
  // Session under test; tests read and set its Connected, MySql, DbOptions and RepairMailCount
  // fields directly.
  common::TDbSession s_;
  std::vector<common::TMailMessage> mails_;
};

TEST_F(Database, ConnectsLogsOnceAndBacksTheFileUp) {
  ASSERT_TRUE(common::ConnectDatabase(s_));
  EXPECT_TRUE(s_.Connected);
  EXPECT_NE(s_.MySql, nullptr);
  EXPECT_EQ(Log(), std::vector<std::string>{"DB connect OK"});
  // A successful connect leaves the backup copy equal to the settings file.
  EXPECT_EQ(ReadFile(root_.IniBakPath()), root_.ReadIni());

  // Connected: the settings are read again, nothing is logged or reopened.
  unsigned long id = SessionId();
  // Mails are switched off in the file to show that a second connect reads the settings again.
  root_.WriteIni(TestDb::IniDatabaseSection(db_) + kMonitoring + "[WarningCfg]\nenabled=0\n");
  EXPECT_TRUE(common::ConnectDatabase(s_));
  EXPECT_EQ(SessionId(), id);
  EXPECT_FALSE(common::EventsCfg()->Enabled);
  EXPECT_EQ(Log(), std::vector<std::string>{"DB connect OK"});

  common::CloseDatabase(s_);
  EXPECT_FALSE(s_.Connected);
  EXPECT_EQ(s_.MySql, nullptr);
  // The second close adds no line, so the log holds a single MySQL Close.
  common::CloseDatabase(s_);  // closed already: nothing
  EXPECT_EQ(Log(), (std::vector<std::string>{"DB connect OK", "MySQL Close"}));
}

// A session marked as not connected while it still holds its handle: the
// next connect closes that handle (its server connection ends) instead of
// overwriting it.
TEST_F(Database, AHandleLeftInANotConnectedSessionIsClosed) {
  ASSERT_TRUE(common::ConnectDatabase(s_));
  const unsigned long old = SessionId();
  // Only the flag is cleared; the handle is still held.
  s_.Connected = false;
  ASSERT_TRUE(common::ConnectDatabase(s_));
  EXPECT_NE(SessionId(), old);
  const std::string alive =
      "SELECT count(*) FROM information_schema.PROCESSLIST WHERE ID=" + std::to_string(old);
  bool gone = false;
  // Polls the process list through a separate connection up to 250 times, 20 ms apart (about 5 s),
  // because the server can still list the closed session for a short while.
  for (int i = 0; i < 250 && !gone; ++i) {
    gone = TestDb::Value(db_, alive) == "0";
    if (!gone) usleep(20 * 1000);
  }
  EXPECT_TRUE(gone) << "connection " << old << " still open";
}

TEST_F(Database, StatementsRunInLenientModeAndConnectLazily) {
  // No ConnectDatabase first: the statement opens the connection. A quoted
  // value into a numeric column is accepted, as the statements expect.
  EXPECT_TRUE(common::ExecSql(s_, "INSERT INTO devices (period,mac,trap) VALUES (\"5\",\"m\",\"1\")"));
  EXPECT_TRUE(s_.Connected);
  // Affected rows of the last statement run on the session.
  EXPECT_EQ(common::AffectedRows(s_), 1u);
  EXPECT_EQ(TestDb::Value(db_, "select period from devices"), "5");
  EXPECT_TRUE(common::ExecSql(s_, "UPDATE devices SET period=\"x\" WHERE mac=\"m\""));
  // In lenient mode the text "x" in a numeric column becomes 0 instead of an error.
  EXPECT_EQ(TestDb::Value(db_, "select period from devices"), "0");
}

TEST_F(Database, WrongServerFallsBackToTheCopyAndRestoresTheFile) {
  const std::string good = TestDb::IniDatabaseSection(db_) + kMonitoring;
  // The copy holds working settings, while the main file names an address where nothing listens.
  WriteFile(root_.IniBakPath(), good);
  // Nothing listens on 127.0.0.2: the connection is refused at once.
  root_.WriteIni("[Database]\nServer=127.0.0.2\nUser=root\nName=" + db_ + "\n" + kMonitoring);
  ASSERT_TRUE(common::ConnectDatabase(s_));
  // The first attempt logs the failure and the client's reason. The retry reads the copy,
  // connects, and then the main file is rewritten from the copy.
  EXPECT_EQ(Log(), (std::vector<std::string>{"ERR connect mysql - Sock=NIL",
                                              kRefused127002,
                                              "Try reading from file quorvel_ini.bak",
                                              "DB connect OK",
                                              "QUORVEL.INI file recovery from quorvel_ini.bak...",
                                              "..OK"}));
  // The main file now equals the copy.
  EXPECT_EQ(root_.ReadIni(), good);
}

// In case one, the database is dropped before the connect and re-created during the retry, so the
// retry succeeds with the same [Database] settings that failed and the edited file stays. In case
// two, the file names a database that does not exist, so only the copy's settings connect and the
// file is restored.
TEST_F(Database, TheCopyIsRestoredOnlyWhenItsSettingsMadeTheConnection) {
  const std::string copy = TestDb::IniDatabaseSection(db_) + kMonitoring;
  struct Case {
    std::string file;      // the file as the operator left it
    bool passingFault;     // attempt 1 meets a database that only attempt 2 finds
    bool restored;
  } const cases[] = {
      // The same [Database] settings, edited since the last backup: the
      // first attempt failed for a passing reason, the edit stays.
      {copy + "[WarningCfg]\nSmtpDest=edited@test\n", true, false},
      // The file names another database: only the copy's settings connect.
      {"[Database]\nServer=localhost\nUser=root\nName=" + db_ + "_gone\n" + kMonitoring, false,
       true},
  };
  for (const Case& c : cases) {
    WriteFile(root_.IniBakPath(), copy);
    root_.WriteIni(c.file);
    ::unlink((root_.LogDir() + "quorvellin.log").c_str());
    int reads = 0;
    if (c.passingFault) ASSERT_TRUE(TestDb::Exec(db_, "DROP DATABASE " + db_));
    // The second settings reading belongs to the retry with the copy; in the passing-fault case it
    // re-creates the dropped database just before that attempt connects.
    s_.DbOptions.ReadSettings = [&](const common::TIniFile& ini) {
      common::ReadWarningCfg(ini);
      if (++reads == 2 && c.passingFault) TestDb::CreateDatabase(db_);
    };
    ASSERT_TRUE(common::ConnectDatabase(s_)) << c.file;
    std::vector<std::string> expected = {
        "DB connect error", "Try reading from file quorvel_ini.bak", "DB connect OK"};
    if (c.restored) {
      expected.push_back("QUORVEL.INI file recovery from quorvel_ini.bak...");
      expected.push_back("..OK");
    }
    EXPECT_EQ(Log(), expected) << c.file;
    EXPECT_EQ(root_.ReadIni(), c.restored ? copy : c.file);
    // The copy itself is never rewritten.
    EXPECT_EQ(ReadFile(root_.IniBakPath()), copy);
    // Closes the session so the next case connects afresh.
    common::CloseDatabase(s_);
  }
}

// Statements of up to 1000 bytes are logged whole. Longer ones are cut to at most 1000 bytes,
// never inside a multibyte character, and end with the full length. For example, 999 'a' + é (2
// bytes) + "tail" is 1005 bytes; é would take bytes 1000 and 1001, so the cut falls after byte
// 999.
TEST(StatementForLog, ALongStatementIsCutAtAWholeCharacterAndGivesItsLength) {
  const std::string a999(999, 'a');
  struct Case {
    std::string sql, logged;
  } const cases[] = {
      {std::string(1000, 'a'), std::string(1000, 'a')},
      {std::string(1001, 'a'), std::string(1000, 'a') + "... (1001 bytes)"},
      // A two-byte character across the limit is left out whole.
      {a999 + "\xC3\xA9" + "tail", a999 + "... (1005 bytes)"},
      {a999 + "b\xC3\xA9", a999 + "b... (1002 bytes)"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(common::StatementForLog(c.sql), c.logged) << c.sql.size();
}

// The file and the copy both name a missing database, so both attempts fail and no handle remains.
TEST_F(Database, WrongDatabaseNameFailsBothAttemptsAndLeavesNothingOpen) {
  const std::string bad = "[Database]\nServer=localhost\nUser=root\nName=no_such_db\n";
  root_.WriteIni(bad);
  WriteFile(root_.IniBakPath(), bad);
  EXPECT_FALSE(common::ConnectDatabase(s_));
  EXPECT_FALSE(s_.Connected);
  EXPECT_EQ(s_.MySql, nullptr);
  EXPECT_EQ(Log(), (std::vector<std::string>{"DB connect error",
                                              "Try reading from file quorvel_ini.bak",
                                              "DB connect error"}));

  // A statement without a connection is not sent and is logged as failed.
  EXPECT_FALSE(common::ExecSql(s_, "DELETE FROM fails"));
  // The failed statement is logged with the ERR prefix.
  EXPECT_EQ(Log().back(), "ERR DELETE FROM fails");
  EXPECT_EQ(s_.MySql, nullptr);
}

// Each of the two attempts logs its Sock=NIL line followed by the client's reason.
TEST_F(Database, UnreachableServerLogsConnectErrorPerAttempt) {
  const std::string bad = "[Database]\nServer=127.0.0.2\nUser=root\nName=x\n";
  root_.WriteIni(bad);
  WriteFile(root_.IniBakPath(), bad);
  EXPECT_FALSE(common::ConnectDatabase(s_));
  EXPECT_EQ(Log(), (std::vector<std::string>{"ERR connect mysql - Sock=NIL",
                                              kRefused127002,
                                              "Try reading from file quorvel_ini.bak",
                                              "ERR connect mysql - Sock=NIL",
                                              kRefused127002}));
}

// The line after "ERR connect mysql - Sock=NIL" is the server's reason, so an
// operator can mend the settings; the password never shows, also where the
// server's text happens to quote it.
TEST_F(Database, RefusedLoginSaysWhyWithoutThePassword) {
  // Creates a login user for this database; the name is empty if creation failed.
  const std::string user = TestDb::CreateLoginUser(db_, "u_");
  ASSERT_FALSE(user.empty()) << TestDb::LastError();
  // Holds characters that have to be escaped, so both the raw and the escaped form are exercised.
  const std::string pw = "Pw'x\\\"9";   // quote, backslash and double quote
  struct Case {
    std::string what, user, password, reason;
  } cases[] = {
      {"wrong password", user, pw,
       "Access denied for user '" + user + "'@'localhost' (using password: YES)"},
      {"unknown user", user + "x", pw,
       "Access denied for user '" + user + "x'@'localhost' (using password: YES)"},
      // A password that the server quotes back (here as the user name) is
      // replaced in its raw and its escaped form.
      {"password quoted by the server", "Sec" + db_, "Sec" + db_,
       "Access denied for user '***'@'localhost' (using password: YES)"},
  };
  for (const auto& c : cases) {
    // The log is emptied so each case compares only its own lines.
    WriteFile(root_.LogDir() + "quorvellin.log", "");
    const std::string ini = "[Database]\nServer=localhost\nUser=" + c.user +
                            "\nPassword=" + c.password + "\nName=" + db_ + "\n";
    root_.WriteIni(ini);
    WriteFile(root_.IniBakPath(), ini);
    EXPECT_FALSE(common::ConnectDatabase(s_)) << c.what;
    EXPECT_EQ(Log(), (std::vector<std::string>{"ERR connect mysql - Sock=NIL", c.reason,
                                                "Try reading from file quorvel_ini.bak",
                                                "ERR connect mysql - Sock=NIL", c.reason}))
        << c.what;
    // The raw password must not appear anywhere in the log file.
    EXPECT_EQ(ReadFile(root_.LogDir() + "quorvellin.log").find(c.password), std::string::npos) << c.what;
  }
  // Drops the login user created at the start.
  TestDb::Exec(db_, "DROP USER '" + user + "'@'localhost'");
}

// Expected flags after reading one [WarningCfg] body.
struct WarningCase {
  const char* lines;  // [WarningCfg] body
  bool enabled, logTrap, logThread, logEmailSms;
};

TEST_F(Database, WarningSettingsAreReadAtEveryConnect) {
  ASSERT_TRUE(common::ConnectDatabase(s_));
  // A missing key counts as off, while a key present with an empty value turns the flag on. Only
  // exactly "0" turns a flag off, so "00" and "no" enable it. Key names match in any case, and
  // blanks around the key and the value are ignored.
  const WarningCase cases[] = {
      {"", false, false, false, false},  // all missing: "0"
      {"enabled=\nlog_trap=\nlog_thread=\nlog_email_sms=\n", true, true, true, true},
      {"enabled=0\nlog_trap=0\nlog_thread=1\nlog_email_sms=0\n", false, false, true, false},
      {"enabled=no\nlog_trap=00\n", true, true, false, false},  // only "0" disables
      {"ENABLED = 0 \nLOG_EMAIL_SMS=yes\n", false, false, false, true},
  };
  for (const auto& c : cases) {
    root_.WriteIni(TestDb::IniDatabaseSection(db_) + kMonitoring + "[WarningCfg]\n" + c.lines);
    ASSERT_TRUE(common::ConnectDatabase(s_));
    EXPECT_EQ(common::EventsCfg()->Enabled, c.enabled) << c.lines;
    // The log flags are atomics, read here with load().
    EXPECT_EQ(common::LogTrapEnabled.load(), c.logTrap) << c.lines;
    EXPECT_EQ(common::LogThreadEnabled.load(), c.logThread) << c.lines;
    EXPECT_EQ(common::LogEmailSmsEnabled.load(), c.logEmailSms) << c.lines;
  }
  // The full warning section again, to check every SMTP field read at connect.
  root_.WriteIni(TestDb::IniDatabaseSection(db_) + kMonitoring + kWarning);
  ASSERT_TRUE(common::ConnectDatabase(s_));
  auto cfg = common::EventsCfg();
  EXPECT_EQ(cfg->SmtpHostname, "mail.test");
  EXPECT_EQ(cfg->SmtpPort, "2525");
  EXPECT_EQ(cfg->SmtpFrom, "from@test");
  EXPECT_EQ(cfg->SmtpDest, "dest@test");
  EXPECT_EQ(cfg->SmtpSub, "Alert");
  // Filled from the key spelled SmptUser in the file.
  EXPECT_EQ(cfg->SmtpUser, "smtpuser");  // key SmptUser
  EXPECT_EQ(cfg->SmtpPsw, "smtp-secret");
}

TEST_F(Database, KilledConnectionIsReopenedAndTheStatementRuns) {
  ASSERT_TRUE(common::ConnectDatabase(s_));
  unsigned long id = SessionId();
  // The kill comes from TestDb's separate connection, so the session only finds out on its next
  // statement.
  ASSERT_TRUE(TestDb::Exec(db_, "KILL CONNECTION " + std::to_string(id)));
  EXPECT_TRUE(common::ExecSql(s_, "INSERT INTO fails (device_id,time) VALUES (1,Now())"));
  EXPECT_EQ(Count("fails"), "1");
  EXPECT_NE(SessionId(), id);
  auto log = Log();
  EXPECT_GE(CountLines(log, "MySQL Ping sending"), 1);
  EXPECT_TRUE(HasLine(log, "MySql reconnect..."));
  // One connect before the kill and one for the reconnect.
  EXPECT_EQ(CountLines(log, "DB connect OK"), 2);
  EXPECT_FALSE(HasLine(log, "ERR INSERT INTO fails (device_id,time) VALUES (1,Now())"));
}

// The private server is made the default so that the session connects to it, and the test's
// database is created there.
TEST_F(Database, ServerStoppedAndStartedAgain) {
  PrivateServer srv("lost");
  ASSERT_TRUE(srv.Ok());
  srv.MakeDefault();
  srv.CreateDatabase(db_);
  const std::string insert = "INSERT INTO fails (device_id,time) VALUES (7,Now())";

  ASSERT_TRUE(common::ExecSql(s_, insert));
  srv.Stop();
  EXPECT_FALSE(common::ExecSql(s_, insert));
  auto log = Log();
  // With the server down, the statement pings five times, closes the handle and tries to
  // reconnect. The two Sock=NIL lines are one per attempt, as in the tests above.
  EXPECT_EQ(CountLines(log, "MySQL Ping sending"), 5);
  EXPECT_TRUE(HasLine(log, "MySQL Close"));
  EXPECT_TRUE(HasLine(log, "MySql reconnect..."));
  EXPECT_EQ(CountLines(log, "ERR connect mysql - Sock=NIL"), 2);
  EXPECT_EQ(log.back(), "ERR " + insert);
  EXPECT_FALSE(s_.Connected);

  // Still down, in the same tick: the statement fails at once, without a
  // new connect attempt.
  EXPECT_FALSE(common::ExecSql(s_, insert));
  EXPECT_EQ(CountLines(Log(), "ERR connect mysql - Sock=NIL"), 2);
  EXPECT_EQ(CountLines(Log(), "MySql reconnect..."), 1);
  // The next tick tries again, and fails again while the server is down.
  common::AllowReconnect(s_);
  EXPECT_FALSE(common::ExecSql(s_, insert));
  EXPECT_EQ(CountLines(Log(), "ERR connect mysql - Sock=NIL"), 4);

  // Back again: the next tick's statement connects by itself.
  ASSERT_TRUE(srv.Start());
  common::AllowReconnect(s_);
  EXPECT_TRUE(common::ExecSql(s_, insert));
  // A restart between two statements: the old handle is dead, the
  // statement still gets through after the reconnect.
  ASSERT_TRUE(srv.Restart());
  EXPECT_TRUE(common::ExecSql(s_, insert));
  auto rows = srv.Query(db_, "select count(*) from fails where device_id=7");
  ASSERT_EQ(rows.size(), 1u);
  // Three inserts succeeded: the first, the one after Start and the one after Restart.
  EXPECT_EQ(rows[0][0], "3");
}

TEST_F(Database, CrashedTableIsRepairedAndMailed) {
  ASSERT_TRUE(TestDb::Exec(db_, "INSERT INTO stats (device_id,time,latency) VALUES (3,Now(),1)"));
  ASSERT_TRUE(common::ConnectDatabase(s_));
  // Marks stats as crashed behind the session's back, so the next statement meets the crash error.
  ASSERT_TRUE(TestDb::MarkCrashed(db_, "stats")) << TestDb::LastError();

  // The statement triggers a repair and is run again, so the update still takes effect.
  EXPECT_TRUE(common::ExecSql(s_, "UPDATE stats SET latency=250 WHERE device_id=3"));
  EXPECT_EQ(TestDb::Value(db_, "select latency from stats"), "250");
  // A successful repair leaves the mail count at 0.
  EXPECT_EQ(s_.RepairMailCount, 0);

  auto log = Log();
  ASSERT_TRUE(HasLine(log, "repair table stats"));
  EXPECT_TRUE(HasLine(log, db_ + ".stats | repair | status | OK"));

  // Two mails: first the error with the server's text, then the notice that the table was
  // repaired.
  ASSERT_EQ(mails_.size(), 2u);
  EXPECT_EQ(mails_[0].Body.rfind("Error table : stats, ", 0), 0u) << mails_[0].Body;
  EXPECT_NE(mails_[0].Body.find("marked as crashed"), std::string::npos) << mails_[0].Body;
  EXPECT_EQ(mails_[1].Body, "Table stats has been repaired");
  for (const auto& m : mails_) {
    EXPECT_EQ(m.MailTo, "dest@test");
    EXPECT_EQ(m.Host, "mail.test");
    EXPECT_EQ(m.Port, 2525);
    EXPECT_EQ(m.MailFrom, "from@test");
    EXPECT_EQ(m.Subject, "Alert");
    EXPECT_EQ(m.User, "smtpuser");
    EXPECT_EQ(m.Password, "smtp-secret");
  }
  // The SMTP password reaches the mail only, never the log.
  EXPECT_EQ(root_.ReadLog("quorvellin.log").find("smtp-secret"), std::string::npos);
}

// At a count of 9 the error mail still goes out, at 10 it does not, and the repaired mail goes out
// in both cases. With mails off neither is sent. Every repair leaves the count at 0.
TEST_F(Database, RepairMailsAreLimitedButRepairsGoOn) {
  struct Case {
    const char* enabled;
    int startCount;
    std::vector<std::string> mailPrefixes;
    int endCount;
  };
  const Case cases[] = {
      // The table of an INSERT keeps the blank before its column list.
      {"1", 9, {"Error table : fails , ", "Table fails  has been repaired"}, 0},  // tenth mail
      {"1", 10, {"Table fails  has been repaired"}, 0},  // eleventh: no error mail
      {"0", 4, {}, 0},  // mails off: none sent, still repaired, count restarts
  };
  for (const auto& c : cases) {
    mails_.clear();
    root_.WriteIni(TestDb::IniDatabaseSection(db_) + kMonitoring + "[WarningCfg]\nenabled=" +
                   c.enabled + "\n");
    ASSERT_TRUE(common::ConnectDatabase(s_));
    s_.RepairMailCount = c.startCount;
    ASSERT_TRUE(TestDb::MarkCrashed(db_, "fails")) << TestDb::LastError();
    EXPECT_TRUE(common::ExecSql(s_, "INSERT INTO fails (device_id,time) VALUES (1,Now())"));
    ASSERT_EQ(mails_.size(), c.mailPrefixes.size()) << c.startCount;
    for (size_t i = 0; i < mails_.size(); ++i)
      EXPECT_EQ(mails_[i].Body.rfind(c.mailPrefixes[i], 0), 0u) << mails_[i].Body;
    EXPECT_EQ(s_.RepairMailCount, c.endCount) << c.startCount;
  }
  // One insert per case, each run after its repair.
  EXPECT_EQ(Count("fails"), "3");
}

// ExecQuery's last argument decides whether an ordinary server error goes to the log; with true,
// the server's message is the last line.
TEST_F(Database, OtherErrorsAreLoggedOnlyWhenAsked) {
  ASSERT_TRUE(common::ConnectDatabase(s_));
  EXPECT_FALSE(common::ExecQuery(s_, "UPDATE devices SET nosuch=1", false));
  EXPECT_EQ(Log(), std::vector<std::string>{"DB connect OK"});

  EXPECT_FALSE(common::ExecQuery(s_, "UPDATE devices SET nosuch=1", true));
  EXPECT_EQ(Log().back().rfind("Unknown column 'nosuch' in ", 0), 0u) << Log().back();

  // An empty statement fails and logs SockThread<>nil followed by "ERR ".
  EXPECT_FALSE(common::ExecSql(s_, ""));
  auto log = Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "SockThread<>nil");
  EXPECT_EQ(log.back(), "ERR ");
  EXPECT_TRUE(s_.Connected);  // an ordinary error keeps the connection
}

// The strings passed to ExecSql are replaced by *** in every logged line, including the server's
// error text, which quotes the part of the statement after the syntax error.
TEST_F(Database, FailedStatementNeverLogsItsSecrets) {
  ASSERT_TRUE(common::ConnectDatabase(s_));
  // The syntax error sits right before the secrets, so the server's own
  // error text quotes them too.
  const std::string sql =
      "UPDATE devices SET community= = \"c0mmunity\", v3_authpsw=\"auth-pw\" WHERE device_id=1";
  EXPECT_FALSE(common::ExecSql(s_, sql, {"c0mmunity", "auth-pw"}));
  const std::string log = root_.ReadLog("quorvellin.log");
  EXPECT_EQ(log.find("c0mmunity"), std::string::npos) << log;
  EXPECT_EQ(log.find("auth-pw"), std::string::npos) << log;
  EXPECT_TRUE(HasLine(Log(), "ERR UPDATE devices SET community= = \"***\", v3_authpsw=\"***\" "
                             "WHERE device_id=1"));
}

TEST_F(Database, EscapedSecretsAreRedactedToo) {
  ASSERT_TRUE(common::ConnectDatabase(s_));
  // Holds a quote, a double quote and a backslash, so its escaped form differs from the raw one.
  const std::string secret = "pub'lic\"x\\y";  // pub'lic"x\y
  const std::string sql = "UPDATE devices SET community= = \"" + common::EscapeSql(secret) +
                          "\" WHERE device_id=1";
  // The statement holds the escaped form, which must be redacted as well as the raw one.
  ASSERT_NE(sql.find("pub\\'lic\\\"x"), std::string::npos) << sql;
  EXPECT_FALSE(common::ExecSql(s_, sql, {secret}));
  const std::string log = root_.ReadLog("quorvellin.log");
  // No part of the secret may remain in the log file.
  EXPECT_EQ(log.find("pub"), std::string::npos) << log;
  EXPECT_TRUE(HasLine(Log(), "ERR UPDATE devices SET community= = \"***\" WHERE device_id=1"));
}

// True once every thread of pid is in the stopped state (bounded wait).
bool AllThreadsStopped(int pid) {
  // In each task's stat file the state follows the last ')' and one blank. rfind is used because
  // the command name in parentheses can itself contain ')'. 'T' means stopped.
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  // Up to 500 rounds 10 ms apart, about 5 s; false if the task folder cannot be opened or some
  // thread is still running at the end.
  for (int i = 0; i < 500; ++i) {
    bool all = true;
    DIR* d = ::opendir(taskDir.c_str());
    if (!d) return false;
    while (dirent* e = ::readdir(d)) {
      // Skips the . and .. entries.
      if (e->d_name[0] == '.') continue;
      std::string stat = ReadFile(taskDir + "/" + e->d_name + "/stat");
      auto p = stat.rfind(')');
      if (p == std::string::npos || p + 2 >= stat.size() || stat[p + 2] != 'T') all = false;
    }
    ::closedir(d);
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(Database, FrozenServerEndsTheStatementAfterItsTimeOut) {
  PrivateServer srv("frozen");
  ASSERT_TRUE(srv.Ok());
  srv.MakeDefault();
  srv.CreateDatabase(db_);
  // Two-second read and write time-out for the session's connection.
  s_.DbOptions.ReadWriteTimeoutSeconds = 2;
  const std::string insert = "INSERT INTO fails (device_id,time) VALUES (7,Now())";
  ASSERT_TRUE(common::ExecSql(s_, insert));
  ASSERT_GT(srv.Pid(), 0);
  // SIGSTOP freezes the server without closing its sockets, so the statement waits for a reply.
  ASSERT_EQ(::kill(srv.Pid(), SIGSTOP), 0);
  // kill() returns before every thread of the server has stopped.
  ASSERT_TRUE(AllThreadsStopped(srv.Pid()));
  // Without the time-out the statement would wait for the server for ever.
  bool ok = common::ExecSql(s_, insert);
  ::kill(srv.Pid(), SIGCONT);
  // SIGCONT was sent right after the statement, so the server runs again before any assertion can
  // end the test.
  EXPECT_FALSE(ok);
  EXPECT_FALSE(s_.Connected);
  EXPECT_TRUE(HasLine(Log(), "ERR " + insert));
  // A new tick lets the session reconnect to the resumed server.
  common::AllowReconnect(s_);
  EXPECT_TRUE(common::ExecSql(s_, insert));
}

// The first SELECT's result is never taken, yet the next statements still run on the same
// connection.
TEST_F(Database, UnfetchedResultDoesNotBlockTheNextStatement) {
  ASSERT_TRUE(common::ExecSql(s_, "SELECT 1"));  // result left unread
  ASSERT_TRUE(common::ExecSql(s_, "INSERT INTO fails (device_id,time) VALUES (1,Now())"));
  ASSERT_TRUE(common::ExecSql(s_, "SELECT 2"));
  // Takes the result of the last statement; the caller frees it with mysql_free_result.
  MYSQL_RES* r = common::TakeResult(s_);
  ASSERT_NE(r, nullptr);
  MYSQL_ROW row = mysql_fetch_row(r);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "2");
  mysql_free_result(r);
  EXPECT_EQ(common::TakeResult(s_), nullptr);  // taken already
  EXPECT_EQ(Count("fails"), "1");
}

// UPDATE gives the word after "UPDATE " only when more text follows it. INSERT INTO gives the text
// up to "(", trailing blanks included. SELECT gives the word after FROM only when more text
// follows it. Keywords match in any case and leading blanks are skipped, but not tabs. Every other
// statement gives "".
TEST(TableNameOfQuery, FindsTheTableOfUpdateInsertSelect) {
  const std::pair<const char*, const char*> cases[] = {
      {"UPDATE stats SET latency=1", "stats"},
      {"  update Devices set a=1 ", "Devices"},
      {"UPDATE stats", ""},  // name is the last word
      {"INSERT INTO fails (device_id,time) VALUES (1,2)", "fails "},
      {"INSERT INTO fails(device_id) VALUES (1)", "fails"},
      {"insert into log (time) values (1)", "log "},
      {"INSERT INTO fails VALUES 1", ""},  // no parenthesis
      {"SELECT a,b FROM day WHERE x=1", "day"},
      {"select count(*) from Stats where availability is NULL", "Stats"},
      {"SELECT a FROM day", ""},
      {"SELECT 1", ""},
      {"DELETE FROM stats WHERE time<\"2024-1-01\"", ""},
      {"OPTIMIZE TABLE stats", ""},
      {"REPAIR TABLE stats", ""},
      {"", ""},
      {"\t\nUPDATE\tday SET a=1", ""},  // a tab is not the blank after UPDATE
  };
  for (const auto& [sql, name] : cases) EXPECT_EQ(common::TableNameOfQuery(sql), name) << sql;
}

// ---------------------------------------------------------------- column tables

class ColumnTables : public Database {};

// SelectColumns builds "select <columns> from <rest>" and fills one list per column, with NULL
// stored as an empty text; a column name with a trailing blank still selects its column.
TEST_F(ColumnTables, SelectFillsListsWithNullsAsEmptyTexts) {
  ASSERT_TRUE(TestDb::Exec(db_,
                           "INSERT INTO users (user_id,company_id,email,phone) VALUES "
                           "(1,10,'a@test',NULL),(2,NULL,'','+420'),(3,30,'c\"q',NULL)"));
  common::TDataDb t;
  ASSERT_TRUE(common::SelectColumns(s_, "users order by user_id",
                                    {"user_id ", "company_id", "email", "phone"}, t));
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0], (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(t[1], (std::vector<std::string>{"10", "", "30"}));
  EXPECT_EQ(t[2], (std::vector<std::string>{"a@test", "", "c\"q"}));
  EXPECT_EQ(t[3], (std::vector<std::string>{"", "+420", ""}));

  // No rows: True, and the lists are emptied.
  ASSERT_TRUE(common::SelectColumns(s_, "users where user_id>100", {"user_id", "email"}, t));
  EXPECT_TRUE(t[0].empty());
  EXPECT_TRUE(t[1].empty());
  // The third list still holds the three values of the previous select.
  EXPECT_EQ(t[2].size(), 3u);  // beyond the selected columns: untouched
}

TEST_F(ColumnTables, FailedSelectShowsItsStatementAndKeepsTheTable) {
  common::TDataDb t = {{"keep"}, {"me"}};
  EXPECT_FALSE(common::SelectColumns(s_, "t", {"a", "b", "c"}, t));
  // The logged statement shows how the columns and the table text were joined.
  EXPECT_EQ(Log().back(), "ERR select a,b,c from t");
  ASSERT_EQ(t.size(), 3u);  // grown to the column count before the statement
  EXPECT_EQ(t[0], std::vector<std::string>{"keep"});
  EXPECT_EQ(t[1], std::vector<std::string>{"me"});
}

TEST_F(ColumnTables, NarrowerSelectKeepsTheOuterLists) {
  common::TDataDb t;
  // The column count given decides how many lists are filled.
  ASSERT_TRUE(common::SelectQuery(s_, "select 1,2,3,4,5", 5, t));
  ASSERT_EQ(t.size(), 5u);
  ASSERT_TRUE(common::SelectQuery(s_, "select 'a','b','c' union all select 'd','e','f'", 3, t));
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0], (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(t[2], (std::vector<std::string>{"c", "f"}));
  // Lists beyond the three selected columns keep the values of the previous select.
  EXPECT_EQ(t[3], std::vector<std::string>{"4"});
  EXPECT_EQ(t[4], std::vector<std::string>{"5"});

  common::FreeDataDb(t);
  EXPECT_TRUE(t.empty());
  common::FreeDataDb(t);  // empty already: nothing
  EXPECT_TRUE(t.empty());
  // wd_info has no rows in a fresh test database, so the lists come back empty.
  ASSERT_TRUE(common::SelectColumns(s_, "wd_info", {"num_poll", "backup"}, t));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t[0].empty());
}

// A statement without a result set still returns true and empties the lists, but it closes the
// connection.
TEST_F(ColumnTables, StatementWithoutResultSetClosesTheConnection) {
  common::TDataDb t = {{"old"}};
  ASSERT_TRUE(common::SelectQuery(s_, "DO 1", 1, t));
  EXPECT_TRUE(t[0].empty());
  EXPECT_FALSE(s_.Connected);
  EXPECT_EQ(Log().back(), "MySQL Close");
  // The next statement connects again.
  EXPECT_TRUE(common::SelectQuery(s_, "select 7", 1, t));
  EXPECT_EQ(t[0], std::vector<std::string>{"7"});
}

// Each row reaches the callback as a vector sized to the given column count, with NULLs and
// columns beyond the result as empty views.
TEST_F(ColumnTables, SelectEachRowStreamsEveryRow) {
  std::string insert = "INSERT INTO stats (device_id,time,latency,temp) VALUES ";
  for (int i = 1; i <= 2500; ++i) {
    if (i > 1) insert += ",";
    insert += "(" + std::to_string(i % 7) + ",Now()," + std::to_string(i) + "," +
              (i % 2 ? "NULL" : "20") + ")";
  }
  ASSERT_TRUE(TestDb::Exec(db_, insert));

  long long sum = 0;
  int rows = 0, nulls = 0;
  ASSERT_TRUE(common::SelectEachRow(s_, "select latency,temp from stats order by stat_id", 3,
                                    [&](const std::vector<std::string_view>& row) {
                                      ASSERT_EQ(row.size(), 3u);
                                      sum += std::stoll(std::string(row[0]));
                                      if (row[1].empty()) ++nulls;
                                      EXPECT_TRUE(row[2].empty());  // beyond the result
                                      ++rows;
                                    }));
  // 2500 rows; latency sums to 2500*2501/2 = 3126250, and the odd i, 1250 of them, have a NULL
  // temp.
  EXPECT_EQ(rows, 2500);
  EXPECT_EQ(sum, 2500LL * 2501 / 2);
  EXPECT_EQ(nulls, 1250);

  // A reader that gives up leaves the connection usable.
  int seen = 0;
  // An exception thrown by the callback ends the call with false.
  EXPECT_FALSE(common::SelectEachRow(s_, "select latency from stats", 1,
                                     [&](const std::vector<std::string_view>&) {
                                       if (++seen == 3) throw std::runtime_error("stop");
                                     }));
  // The remaining rows were discarded, so the next statement runs.
  EXPECT_TRUE(common::ExecSql(s_, "INSERT INTO fails (device_id,time) VALUES (1,Now())"));
  EXPECT_EQ(Count("fails"), "1");

  EXPECT_FALSE(common::SelectEachRow(s_, "select nosuch from stats", 1,
                                     [](const std::vector<std::string_view>&) {}));
  // Only the server's error text: the caller reports the refusal itself.
  EXPECT_NE(Log().back().find("nosuch"), std::string::npos) << Log().back();
  EXPECT_FALSE(HasLine(Log(), "ERR select nosuch from stats"));
}

}  // namespace
