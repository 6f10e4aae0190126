// The whole alert road in the built daemon, against real peers: a router
// polled from a real snmpd goes silent, its status-off event waits for its
// group's delay and is written in table log for the subscribed user, the
// alert buffer hands the row over, the e-mail reaches aiosmtpd and the SMS
// the simulated modem, and the row is marked 2 in both columns. A second
// company with daily limits of 1 gets its "Limit" rows and nothing more.
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/sim_modem.h"
#include "support/smtp_recorder.h"
#include "support/snmpd_fixture.h"
#include "support/test_env.h"

namespace {

using testsupport::Rows;
using testsupport::TestDb;
using testsupport::WaitUntil;

std::vector<std::string> RouterConfig() {
  return {
      "rocommunity public 127.0.0.0/8",
      "sysDescr Router 3.0.7 (2019-05-01)",
      "sysObjectID .1.3.6.1.4.1.58127.1.5",
      "override .1.3.6.1.4.1.58127.4.1.0 integer 1",
      "override .1.3.6.1.4.1.58127.4.5.0 integer -71",
      "override .1.3.6.1.2.1.2.2.1.6.1 octet_str 0x00A01B2C3D60",
      "override .1.3.6.1.2.1.2.2.1.10.2 counter 1000",
      "override .1.3.6.1.2.1.2.2.1.16.2 counter 2000",
  };
}

std::string CompanyRow(int id, const std::string& offText, int smtpPort, int smsPort,
                       int limit) {
  return "INSERT INTO companies (company_id,warning_enabled,ident_descr,ident_ip,sms_hostname,"
         "sms_port,smtp_hostname,smtp_port,smtp_from,smtp_sub,msg_status_off,sms_limit,"
         "email_limit) VALUES (" +
         std::to_string(id) + ",1,1,1,'127.0.0.1'," + std::to_string(smsPort) +
         ",'127.0.0.1'," + std::to_string(smtpPort) + ",'alerts@fleet.test','Fleet alert','" +
         offText + "'," + std::to_string(limit) + "," + std::to_string(limit) + ")";
}

// Subscribed to status events by e-mail and SMS.
std::string UserRows(int id, int company, int group) {
  const std::string n = std::to_string(id);
  return "INSERT INTO users (user_id,company_id,username,email,phone) VALUES (" + n + "," +
         std::to_string(company) + ",'user" + n + "','user" + n + "@fleet.test','+4206000000" +
         n + "');INSERT INTO user_group (group_id,user_id,status_email,status_sms) VALUES (" +
         std::to_string(group) + "," + n + ",1,1)";
}

TEST(AlertsEndToEnd, SilentRouterReachesMailAndModemAndLimitsHold) {
  QUORVEL_REQUIRE_TEST_DB();
  testsupport::TempRoot root;
  const std::string db = TestDb::CreateDatabaseForTest();

  testsupport::SmtpRecorder smtp;
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();
  testsupport::SimModemServer modem;
  ASSERT_TRUE(modem.Ok());
  auto agent = std::make_unique<testsupport::SnmpdFixture>(RouterConfig());
  ASSERT_TRUE(agent->Ok()) << agent->Error();
  const std::string routerHost = agent->Host();
  ::setenv("QUORVEL_SNMP_PORT", std::to_string(agent->Port()).c_str(), 1);
  // Nothing answers there: the limited company's routers fail from the start.
  const std::string deadHost1 = testsupport::TestLoopbackHost(61);
  const std::string deadHost2 = testsupport::TestLoopbackHost(62);

  // Company 1: group 1 waits one minute before its status-off message, user
  // 1 is subscribed. Company 2: at most one e-mail and one SMS row a day,
  // group 2 without delay, three subscribers, two routers.
  const std::vector<std::string> setup = {
      CompanyRow(1, "Router down", smtp.Port(), modem.Port(), 0),
      CompanyRow(2, "Limited down", smtp.Port(), modem.Port(), 1),
      "INSERT INTO `groups` (group_id,company_id,max_fails,max_fails_msg,delay_msg) "
      "VALUES (1,1,2,2,1),(2,2,2,2,0)",
      UserRows(1, 1, 1),
      UserRows(21, 2, 2),
      UserRows(22, 2, 2),
      UserRows(23, 2, 2),
      // period NULL: PeriodMonitor x KoefTime = 2 s until the first reload
      // (300 ticks), long after this test.
      "INSERT INTO devices (device_id,group_id,hostname,community,snmp_prot,description) VALUES "
      "(1,1,'" + routerHost + "','public',0,'Router one'),"
      "(2,2,'" + deadHost1 + "','public',0,'Limited one'),"
      "(3,2,'" + deadHost2 + "','public',0,'Limited two')",
  };
  for (const std::string& batch : setup) {
    size_t from = 0;
    while (from < batch.size()) {
      size_t to = batch.find(";INSERT", from);
      const std::string sql = batch.substr(from, to == std::string::npos ? to : to - from);
      ASSERT_TRUE(TestDb::Exec(db, sql)) << sql << ": " << TestDb::LastError();
      from = to == std::string::npos ? batch.size() : to + 1;
    }
  }
  root.WriteIni(TestDb::IniDatabaseSection(db) +
                "[Monitoring]\nStartDelay=200\nPeriodMonitor=1\nKoefTime=2\nSnmpTimeOut=500\n"
                "SnmpAttempt=1\n");

  testsupport::Daemon daemon(testsupport::FreeTcpPort());
  auto value = [&](const std::string& sql) { return TestDb::Value(db, sql); };

  // The router answers first, then its agent stops.
  ASSERT_TRUE(WaitUntil([&] { return value("SELECT COUNT(*) FROM stats WHERE device_id=1") != "0"; },
                        30000))
      << testsupport::ReadFile(root.LogDir() + "quorvellin.log");
  agent.reset();

  // Its status-off event comes a minute (60 ticks) after the first failure of
  // the run, so allow a little over that.
  const std::string rowOf1 = "FROM log WHERE company_id=1";
  ASSERT_TRUE(WaitUntil([&] { return value("SELECT COUNT(*) " + rowOf1) != "0"; }, 120000));
  const std::string text = "Router down:Router one," + routerHost;
  EXPECT_EQ(TestDb::Query(db, "SELECT event,user_id " + rowOf1),
            (Rows{{text, "1"}}));
  const std::string firstFail = "(SELECT MIN(time) FROM fails WHERE device_id=1)";
  EXPECT_GE(std::atoi(value("SELECT TIMESTAMPDIFF(SECOND," + firstFail + ",time) " + rowOf1).c_str()),
            60);
  EXPECT_EQ(value("SELECT health FROM devices WHERE device_id=1"), "255");

  // Handed over (the buffer is served every 11 ticks) and sent.
  EXPECT_TRUE(WaitUntil(
      [&] { return value("SELECT CONCAT(posted_email,',',posted_sms) " + rowOf1) == "2,2"; },
      30000));
  auto mailTo = [&](const std::string& rcpt) {
    std::vector<testsupport::SmtpRecord> found;
    for (const auto& m : smtp.Messages())
      if (m.Rcpts == std::vector<std::string>{rcpt}) found.push_back(m);
    return found;
  };
  ASSERT_TRUE(WaitUntil([&] { return !mailTo("user1@fleet.test").empty(); }, 30000));
  const std::string mail = mailTo("user1@fleet.test")[0].Data;
  EXPECT_NE(mail.find("\r\nSubject: Fleet alert\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("\r\n\r\n" + text), std::string::npos) << mail;
  auto smsTo = [&](const std::string& number) {
    std::vector<std::string> texts;
    for (const auto& m : modem.Sent())
      if (m.Number == number) texts.push_back(m.Text);
    return texts;
  };
  ASSERT_TRUE(WaitUntil([&] { return !smsTo("+42060000001").empty(); }, 30000));
  EXPECT_EQ(smsTo("+42060000001"), std::vector<std::string>{text});

  // Company 2: its first subscriber got the first event; the second passed
  // both limits, which wrote one "Limit" row per channel for each of the
  // company's users; nothing more for the third subscriber or the other
  // router, whose event came too (both are down).
  EXPECT_EQ(value("SELECT COUNT(*) FROM devices WHERE device_id IN (2,3) AND health=255"), "2");
  auto companyTwoMessages = [&] {
    size_t n = 0;
    for (const char* user : {"21", "22", "23"})
      n += mailTo(std::string("user") + user + "@fleet.test").size() +
           smsTo(std::string("+4206000000") + user).size();
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return companyTwoMessages() >= 8; }, 30000));
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(30), 0);

