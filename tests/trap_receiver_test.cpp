// The trap receiver against real traps sent by net-snmp's snmptrap: decoding
// into trap slots, trap.log and trap_check.log, TestSNMP.INI, the re-bind of
// the socket, full slots, hostile datagrams and the stop.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/events_cfg.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"
#include "snmp/trap_receiver.h"
#include "snmp/value_decoding.h"
#include "support/snmp_trap_sender.h"
#include "support/snmpd_fixture.h"
#include "support/test_env.h"

namespace {

using namespace veltrane;
using Clock = std::chrono::steady_clock;

const std::string kMac("\x00\xA0\x1B\x2C\x3D\x4E", 6);
constexpr const char* kOidRx = "1.3.6.1.2.1.2.2.1.10.2";
constexpr const char* kOidTx = "1.3.6.1.2.1.2.2.1.16.2";
constexpr const char* kOidMac = "1.3.6.1.2.1.2.2.1.6.1";
constexpr const char* kOidUnknown = "1.3.6.1.4.1.58127.7.1.0";
constexpr const char* kOidTime = "1.3.6.1.4.1.58127.4.21.0";
constexpr const char* kOidNumSim = "1.3.6.1.4.1.58127.4.19.0";
constexpr const char* kOidDescr = "1.3.6.1.2.1.1.1.0";
constexpr const char* kOidLatitude = "1.3.6.1.4.1.58127.7.2.0";
constexpr const char* kEnterprise = "1.3.6.1.4.1.58127.1.5";

// snmptrap -v1 to host:port with the given trailing arguments (OID, type,
// value triples); true when it exited with 0.
bool SnmpTrap(const std::string& host, uint16_t port, const std::string& enterprise,
              const std::string& agent, const std::string& specific,
              const std::vector<std::string>& bindings) {
  return testsupport::SendTrapV1(host, port, "public", enterprise, agent, specific, bindings);
}

const std::vector<std::string> kFullBindings = {
    kOidRx,   "c", "1200",  kOidTx,     "c", "560",          kOidUnknown, "i", "1",
    kOidMac,  "x", "00A01B2C3D4E", kOidTime, "i", "250",     kOidNumSim,  "i", "1",
    kOidDescr, "s", "Router 3.0.7"};

bool WaitUntil(const std::function<bool()>& pred, int ms = 3000) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class TrapReceiver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testsupport::TempRoot();
    port_ = testsupport::FreeUdpPort("0.0.0.0");
    ::setenv("QUORVEL_TRAP_PORT", std::to_string(port_).c_str(), 1);
    // A real trap as snmptrap sends it, for the tests that feed datagrams
    // to the receiver by hand.
    testsupport::UdpSocket catcher("127.0.0.1");
    if (catcher.Ok() &&
        SnmpTrap("127.0.0.1", catcher.Port(), kEnterprise, "10.1.2.3", "17", kFullBindings))
      catcher.Receive(*sample_, 3000);
  }
  static void TearDownTestSuite() {
    ::unsetenv("QUORVEL_TRAP_PORT");
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    StopRequested.store(false);
    TrapSlotCount.store(500);
    CreateTrapSlots();
    common::LogTrapEnabled.store(true);
    common::LogThreadEnabled.store(true);
  }
  void TearDown() override {
    FreeTrapThread();
    FreeTrapSlots();
    common::LogTrapEnabled.store(false);
    common::LogThreadEnabled.store(false);
    TrapSlotCount.store(500);
    std::remove(TestIniName().c_str());
  }

  static bool Send(const std::string& specific, const std::vector<std::string>& bindings,
                   const std::string& enterprise = kEnterprise) {
    return SnmpTrap("127.0.0.1", port_, enterprise, "10.1.2.3", specific, bindings);
  }
  static std::vector<std::string> TrapLog() { return root_->LogLines("trap.log"); }
  static std::string CheckLog() { return testsupport::ReadFile(root_->BinDir() + "trap_check.log"); }
  static int32_t InUseCount() {
    int32_t n = 0;
    for (int32_t i = 1; i <= kTrapSlotsMax; ++i)
      if (TrapSlot(i) && TrapSlot(i)->InUse.load()) ++n;
    return n;
  }
  static void ReleaseAll() {
    for (int32_t i = 1; i <= kTrapSlotsMax; ++i)
      if (TrapSlot(i)) TrapSlot(i)->Release();
  }

  static testsupport::TempRoot* root_;
  static uint16_t port_;
  static std::string* sample_;
};
testsupport::TempRoot* TrapReceiver::root_ = nullptr;
uint16_t TrapReceiver::port_ = 0;
std::string* TrapReceiver::sample_ = new std::string();

