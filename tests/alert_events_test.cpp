// Device and system events written to table log, the daily limits, and the
// alert buffer that hands pending rows to the rings, against a real MariaDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/data_db.h"
#include "common/database.h"
#include "monitor/alert_buffer.h"
#include "monitor/alerting_tables.h"
#include "monitor/device_events.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"
#include "notify/message_rings.h"
#include "support/test_env.h"
#include "support/worker_tables.h"

namespace veltrane {
namespace {

using testsupport::CountLines;
using testsupport::HasLine;
using testsupport::PrivateServer;
using testsupport::Rows;
using testsupport::TempRoot;
using testsupport::TestDb;

// The event time is passed already in double quotes because it goes into the INSERT as it stands;
// the stored time column reads back without them, as the first test's expected row shows.
const char* kTime = "\"2024-03-05 07:08:09\"";

// Each test gets a fresh database, an ini file pointing at it, a frozen wall clock, empty SMS and
// mail rings and the seeded tables; w_ is the worker state that the event and buffer functions
// read and change.
class AlertEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // AlertBuffer::SetUp checks IsSkipped() after this, so this guard can end SetUp before any
    // database exists.
    QUORVEL_REQUIRE_TEST_DB();
    db_ = TestDb::CreateDatabaseForTest();
    root_.WriteIni(TestDb::IniDatabaseSection(db_));
    // exec_ and query_ are indirections so that a test can point Sql and Query at a private server
    // (see ASessionLostMidEvent...) without changing the helpers.
    exec_ = [this](const std::string& sql) { return TestDb::Exec(db_, sql); };
    query_ = [this](const std::string& sql) { return TestDb::Query(db_, sql); };
    // Limit rows and system-event rows take their time from this clock, so the tests expect the
    // fixed noon time, not kTime.
    common::SetWallClockForTest([] { return testsupport::FixedNoon(); });
    w_.StartingUp = false;
    // The rings are global and outlive a test; they are reset so that Waiting() and Empty() count
    // only what this test queued.
    SmsQueue.Reset();
    MailQueue.Reset();
    Seed();
  }
  // Undoes the frozen clock of SetUp so that it does not reach later tests in the same binary.
  void TearDown() override { common::SetWallClockForTest({}); }

  // Company 1 alerts and names devices by description and MAC; company 2 has
  // its alerts off; group 3 has no groups row and group 4's company 9 does
  // not exist.
  void Seed() {
    // Both companies start with sms_limit and email_limit 0, which
    // LimitsOfZeroEmptyOrNegativeMeanNoLimit shows to mean no limit; the limit tests raise them
    // with UPDATE.
    Sql("INSERT INTO companies (company_id,warning_enabled,ident_descr,ident_location,ident_ip,"
        "ident_mac,sms_hostname,sms_port,smtp_hostname,smtp_port,smtp_from,smtp_sub,smtp_user,"
        "smtp_psw,msg_status_off,msg_status_on,msg_traffic,msg_level,msg_trap_poll,msg_temp_lo,"
        "msg_temp_hi,msg_volt_lo,msg_volt_hi,msg_qual_lo,sms_limit,email_limit) VALUES "
        "(1,1,1,0,0,1,'127.0.0.1',7001,'mail.test',2525,'alerts@test','Alert','smtpuser',"
        "'smtp-secret','Router down','Router up','Traffic','Weak signal','Trap conflict','Cold',"
        "'Hot','Volt low','Volt high','Poor quality',0,0),"
        "(2,0,1,0,0,0,'',0,'mail.test',25,'','','','','Off','On','','','','','','','','',0,0)");
    Sql("INSERT INTO `groups` (group_id,company_id) VALUES (1,1),(2,2),(4,9)");
    // Address index 1 picks hostname_alt and 2 picks hostname_alt2, so device 2's empty
    // hostname_alt2 gives the empty address of the trailing-comma case; device 6 sits in group 5,
    // which has no groups row either.
    Sql("INSERT INTO devices (device_id,group_id,description,location,mac,hostname,hostname_alt,"
        "hostname_alt2,period,trap,enabled) VALUES "
        "(1,1,'Pump 7','','00:11:22:33:44:55','10.0.0.1','10.0.0.2',NULL,15,0,1),"
        "(2,1,'Pump 8','Hall B','00:11:22:33:44:66','10.0.1.1','10.0.1.2','',15,0,1),"
        "(3,2,'Other','','','10.0.2.1',NULL,NULL,15,0,1),"
        "(4,3,'No group row','','','10.0.3.1',NULL,NULL,15,0,1),"
        "(5,4,'No company','','','10.0.4.1',NULL,NULL,15,0,1),"
        "(6,5,'Nobody subscribed','','','10.0.5.1',NULL,NULL,15,0,1)");
    // User 12 has no e-mail address; user 20 subscribes to nothing.
    Sql("INSERT INTO users (user_id,company_id,email,phone) VALUES (10,1,'u10@test','+4201'),"
        "(11,1,'u11@test','+4202'),(12,1,NULL,'+4203'),(13,1,'u13@test','+4204'),"
        "(20,1,'u20@test','+4220'),(14,2,'u14@test','+4214')");
  }

