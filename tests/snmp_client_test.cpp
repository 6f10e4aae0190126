// The GET client against a real net-snmp agent: SNMPv1 and SNMPv2c with a
// community, SNMPv3 at every security level with every algorithm pair, the
// deadline, refused ports, and answers that must not be taken.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "snmp/snmp_client.h"
#include "snmp/v3_message.h"
#include "support/snmpd_fixture.h"

namespace {

using snmp::SnmpGet;
using snmp::TAuthProtocol;
using snmp::TFailure;
using snmp::TGetRequest;
using snmp::TGetResult;
using snmp::TPrivProtocol;
using snmp::TSecurityLevel;
using snmp::TVersion;

constexpr const char* kSysDescr = "1.3.6.1.2.1.1.1.0";
constexpr const char* kSysLocation = "1.3.6.1.2.1.1.6.0";
constexpr const char* kHello = "1.3.6.1.4.1.99999.1.1.0";
constexpr const char* kInteger = "1.3.6.1.4.1.99999.1.2.0";
constexpr const char* kObjectId = "1.3.6.1.4.1.99999.1.3.0";
constexpr const char* kCounter = "1.3.6.1.4.1.99999.1.4.0";
constexpr const char* kTicks = "1.3.6.1.4.1.99999.1.5.0";
constexpr const char* kGauge = "1.3.6.1.4.1.99999.1.6.0";
constexpr const char* kUnknown = "1.3.6.1.4.1.99999.9.9.0";
constexpr const char* kIfHcInOctets = "1.3.6.1.2.1.31.1.1.1.6.1";
constexpr const char* kIpAdEntAddr = "1.3.6.1.2.1.4.20.1.1.127.0.0.1";

// One agent serves every TEST_F in the suite. It is started once in SetUpTestSuite and deleted in
// TearDownTestSuite, so no test may change its state. The helpers are static so the threads and
// relays in the tests can call them.
class SnmpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    agent_ = new testsupport::SnmpdFixture({
        "rocommunity public 127.0.0.0/8",
        "createUser u1 MD5 \"pass1234\" DES \"pass1234\"",
        "createUser u2 SHA \"pass1234\" AES \"pass1234\"",
        "createUser u3 SHA \"pass1234\"",
        "createUser u4",
        "createUser u5 MD5 \"authpass5\" AES \"privpass5\"",
        "createUser u6 SHA \"authpass6\" DES \"privpass6\"",
        "createUser u7 MD5 \"authpass7\"",
        "rouser u1 priv",
        "rouser u2 priv",
        "rouser u3 auth",
        "rouser u4 noauth",
        "rouser u5 priv",
        "rouser u6 priv",
        "rouser u7 auth",
        "sysDescr Router 3.0.7 (2019-05-01)",
        "sysLocation Lab rack 4",
        "override .1.3.6.1.4.1.99999.1.1.0 octet_str \"hello\"",
        "override .1.3.6.1.4.1.99999.1.2.0 integer -42",
        "override .1.3.6.1.4.1.99999.1.3.0 object_id .1.3.6.1.4.1.58127.1.5",
        "override .1.3.6.1.4.1.99999.1.4.0 counter 4294967295",
        "override .1.3.6.1.4.1.99999.1.5.0 timeticks 1234",
        "override .1.3.6.1.4.1.99999.1.6.0 uinteger 77",
    });
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  // If the fixture failed to start, every test stops here with its error text instead of failing
  // later with timeouts.
  void SetUp() override {
    ASSERT_TRUE(agent_->Ok()) << agent_->Error();
  }

  // Builds an SNMPv1 request to the shared agent with the configured community and a 3000 ms
  // deadline. Callers override Version, Host, Port or TimeoutMs afterwards where a test needs it.
  static TGetRequest V1(std::vector<std::string> oids) {
    TGetRequest r;
    r.Host = agent_->Host();
    r.Port = agent_->Port();
    r.Version = TVersion::V1;
    r.Community = "public";
    r.Oids = std::move(oids);
    r.TimeoutMs = 3000;
    return r;
  }
  // Starts from V1, so the host, port, 3000 ms deadline and the OIDs kSysDescr and kHello carry
  // over. The community is set to a text the agent has no rocommunity line for, so only the V3
  // fields can make the call succeed.
  static TGetRequest V3(const std::string& user, TSecurityLevel level,
                        TAuthProtocol auth, const std::string& authPass,
                        TPrivProtocol priv, const std::string& privPass) {
    TGetRequest r = V1({kSysDescr, kHello});
    r.Version = TVersion::V3;
    r.Community = "unused";
    r.V3.UserName = user;
    r.V3.Level = level;
    r.V3.Auth = auth;
    r.V3.AuthPassword = authPass;
    r.V3.Priv = priv;
    r.V3.PrivPassword = privPass;
    return r;
  }

