// The whole poll road against real peers: net-snmp agents play the routers
// (one over SNMPv1, one over SNMPv3 with SHA and AES), a private MariaDB
// holds the tables, and the worker's real poll threads run the jobs. The
// worker itself is driven step by step: StateStep for its turns, Tick for
// its ticks, so a period of 60 ticks takes no time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"
#include "snmp/poll_threads.h"
#include "support/snmpd_fixture.h"
#include "support/test_env.h"

namespace veltrane {
namespace {

using testsupport::SnmpdFixture;
using testsupport::TempRoot;
using testsupport::TestDb;
using testsupport::TestLoopbackHost;

bool PortFreeOn(const std::string& host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// The routers' values. Each agent serves them on the devices' SNMP port of
// its own loopback addresses (besides the fixture's own address).
std::vector<std::string> RouterConfig(const std::vector<std::string>& addresses, uint16_t port,
                                      const std::string& macHex, int level, int rx, int tx) {
  std::vector<std::string> c;
  for (const std::string& a : addresses)
    c.push_back("agentAddress udp:" + a + ":" + std::to_string(port));
  std::vector<std::string> values = {
      "rocommunity public 127.0.0.0/8",
      "createUser ushaaes SHA \"authpass2\" AES \"privpass2\"",
      "rouser ushaaes priv",
      "sysDescr Router 3.0.7 (2019-05-01)",
      "sysObjectID .1.3.6.1.4.1.58127.1.5",
      "override .1.3.6.1.4.1.58127.4.1.0 integer 1",
      "override .1.3.6.1.4.1.58127.4.2.0 octet_str \"23003\"",
      "override .1.3.6.1.4.1.58127.4.3.0 octet_str \"1A2B\"",
      "override .1.3.6.1.4.1.58127.4.4.0 integer 1234",
      "override .1.3.6.1.4.1.58127.4.5.0 integer " + std::to_string(level),
      "override .1.3.6.1.4.1.58127.4.16.0 integer 360000",
      "override .1.3.6.1.4.1.58127.4.17.0 integer 5",
      "override .1.3.6.1.4.1.58127.4.18.0 integer 2",
      "override .1.3.6.1.2.1.2.2.1.6.1 octet_str 0x" + macHex,
      "override .1.3.6.1.2.1.2.2.1.10.2 counter " + std::to_string(rx),
      "override .1.3.6.1.2.1.2.2.1.16.2 counter " + std::to_string(tx),
  };
  c.insert(c.end(), values.begin(), values.end());
  return c;
}

class PollRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hostV1_ = TestLoopbackHost(101);
    hostV3_ = TestLoopbackHost(102);
    hostAlt_ = TestLoopbackHost(103);  // a second address of the v1 router
    hostQuit_ = TestLoopbackHost(104);
    hostDead_ = TestLoopbackHost(105);  // nothing listens there
    for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
      uint16_t p = testsupport::FreeUdpPort(hostV1_);
      bool ok = p != 0;
      for (const std::string& h : {hostV3_, hostAlt_, hostQuit_, hostDead_})
        ok = ok && PortFreeOn(h, p);
      if (ok) port_ = p;
    }
    ::setenv("QUORVEL_SNMP_PORT", std::to_string(port_).c_str(), 1);
    ::setenv("QUORVEL_TRAP_PORT",
             std::to_string(testsupport::FreeUdpPort("127.0.0.1")).c_str(), 1);
    v1Agent_ = new SnmpdFixture(RouterConfig({hostV1_, hostAlt_}, port_, "00A01B2C3D4E", -71,
                                             123456, 654321));
    v3Agent_ = new SnmpdFixture(RouterConfig({hostV3_}, port_, "00A01B2C3D4F", -65, 1000, 2000));
  }
  static void TearDownTestSuite() {
    delete v1Agent_;
    delete v3Agent_;
    v1Agent_ = v3Agent_ = nullptr;
    ::unsetenv("QUORVEL_SNMP_PORT");
    ::unsetenv("QUORVEL_TRAP_PORT");
  }

  void SetUp() override {
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(v1Agent_->Ok()) << v1Agent_->Error();
    ASSERT_TRUE(v3Agent_->Ok()) << v3Agent_->Error();
    StopRequested = false;
    db_ = TestDb::CreateDatabaseForTest();
    w_ = std::make_unique<TMainThread>();
  }
  void TearDown() override {
    // The orderly stop's order: poll threads first, then the worker's
    // tables, then the trap side.
    StopRequested = true;
    ReleasePollSlots();
    FreePollThreads();
    PollSlotCount = 0;
    w_.reset();
    FreeTrapThread();
    FreeTrapSlots();
    StopRequested = false;
  }