  // A failing ASSERT here returns only from this helper, so the test goes on; AlertBuffer::SetUp
  // checks HasFatalFailure for that reason.
  void Sql(const std::string& sql) { ASSERT_TRUE(exec_(sql)) << TestDb::LastError() << sql; }
  Rows Query(const std::string& sql) { return query_(sql); }
  // log_id and time are left out so that the expectations compare only content, in insertion
  // order.
  Rows LogRows() {
    return Query("SELECT event,user_id,company_id,posted_email,posted_sms FROM log ORDER BY log_id");
  }

  // The worker works from its loaded copy of the tables, so several tests reload (LoadCompanies,
  // LoadUsers) after an UPDATE before the change takes effect.
  void LoadAll() { testsupport::LoadAlertingTables(w_); }

  int32_t Device(int32_t deviceId) {
    for (size_t i = 0; i < w_.Devices.size(); ++i)
      if (w_.Devices[i].device_id == deviceId) return static_cast<int32_t>(i);
    ADD_FAILURE() << "device " << deviceId << " not loaded";
    return -1;
  }

  // Code 1 is the status-off event ("Router down"), at address index 0 with no extra text.
  void StatusOff(int32_t deviceId) { LogDeviceEvent(w_, 1, kTime, Device(deviceId), 0, ""); }

  TempRoot root_;
  std::string db_;
  std::function<bool(const std::string&)> exec_;
  std::function<Rows(const std::string&)> query_;
  TMainThread w_;
};

// --- device events -------------------------------------------------------

TEST_F(AlertEvents, EventTextsFollowTheCodeAndTheCompanysIdentificationFlags) {
  // Only user 10 subscribes, by e-mail, to every event kind; status_sms is left unset, and each
  // case expects one row with posted_email 1 and posted_sms 0.
  Sql("INSERT INTO user_group (group_id,user_id,status_email,traffic_email,level_email,"
      "trap_poll_email,temp_email,volt_email,qual_email) VALUES (1,10,1,1,1,1,1,1,1)");
  LoadAll();
  // For example, code 1 with descr and mac on gives "message:description,MAC"; codes 1 and 4 drop
  // the extra text, while code 5 adds "()" even when the extra text is empty.
  struct Case {
    int32_t code, device, address;
    int descr, location, ip, mac;
    const char* extra;
    const char* text;
  } cases[] = {
      {1, 1, 0, 1, 0, 0, 1, "", "Router down:Pump 7,00:11:22:33:44:55"},
      {4, 1, 0, 1, 0, 0, 0, "unused", "Router up:Pump 7"},
      {5, 1, 0, 1, 0, 0, 0, "", "Trap conflict:Pump 7 ()"},
      // An empty location is still an item: the address stands alone ...
      {2, 1, 0, 0, 1, 1, 0, "Lev=-101dbm,  Limit=-100dbm",
       "Weak signal:10.0.0.1 (Lev=-101dbm,  Limit=-100dbm)"},
      // ... and an empty address after a location leaves a trailing ",".
      {3, 2, 2, 0, 1, 1, 0, "Traffic_alt=900B,  Limit=800 B",
       "Traffic:Hall B, (Traffic_alt=900B,  Limit=800 B)"},
      {6, 1, 1, 0, 0, 1, 0, "Temp=71 C,  Limit=70 C", "Hot:10.0.0.2 (Temp=71 C,  Limit=70 C)"},
      {7, 2, 0, 1, 1, 0, 0, "Temp=-9 C,  Limit=-5 C",
       "Cold:Pump 8,Hall B (Temp=-9 C,  Limit=-5 C)"},
      {8, 1, 0, 1, 0, 0, 0, "Volt=30.100 V,  Limit=28.000 V",
       "Volt high:Pump 7 (Volt=30.100 V,  Limit=28.000 V)"},
      {9, 2, 1, 0, 0, 1, 1, "x", "Volt low:10.0.1.2,00:11:22:33:44:66 (x)"},
      {10, 1, 0, 0, 0, 0, 0, "Quality=3 Limit=5", "Poor quality: (Quality=3 Limit=5)"},
  };
  // Each case starts from an empty log and reloads the companies, since the identification flags
  // are read from the loaded copy.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Sql("DELETE FROM log");
    Sql("UPDATE companies SET ident_descr=" + std::to_string(c.descr) +
        ",ident_location=" + std::to_string(c.location) + ",ident_ip=" + std::to_string(c.ip) +
        ",ident_mac=" + std::to_string(c.mac) + " WHERE company_id=1");
    LoadCompanies(w_);
    LogDeviceEvent(w_, c.code, kTime, Device(c.device), c.address, c.extra);
    Rows rows = Query("SELECT time,event,user_id,company_id,posted_email,posted_sms FROM log");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"2024-03-05 07:08:09", c.text, "10", "1", "1",
                                                 "0"}));
  }
}