  // Owned by the suite and null outside the span between SetUpTestSuite and TearDownTestSuite.
  static testsupport::SnmpdFixture* agent_;
};
testsupport::SnmpdFixture* SnmpClient::agent_ = nullptr;

// One GET with nine OIDs checks the text form of each value type. It covers octet strings, a
// signed INTEGER, a dotted OBJECT IDENTIFIER, a Counter32 at 4294967295 with no wrap, raw
// TimeTicks and a dotted IpAddress.
TEST_F(SnmpClient, V1GetGivesEveryValueAsText) {
  TGetResult r = SnmpGet(V1({kSysDescr, kSysLocation, kHello, kInteger,
                             kObjectId, kCounter, kTicks, kGauge, kIpAdEntAddr}));
  ASSERT_FALSE(r.Failed) << r.Reason;
  EXPECT_EQ(r.ErrorStatus, 0);
  EXPECT_EQ(r.ErrorIndex, 0);
  ASSERT_EQ(r.VarBinds.size(), 9u);
  EXPECT_EQ(r.VarBinds[0].Oid, kSysDescr);  // in request order
  EXPECT_EQ(r.ValueOf(kSysDescr), "Router 3.0.7 (2019-05-01)");
  EXPECT_EQ(r.ValueOf(kSysLocation), "Lab rack 4");
  EXPECT_EQ(r.ValueOf(kHello), "hello");
  EXPECT_EQ(r.ValueOf(kInteger), "-42");
  EXPECT_EQ(r.ValueOf(kObjectId), "1.3.6.1.4.1.58127.1.5");
  EXPECT_EQ(r.ValueOf(kCounter), "4294967295");
  EXPECT_EQ(r.Find(kCounter)->Type, snmp::tag::Counter32);
  EXPECT_EQ(r.ValueOf(kTicks), "1234");
  EXPECT_EQ(r.ValueOf(kGauge), "77");
  EXPECT_EQ(r.ValueOf(kIpAdEntAddr), "127.0.0.1");
  EXPECT_EQ(r.Find(kIpAdEntAddr)->Type, snmp::tag::IpAddress);
  // ValueOf gives empty text both for an absent OID and for an empty value, so the tests use Find
  // when they must tell the two apart.
  EXPECT_EQ(r.ValueOf("1.3.6.1.2.1.1.99.0"), "");  // not in the answer
  // Staying under the deadline shows the call returned on the answer rather than waiting out the
  // timeout.
  EXPECT_LT(r.ElapsedMs, 3000u);
}

// In v1 one unknown OID fails the whole PDU. The call itself does not fail: the error comes back
// in ErrorStatus and ErrorIndex. ErrorIndex counts from 1, so kUnknown in third place gives 3.
TEST_F(SnmpClient, V1UnknownOidGivesNoSuchNameWithItsIndex) {
  TGetResult r =
      SnmpGet(V1({kSysDescr, kHello, kUnknown, kSysLocation, kInteger}));
  ASSERT_FALSE(r.Failed) << r.Reason;
  EXPECT_EQ(r.ErrorStatus, snmp::errstat::NoSuchName);
  EXPECT_EQ(r.ErrorIndex, 3);
}

// The agent stays silent for a community it does not know, so only the deadline ends the call.
// ElapsedMs must fall in 400..599 ms, and Reason must not echo the community text.
TEST_F(SnmpClient, V1WrongCommunityTimesOutAtTheDeadline) {
  TGetRequest q = V1({kSysDescr});
  q.Community = "private";
  q.TimeoutMs = 400;
  TGetResult r = SnmpGet(q);
  EXPECT_TRUE(r.Failed);
  EXPECT_EQ(r.Failure, TFailure::Timeout);
  EXPECT_GE(r.ElapsedMs, 400u);
  EXPECT_LT(r.ElapsedMs, 600u);
  EXPECT_EQ(r.Reason.find("private"), std::string::npos);
}