TEST_F(TrapReceiver, TrapFillsTheFirstFreeSlotWithEveryItem) {
  CreateTrapThread();
  ASSERT_TRUE(TrapThread->Bound());
  ASSERT_TRUE(Send("17", kFullBindings));
  TSnmpThread* s = TrapSlot(1);
  ASSERT_TRUE(WaitUntil([&] { return s->InUse.load(std::memory_order_acquire); }));
  EXPECT_FALSE(s->Busy.load());
  EXPECT_FALSE(s->Failed);
  EXPECT_TRUE(s->IsTrapSlot);
  EXPECT_EQ(s->Data.rx, "1200");
  EXPECT_EQ(s->Data.tx, "560");
  EXPECT_EQ(s->Data.mac, kMac);
  EXPECT_TRUE(s->Present.rx && s->Present.tx && s->Present.mac);
  EXPECT_EQ(s->Data.uni_oid, kEnterprise);
  EXPECT_EQ(s->Data.model, ModelNameOfObjectId(kEnterprise));
  EXPECT_FALSE(s->Data.model.empty());
  EXPECT_EQ(s->ResponseTime, 250);
  EXPECT_EQ(s->SimIndex, 1);
  EXPECT_EQ(s->Data.num_sim, "1");
  EXPECT_EQ(s->Data.description, "Router 3.0.7");
  EXPECT_EQ(s->Community, "public");
  EXPECT_EQ(s->TrapSpecific, 17);
  EXPECT_EQ(s->TrapSender, "127.0.0.1");
  EXPECT_EQ(s->TrapAgent, "10.1.2.3");
  EXPECT_EQ(InUseCount(), 1);
  EXPECT_EQ(TrapSocketCountdown.load(), ShortestTrapPeriod.load() + 60);
  EXPECT_EQ(TrapAliveCountdown.load(), 100);

  auto log = TrapLog();
  EXPECT_TRUE(testsupport::HasLine(log, "127.0.0.1"));
  EXPECT_TRUE(testsupport::HasLine(
      log,
      "rx=1200,tx=560,,mac=Len(6)00:A0:1B:2C:3D:4E,time=250,num_sim=1,description=Router 3.0.7"));

  // The worker frees the slot; the next trap, without items 28 and 30, must
  // not carry the previous trap's response time and SIM index.
  s->Release();
  ASSERT_TRUE(Send("18", {kOidMac, "x", "00A01B2C3D4E", kOidRx, "c", "5"}));
  ASSERT_TRUE(WaitUntil([&] { return s->InUse.load(std::memory_order_acquire); }));
  EXPECT_EQ(s->TrapSpecific, 18);
  EXPECT_EQ(s->ResponseTime, 0);
  EXPECT_EQ(s->SimIndex, 0);
  EXPECT_EQ(s->Data.tx, "");
  EXPECT_FALSE(s->Present.tx);
  EXPECT_EQ(s->Data.description, "");
}

TEST_F(TrapReceiver, TrapWithoutMacIsLoggedButNeverReachesASlot) {
  CreateTrapThread();
  size_t before = TrapLog().size();
  ASSERT_TRUE(Send("1", {kOidUnknown, "i", "3", kOidRx, "c", "77"}));
  // An empty MAC value is no MAC either.
  ASSERT_TRUE(Send("2", {kOidMac, "s", "", kOidTx, "c", "88"}));
  ASSERT_TRUE(WaitUntil([&] { return TrapLog().size() >= before + 4; }));
  auto log = TrapLog();
  EXPECT_TRUE(testsupport::HasLine(log, "rx=77"));  // no comma before the first named item
  EXPECT_TRUE(testsupport::HasLine(log, "mac=,tx=88"));
  EXPECT_EQ(InUseCount(), 0);
}