// Only group 1's rows count: user 10's row in group 3 and user 11's in group 5 add nothing, user
// 12 with both 0 is skipped, and user 13 with both NULL gets both channels.
TEST_F(AlertEvents, EveryRowOfTheGroupGetsItsChannelsAndOtherGroupsNone) {
  // A NULL subscription column subscribes; both "0" writes nothing.
  Sql("INSERT INTO user_group (group_id,user_id,status_email,status_sms) VALUES "
      "(3,10,1,1),(1,10,1,0),(1,11,0,1),(1,12,0,0),(1,13,NULL,NULL),(5,11,1,1)");
  LoadAll();
  StatusOff(1);
  EXPECT_EQ(LogRows(), (Rows{{"Router down:Pump 7,00:11:22:33:44:55", "10", "1", "1", "0"},
                             {"Router down:Pump 7,00:11:22:33:44:55", "11", "1", "0", "1"},
                             {"Router down:Pump 7,00:11:22:33:44:55", "13", "1", "1", "1"}}));
}

// User 10 subscribes to status and space events in group 1, so the writes that are refused below
// come from the code or the device alone, not from a lack of subscription.
TEST_F(AlertEvents, NothingIsWrittenWithoutSubscriberCompanyOrValidCode) {
  Sql("INSERT INTO user_group (group_id,user_id,status_email,status_sms,space_email) VALUES "
      "(1,10,1,1,1),(2,14,1,1,0),(3,10,1,1,0),(4,10,1,1,0)");
  LoadAll();
  struct Case {
    const char* what;
    int32_t code, device;
  } cases[] = {
      {"company's alerts off", 1, 3},   {"group without groups row", 1, 4},
      {"company missing", 1, 5},        {"group without subscribers", 1, 6},
      {"code 0", 0, 1},                 {"code 11 is a system event", 11, 1},
      {"code 12", 12, 1},
  };
  // Each case must leave the log empty; since nothing is deleted in between, a row written by any
  // earlier case would also fail the later ones.
  for (const Case& c : cases) {
    LogDeviceEvent(w_, c.code, kTime, Device(c.device), 0, "");
    EXPECT_TRUE(LogRows().empty()) << c.what;
  }
  // An index of -1 and one past the end are both refused without a write.
  LogDeviceEvent(w_, 1, kTime, -1, 0, "");
  LogDeviceEvent(w_, 1, kTime, static_cast<int32_t>(w_.Devices.size()), 0, "");
  EXPECT_TRUE(LogRows().empty());
  // No row was written and the limit is 0, so no limit entry is created.
  EXPECT_TRUE(w_.MailLimits.empty());
}