// v2c reports an unknown OID per varbind as noSuchObject instead of failing the PDU. The Counter64
// is checked only as a non-empty run of decimal digits, because its value comes from the agent.
TEST_F(SnmpClient, V2cGivesCounter64InDecimal) {
  TGetRequest q = V1({kIfHcInOctets, kUnknown});
  q.Version = TVersion::V2c;
  TGetResult r = SnmpGet(q);
  ASSERT_FALSE(r.Failed) << r.Reason;
  ASSERT_EQ(r.VarBinds.size(), 2u);
  EXPECT_EQ(r.VarBinds[0].Type, snmp::tag::Counter64);
  EXPECT_FALSE(r.VarBinds[0].Value.empty());
  EXPECT_EQ(r.VarBinds[0].Value.find_first_not_of("0123456789"),
            std::string::npos);
  EXPECT_EQ(r.VarBinds[1].Type, snmp::tag::NoSuchObject);
  EXPECT_EQ(r.VarBinds[1].Value, "");
}

// Each case uses a user from the agent setup with the keys it was created with. For AuthNoPriv and
// NoAuthNoPriv, the protocol fields the level does not use are still filled, and their passwords
// are empty. Success then shows the client ignores fields its level does not need.
TEST_F(SnmpClient, V3EveryLevelAndAlgorithmPair) {
  struct {
    const char* User;
    TSecurityLevel Level;
    TAuthProtocol Auth;
    const char* AuthPass;
    TPrivProtocol Priv;
    const char* PrivPass;
  } cases[] = {
      {"u1", TSecurityLevel::AuthPriv, TAuthProtocol::Md5, "pass1234",
       TPrivProtocol::Des, "pass1234"},
      {"u2", TSecurityLevel::AuthPriv, TAuthProtocol::Sha1, "pass1234",
       TPrivProtocol::Aes128, "pass1234"},
      {"u5", TSecurityLevel::AuthPriv, TAuthProtocol::Md5, "authpass5",
       TPrivProtocol::Aes128, "privpass5"},
      {"u6", TSecurityLevel::AuthPriv, TAuthProtocol::Sha1, "authpass6",
       TPrivProtocol::Des, "privpass6"},
      {"u3", TSecurityLevel::AuthNoPriv, TAuthProtocol::Sha1, "pass1234",
       TPrivProtocol::Des, ""},
      {"u7", TSecurityLevel::AuthNoPriv, TAuthProtocol::Md5, "authpass7",
       TPrivProtocol::Des, ""},
      {"u4", TSecurityLevel::NoAuthNoPriv, TAuthProtocol::Md5, "",
       TPrivProtocol::Des, ""},
  };
  for (const auto& c : cases) {
    TGetRequest q =
        V3(c.User, c.Level, c.Auth, c.AuthPass, c.Priv, c.PrivPass);
    q.Oids = {kSysDescr, kUnknown, kHello};
    TGetResult r = SnmpGet(q);
    // SCOPED_TRACE covers every assertion after it in the loop body, so a failing check names the
    // user.
    SCOPED_TRACE(c.User);
    // The failure kind is printed next to Reason so a broken case shows which stage went wrong.
    ASSERT_FALSE(r.Failed) << snmp::FailureName(r.Failure) << ": " << r.Reason;
    EXPECT_EQ(r.ErrorStatus, 0);
    EXPECT_EQ(r.ValueOf(kSysDescr), "Router 3.0.7 (2019-05-01)");
    EXPECT_EQ(r.ValueOf(kHello), "hello");
    // SNMPv3 answers an unknown OID with noSuchObject, shown as empty text.
    ASSERT_NE(r.Find(kUnknown), nullptr);
    EXPECT_EQ(r.Find(kUnknown)->Type, snmp::tag::NoSuchObject);
    EXPECT_EQ(r.ValueOf(kUnknown), "");
  }
}