  void WriteIni(const std::string& extra = "") {
    root_.WriteIni(TestDb::IniDatabaseSection(db_) +
                   "[Monitoring]\nStartDelay=0\nSnmpTimeOut=500\nPeriodMonitor=1\n" + extra);
  }
  void Sql(const std::string& sql) { ASSERT_TRUE(TestDb::Exec(db_, sql)) << TestDb::LastError(); }
  std::string Value(const std::string& sql) { return TestDb::Value(db_, sql); }
  testsupport::Rows Rows(const std::string& sql) { return TestDb::Query(db_, sql); }

  void AddV1Device(int id, const std::string& host, const std::string& alt = "") {
    Sql("INSERT INTO devices (device_id,hostname,hostname_alt,community,snmp_prot,period) "
        "VALUES (" + std::to_string(id) + ",'" + host + "'," +
        (alt.empty() ? std::string("NULL") : "'" + alt + "'") + ",'public',0,1)");
  }

  // From state 0 to running, without a tick.
  void StartWorker() {
    TMainThread& w = *w_;
    w.Timer.SetManual(0);
    w.Turn();
    w.ForceStart = true;
    for (int i = 0; i < 10 && w.Status.load() != stRunning; ++i) w.StateStep();
    ASSERT_EQ(w.Status.load(), stRunning);
  }

  bool SlotsIdle() const {
    for (int32_t i = 1; i <= PollSlotCount.load(); ++i) {
      const TSnmpThread* s = PollSlot(i);
      if (s != nullptr && !s->IsFree()) return false;
    }
    return true;
  }

  // Turns until every queued, repeated and running poll is recorded.
  void Settle() {
    TMainThread& w = *w_;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      w.StateStep();
      if (w.PollQueue.empty() && w.RepeatPollList.empty() && SlotsIdle()) return;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "polls did not settle";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) w_->Tick();
  }
  // One period of the devices (60 ticks), then its polls.
  void NextPeriod() {
    Ticks(60);
    Settle();
  }
  const THist& HistOf(int deviceId) {
    for (const THist& e : w_->Hist)
      if (e.device_id == deviceId) return e;
    ADD_FAILURE() << "no Hist entry for " << deviceId;
    static THist none;
    return none;
  }

  static inline uint16_t port_ = 0;
  static inline std::string hostV1_, hostV3_, hostAlt_, hostQuit_, hostDead_;
  static inline SnmpdFixture* v1Agent_ = nullptr;
  static inline SnmpdFixture* v3Agent_ = nullptr;

  TempRoot root_;
  std::string db_;
  std::unique_ptr<TMainThread> w_;
};

TEST_F(PollRoad, V1AndV3DevicesArePolledEveryPeriodAndRecorded) {
  WriteIni();
  AddV1Device(1, hostV1_);
  Sql("INSERT INTO devices (device_id,hostname,community,snmp_prot,v3_username,"
      "v3_authentication,v3_authpsw,v3_privacy,v3_privpsw,period) VALUES "
      "(2,'" + hostV3_ + "','wrong',1,'ushaaes',2,'authpass2',2,'privpass2',1)");
  // Entries left in the queue from before the load must not poll anything.
  w_->PollQueue = {0, 1, 0};
  StartWorker();
  Ticks(1);
  ASSERT_EQ(w_->PollQueue, (std::deque<int32_t>{0, 1}));
  EXPECT_EQ(w_->QueuedCount, 2);
  Settle();

  auto stats = Rows("select device_id,level,rx,tx,cell,uptime from stats order by device_id");
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0], (std::vector<std::string>{"1", "-71", "123456", "654321", "6699", "3600"}));
  EXPECT_EQ(stats[1], (std::vector<std::string>{"2", "-65", "1000", "2000", "6699", "3600"}));
  auto day = Rows("select device_id,availability,packetloss from day order by device_id");
  EXPECT_EQ(day, (testsupport::Rows{{"1", "100", "0"}, {"2", "100", "0"}}));
  EXPECT_EQ(Value("select group_concat(health order by device_id) from devices"), "0,0");
  EXPECT_EQ(w_->QueuedCount, 0);
  EXPECT_FALSE(HistOf(1).Queued);
  EXPECT_EQ(HistOf(1).DispatchCount, 1);

  // Nothing happens before the period is over; then both are polled again.
  Ticks(58);
  EXPECT_TRUE(w_->PollQueue.empty());
  Ticks(2);
  Settle();
  EXPECT_EQ(Value("select count(*) from stats where device_id=1"), "2");
  EXPECT_EQ(Value("select count(*) from stats where device_id=2"), "2");
  EXPECT_EQ(Value("select count(*) from day"), "2");
  EXPECT_EQ(HistOf(2).DayPolls, 2);
  EXPECT_EQ(HistOf(2).DayAnswers, 2);
  EXPECT_EQ(Value("select count(*) from fails"), "0");
}