// Only the devices are loaded, so the event calls and ServeAlertBuffer leave the pending row 'p'
// untouched and queue no mail.
TEST_F(AlertEvents, BeforeTheFirstLoadNothingIsReadAndNothingWritten) {
  Sql("INSERT INTO user_group (group_id,user_id,status_email) VALUES (1,10,1)");
  Sql("INSERT INTO log (time,event,user_id,company_id,posted_email) VALUES (Now(),'p',10,1,1)");
  ASSERT_TRUE(LoadDevices(w_));  // the alerting tables stay unloaded
  StatusOff(1);
  LogSystemEvent(w_, 11, "disk");
  ServeAlertBuffer(w_);
  EXPECT_EQ(LogRows(), (Rows{{"p", "10", "1", "1", "0"}}));
  EXPECT_TRUE(MailQueue.Empty());
}

TEST_F(AlertEvents, QuotesBackslashesAndControlsAreStoredIntactAndLoggedSafely) {
  Sql("INSERT INTO user_group (group_id,user_id,status_email,level_email) VALUES (1,10,1,1)");
  Sql("UPDATE devices SET description='Pump \"7\" \\\\ A\\Z\x01' WHERE device_id=1");
  // msg_level is stored as Down\"x, and ident_mac is switched off so the text ends at the
  // description.
  Sql("UPDATE companies SET msg_level='Down\\\\\"x', ident_mac=0 WHERE company_id=1");
  LoadAll();
  ASSERT_EQ(w_.Devices[static_cast<size_t>(Device(1))].description, "Pump \"7\" \\ A\x1a\x01");
  // Code 2 appends the extra text in parentheses, quote and backslash kept as given.
  LogDeviceEvent(w_, 2, kTime, Device(1), 0, "a\\b\"c");
  Rows rows = LogRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "Down\\\"x:Pump \"7\" \\ A\x1a\x01 (a\\b\"c)");

  // A refused row is logged with its whole statement, on one line.
  Sql("RENAME TABLE log TO log_gone");
  LogDeviceEvent(w_, 1, kTime, Device(1), 0, "");
  // In the logged statement, quotes and backslashes are escaped, 0x1a is written as \Z and 0x01 as
  // \x01, so the whole statement stays on one line.
  EXPECT_TRUE(HasLine(root_.RunningLog(),
                      "ERR INSERT INTO log (time,event,user_id,company_id ,posted_email,posted_sms)"
                      " VALUES (\"2024-03-05 07:08:09\",\"Router down:Pump \\\"7\\\" \\\\ A"
                      "\\Z\\x01\",10,1,1,0)"));
}