// The agent rejects each of these cases with a report rather than staying silent. So the client
// must return TFailure::Auth well before the 1500 ms deadline, with a Reason that explains the
// report but holds no password text.
TEST_F(SnmpClient, V3AuthenticationFailuresAreReportedWithoutSecrets) {
  struct {
    const char* Name;
    TGetRequest Req;
    TFailure Expected;
    const char* ReasonPart;
  } cases[] = {
      {"wrong auth password",
       V3("u3", TSecurityLevel::AuthNoPriv, TAuthProtocol::Sha1, "wrongpass99",
          TPrivProtocol::Des, ""),
       TFailure::Auth, "wrong digest"},
      {"wrong auth protocol",
       V3("u3", TSecurityLevel::AuthNoPriv, TAuthProtocol::Md5, "pass1234",
          TPrivProtocol::Des, ""),
       TFailure::Auth, "wrong digest"},
      {"unknown user",
       V3("nobody", TSecurityLevel::AuthNoPriv, TAuthProtocol::Md5,
          "wrongpass99", TPrivProtocol::Des, ""),
       TFailure::Auth, "unknown user name"},
      {"level above the user's keys",
       V3("u3", TSecurityLevel::AuthPriv, TAuthProtocol::Sha1, "pass1234",
          TPrivProtocol::Aes128, "wrongpass99"),
       TFailure::Auth, "unsupported security level"},
  };
  // The loop takes a non-const reference because it sets TimeoutMs on each stored request.
  for (auto& c : cases) {
    c.Req.TimeoutMs = 1500;
    TGetResult r = SnmpGet(c.Req);
    SCOPED_TRACE(c.Name);
    EXPECT_TRUE(r.Failed);
    EXPECT_EQ(r.Failure, c.Expected) << r.Reason;
    EXPECT_NE(r.Reason.find(c.ReasonPart), std::string::npos) << r.Reason;
    EXPECT_EQ(r.Reason.find("wrongpass99"), std::string::npos);
    EXPECT_EQ(r.Reason.find("pass1234"), std::string::npos);
    // 1000 ms against a 1500 ms deadline separates an answered report from a wait to the end.
    EXPECT_LT(r.ElapsedMs, 1000u);  // a report, not a timeout
  }
  // A wrong privacy password is only noticed by the agent when the
  // decrypted PDU does not parse; either way the call fails.
  TGetRequest q = V3("u2", TSecurityLevel::AuthPriv, TAuthProtocol::Sha1,
                     "pass1234", TPrivProtocol::Aes128, "wrongpass99");
  // Only the failure and the absence of the password are checked, not the kind or the time. The
  // short deadline keeps the test quick if the agent stays silent.
  q.TimeoutMs = 800;
  TGetResult r = SnmpGet(q);
  EXPECT_TRUE(r.Failed);
  EXPECT_EQ(r.Reason.find("wrongpass99"), std::string::npos);
}

// A password that the level needs but is empty is caught before anything is sent. The call fails
// as BadRequest in under 200 ms. Reason names the empty password but never quotes the other one,
// which the search for "secret" checks.
TEST_F(SnmpClient, V3EmptyPasswordFailsAtOnceWithoutNamingSecrets) {
  struct {
    TSecurityLevel Level;
    const char* AuthPass;
    const char* PrivPass;
    const char* ReasonPart;
  } cases[] = {
      {TSecurityLevel::AuthNoPriv, "", "", "authentication password is empty"},
      {TSecurityLevel::AuthPriv, "", "secret-priv-pw",
       "authentication password is empty"},
      {TSecurityLevel::AuthPriv, "secret-auth-pw", "",
       "privacy password is empty"},
  };
  for (const auto& c : cases) {
    // Which user is chosen does not matter here, since no packet reaches the agent.
    TGetRequest q = V3("u1", c.Level, TAuthProtocol::Md5, c.AuthPass,
                       TPrivProtocol::Des, c.PrivPass);
    TGetResult r = SnmpGet(q);
    EXPECT_TRUE(r.Failed);
    EXPECT_EQ(r.Failure, TFailure::BadRequest);
    EXPECT_NE(r.Reason.find(c.ReasonPart), std::string::npos) << r.Reason;
    EXPECT_EQ(r.Reason.find("secret"), std::string::npos) << r.Reason;
    EXPECT_LT(r.ElapsedMs, 200u);  // no network at all
  }
}