  const Rows limited = TestDb::Query(
      db, "SELECT user_id,event,posted_email,posted_sms FROM log WHERE company_id=2 "
          "ORDER BY event,user_id");
  ASSERT_EQ(limited.size(), 7u);
  EXPECT_EQ(limited[0], (std::vector<std::string>{"21", "Limit E-mail", "2", "0"}));
  EXPECT_EQ(limited[1], (std::vector<std::string>{"22", "Limit E-mail", "2", "0"}));
  EXPECT_EQ(limited[2], (std::vector<std::string>{"23", "Limit E-mail", "2", "0"}));
  EXPECT_EQ(limited[3], (std::vector<std::string>{"21", "Limit SMS", "0", "2"}));
  EXPECT_EQ(limited[4], (std::vector<std::string>{"22", "Limit SMS", "0", "2"}));
  EXPECT_EQ(limited[5], (std::vector<std::string>{"23", "Limit SMS", "0", "2"}));
  EXPECT_EQ(limited[6][0], "21");
  EXPECT_TRUE(limited[6][1] == "Limited down:Limited one," + deadHost1 ||
              limited[6][1] == "Limited down:Limited two," + deadHost2)
      << limited[6][1];
  EXPECT_EQ(limited[6][2] + limited[6][3], "22");
  // What the peers got for company 2: one message per row and channel.
  for (const char* user : {"21", "22", "23"}) {
    SCOPED_TRACE(user);
    const size_t rows = std::string(user) == "21" ? 2 : 1;
    EXPECT_EQ(mailTo(std::string("user") + user + "@fleet.test").size(), rows);
    EXPECT_EQ(smsTo(std::string("+4206000000") + user).size(), rows);
  }
  ::unsetenv("QUORVEL_SNMP_PORT");
}

}  // namespace