TEST_F(TrapReceiver, SelectiveLogFollowsTheMacOfTestSnmpIni) {
  testsupport::WriteFile(TestIniName(), "[setting]\nfilter_trap_mac=00:A0:1B:2C:3D:4E\n");
  CreateTrapThread();
  EXPECT_EQ(TrapFilterMac, "00:A0:1B:2C:3D:4E");
  EXPECT_NE(CheckLog().find("Start selective log trap"), std::string::npos);
  ASSERT_TRUE(Send("1", {kOidRx, "c", "1", kOidTx, "c", "2", kOidMac, "x", "00A01B2C3D4E"}));
  ASSERT_TRUE(Send("1", {kOidMac, "x", "00A01B2C3D4F"}));  // another device
  ASSERT_TRUE(WaitUntil([&] { return InUseCount() == 2; }));
  std::string check = CheckLog();
  EXPECT_NE(check.find(" mac: 00:A0:1B:2C:3D:4E RemoteSinIP:127.0.0.1 TrapHost: 10.1.2.3 count:3\n"),
            std::string::npos)
      << check;
  EXPECT_EQ(check.find("00:A0:1B:2C:3D:4F"), std::string::npos);

  // Without the file there is no selective log.
  FreeTrapThread();
  std::remove(TestIniName().c_str());
  CreateTrapThread();
  EXPECT_EQ(TrapFilterMac, "");
}

TEST_F(TrapReceiver, SocketIsBoundAnewWhenItsCountdownRunsOut) {
  testsupport::WriteFile(TestIniName(), "[setting]\nfilter_trap_mac=00:A0:1B:2C:3D:4E\n");
  CreateTrapThread();
  TrapSocketCountdown.store(0);
  // The receiver may already wait (up to 10 s) past its countdown check. A
  // trap would end the wait but also set the countdown again, so no re-bind
  // would follow; a datagram that is no SNMP message ends it without
  // touching the countdown, and the next turn binds anew.
  testsupport::UdpSocket poke("127.0.0.1");
  ASSERT_TRUE(poke.Ok());
  ASSERT_TRUE(poke.SendTo("not a trap", "127.0.0.1", port_));
  ASSERT_TRUE(WaitUntil([&] { return testsupport::HasLine(TrapLog(), "Udp socket restart"); }));
  EXPECT_NE(CheckLog().find("Udp socket restart"), std::string::npos);
  EXPECT_EQ(TrapSocketCountdown.load(), ShortestTrapPeriod.load() + 60);
  EXPECT_TRUE(TrapThread->Bound()) << root_->ReadLog("quorvellin.log");
  ReleaseAll();
  // The new socket receives.
  ASSERT_TRUE(Send("2", {kOidMac, "x", "00A01B2C3D4E"}));
  ASSERT_TRUE(WaitUntil([&] { return InUseCount() >= 1; }));
}

TEST_F(TrapReceiver, FullSlotsDropTrapsWithinTheSlotCountInUse) {
  ASSERT_FALSE(sample_->empty()) << "snmptrap's datagram was not captured";
  struct Case {
    int32_t count;   // TrapSlotCount
    int32_t filled;  // slots 1..filled taken beforehand
    bool taken;
  };
  const Case cases[] = {{10, 10, false}, {10, 9, true}, {800, 500, false}, {800, 499, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.filled));
    ReleaseAll();
    TrapSlotCount.store(c.count);
    for (int32_t i = 1; i <= c.filled; ++i) TrapSlot(i)->InUse.store(true);
    size_t before = CheckLog().size();
    int32_t slot = 0;
    TTrapOutcome r = TakeTrapDatagram(*sample_, "127.0.0.9", &slot);
    if (c.taken) {
      EXPECT_EQ(r, TTrapOutcome::Taken);
      EXPECT_EQ(slot, c.filled + 1);
    } else {
      EXPECT_EQ(r, TTrapOutcome::NoFreeSlot);
      EXPECT_NE(CheckLog().find("Free thread not found", before), std::string::npos);
      if (c.count < kTrapSlotsMax) {
        EXPECT_FALSE(TrapSlot(c.count + 1)->InUse.load());
      }
    }
  }
  // A freed slot in the middle is the first free one.
  ReleaseAll();
  TrapSlotCount.store(10);
  for (int32_t i = 1; i <= 10; ++i) TrapSlot(i)->InUse.store(true);
  TrapSlot(7)->Release();
  int32_t slot = 0;
  EXPECT_EQ(TakeTrapDatagram(*sample_, "127.0.0.9", &slot), TTrapOutcome::Taken);
  EXPECT_EQ(slot, 7);
}

