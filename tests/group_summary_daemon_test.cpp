// A group's summary rows from the running daemon: the real veltrane process
// polls a net-snmp agent that plays the router and writes the rows of its
// group into the private MariaDB.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/snmpd_fixture.h"
#include "support/test_env.h"

namespace {

using testsupport::Daemon;
using testsupport::Rows;
using testsupport::SnmpdFixture;
using testsupport::TempRoot;
using testsupport::TestDb;

// Asks `query` every 200 ms until it gives at least `want` rows, for up to
// `seconds`; returns its last result.
Rows WaitForRows(const std::string& db, const std::string& query, size_t want, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  Rows rows = TestDb::Query(db, query);
  while (rows.size() < want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rows = TestDb::Query(db, query);
  }
  return rows;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

TEST(GroupSummaryDaemon, RowsFollowEachReportPeriodWithThePolledFigures) {
  QUORVEL_REQUIRE_TEST_DB();
  SnmpdFixture router({
      "rocommunity public 127.0.0.0/8",
      "sysDescr Router 3.0.7 (2019-05-01)",
      "sysObjectID .1.3.6.1.4.1.58127.1.5",
      "override .1.3.6.1.4.1.58127.4.1.0 integer 1",
      "override .1.3.6.1.4.1.58127.4.2.0 octet_str \"23003\"",
      "override .1.3.6.1.4.1.58127.4.3.0 octet_str \"1A2B\"",
      "override .1.3.6.1.4.1.58127.4.4.0 integer 1234",
      "override .1.3.6.1.4.1.58127.4.5.0 integer -71",
      "override .1.3.6.1.4.1.58127.4.16.0 integer 360000",
      "override .1.3.6.1.2.1.2.2.1.6.1 octet_str 0x00A01B2C3D4E",
      "override .1.3.6.1.2.1.2.2.1.10.2 counter 123456",
      "override .1.3.6.1.2.1.2.2.1.16.2 counter 654321",
  });
  ASSERT_TRUE(router.Ok()) << router.Error();

  TempRoot root;
  const std::string db = TestDb::CreateDatabaseForTest();
  // A device without a period of its own is polled every PeriodMonitor
  // minutes of KoefTime ticks: here every 3 ticks. Its group's report period
  // cannot be shorter than that plus the SNMP time-outs (1 s, two attempts),
  // 5 ticks; it is set to 6.
  root.WriteIni(TestDb::IniDatabaseSection(db) +
                "[Monitoring]\nStartDelay=0\nSnmpTimeOut=1000\nSnmpAttempt=1\n"
                "PeriodMonitor=1\nKoefTime=3\n");
  ASSERT_TRUE(TestDb::Exec(db, "INSERT INTO companies (company_id) VALUES (1)"));
  ASSERT_TRUE(TestDb::Exec(
      db, "INSERT INTO `groups` (group_id,company_id,report_period) VALUES (4,1,6)"));
  ASSERT_TRUE(TestDb::Exec(
      db, "INSERT INTO devices (device_id,group_id,hostname,community,snmp_prot,period,trap,"
          "enabled) VALUES (1,4,'" + router.Host() + "','public',0,0,0,1)"));

  ::setenv("QUORVEL_SNMP_PORT", std::to_string(router.Port()).c_str(), 1);
  ::setenv("QUORVEL_TRAP_PORT",
           std::to_string(testsupport::FreeUdpPort("127.0.0.1")).c_str(), 1);
  Daemon d(testsupport::FreeTcpPort());

  // A period that holds answers: the router's level, every poll answered.
  Rows rows = WaitForRows(
      db,
      "SELECT group_id,device_working,average_level,availability,packetloss,"
      "average_latency BETWEEN 0 AND 1000 FROM summary WHERE device_working>0",
      1, 60);
  ASSERT_FALSE(rows.empty()) << "no summary row with an answer within a minute; running log:\n"
                             << Joined(root.RunningLog()) << "summary rows: "
                             << TestDb::Query(db, "SELECT COUNT(*) FROM summary")[0][0]
                             << ", stats rows: "
                             << TestDb::Query(db, "SELECT COUNT(*) FROM stats")[0][0];
  EXPECT_EQ(rows[0], (std::vector<std::string>{"4", "1", "-71", "100", "0", "1"}));
  EXPECT_EQ(TestDb::Query(db, "SELECT DISTINCT level FROM stats"), (Rows{{"-71"}}));

  // One row per period: the next comes at least its 6 ticks later.
  rows = WaitForRows(db, "SELECT time FROM summary", 3, 60);
  ASSERT_GE(rows.size(), 3u) << "fewer than three summary rows";
  EXPECT_EQ(TestDb::Query(db, "SELECT COUNT(*) FROM summary a JOIN summary b ON "
                              "b.summary_id=a.summary_id+1 "
                              "WHERE TIMESTAMPDIFF(SECOND,a.time,b.time)<5"),
            (Rows{{"0"}}));
  EXPECT_EQ(TestDb::Query(db, "SELECT DISTINCT group_id FROM summary"), (Rows{{"4"}}));

  EXPECT_TRUE(d.Alive());
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(15), 0);
  ::unsetenv("QUORVEL_SNMP_PORT");
  ::unsetenv("QUORVEL_TRAP_PORT");
}

}  // namespace