TEST_F(SnmpClient, InvalidOidTextIsABadRequest) {
  // The doubled dot makes an empty sub-identifier, and it fails the whole request even though
  // kSysDescr beside it is valid. Reason quotes the bad text so the caller can find it.
  TGetResult r = SnmpGet(V1({kSysDescr, "1.3.6..1"}));
  EXPECT_TRUE(r.Failed);
  EXPECT_EQ(r.Failure, TFailure::BadRequest);
  EXPECT_NE(r.Reason.find("1.3.6..1"), std::string::npos);
}

// 24 threads make 4 calls each, and t % 3 picks v1, SHA/AES v3 or MD5/DES v3, giving 96 GETs
// against one agent. Each failure or wrong value is counted atomically, and the total must be
// zero, so concurrent calls must not disturb each other.
TEST_F(SnmpClient, ManyThreadsAtOnce) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 4; ++i) {
        TGetRequest q =
            t % 3 == 0 ? V1({kHello})
            : t % 3 == 1
                ? V3("u2", TSecurityLevel::AuthPriv, TAuthProtocol::Sha1,
                     "pass1234", TPrivProtocol::Aes128, "pass1234")
                : V3("u1", TSecurityLevel::AuthPriv, TAuthProtocol::Md5,
                     "pass1234", TPrivProtocol::Des, "pass1234");
        // A longer deadline than the default leaves room for the agent under this load.
        q.TimeoutMs = 5000;
        TGetResult r = SnmpGet(q);
        if (r.Failed || r.ValueOf(kHello) != "hello") ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- Peers that do not behave --------------------------------------------

TEST(SnmpClientDeadline, SilentPeerTimesOutAtTheDeadline) {
  // A bound socket that never answers. Both versions must time out within 300..449 ms, so v3
  // discovery spends the same deadline instead of adding its own.
  testsupport::UdpSocket silent(testsupport::TestLoopbackHost(1));
  ASSERT_TRUE(silent.Ok());
  for (TVersion v : {TVersion::V1, TVersion::V3}) {
    TGetRequest q;
    q.Host = testsupport::TestLoopbackHost(1);
    q.Port = silent.Port();
    q.Version = v;
    q.Community = "public";
    q.V3.UserName = "u1";
    q.V3.Level = TSecurityLevel::AuthPriv;
    // The V3 fields are also set on the V1 run and simply go unused there. The auth and privacy
    // protocols keep their defaults.
    q.V3.AuthPassword = q.V3.PrivPassword = "pass1234";
    q.Oids = {kSysDescr};
    q.TimeoutMs = 300;
    TGetResult r = SnmpGet(q);
    EXPECT_TRUE(r.Failed);
    EXPECT_EQ(r.Failure, TFailure::Timeout) << r.Reason;
    EXPECT_GE(r.ElapsedMs, 300u);
    EXPECT_LT(r.ElapsedMs, 450u);
  }
}

TEST(SnmpClientDeadline, ClosedPortIsRefusedFast) {
  std::string host = testsupport::TestLoopbackHost(2);
  // Nothing listens on this port. A result of 0 is treated as no port found.
  uint16_t port = testsupport::FreeUdpPort(host);
  ASSERT_NE(port, 0);
  TGetRequest q;
  q.Host = host;
  q.Port = port;
  q.Community = "public";
  q.Oids = {kSysDescr};
  q.TimeoutMs = 5000;
  // The deadline is 5000 ms, but the refusal must arrive in under 1000 ms, so the client must not
  // wait for the deadline.
  TGetResult r = SnmpGet(q);
  EXPECT_TRUE(r.Failed);
  EXPECT_EQ(r.Failure, TFailure::Refused) << r.Reason;
  EXPECT_LT(r.ElapsedMs, 1000u);
}

// A peer that answers each GET first with a response to another request-id
// and then with the right one.
TEST(SnmpClientDeadline, AnswerToAnotherRequestIdIsDiscarded) {
  std::string host = testsupport::TestLoopbackHost(3);
  testsupport::UdpSocket peer(host);
  ASSERT_TRUE(peer.Ok());
  std::thread fake([&peer] {
    std::string dgram, fromHost, error, wire;
    uint16_t fromPort = 0;
    // Gives up after 3000 ms if no request arrives, so join cannot hang.
    if (!peer.Receive(dgram, 3000, &fromHost, &fromPort)) return;
    snmp::TCommunityMessage m;
    if (!snmp::DecodeCommunityMessage(dgram, m, error)) return;
    // Reusing the decoded request keeps its version, community and varbind OIDs. Only the PDU type
    // and values change.
    m.Pdu.Type = snmp::tag::GetResponse;
    // The client sees the stale answer, garbage, the fresh answer, then garbage again. It must
    // skip the first two and stop at the fresh one.
    for (const char* value : {"stale", "fresh"}) {
      snmp::TCommunityMessage answer = m;
      // XOR with 0x55 always changes the id. For example, 1000 becomes 957.
      if (std::string(value) == "stale") answer.Pdu.RequestId ^= 0x55;
      for (auto& vb : answer.Pdu.VarBinds) {
        vb.Type = snmp::tag::OctetString;
        vb.Value = value;
      }
      if (snmp::EncodeCommunityMessage(answer, wire, error))
        peer.SendTo(wire, fromHost, fromPort);
      // A datagram that is no SNMP message at all, in between.
      peer.SendTo("garbage", fromHost, fromPort);
    }
  });
  TGetRequest q;
  q.Host = host;
  q.Port = peer.Port();
  q.Community = "public";
  q.Oids = {kSysDescr};
  q.TimeoutMs = 3000;
  TGetResult r = SnmpGet(q);
  // The thread is joined before any ASSERT can return, so no joinable std::thread is destroyed,
  // which would call std::terminate.
  fake.join();
  ASSERT_FALSE(r.Failed) << r.Reason;
  EXPECT_EQ(r.ValueOf(kSysDescr), "fresh");
}

// A peer whose answer carries one value the decoder cannot read (an
// INTEGER of 2^64-1 in nine octets) between two good ones: the answer
// stands, with an empty text for that OID only.
TEST(SnmpClientDeadline, UndecodableValueLeavesTheRestOfTheAnswer) {
  std::string host = testsupport::TestLoopbackHost(8);
  testsupport::UdpSocket peer(host);
  ASSERT_TRUE(peer.Ok());
  std::thread fake([&peer] {
    std::string dgram, fromHost, error;
    uint16_t fromPort = 0;
    // Same 3000 ms limit so the thread ends even without a request.
    if (!peer.Receive(dgram, 3000, &fromHost, &fromPort)) return;
    snmp::TCommunityMessage m;
    if (!snmp::DecodeCommunityMessage(dgram, m, error)) return;
    std::string list;
    // Each varbind keeps the request's OID. Only the one at index 1, the second, gets the
    // unreadable INTEGER.
    for (size_t i = 0; i < m.Pdu.VarBinds.size(); ++i) {
      std::string oid;
      // The error from BerOid goes unchecked here; these OIDs came from a message that just
      // decoded.
      snmp::BerOid(m.Pdu.VarBinds[i].Oid, oid, error);
      const std::string value =
          i == 1 ? snmp::BerTlv(snmp::tag::Integer, std::string("\x00", 1) + std::string(8, '\xFF'))
                 : snmp::BerTlv(snmp::tag::OctetString, "fine");
      list += snmp::BerTlv(snmp::tag::Sequence, oid + value);
    }
    // The request id is copied so the client takes the answer. Error-status and error-index are
    // both 0.
    const std::string pdu = snmp::BerTlv(
        snmp::tag::GetResponse, snmp::BerInteger(m.Pdu.RequestId) + snmp::BerInteger(0) +
                                    snmp::BerInteger(0) + snmp::BerTlv(snmp::tag::Sequence, list));
    // Version 0 is SNMPv1 on the wire, matching the request's community form.
    peer.SendTo(snmp::BerTlv(snmp::tag::Sequence, snmp::BerInteger(0) +
                                                      snmp::BerTlv(snmp::tag::OctetString, "public") +
                                                      pdu),
                fromHost, fromPort);
  });
  TGetRequest q;
  q.Host = host;
  q.Port = peer.Port();
  q.Community = "public";
  q.Oids = {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.1.5.0"};
  q.TimeoutMs = 3000;
  TGetResult r = SnmpGet(q);
  fake.join();
  ASSERT_FALSE(r.Failed) << r.Reason;
  EXPECT_LT(r.ElapsedMs, 3000u);
  ASSERT_EQ(r.VarBinds.size(), 3u);
  EXPECT_EQ(r.ValueOf("1.3.6.1.2.1.1.1.0"), "fine");
  // Only the second OID comes back empty, and all three varbinds remain.
  EXPECT_EQ(r.ValueOf("1.3.6.1.2.1.1.2.0"), "");
  EXPECT_EQ(r.ValueOf("1.3.6.1.2.1.1.5.0"), "fine");
}

TEST(SnmpClientDeadline, OnlyGarbageGivesADecodeFailureAtTheDeadline) {
  std::string host = testsupport::TestLoopbackHost(4);
  testsupport::UdpSocket peer(host);
  ASSERT_TRUE(peer.Ok());
  std::thread fake([&peer] {
    std::string dgram, fromHost;
    uint16_t fromPort = 0;
    if (peer.Receive(dgram, 3000, &fromHost, &fromPort))
      peer.SendTo(std::string("\x30\x03\x02\x01", 4), fromHost, fromPort);
  });
  TGetRequest q;
  q.Host = host;
  q.Port = peer.Port();
  q.Community = "public";
  q.Oids = {kSysDescr};
  q.TimeoutMs = 300;
  TGetResult r = SnmpGet(q);
  fake.join();
  EXPECT_TRUE(r.Failed);
  // The client keeps waiting for a valid answer until the deadline. It then reports Decode rather
  // than Timeout, because it did receive something, just nothing readable.
  EXPECT_EQ(r.Failure, TFailure::Decode) << r.Reason;
  EXPECT_GE(r.ElapsedMs, 300u);
}

// ---- Through a relay in front of the real agent --------------------------

// Relays datagrams between one client and the agent; `edit` turns each
// answer of the agent into what the client gets.
class Relay {
 public:
  using Edit = std::function<std::vector<std::string>(const std::string&)>;
  // front_ takes datagrams from the client and back_ talks to the agent, both bound on host.
  Relay(const std::string& host, const std::string& agentHost,
        uint16_t agentPort, Edit edit)
      : front_(host), back_(host), edit_(std::move(edit)) {
    // One thread does all the relaying. agentHost and agentPort are copied in because the
    // constructor's arguments go out of scope. The client address is whatever sent last on front_,
    // so one Relay serves one client at a time.
    thread_ = std::thread([this, agentHost, agentPort] {
      std::string clientHost;
      uint16_t clientPort = 0;
      while (!stop_) {
        // The 20 ms poll timeout lets the loop notice stop_ quickly, so the destructor's join
        // waits about that long at most.
        pollfd p[2] = {{front_.Fd(), POLLIN, 0}, {back_.Fd(), POLLIN, 0}};
        if (::poll(p, 2, 20) <= 0) continue;
        std::string d;
        if ((p[0].revents & POLLIN) &&
            front_.Receive(d, 0, &clientHost, &clientPort)) {
          // Counts datagrams passed to the agent; the tests compare this count with how many sends
          // they expect.
          ++requests_;
          back_.SendTo(d, agentHost, agentPort);
        }
        if ((p[1].revents & POLLIN) && back_.Receive(d, 0))
          for (const std::string& out : edit_(d))
            front_.SendTo(out, clientHost, clientPort);
      }
    });
  }
  ~Relay() {
    // stop_ is set before join so the loop ends. The sockets are members destroyed after the
    // destructor body, so they outlive the thread.
    stop_ = true;
    thread_.join();
  }
  uint16_t Port() const { return front_.Port(); }
  int Requests() const { return requests_; }

 private:
  testsupport::UdpSocket front_, back_;
  Edit edit_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  // Declared last, so the thread starts only after the sockets, edit_ and the atomics it uses are
  // built.
  std::thread thread_;
};

// Before each answer the relay sends the previous answer again.
Relay::Edit ReplayPrevious() {
  // The shared_ptr lets every copy of the std::function share one last answer. For answers A then
  // B the client gets A, then A followed by B.
  auto previous = std::make_shared<std::string>();
  return [previous](const std::string& answer) {
    std::vector<std::string> out;
    if (!previous->empty()) out.push_back(*previous);
    out.push_back(answer);
    *previous = answer;
    return out;
  };
}

// The first block sends two v1 GETs through the relay, so the second one sees the first answer
// before its own. The client must match on request id and skip the old answer.
TEST_F(SnmpClient, LateDuplicateOfAnEarlierAnswerIsIgnored) {
  const std::string host = testsupport::TestLoopbackHost(5);
  {
    Relay relay(host, agent_->Host(), agent_->Port(), ReplayPrevious());
    TGetRequest q = V1({kSysDescr});
    q.Host = host;
    q.Port = relay.Port();
    TGetResult first = SnmpGet(q);
    ASSERT_FALSE(first.Failed) << first.Reason;
    q.Oids = {kSysLocation};
    TGetResult second = SnmpGet(q);  // receives the first answer again first
    ASSERT_FALSE(second.Failed) << second.Reason;
    EXPECT_EQ(second.ValueOf(kSysLocation), "Lab rack 4");
    // kSysDescr is absent, which shows nothing from the replayed answer got into the result.
    EXPECT_EQ(second.Find(kSysDescr), nullptr);
  }
  {
    // SNMPv3: the discovery report comes again just before the answer.
    Relay relay(host, agent_->Host(), agent_->Port(), ReplayPrevious());
    TGetRequest q = V3("u2", TSecurityLevel::AuthPriv, TAuthProtocol::Sha1,
                       "pass1234", TPrivProtocol::Aes128, "pass1234");
    q.Host = host;
    q.Port = relay.Port();
    TGetResult r = SnmpGet(q);
    ASSERT_FALSE(r.Failed) << r.Reason;
    EXPECT_EQ(r.ValueOf(kHello), "hello");
    // Two requests mean discovery plus one GET. The replayed discovery report before the answer
    // must not cause a resend.
    EXPECT_EQ(relay.Requests(), 2);
  }
}

TEST_F(SnmpClient, V3ResendsOnceAfterNotInTimeWindow) {
  // The relay hides the agent's clock in the discovery report, so the first
  // authenticated request is out of the time window.
  Relay relay(
      testsupport::TestLoopbackHost(6), agent_->Host(), agent_->Port(),
      [](const std::string& answer) -> std::vector<std::string> {
        // Anything that is not an unauthenticated, decodable v3 message passes unchanged. So only
        // the discovery report is edited, and the authenticated notInTimeWindow report reaches the
        // client as the agent sent it.
        snmp::TV3Message m;
        snmp::TScopedPdu s;
        std::string error, wire;
        if (!snmp::DecodeV3Message(answer, m, error) ||
            (m.Flags & snmp::msgflag::Auth) ||
            !snmp::DecodeScopedPdu(m.Data, false, s, error))
          return {answer};
        snmp::TUsmSecurity usm = m.Usm;
        // With boots and time at zero, the client's first authenticated request falls outside the
        // agent's time window.
        usm.EngineBoots = 0;
        usm.EngineTime = 0;
        // Re-encoded with the same msgID and flags, and with no authentication key, since the
        // report is unauthenticated.
        if (!snmp::EncodeV3Message(m.MsgId, m.Flags, usm, s, nullptr, 0, wire,
                                   error))
          return {answer};
        return {wire};
      });
  // The loop variable is a copy because Host and Port are changed on it.
  for (TGetRequest q :
       {V3("u3", TSecurityLevel::AuthNoPriv, TAuthProtocol::Sha1, "pass1234",
           TPrivProtocol::Des, ""),
        V3("u1", TSecurityLevel::AuthPriv, TAuthProtocol::Md5, "pass1234",
           TPrivProtocol::Des, "pass1234")}) {
    q.Host = testsupport::TestLoopbackHost(6);
    q.Port = relay.Port();
    int before = relay.Requests();
    TGetResult r = SnmpGet(q);
    ASSERT_FALSE(r.Failed) << r.Reason;
    EXPECT_EQ(r.ValueOf(kHello), "hello");
    // Exactly three datagrams: the client resends once after notInTimeWindow and does not keep
    // retrying.
    EXPECT_EQ(relay.Requests() - before, 3);  // discovery, request, resend
  }
}

}  // namespace