TEST_F(TrapReceiver, ModelWithoutSimIndexLosesItsSimValue) {
  CreateTrapThread();
  struct Case {
    const char* enterprise;
    const char* description;
    const char* numSim;  // as stored
  };
  const Case cases[] = {
      {"1.3.6.1.4.1.58127.1.13", "Router 3.1.0", ""},  // model VX31N from the enterprise
      {"1.3.6.1.4.1.58127.1.99", "vx31n 3.1.0", ""},   // no model: taken from the description
      {"1.3.6.1.4.1.58127.1.99", "VX30 3.1.0", "2"},
  };
  ASSERT_EQ(ModelNameOfObjectId("1.3.6.1.4.1.58127.1.13"), "VX31N");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    ReleaseAll();
    ASSERT_TRUE(Send("1", {kOidMac, "x", "00A01B2C3D4E", kOidNumSim, "i", "2", kOidDescr, "s",
                           c.description},
                     c.enterprise));
    TSnmpThread* s = TrapSlot(1);
    ASSERT_TRUE(WaitUntil([&] { return s->InUse.load(std::memory_order_acquire); }));
    EXPECT_EQ(s->Data.num_sim, c.numSim);
  }
}

TEST_F(TrapReceiver, HostileDatagramsAreDroppedWithALogLine) {
  ASSERT_FALSE(sample_->empty()) << "snmptrap's datagram was not captured";
  // Every cut of a real trap, and random damage to it, is refused or taken
  // whole, never read past its end.
  int malformed = 0;
  for (size_t n = 0; n < sample_->size(); ++n) {
    ReleaseAll();
    std::string cut = sample_->substr(0, n);  // its own buffer: any over-read shows under ASan
    TTrapOutcome r = TakeTrapDatagram(cut, "127.0.0.9");
    EXPECT_NE(r, TTrapOutcome::Taken) << "cut at " << n;
    if (r == TTrapOutcome::Malformed) ++malformed;
  }
  EXPECT_GT(malformed, 0);
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    ReleaseAll();
    std::string d = *sample_;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) d[rng() % d.size()] = static_cast<char>(rng());
    TakeTrapDatagram(d, "127.0.0.9");
  }
  std::string junk(2000, '\0');
  for (char& c : junk) c = static_cast<char>(rng());
  const std::string hostile[] = {
      std::string("\x30\x84\xff\xff\xff\xff\x02\x01\x00", 9),  // length far past the end
      std::string("\x30\x03\x02\x01", 4),                          // truncated
      junk,
      std::string("\x30\x0b\x02\x01\x03\x04\x06public", 13),      // SNMPv3 version, no PDU
  };
  for (const std::string& d : hostile) EXPECT_EQ(TakeTrapDatagram(d, "127.0.0.9"), TTrapOutcome::Malformed);

}

