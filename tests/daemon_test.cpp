// The daemon as a real process: signals, the control port and the orderly stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/daemon_process.h"
#include "support/test_env.h"

namespace {

using testsupport::TempRoot;
using testsupport::TestDb;

using testsupport::Daemon;
using testsupport::ReadUntil;
using testsupport::SendLine;

int FreePort() { return testsupport::FreeTcpPort(); }

// StartDelay=30000 is 30 s, so the worker is still in its delay state during the whole exchange.
// The reply's countdown then reads 29 or 28, and both start with "2". No greeting text may be
// missing: the client must see "Veltrane connect" before it sends a command.
TEST(DaemonProcess, AnswersStateAndStopsOnSigterm) {
  TempRoot root;
  root.WriteIni("[Monitoring]\nStartDelay=30000\n");
  Daemon d(FreePort());
  int s = d.Connect();
  ASSERT_GE(s, 0);
  EXPECT_NE(ReadUntil(s, "Veltrane connect"), "");
  // The worker leaves state 0 in its first turn and counts the delay in the
  // next one; ask until it has.
  std::string reply;
  // Sends "a" at most 20 times and keeps only the latest reply. The loop stops at the first reply
  // whose countdown has begun, so a slow first turn of the worker does not fail the test.
  for (int i = 0; i < 20 && reply.find("Do monitor.=2") == std::string::npos; ++i) {
    SendLine(s, "a");
    reply = ReadUntil(s, "Do monitor.=");
  }
  EXPECT_NE(reply.find("Status=1\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Do monitor.=2"), std::string::npos) << reply;  // 29 or 28 s left
  close(s);

  // SIGHUP and SIGINT must leave the daemon running. The 200 ms pause gives it time to exit if
  // either signal stopped it, before Alive is checked.
  d.Signal(SIGHUP);
  d.Signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(d.Alive());

  // SIGTERM is the orderly stop: exit code 0 within 10 s, and a main log of exactly the start line
  // followed by "Stop from script".
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(10), 0);
  auto main = root.LogLines("quorvel_main.log");
  ASSERT_EQ(main.size(), 2u);
  EXPECT_EQ(main[0], "Start main");
  EXPECT_EQ(main[1], "Stop from script");
}

TEST(DaemonProcess, ShutdownCommandStopsWithoutScriptLine) {
  TempRoot root;
  root.WriteIni("[Monitoring]\nStartDelay=30000\n");
  Daemon d(FreePort());
  int s = d.Connect();
  ASSERT_GE(s, 0);
  ReadUntil(s, "Veltrane connect");
  // Stopping over the control port is announced to the client with "Veltrane stop". The main log
  // keeps only "Start main"; unlike SIGTERM, no stop line is written.
  SendLine(s, "set shutdown 1");
  EXPECT_NE(ReadUntil(s, "Veltrane stop").find("Veltrane stop"), std::string::npos);
  close(s);
  EXPECT_EQ(d.Wait(10), 0);
  auto main = root.LogLines("quorvel_main.log");
  ASSERT_EQ(main.size(), 1u);
  EXPECT_EQ(main[0], "Start main");
}

TEST(DaemonProcess, SigquitEndsAtOnceWithoutALine) {
  TempRoot root;
  root.WriteIni("[Monitoring]\nStartDelay=30000\n");
  Daemon d(FreePort());
  // The connection is opened and closed at once, so SIGQUIT is sent only after the daemon has
  // accepted a client. It must still exit with 0 and leave just one main-log line.
  int s = d.Connect();
  ASSERT_GE(s, 0);
  close(s);
  d.Signal(SIGQUIT);
  EXPECT_EQ(d.Wait(5), 0);
  auto main = root.LogLines("quorvel_main.log");
  ASSERT_EQ(main.size(), 1u);
}

TEST(DaemonProcess, RunsAgainstTheDatabaseAndWritesItsHeartbeatRow) {
  TempRoot root;
  std::string db = TestDb::CreateDatabase("daemon_running");
  // A 200 ms start delay lets the worker reach Status=3 quickly. The loop allows up to 50
  // requests, each waiting up to 1000 ms for the reply.
  root.WriteIni(TestDb::IniDatabaseSection(db) + "[Monitoring]\nStartDelay=200\n");
  Daemon d(FreePort());
  int s = d.Connect();
  ASSERT_GE(s, 0);
  ReadUntil(s, "Veltrane connect");
  std::string reply;
  for (int i = 0; i < 50 && reply.find("Status=3") == std::string::npos; ++i) {
    SendLine(s, "a");
    reply = ReadUntil(s, "Do monitor.=", 1000);
  }
  EXPECT_NE(reply.find("Status=3"), std::string::npos) << reply;
  close(s);

  // The first heartbeat comes on the 61st tick: a little over a minute.
  auto heartbeat = [&] {
    // The fourth column is 1 only when the row's time lies within 120 s of the server's NOW. The
    // expected row 0,0,0,1 therefore also proves the row is fresh.
    return TestDb::Query(db, "SELECT num_poll,num_trap,backup,"
                             "TIMESTAMPDIFF(SECOND,time,NOW()) BETWEEN 0 AND 120 FROM wd_info");
  };
  testsupport::Rows rows;
  // 240 tries of 500 ms each give 120 s, the two minutes that the failure message names.
  for (int i = 0; i < 240 && rows.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rows = heartbeat();
  }
  ASSERT_EQ(rows.size(), 1u) << "no heartbeat row within two minutes";
  EXPECT_EQ(rows[0], (std::vector<std::string>{"0", "0", "0", "1"}));
  EXPECT_TRUE(d.Alive());

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(10), 0);
  // quorvellin.log is the worker's log. It must show the connect and scan lines, and its last line
  // must be the close of the connection.
  auto lin = root.LogLines("quorvellin.log");
  EXPECT_NE(std::find(lin.begin(), lin.end(), "DB connect OK"), lin.end());
  EXPECT_NE(std::find(lin.begin(), lin.end(), "Scaning start"), lin.end());
  // The orderly stop closes the worker's connection.
  ASSERT_FALSE(lin.empty());
  EXPECT_EQ(lin.back(), "MySQL Close");
}

}  // namespace