TEST_F(PollRoad, DeviceThatStopsAnsweringGetsItsFailures) {
  auto quitting = std::make_unique<SnmpdFixture>(
      RouterConfig({hostQuit_}, port_, "00A01B2C3D50", -70, 500, 600));
  ASSERT_TRUE(quitting->Ok()) << quitting->Error();
  WriteIni();
  AddV1Device(3, hostQuit_);
  StartWorker();
  Ticks(1);
  Settle();
  ASSERT_EQ(Value("select count(*) from stats"), "1");

  quitting.reset();  // the router goes silent: its port now refuses

  // First round: the first failure is counted, two repeats are tried, and the
  // third dispatch writes the failure at once.
  NextPeriod();
  EXPECT_EQ(HistOf(3).DispatchCount, 3);
  EXPECT_EQ(Value("select count(*) from fails where device_id=3"), "1");
  EXPECT_EQ(Value("select health from devices where device_id=3"), "1");
  EXPECT_EQ(Rows("select availability,packetloss from day where device_id=3"),
            (testsupport::Rows{{"100", "50"}}));
  EXPECT_FALSE(HistOf(3).Queued);
  EXPECT_EQ(w_->QueuedCount, 0);

  // Second round: the fail limit (2) marks the address and the device down;
  // a primary address that is failing gets one repeat only.
  NextPeriod();
  EXPECT_EQ(HistOf(3).DispatchCount, 2);
  EXPECT_EQ(Value("select count(*) from fails where device_id=3"), "2");
  EXPECT_EQ(Value("select health from devices where device_id=3"), "255");
  EXPECT_TRUE(HistOf(3).DeviceDown);
  EXPECT_EQ(Rows("select availability,packetloss from day where device_id=3"),
            (testsupport::Rows{{"50", "66.7"}}));
  EXPECT_EQ(Value("select count(*) from stats"), "1");
  EXPECT_TRUE(HistOf(3).StatusOffPending);
  Ticks(1);  // no delay configured: the status-off event goes on the next tick
  EXPECT_FALSE(HistOf(3).StatusOffPending);
}

TEST_F(PollRoad, NextPeriodWritesTheFailureOfAnOpenRound) {
  WriteIni();
  AddV1Device(4, hostDead_);
  StartWorker();
  Ticks(1);
  // Turn by turn until the second failure of the round waits for its repeat.
  TMainThread& w = *w_;
  const THist* e = nullptr;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    w.StateStep();
    e = &HistOf(4);
    if (e->DispatchCount == 2 && !e->InPollSlot) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(w.PollQueue.size(), 1u);
  EXPECT_EQ(Value("select count(*) from fails"), "0");
  const std::string firstFailure = Value("select now()");

  // The next period begins before the repeat was dispatched: the stored
  // failure (of the round's first poll) is written, and a new round starts
  // beside the waiting repeat.
  Ticks(59);
  EXPECT_EQ(Value("select count(*) from fails"), "0");
  Ticks(1);
  EXPECT_EQ(Value("select count(*) from fails"), "1");
  EXPECT_LE(Value("select time from fails"), firstFailure);
  EXPECT_EQ(HistOf(4).DispatchCount, 0);
  EXPECT_EQ(w.PollQueue.size(), 2u);
  EXPECT_EQ(Rows("select availability,packetloss from day where device_id=4"),
            (testsupport::Rows{{"0", "100"}}));
  Settle();
  EXPECT_GE(std::stoi(Value("select count(*) from fails")), 2);
  EXPECT_EQ(Value("select health from devices where device_id=4"), "255");
}

TEST_F(PollRoad, SecondSimAnswersWhenTheFirstDoesNot) {
  WriteIni("[WarningCfg]\nlog_thread=1\n");
  AddV1Device(5, hostDead_, hostAlt_);
  StartWorker();
  Ticks(1);
  Settle();
  EXPECT_EQ(Rows("select alt,level from stats"), (testsupport::Rows{{"1", "-71"}}));
  EXPECT_EQ(Rows("select health,health_alt from devices"), (testsupport::Rows{{"255", "0"}}));
  EXPECT_EQ(HistOf(5).ActiveAlt, 1);

  // The next poll starts at the address that answered.
  NextPeriod();
  EXPECT_EQ(Rows("select alt from stats"), (testsupport::Rows{{"1"}, {"1"}}));
  EXPECT_EQ(testsupport::CountLines(root_.LogLines("commun.log"),
                                    "Timeout(1.msg, SIM 1) : " + hostDead_),
            1);
  EXPECT_EQ(Value("select count(*) from fails"), "0");
}

}  // namespace
}  // namespace veltrane