// Every line that shows network text: the bindings line of trap.log, both
// GPS error lines, and the selective log. Control bytes in the trap come out
// as \xNN, so the trap cannot write a line of its own.
TEST_F(TrapReceiver, ControlBytesFromTheNetworkAreEscapedOnEveryLogPath) {
  // A MAC sent as text is paired as it stands, control bytes and all.
  const std::string macText = "0a\x1b" "b2c3d4e5f6";
  testsupport::WriteFile(TestIniName(),
                         "[setting]\nfilter_trap_mac=" + FormatMac(macText) + "\n");
  CreateTrapThread();
  ASSERT_TRUE(Send("17", {kOidRx, "c", "1", kOidMac, "s", macText, kOidDescr, "s",
                          "Router\nforged line 3.0.7", kOidLatitude, "s", "5\nforged gps\rN",
                          "1.3.6.1.4.1.58127.7.3.0", "s", "\n"}));
  ASSERT_TRUE(WaitUntil([] { return InUseCount() == 1; }));
  const std::string trapLog = testsupport::ReadFile(root_->LogDir() + "trap.log");
  const std::string checkLog = CheckLog();
  for (const std::string& text : {trapLog, checkLog}) {
    EXPECT_EQ(text.find("\nforged"), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  }
  const auto lines = TrapLog();
  EXPECT_TRUE(testsupport::HasLine(lines, "Err format gps - code :2 val=5\\x0Aforged gps\\x0DN"));
  EXPECT_TRUE(testsupport::HasLine(lines, "Err format gps:\\x0A"));
  bool bindings = false;
  for (const auto& l : lines)
    bindings = bindings || l.find("description=Router\\x0Aforged line 3.0.7") != std::string::npos;
  EXPECT_TRUE(bindings);
  EXPECT_NE(checkLog.find("mac: 0a:\\x1Bb:2c:3d:4e:5f RemoteSinIP:127.0.0.1"), std::string::npos)
      << checkLog;
}

TEST(TrapDropLog, AtMostOneLineASecondWithTheCountOfTheOthers) {
  testsupport::TempRoot root;
  TDropLog drops;
  auto drop = [&](uint32_t ms) {
    if (drops.Admit(ms)) drops.Write("Err trap from 127.0.0.9 dropped: junk\n");
  };
  drop(0);
  for (uint32_t ms = 10; ms < 1000; ms += 10) drop(ms);  // 99 within the second
  EXPECT_EQ(drops.MsUntilFlush(500), 500);
  drop(1000);
  drops.Flush(1500);  // nothing left to count
  drop(1600);
  drop(1700);
  drops.Flush(1999);
  EXPECT_EQ(drops.MsUntilFlush(1999), 1);
  drops.Flush(2000);
  EXPECT_EQ(drops.MsUntilFlush(2000), -1);
  drop(2100);  // within a second of the count's line
  drops.Flush(3100);
  // The stopwatch wraps: the difference still counts.
  drop(0xFFFFFF00u);
  drop(0xFFFFFF10u);
  drops.Flush(0x000002F0u);
  EXPECT_EQ(root.LogLines("trap.log"),
            (std::vector<std::string>{
                "Err trap from 127.0.0.9 dropped: junk\\x0A",
                "Err trap from 127.0.0.9 dropped: junk\\x0A (99 more dropped without a line)",
                "Err trap: 2 more dropped without a line",
                "Err trap: 1 more dropped without a line",
                "Err trap from 127.0.0.9 dropped: junk\\x0A",
                "Err trap: 1 more dropped without a line",
            }));
}

TEST_F(TrapReceiver, FloodOfJunkCostsALineASecondAndRealTrapsStillArrive) {
  ASSERT_FALSE(sample_->empty()) << "snmptrap's datagram was not captured";
  CreateTrapThread();
  ReleaseAll();
  testsupport::UdpSocket sender("127.0.0.1");
  const int kJunk = 3000;
  for (int i = 0; i < kJunk; ++i) ASSERT_TRUE(sender.SendTo("\x30\x03\x02\x01", "127.0.0.1", port_));
  ASSERT_TRUE(sender.SendTo(*sample_, "127.0.0.1", port_));
  ASSERT_TRUE(WaitUntil([&] { return InUseCount() == 1; }, 10000));

  // Every drop is accounted for: a line of its own or a count in a later
  // line, the last count within about a second after the flood.
  int lines = 0;
  long accounted = 0;
  auto count = [&] {
    lines = 0;
    accounted = 0;
    for (const std::string& l : TrapLog()) {
      if (l.rfind("Err trap", 0) != 0) continue;
      ++lines;
      if (l.rfind("Err trap from 127.0.0.1 dropped: ", 0) == 0) ++accounted;
      const size_t more = l.find(" more dropped without a line");
      if (more != std::string::npos) {
        size_t from = more;
        while (from > 0 && std::isdigit(static_cast<unsigned char>(l[from - 1]))) --from;
        accounted += std::stol(l.substr(from, more - from));
      }
    }
    return accounted == kJunk;
  };
  EXPECT_TRUE(WaitUntil(count, 10000)) << accounted;
  // One line a second at most: the flood took well under a minute.
  EXPECT_LT(lines, 60);
  EXPECT_GE(lines, 2);
}

TEST_F(TrapReceiver, StopWakesTheReceiverAtOnce) {
  CreateTrapThread();
  ASSERT_TRUE(WaitUntil([] { return TrapAliveCountdown.load() == 100; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // well inside its receive wait
  auto t0 = Clock::now();
  FreeTrapThread();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_LT(ms, 500);
  EXPECT_EQ(TrapThread, nullptr);
}

TEST_F(TrapReceiver, FailedBindIsLogged) {
  // Another socket holds the port.
  int blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(port_);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  CreateTrapThread();
  EXPECT_FALSE(TrapThread->Bound());
  FreeTrapThread();
  ::close(blocker);
  EXPECT_TRUE(testsupport::HasLine(root_->RunningLog(),
                                   "ERR trap port " + std::to_string(port_) +
                                       " bind: Address already in use"));
}

}  // namespace