TEST_F(AlertEvents, DailyEmailLimitOfTwoThenRaised) {
  Sql("UPDATE companies SET email_limit=2 WHERE company_id=1");
  Sql("INSERT INTO user_group (group_id,user_id,status_email,status_sms) VALUES (1,10,1,1)");
  LoadAll();
  const std::string text = "Router down:Pump 7,00:11:22:33:44:55";
  // Four status-off events against a daily e-mail limit of 2 for company 1.
  for (int i = 0; i < 4; ++i) StatusOff(1);
  // Two rows pass; the third loses its e-mail (its SMS is unlimited) and
  // every user of the company gets one limit row; the fourth adds none.
  const Rows both(2, {text, "10", "1", "1", "1"});
  const Rows smsOnly(1, {text, "10", "1", "0", "1"});
  // One limit row for every user of the company, in table order.
  Rows limitRows;
  // The limit rows go to every user of company 1, even those with no e-mail address or no
  // subscription; user 14 of company 2 gets none.
  for (const char* user : {"10", "11", "12", "13", "20"})
    limitRows.push_back({"Limit E-mail", user, "1", "1", "0"});
  auto concat = [](std::initializer_list<Rows> parts) {
    Rows all;
    for (const Rows& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // The limit rows land between the second event row and the third, carry posted_email 1 and
  // posted_sms 0, and use the clock's noon time.
  EXPECT_EQ(LogRows(), concat({both, limitRows, smsOnly, smsOnly}));
  EXPECT_EQ(Query("SELECT DISTINCT time FROM log WHERE event='Limit E-mail'"),
            (Rows{{"2024-03-05 12:00:00"}}));
  // FindMailLimit gives the index into w_.MailLimits, or -1 when the company has no entry.
  ASSERT_EQ(FindMailLimit(w_, 1), 0);
  // A count of 3 covers the two rows that passed and the one that hit the limit; the fourth event
  // adds nothing.
  EXPECT_EQ(w_.MailLimits[0].Count, 3);
  EXPECT_TRUE(w_.MailLimits[0].Limited);
  EXPECT_EQ(FindSmsLimit(w_, 1), -1);  // no SMS limit: nothing counted

  // Raised above the day's count: the next row passes uncounted and clears
  // Limited; then counting goes on up to the new limit.
  Sql("DELETE FROM log");
  Sql("UPDATE companies SET email_limit=4 WHERE company_id=1");
  LoadCompanies(w_);
  StatusOff(1);
  EXPECT_EQ(w_.MailLimits[0].Count, 3);
  EXPECT_FALSE(w_.MailLimits[0].Limited);
  StatusOff(1);
  StatusOff(1);
  // After the limit is raised to 4, the first event passes uncounted, the second passes, and the
  // third reaches the limit again: limit rows for every user, then an SMS-only row.
  EXPECT_EQ(LogRows(), concat({both, limitRows, smsOnly}));

  // Resetting keeps the entry but zeroes its count and clears Limited.
  ResetDailyLimits(w_);
  EXPECT_EQ(w_.MailLimits[0].Count, 0);
  EXPECT_FALSE(w_.MailLimits[0].Limited);
}

// Once limited, a row passes again only when the limit was raised to the
// day's count or above it; the count stays where it is.
TEST_F(AlertEvents, LimitedChannelOpensWhenTheLimitReachesTheDaysCount) {
  Sql("INSERT INTO user_group (group_id,user_id,status_email) VALUES (1,10,1)");
  struct Case {
    const char* raisedTo;
    bool passes;
  } cases[] = {{"2", false}, {"3", true}, {"4", true}};
  // Raising the limit to 2 leaves the channel shut; raising it to 3 (equal to the count) or to 4
  // opens it, while the count stays 3 in every case.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("limit raised to ") + c.raisedTo);
    // Clearing MailLimits lets each case count from zero; LoadAll reloads the limit of 2.
    w_.MailLimits.clear();
    Sql("UPDATE companies SET email_limit=2 WHERE company_id=1");
    LoadAll();
    for (int i = 0; i < 3; ++i) StatusOff(1);
    ASSERT_EQ(FindMailLimit(w_, 1), 0);
    ASSERT_EQ(w_.MailLimits[0].Count, 3);
    ASSERT_TRUE(w_.MailLimits[0].Limited);
    Sql("DELETE FROM log");
    Sql(std::string("UPDATE companies SET email_limit=") + c.raisedTo + " WHERE company_id=1");
    LoadCompanies(w_);
    StatusOff(1);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM log WHERE posted_email=1"),
              (Rows{{c.passes ? "1" : "0"}}));
    EXPECT_EQ(w_.MailLimits[0].Count, 3);
    EXPECT_EQ(w_.MailLimits[0].Limited, !c.passes);
  }
}

// Only user 10 is left, so each limit writes a single row. The second event hits both limits and
// writes only the two limit rows; the third writes nothing.
TEST_F(AlertEvents, BothChannelsLimitedWriteNoEventRow) {
  Sql("UPDATE companies SET email_limit=1,sms_limit=1 WHERE company_id=1");
  Sql("DELETE FROM users WHERE user_id<>10");
  Sql("INSERT INTO user_group (group_id,user_id,status_email,status_sms) VALUES (1,10,1,1)");
  LoadAll();
  StatusOff(1);
  StatusOff(1);
  StatusOff(1);
  EXPECT_EQ(LogRows(), (Rows{{"Router down:Pump 7,00:11:22:33:44:55", "10", "1", "1", "1"},
                             {"Limit E-mail", "10", "1", "1", "0"},
                             {"Limit SMS", "10", "1", "0", "1"}}));
}

// NULL, 0 and -3 each let all four e-mail rows through and create no limit entry.
TEST_F(AlertEvents, LimitsOfZeroEmptyOrNegativeMeanNoLimit) {
  Sql("INSERT INTO user_group (group_id,user_id,status_email) VALUES (1,10,1)");
  for (const char* limit : {"0", "NULL", "-3"}) {
    Sql("DELETE FROM log");
    Sql(std::string("UPDATE companies SET email_limit=") + limit + " WHERE company_id=1");
    LoadAll();
    for (int i = 0; i < 4; ++i) StatusOff(1);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM log WHERE posted_email=1"), (Rows{{"4"}})) << limit;
    EXPECT_TRUE(w_.MailLimits.empty()) << limit;
  }
}

