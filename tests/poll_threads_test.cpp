// Poll jobs and the pool of poll threads against a real net-snmp agent that
// serves the devices' own OIDs: SNMPv1 and SNMPv3 at every security level,
// the noSuchName loop, product detection, address rotation over silent and
// refused addresses, the stop in the middle of a job, and the hand-off
// through real threads.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/events_cfg.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"
#include "snmp/poll_job.h"
#include "snmp/poll_threads.h"
#include "snmp/value_decoding.h"
#include "support/snmpd_fixture.h"
#include "support/test_env.h"

namespace {

using namespace veltrane;
using Clock = std::chrono::steady_clock;

// The explicit length 6 is required because the literal starts with a zero byte, so building the
// string from the bare pointer would stop there and give an empty string. These are the same bytes
// as the octet string the agent serves for the interface address override, which is how the stored
// MAC is compared.
const std::string kMac("\x00\xA0\x1B\x2C\x3D\x4E", 6);

// The first request the dispatcher builds for a known device of the own
// family with every option switched on and the identity due.
const std::vector<std::string> kFullFirstRequest = {
    "3",  "4",  "5",  "6",  "7",  "8",  "9",  "10", "11", "12", "13", "14", "15", "16",
    "17", "19", "20", "22", "21", "40", "41", "42", "32", "33", "23", "43", "24"};

// A UDP socket bound to host:port that never answers.
class SilentPeer {
 public:
  // Binding the port makes the address silent rather than refused: datagrams sent to it are queued
  // and never read, so a poll waits out its whole timeout. The rotation test sets this against an
  // address where nothing listens.
  SilentPeer(const std::string& host, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    // Ok is true only when both the socket and the bind succeed. The tests assert on it, since a
    // port already taken on that loopback address would leave the peer unable to play its part.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  // Closing frees the address and port, so a later test can bind its own peer to the same host and
  // agent port.
  ~SilentPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// One agent and one temporary root are shared by the whole suite and started once. Each test
// resets the global timeout, stop flag and log switch in SetUp and TearDown, so one test's
// settings never leak into the next.
class PollThreads : public ::testing::Test {
 protected:
  // The config gives a v1 community limited to loopback, one v3 user for each security level, the
  // system strings and overrides for the scalars the jobs read. The sysDescr carries firmware
  // 3.0.7, which the SIM check of the second request depends on.
  static void SetUpTestSuite() {
    root_ = new testsupport::TempRoot();
    agent_ = new testsupport::SnmpdFixture({
        "rocommunity public 127.0.0.0/8",
        "createUser umd5des MD5 \"authpass1\" DES \"privpass1\"",
        "createUser ushaaes SHA \"authpass2\" AES \"privpass2\"",
        "createUser uauth SHA \"authpass3\"",
        "createUser unoauth",
        "rouser umd5des priv",
        "rouser ushaaes priv",
        "rouser uauth auth",
        "rouser unoauth noauth",
        "sysDescr Router 3.0.7 (2019-05-01)",
        "sysLocation Lab rack 4",
        "sysObjectID .1.3.6.1.4.1.58127.1.5",
        "override .1.3.6.1.4.1.58127.4.1.0 integer 1",
        "override .1.3.6.1.4.1.58127.4.2.0 octet_str \"23003\"",
        "override .1.3.6.1.4.1.58127.4.3.0 octet_str \"1A2B\"",
        "override .1.3.6.1.4.1.58127.4.4.0 integer 1234",
        "override .1.3.6.1.4.1.58127.4.5.0 integer -71",
        "override .1.3.6.1.4.1.58127.4.6.0 integer 101",
        "override .1.3.6.1.4.1.58127.4.7.0 integer -81",
        "override .1.3.6.1.4.1.58127.4.14.0 integer 105",
        "override .1.3.6.1.4.1.58127.4.15.0 integer -85",
        "override .1.3.6.1.4.1.58127.4.16.0 integer 3600",
        "override .1.3.6.1.4.1.58127.4.17.0 integer 5",
        "override .1.3.6.1.4.1.58127.4.18.0 integer 2",
        "override .1.3.6.1.4.1.58127.4.19.0 integer 1",
        "override .1.3.6.1.4.1.58127.4.26.0 integer -9",
        "override .1.3.6.1.4.1.58127.5.1.10.0 integer 0",
        "override .1.3.6.1.4.1.58127.3.3.0 integer 41",
        "override .1.3.6.1.4.1.58127.3.4.0 integer 12100",
        "override .1.3.6.1.4.1.58127.7.2.0 octet_str \"5004.1234N\"",
        "override .1.3.6.1.4.1.58127.7.3.0 octet_str \"01421.5000W\"",
        "override .1.3.6.1.4.1.58127.6.3.0 octet_str \"SN123\"",
        "override .1.3.6.1.4.1.58127.6.4.0 octet_str \"356938035643809\"",
        "override .1.3.6.1.4.1.58127.6.5.0 octet_str \"ESN9\"",
        "override .1.3.6.1.2.1.2.2.1.6.1 octet_str 0x00A01B2C3D4E",
        "override .1.3.6.1.2.1.2.2.1.10.2 counter 123456",
        "override .1.3.6.1.2.1.2.2.1.16.2 counter 654321",
    });
    // The devices' port is the agent's; set before any poll thread runs.
    ::setenv("QUORVEL_SNMP_PORT", std::to_string(agent_->Port()).c_str(), 1);
  }
  // The agent is stopped before the root is deleted, the reverse of their creation order. The port
  // variable is then unset, so no later suite polls an agent that is gone.
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
    ::unsetenv("QUORVEL_SNMP_PORT");
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    // A failed agent start stops each test with the fixture's error text, instead of letting every
    // job time out.
    ASSERT_TRUE(agent_->Ok()) << agent_->Error();
    // The 2000 ms timeout is also the upper bound ExpectFullResult allows for ResponseTime.
    SnmpRequestTimeout.store(2000);
    StopRequested.store(false);
    // Logging must be on, because several tests read commun.log lines back to check what was sent.
    common::LogThreadEnabled.store(true);
  }
  void TearDown() override {
    // Restores the defaults the rest of the program expects: logging off and a 10000 ms timeout.
    common::LogThreadEnabled.store(false);
    SnmpRequestTimeout.store(10000);
  }

  // Builds a standalone v1 job aimed at the agent through the first SIM address, with index 0 and
  // product prodNormal. Callers adjust its options before RunPollJob.
  static std::unique_ptr<TSnmpThread> V1Job(std::vector<std::string> items) {
    auto s = TSnmpThread::Create(false);
    s->SimIp1 = agent_->Host();
    s->SimIndex = 0;
    s->Community = "public";
    s->Items = std::move(items);
    s->Product = prodNormal;
    return s;
  }
  // commun.log lines written from now on.
  size_t LogMark() const { return root_->LogLines("commun.log").size(); }
  // Clamping the mark with min makes a mark past the current end yield an empty list, instead of
  // an iterator beyond the vector.
  std::vector<std::string> LogSince(size_t mark) const {
    auto lines = root_->LogLines("commun.log");
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(mark, lines.size())),
                                    lines.end());
  }
  // rfind(prefix, 0) == 0 is a starts-with test, because a backward search from position 0 can
  // only match at the start. For example, "Result=ok 12ms" matches the prefix "Result=ok".
  static std::vector<std::string> Starting(const std::vector<std::string>& lines,
                                           const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  static testsupport::TempRoot* root_;
  static testsupport::SnmpdFixture* agent_;
};
// These stay null until SetUpTestSuite runs and are reset to null by TearDownTestSuite.
testsupport::TempRoot* PollThreads::root_ = nullptr;
testsupport::SnmpdFixture* PollThreads::agent_ = nullptr;

// The values of the agent as a job must store them.
void ExpectFullResult(const TSnmpThread& s) {
  // Besides the raw overrides, some values are derived. Latitude and longitude must equal
  // GpsToDegrees of the served strings, and uni_oid loses the leading dot of the configured
  // sysObjectID.
  const Toid& d = s.Data;
  EXPECT_FALSE(s.Failed);
  EXPECT_EQ(d.status, "1");
  EXPECT_EQ(d.plmn, "23003");
  EXPECT_EQ(d.cell, "1A2B");
  EXPECT_EQ(d.channel, "1234");
  EXPECT_EQ(d.level, "-71");
  EXPECT_EQ(d.channel_n1, "101");
  EXPECT_EQ(d.level_n5, "-85");
  EXPECT_EQ(d.channel_n2, "");  // not served by the agent: noSuchObject or dropped
  EXPECT_EQ(d.uptime, "3600");
  EXPECT_EQ(d.disconnect, "2");
  EXPECT_EQ(d.switch1, "0");
  EXPECT_EQ(d.mac, kMac);
  EXPECT_TRUE(s.Present.mac);
  EXPECT_EQ(d.signalq, "-9");
  EXPECT_EQ(d.temp, "41");
  EXPECT_EQ(d.voltage, "12100");
  EXPECT_EQ(d.latitude, GpsToDegrees("5004.1234N").text);
  EXPECT_EQ(d.longitude, GpsToDegrees("01421.5000W").text);
  EXPECT_TRUE(s.Present.latitude);
  EXPECT_TRUE(s.Present.longitude);
  EXPECT_EQ(d.description, "Router 3.0.7 (2019-05-01)");
  EXPECT_EQ(d.location, "Lab rack 4");
  EXPECT_EQ(d.uni_oid, "1.3.6.1.4.1.58127.1.5");
  // Second request: traffic counters of the own family, connect, and the
  // SIM in use since firmware 3.0.7 reports it.
  EXPECT_EQ(d.rx, "123456");
  EXPECT_EQ(d.tx, "654321");
  EXPECT_EQ(d.connect, "5");
  EXPECT_TRUE(s.NumSimSupported);
  EXPECT_EQ(d.num_sim, "1");
  // SimIndex is expected to end at 1, the same value as num_sim, although the job started at index
  // 0.
  EXPECT_EQ(s.SimIndex, 1);
  EXPECT_GE(s.ResponseTime, 0);
  EXPECT_LT(s.ResponseTime, 2000);
  // Third request: the serial numbers.
  EXPECT_TRUE(s.SerialsRead);
  EXPECT_EQ(d.sn, "SN123");
  EXPECT_EQ(d.imei, "356938035643809");
  EXPECT_EQ(d.esn, "ESN9");
  EXPECT_EQ(s.Product, prodNormal);
}

// The slot is pre-filled with values a previous device could leave behind. Period and model are
// never requested, so they can only be empty afterwards if RunPollJob clears Data and Present
// first. It must also reset Failed.
TEST_F(PollThreads, V1JobStoresEveryValueAndNothingOfThePreviousDevice) {
  auto s = V1Job(kFullFirstRequest);
  s->ReadIdentity = true;
  s->ReadSerials = true;
  // Left over from the slot's previous device: none of it may survive.
  s->Data.period = "15";
  s->Data.model = "VX10";
  s->Data.channel_n2 = "999";
  s->Present.channel_n2 = true;
  s->Failed = true;
  RunPollJob(*s);
  ExpectFullResult(*s);
  EXPECT_EQ(s->Data.period, "");
  EXPECT_EQ(s->Data.model, "");
  EXPECT_FALSE(s->Present.channel_n2);
}

// TV3par is filled positionally below: user name, a number and a password, then a number and a
// password.
struct V3Case {
  const char* name;
  TV3par v3;
};

TEST_F(PollThreads, V3JobAtEverySecurityLevel) {
  const V3Case cases[] = {
      {"MD5+DES", {"umd5des", 1, "authpass1", 1, "privpass1"}},
      {"SHA+AES", {"ushaaes", 2, "authpass2", 2, "privpass2"}},
      {"authNoPriv", {"uauth", 2, "authpass3", 0, ""}},
      {"noAuthNoPriv", {"unoauth", 0, "", 0, ""}},
  };
  for (const V3Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = V1Job(kFullFirstRequest);
    s->UseV3 = true;
    // A wrong community shows that the v3 path authenticates by user and never by community.
    s->Community = "not-the-community";
    s->V3 = c.v3;
    s->ReadSerials = true;
    RunPollJob(*s);
    ExpectFullResult(*s);
  }
  // A wrong password is no answer: the job fails.
  auto s = V1Job({"3", "22"});
  s->UseV3 = true;
  s->V3 = {"ushaaes", 2, "wrongpass", 2, "privpass2"};
  RunPollJob(*s);
  EXPECT_TRUE(s->Failed);
}

// Each empty-password case must log the error exactly once and send no request, which means no
// "Polling:" line. The privacy password is a unique marker, and every logged line is searched to
// show it never appears.
TEST_F(PollThreads, V3JobWithEmptyPasswordFailsWithoutNamingSecrets) {
  const TV3par cases[] = {
      {"ushaaes", 2, "", 2, "privSecret77"},  // privacy asked, authentication password empty
      {"uauth", 2, "", 0, ""},                // authNoPriv without its password
  };
  for (const TV3par& v3 : cases) {
    size_t mark = LogMark();
    auto s = V1Job({"3", "22"});
    s->UseV3 = true;
    s->V3 = v3;
    RunPollJob(*s);
    EXPECT_TRUE(s->Failed);
    auto lines = LogSince(mark);
    EXPECT_EQ(Starting(lines, "ERR SNMPv3 authentication password is empty").size(), 1u);
    EXPECT_TRUE(Starting(lines, "Polling:").empty()) << "no request may be sent";
    for (const auto& l : lines) EXPECT_EQ(l.find("privSecret77"), std::string::npos) << l;
  }
  // Privacy kind set without a privacy password: the level falls back to
  // noAuthNoPriv and the user is polled as such.
  EXPECT_EQ(MissingV3Password({"u", 2, "a", 2, ""}), "");
  EXPECT_EQ(V3Credentials({"u", 2, "a", 2, ""}).Level, snmp::TSecurityLevel::NoAuthNoPriv);
  // An empty user name also drops the level to NoAuthNoPriv, even when an authentication password
  // is given.
  EXPECT_EQ(V3Credentials({"", 1, "a", 0, ""}).Level, snmp::TSecurityLevel::NoAuthNoPriv);
  EXPECT_EQ(V3Credentials({"u", 1, "a", 0, ""}).Level, snmp::TSecurityLevel::AuthNoPriv);
  EXPECT_EQ(V3Credentials({"u", 0, "", 1, "p"}).Level, snmp::TSecurityLevel::AuthPriv);
}

TEST_F(PollThreads, NoSuchNameDropsTheUnknownItemAndAsksAgain) {
  // 31 and 34 are in the item table, but the agent serves neither: SNMPv1
  // answers noSuchName for each in turn.
  size_t mark = LogMark();
  std::vector<std::string> items = {"3", "4", "31", "5", "6"};
  std::vector<std::string> values;
  TV3par none;
  // SnmpGetItems edits items in place, removing each code that draws noSuchName. Values then holds
  // one entry per remaining code, in the same order. Here the expected log is one Unknown OID
  // line, two Polling lines (the first try and the retry) and two Result=ok lines.
  ASSERT_TRUE(SnmpGetItems(items, "public", agent_->Host(), false, none, values));
  EXPECT_EQ(items, (std::vector<std::string>{"3", "4", "5", "6"}));
  EXPECT_EQ(values, (std::vector<std::string>{"23003", "1A2B", "1234", "-71"}));
  auto lines = LogSince(mark);
  EXPECT_EQ(Starting(lines, "Unknown OID (").size(), 1u);
  EXPECT_TRUE(testsupport::HasLine(
      lines, "Unknown OID (" + agent_->Host() + ") : 1.3.6.1.4.1.58127.7.1.0"));
  EXPECT_EQ(Starting(lines, "Polling: " + agent_->Host()).size(), 2u);
  EXPECT_EQ(Starting(lines, "Result=ok").size(), 2u);

  // Both unknown codes sit at the ends of the list. Each is dropped on its own retry, so only "3"
  // and its value remain.
  items = {"34", "3", "31"};
  ASSERT_TRUE(SnmpGetItems(items, "public", agent_->Host(), false, none, values));
  EXPECT_EQ(items, (std::vector<std::string>{"3"}));
  EXPECT_EQ(values, (std::vector<std::string>{"23003"}));

  // In a job, the values that remain line up with their codes.
  auto s = V1Job({"3", "31", "4", "22"});
  RunPollJob(*s);
  EXPECT_FALSE(s->Failed);
  EXPECT_EQ(s->Data.plmn, "23003");
  EXPECT_EQ(s->Data.cell, "1A2B");
  EXPECT_EQ(s->Data.mac, kMac);

  // An entry that is not an item code fails the job.
  auto bad = V1Job({"3", "x7"});
  RunPollJob(*bad);
  EXPECT_TRUE(bad->Failed);
}

// The first request carries no MAC item and no object-id item. The second request is therefore
// reduced to "18", rx stays empty and connect still arrives. The log shows each decision in turn.
TEST_F(PollThreads, AnswerWithoutMacDecidesTheProductFromTheObjectId) {
  // No MAC and no sysObjectID: product unknown, no traffic counters.
  size_t mark = LogMark();
  auto s = V1Job({"3", "4"});
  RunPollJob(*s);
  EXPECT_FALSE(s->Failed);
  EXPECT_EQ(s->Product, prodUnknown);
  EXPECT_EQ(s->Items, (std::vector<std::string>{"18"}));
  EXPECT_EQ(s->Data.rx, "");
  EXPECT_EQ(s->Data.connect, "5");
  auto lines = LogSince(mark);
  EXPECT_TRUE(testsupport::HasLine(lines, "1.msg not MAC"));
  EXPECT_TRUE(testsupport::HasLine(lines, "data_rec.uni_oid ERR"));
  EXPECT_TRUE(testsupport::HasLine(lines, "prodUnknown, IP:" + agent_->Host()));

  // No MAC but a sysObjectID: the MAC is asked for in the second request.
  mark = LogMark();
  // Adding item 43 returns the agent's object id, which turns prodUnknown into prodNormal. The
  // second request then fetches the MAC and the traffic counter.
  s = V1Job({"3", "43"});
  s->Product = prodUnknown;
  RunPollJob(*s);
  EXPECT_FALSE(s->Failed);
  EXPECT_EQ(s->Product, prodNormal);
  EXPECT_EQ(s->Data.mac, kMac);
  EXPECT_EQ(s->Data.rx, "123456");
  lines = LogSince(mark);
  EXPECT_TRUE(testsupport::HasLine(lines, "data_rec.uni_oid OK"));
  EXPECT_TRUE(testsupport::HasLine(lines, "prodNormal, IP:" + agent_->Host()));
}

// One input state for BuildSecondRequest, with the Items and Product it must produce.
struct SecondCase {
  const char* name;
  bool mac;
  std::string uniOid;
  std::string description;
  TTypProduct product;
  bool numSim;
  std::vector<std::string> items;
  TTypProduct productAfter;
};

// No agent is needed because BuildSecondRequest only rewrites the job, and the address appears
// only in log lines. The cases show the following. A present MAC keeps the product. Without a MAC,
// the object id decides the product. The firmware in description adds "30" from 3.0.6 on, but
// never for a lowercase vx31n. prodAlt and an already set NumSimSupported add it regardless.
TEST(PollJobSecondRequest, ProductAndSimItemsFollowTheFirstAnswer) {
  testsupport::TempRoot root;  // the exchange's log lines stay in the test's own folder
  const std::string alt(AltFamilyOid);
  const SecondCase cases[] = {
      {"mac keeps the product", true, "", "", prodNormal, false, {"1", "2", "18"}, prodNormal},
      {"mac keeps alt", true, "", "", prodAlt, false, {"45", "46", "18"}, prodAlt},
      {"no mac, no oid", false, "", "", prodNormal, false, {"18"}, prodUnknown},
      {"no mac, alt oid", false, alt, "", prodUnknown, false, {"22", "45", "46", "18"}, prodAlt},
      {"no mac, other oid", false, "1.3.6.1.4.1.58127.1.5", "", prodUnknown, false,
       {"22", "1", "2", "18"}, prodNormal},
      {"3.0.5 gives no SIM item", true, "", "Router 3.0.5", prodNormal, false, {"1", "2", "18"},
       prodNormal},
      {"3.0.6 gives the SIM item", true, "", "Router 3.0.6", prodNormal, false,
       {"1", "2", "18", "30"}, prodNormal},
      {"VX31N never reports its SIM", true, "", "vx31n 3.0.6", prodNormal, false,
       {"1", "2", "18"}, prodNormal},
      {"alt family always does", true, "", "VX31N 3.0.5", prodAlt, false,
       {"45", "46", "18", "30"}, prodAlt},
      {"already supported", true, "", "", prodUnknown, true, {"18", "30"}, prodUnknown},
  };
  for (const SecondCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = TSnmpThread::Create(false);
    s->Present.mac = c.mac;
    if (c.mac) s->Data.mac = kMac;
    s->Data.uni_oid = c.uniOid;
    s->Data.description = c.description;
    s->Product = c.product;
    s->NumSimSupported = c.numSim;
    s->Items = {"3", "4"};
    BuildSecondRequest(*s, "10.0.0.1");
    EXPECT_EQ(s->Items, c.items);
    EXPECT_EQ(s->Product, c.productAfter);
  }
}

// Timeouts lists the SIM of each unanswered first request in order. simAfter is the index that
// finally answered.
struct RotationCase {
  const char* name;
  std::string ip1, ip2, ip3;
  int32_t start;
  std::vector<std::string> timeouts;  // "SIM n" of each unanswered first request
  bool failed;
  int32_t simAfter;
};

TEST_F(PollThreads, FirstRequestRotatesOverTheSimAddresses) {
  // Each unanswered attempt costs one timeout, so 500 ms keeps the three-attempt cases near 1.5 s.
  SnmpRequestTimeout.store(500);
  const uint16_t port = agent_->Port();
  const std::string answering = agent_->Host();
  const std::string silent = testsupport::TestLoopbackHost(97);
  const std::string refused = testsupport::TestLoopbackHost(151);  // nothing listens
  SilentPeer peer(silent, port);
  ASSERT_TRUE(peer.Ok());

  // Empty addresses are skipped. "SIM 1 and 3 refuse" therefore logs SIM 1, SIM 3, SIM 1 and fails
  // after three attempts. Starting at index 1 gives SIM 2, SIM 3, SIM 1. A refused address is
  // logged as a Timeout, just like a silent one.
  const RotationCase cases[] = {
      {"one silent address", silent, "", "", 0, {"SIM 1"}, true, 0},
      {"SIM 1 and 3 refuse", refused, "", refused, 0, {"SIM 1", "SIM 3", "SIM 1"}, true, 0},
      {"from SIM 2 round", refused, silent, refused, 1, {"SIM 2", "SIM 3", "SIM 1"}, true, 0},
      {"silent, then SIM 3 answers", silent, "", answering, 0, {"SIM 1"}, false, 2},
      {"refused SIM 2, then SIM 1", answering, refused, "", 1, {"SIM 2"}, false, 0},
  };
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = LogMark();
    auto s = V1Job({"3", "4", "22"});
    s->SimIp1 = c.ip1;
    s->SimIp2 = c.ip2;
    s->SimIp3 = c.ip3;
    s->SimIndex = c.start;
    auto t0 = Clock::now();
    RunPollJob(*s);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_EQ(s->Failed, c.failed);
    auto lines = Starting(LogSince(mark), "Timeout(1.msg, ");
    ASSERT_EQ(lines.size(), c.timeouts.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      // Turns the last character of "SIM n" into a zero-based index. For example, "SIM 3" gives
      // '3' - '1' = 2, which selects ip3.
      int sim = c.timeouts[i].back() - '1';
      const std::string& ip = sim == 0 ? c.ip1 : sim == 1 ? c.ip2 : c.ip3;
      EXPECT_EQ(lines[i], "Timeout(1.msg, " + c.timeouts[i] + ") : " + ip);
    }
    if (!c.failed) {
      // When an address answers, the job keeps the index of that address, for example 2 when SIM 3
      // answers after a silent SIM 1.
      EXPECT_EQ(s->SimIndex, c.simAfter);
      EXPECT_EQ(s->Data.plmn, "23003");
      // The response time is that of the second request alone, not of the
      // unanswered first one before it.
      EXPECT_LT(s->ResponseTime, 400);
    }
    // At most three 500 ms timeouts plus the answered requests stay well under 4000 ms.
    EXPECT_LT(ms, 4000);
  }
}