TEST_F(AlertEvents, ASessionLostMidEventGivesUpTheEventsOtherRows) {
  // A private server can be stopped in the middle of the test without disturbing the shared test
  // database.
  PrivateServer srv("events");
  ASSERT_TRUE(srv.Ok());
  srv.MakeDefault();
  srv.CreateDatabase(db_);
  exec_ = [&](const std::string& sql) { return srv.Exec(db_, sql); };
  query_ = [&](const std::string& sql) { return srv.Query(db_, sql); };
  Seed();
  Sql("UPDATE companies SET email_limit=10 WHERE company_id=1");
  Sql("INSERT INTO user_group (group_id,user_id,status_email) VALUES (1,10,1),(1,11,1),(1,13,1)");
  LoadAll();

  // With the server down, the first subscriber's INSERT fails and is logged once, and one
  // reconnect is attempted; the two remaining subscribers are not tried, so the count stays at 1.
  srv.Stop();
  StatusOff(1);
  auto log = root_.RunningLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.rfind("ERR INSERT INTO log", 0) == 0; }),
            1);
  EXPECT_EQ(CountLines(log, "MySql reconnect..."), 1);
  EXPECT_EQ(w_.MailLimits[0].Count, 1);  // the rows not tried are not counted
  EXPECT_FALSE(w_.Connected);

  ASSERT_TRUE(srv.Start());
  common::AllowReconnect(w_);  // the next tick may reconnect
  // After the restart, the new event writes all three rows; the lost event is not written again.
  StatusOff(1);
  EXPECT_EQ(Query("SELECT user_id FROM log ORDER BY log_id"), (Rows{{"10"}, {"11"}, {"13"}}));
}

// --- system events -------------------------------------------------------

TEST_F(AlertEvents, SystemEventGivesEachUserOneRowPerChannel) {
  // User 10 asks for e-mail in two groups and for SMS in one; user 30 is not
  // in table users; user 14 (last in users) asks for SMS only.
  Sql("INSERT INTO user_group (group_id,user_id,space_email,space_sms,status_email) VALUES "
      "(1,10,1,0,1),(2,10,1,1,0),(2,11,0,0,1),(1,30,1,1,0),(5,14,0,1,0),(6,14,0,1,0)");
  // User 10 gets one e-mail row for two groups and a separate SMS row; user 11 has no space
  // subscription and user 30 is not in users; user 14's company, 2, comes from the users table.
  LoadAll();
  LogSystemEvent(w_, 11, "No space for \"backup\" in C:\\back");
  EXPECT_EQ(LogRows(), (Rows{{"No space for \"backup\" in C:\\back", "10", "1", "1", "0"},
                             {"No space for \"backup\" in C:\\back", "10", "1", "0", "1"},
                             {"No space for \"backup\" in C:\\back", "14", "2", "0", "1"}}));
  EXPECT_EQ(Query("SELECT DISTINCT time FROM log"), (Rows{{"2024-03-05 12:00:00"}}));
  EXPECT_EQ(CompanyOfUser(w_, "14"), "2");
  EXPECT_EQ(CompanyOfUser(w_, "30"), "");

  Sql("DELETE FROM log");
  // Codes 1 and 10 are not system-event codes, so nothing is written.
  LogSystemEvent(w_, 1, "x");
  LogSystemEvent(w_, 10, "x");
  EXPECT_TRUE(LogRows().empty());
}

// --- alert buffer --------------------------------------------------------

class AlertBuffer : public AlertEvents {
 protected:
  // Pending rows: ids 1 to 6.
  void SetUp() override {
    AlertEvents::SetUp();
    // Without this return, a skipped or failed base SetUp would still try the inserts below.
    if (IsSkipped() || HasFatalFailure()) return;
    // posted_* values: 1 means pending, 2 means handed over. Row 2's mail is already handed over
    // and its text holds one backslash; rows 3 and 4 name user 99 and company 7, which are
    // unknown; row 5's user 12 has no e-mail address; row 6 is done.
    Sql("INSERT INTO log (log_id,time,event,user_id,company_id,posted_email,posted_sms) VALUES "
        "(1,Now(),'Router down:Pump 7',10,1,1,1),"
        "(2,Now(),'C:\\\\dir',11,1,2,1),"
        "(3,Now(),'unknown user',99,1,1,1),"
        "(4,Now(),'unknown company',10,7,1,0),"
        "(5,Now(),'no address',12,1,1,0),"
        "(6,Now(),'done',10,1,2,0)");
    LoadAll();
  }

  Rows Posted() { return Query("SELECT log_id,posted_email,posted_sms FROM log ORDER BY log_id"); }

  // Counts the UPDATE statements this session has run, so a test can tell how many marking
  // statements one turn sent; it gives 0 when the result lacks the expected shape.
  uint64_t SessionUpdates() {
    common::TDataDb t;
    EXPECT_TRUE(common::SelectQuery(w_, "SHOW SESSION STATUS LIKE 'Com_update'", 2, t));
    return t.size() == 2 && !t[1].empty() ? std::stoull(t[1][0]) : 0;
  }
};

TEST_F(AlertBuffer, PendingRowsReachTheRingsAndExactlyThoseAreMarked) {
  ServeAlertBuffer(w_);
  ASSERT_EQ(MailQueue.Waiting(), 1);  // row 5's mail has no recipient: dropped, counted done
  const TDefVyslZpravaMail& m = MailQueue.Entries[0];
  EXPECT_EQ(m.Body, "Router down:Pump 7");
  EXPECT_EQ(m.MailTo, "u10@test");
  EXPECT_EQ(m.Host, "mail.test");
  EXPECT_EQ(m.Port, 2525);
  EXPECT_EQ(m.MailFrom, "alerts@test");
  EXPECT_EQ(m.Subject, "Alert");
  EXPECT_EQ(m.User, "smtpuser");
  EXPECT_EQ(m.Password, "smtp-secret");
  // Only rows 1 and 2 have an SMS pending; row 2's backslash is sent as "/".
  ASSERT_EQ(SmsQueue.Waiting(), 2);
  EXPECT_EQ(SmsQueue.Entries[0].Text, "Router down:Pump 7");
  EXPECT_EQ(SmsQueue.Entries[0].Number, "+4201");
  EXPECT_EQ(SmsQueue.Entries[0].ModemIp, "127.0.0.1");
  EXPECT_EQ(SmsQueue.Entries[0].ModemPort, "7001");
  EXPECT_EQ(SmsQueue.Entries[1].Text, "C:/dir");
  EXPECT_EQ(SmsQueue.Entries[1].Number, "+4202");
  // Rows 3 and 4 wait for their user and company.
  EXPECT_EQ(Posted(), (Rows{{"1", "2", "2"}, {"2", "2", "2"}, {"3", "1", "1"},
                            {"4", "1", "0"}, {"5", "2", "0"}, {"6", "2", "0"}}));

  // Once the tables know them, the skipped rows are served.
  Sql("INSERT INTO users (user_id,company_id,email,phone) VALUES (99,1,'u99@test','+4299')");
  Sql("UPDATE log SET company_id=1 WHERE log_id=4");
  LoadUsers(w_);
  ServeAlertBuffer(w_);
  EXPECT_EQ(MailQueue.Waiting(), 3);
  EXPECT_EQ(SmsQueue.Waiting(), 3);
  EXPECT_EQ(MailQueue.Entries[1].MailTo, "u99@test");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM log WHERE posted_email=1 OR posted_sms=1"),
            (Rows{{"0"}}));
}

TEST_F(AlertBuffer, AFullRingLeavesItsRowsPendingForALaterTurn) {
  // kRingSize - 1 fillers leave no room: neither pending SMS fits, so rows 1 and 2 keep posted_sms
  // 1.
  for (int i = 0; i < kRingSize - 1; ++i) ASSERT_TRUE(AddSms("filler", "1", "h", "1"));
  ServeAlertBuffer(w_);
  EXPECT_EQ(Posted()[0], (std::vector<std::string>{"1", "2", "1"}));
  EXPECT_EQ(Posted()[1], (std::vector<std::string>{"2", "2", "1"}));
  while (!SmsQueue.Empty()) SmsQueue.Pop();
  ServeAlertBuffer(w_);
  EXPECT_EQ(Posted()[0], (std::vector<std::string>{"1", "2", "2"}));
  EXPECT_EQ(Posted()[1], (std::vector<std::string>{"2", "2", "2"}));
  EXPECT_EQ(MailQueue.Waiting(), 1);  // the e-mail went only once
}