// Waits until the slot's thread has cleared Busy.
bool WaitIdle(TSnmpThread& s, int ms) {
  // Busy is checked every 5 ms with an acquire load, so the result fields read after it come after
  // the observed clear. The function returns false once the deadline passes.
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (s.Busy.load(std::memory_order_acquire)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(PollThreads, PoolGrowsKeepsItsThreadsAndRunsJobs) {
  // The slot count is stored only after CreatePollThreads. PollSlot then answers for slots 1 to
  // count and returns null beyond it, as the check on slot 11 shows.
  PollSlotCount.store(0);
  CreatePollThreads(10);
  PollSlotCount.store(10);
  EXPECT_TRUE(PollThreadsCreated.load());
  std::vector<TSnmpThread*> first;
  for (int32_t i = 1; i <= 10; ++i) first.push_back(PollSlot(i));
  EXPECT_EQ(PollSlot(11), nullptr);

  CreatePollThreads(600);  // never beyond 500
  PollSlotCount.store(500);
  EXPECT_EQ(PollThreadsAlive(), 500);
  // Growing the pool must not replace existing threads, so the first ten slot pointers stay the
  // same.
  for (int32_t i = 1; i <= 10; ++i) EXPECT_EQ(PollSlot(i), first[static_cast<size_t>(i - 1)]);

  // A count lowered and raised again keeps the threads the slots hold.
  TSnmpThread* slot20 = PollSlot(20);
  // The count is lowered to 5 and threads are created up to 30. Slot 20 lies above the lowered
  // count, but it must keep its thread.
  PollSlotCount.store(5);
  CreatePollThreads(30);
  EXPECT_EQ(PollSlot(20), slot20);
  PollSlotCount.store(500);

  // Jobs handed to 20 threads at once all come back answered.
  for (int32_t i = 1; i <= 20; ++i) {
    TSnmpThread* s = PollSlot(i);
    ASSERT_TRUE(s->IsFree());
    s->SimIp1 = agent_->Host();
    s->SimIndex = 0;
    s->Community = "public";
    s->Items = {"3", "22"};
    s->Product = prodNormal;
    // Each slot gets its own HistIndex, so a result handed back to the wrong slot would show up in
    // the checks below.
    s->HistIndex = i;
    s->StartJob();
  }
  for (int32_t i = 1; i <= 20; ++i) {
    TSnmpThread* s = PollSlot(i);
    ASSERT_TRUE(WaitIdle(*s, 10000)) << "slot " << i;
    ASSERT_TRUE(s->HasResult());
    EXPECT_FALSE(s->Failed) << "slot " << i;
    EXPECT_EQ(s->Data.plmn, "23003");
    EXPECT_EQ(s->Data.rx, "123456");
    EXPECT_EQ(s->HistIndex, i);
    // Release returns the slot to the free state, so a new job can be handed to it.
    s->Release();
    EXPECT_TRUE(s->IsFree());
  }

  // Shutdown runs in this order: stop flag, release the slots, then free the threads. Resetting
  // the count and the flag afterwards lets later tests create a fresh pool.
  StopRequested.store(true);
  ReleasePollSlots();
  FreePollThreads();
  EXPECT_FALSE(PollThreadsCreated.load());
  EXPECT_EQ(PollThreadsAlive(), 0);
  EXPECT_EQ(PollSlot(1), nullptr);
  PollSlotCount.store(0);
  StopRequested.store(false);
}

TEST_F(PollThreads, StopEndsAJobAfterItsCurrentRequest) {
  // The first address is silent, so after 300 ms the job is inside a 1500 ms request. Waiting for
  // that request takes about 1200 ms, which is under the 1500 ms bound. Moving on to the second
  // address would add a full extra request.
  SnmpRequestTimeout.store(1500);
  const std::string silent = testsupport::TestLoopbackHost(97);
  SilentPeer peer(silent, agent_->Port());
  ASSERT_TRUE(peer.Ok());
  PollSlotCount.store(0);
  CreatePollThreads(1);
  PollSlotCount.store(1);
  TSnmpThread* s = PollSlot(1);
  ASSERT_NE(s, nullptr);
  size_t mark = LogMark();
  s->SimIp1 = silent;
  s->SimIp2 = agent_->Host();  // would answer, but the stop comes first
  s->SimIndex = 0;
  s->Community = "public";
  s->Items = {"3", "22"};
  s->StartJob();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto t0 = Clock::now();
  StopRequested.store(true, std::memory_order_release);
  ReleasePollSlots();
  FreePollThreads();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_LT(ms, 1500) << "the stop waits for the request in progress only";
  EXPECT_EQ(PollThreadsAlive(), 0);
  auto lines = LogSince(mark);
  // Exactly one send, and none to the agent's host, shows that the job stopped before rotating to
  // SimIp2.
  EXPECT_EQ(Starting(lines, "Send snmp polling : ").size(), 1u);
  EXPECT_FALSE(testsupport::HasLine(lines, "Send snmp polling : " + agent_->Host()));
  PollSlotCount.store(0);
  StopRequested.store(false);
}

}  // namespace