TEST_F(AlertBuffer, SmtpPortIsTwentyFiveUnlessAPortNumber) {
  for (auto [port, expected] : {std::pair<const char*, int>{"", 25}, {"abc", 25}, {"0", 25},
                                {"70000", 25}, {"465", 465}}) {
    MailQueue.Reset();
    // Each round makes row 1's mail pending again and sets the port in the loaded company copy,
    // which falls back to 25 when it is empty, not a number, 0 or above 65535.
    Sql("UPDATE log SET posted_email=1 WHERE log_id=1");
    w_.Companies[ccSmtpPort][0] = port;
    ServeAlertBuffer(w_);
    ASSERT_GE(MailQueue.Waiting(), 1) << port;
    EXPECT_EQ(MailQueue.Entries[0].Port, expected) << port;
  }
}

TEST_F(AlertBuffer, MarkingTouchesOnlyRowsStillAtOneAndSplitsEveryThousandIds) {
  // A row changed by someone else between the read and the marking keeps
  // its value; the other channel is not touched.
  Sql("UPDATE log SET posted_email=0 WHERE log_id=3");
  // Row 3 was set to 0 after being read and keeps that value; posted_sms is not touched.
  MarkHandedOver(w_, "posted_email", {1, 2, 3});
  EXPECT_EQ(Posted()[0], (std::vector<std::string>{"1", "2", "1"}));
  EXPECT_EQ(Posted()[1], (std::vector<std::string>{"2", "2", "1"}));
  EXPECT_EQ(Posted()[2], (std::vector<std::string>{"3", "0", "1"}));

  EXPECT_EQ(MarkHandedOverSql("posted_sms", {7, 9}),
            (std::vector<std::string>{
                "UPDATE log SET posted_sms=2 WHERE posted_sms=1 AND log_id IN (7,9)"}));
  // Each statement carries at most 1000 ids: 0 ids give no statement, 1000 give one, 1001 give two
  // and 2500 give three.
  for (auto [n, statements] : {std::pair<int, size_t>{0, 0}, {1000, 1}, {1001, 2}, {2500, 3}}) {
    std::vector<int64_t> ids(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ids[static_cast<size_t>(i)] = i + 1;
    EXPECT_EQ(MarkHandedOverSql("posted_email", ids).size(), statements) << n;
  }

  // 2,500 rows whose mails are dropped (no address) are all handed over in
  // one turn and marked with three statements.
  Sql("DELETE FROM log");
  // User 12 has no e-mail address, so all 2500 mails are dropped yet count as handed over.
  std::string insert = "INSERT INTO log (time,event,user_id,company_id,posted_email) VALUES ";
  for (int i = 0; i < 2500; ++i) insert += std::string(i ? "," : "") + "(Now(),'x',12,1,1)";
  Sql(insert);
  const uint64_t before = SessionUpdates();
  ServeAlertBuffer(w_);
  EXPECT_EQ(SessionUpdates() - before, 3u);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM log WHERE posted_email=2"), (Rows{{"2500"}}));
}

TEST_F(AlertBuffer, NothingPendingOrARefusedSelectQueuesAndMarksNothing) {
  // With nothing pending, no UPDATE is sent and the Com_update count does not change.
  Sql("UPDATE log SET posted_email=0,posted_sms=0");
  const uint64_t before = SessionUpdates();
  ServeAlertBuffer(w_);
  EXPECT_EQ(SessionUpdates(), before);
  EXPECT_TRUE(MailQueue.Empty());

  Sql("UPDATE log SET posted_email=1,posted_sms=1");
  // The failing SELECT is logged with its statement, and neither ring gets an entry.
  Sql("RENAME TABLE log TO log_gone");
  ServeAlertBuffer(w_);
  EXPECT_TRUE(MailQueue.Empty());
  EXPECT_TRUE(SmsQueue.Empty());
  EXPECT_TRUE(HasLine(root_.RunningLog(),
                      "ERR select log_id,event,company_id,user_id,posted_email,posted_sms from log "
                      "where posted_email=1 or posted_sms=1"));
}

}  // namespace
}  // namespace veltrane
