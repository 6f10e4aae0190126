// Trap decoding of datagrams sent by the real net-snmp trap sender.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "snmp/trap_decode.h"
#include "support/snmpd_fixture.h"

extern char** environ;

namespace {

// Runs snmptrap (no shell) with `dir` as its configuration and persistent
// folder, so it reads and writes nothing of the system's.
int RunSnmptrap(const std::string& dir, const std::vector<std::string>& args) {
  // "-M /dev/null" and an empty "-m" load no MIB files, so every OID and trap argument the tests
  // pass must be numeric.
  std::vector<std::string> all = {"snmptrap", "-M", "/dev/null", "-m", ""};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Each argv entry points into `all` through the non-const data(), so `all` must outlive the
  // spawn; the list ends with the null pointer that posix_spawnp requires.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child receives only these three variables, so the configuration and persistent state that
  // snmptrap sees are all under `dir`.
  std::vector<std::string> envText = {"SNMP_PERSISTENT_DIR=" + dir,
                                      "SNMPCONFPATH=" + dir, "HOME=" + dir};
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // A spawn failure, for example no snmptrap on the search path, is reported as -1 without any
  // waiting.
  if (::posix_spawnp(&pid, "snmptrap", nullptr, nullptr, argv.data(),
                     envp.data()) != 0)
    return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Only a normal exit gives its code; a child ended by a signal also gives -1, so the tests'
  // check for 0 catches both cases.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SnmpTrapDecode : public ::testing::Test {
 protected:
  // host_ is declared before sock_, so it is already set when sock_ is built from it.
  SnmpTrapDecode() : host_(testsupport::TestLoopbackHost(7)), sock_(host_) {
    // mkdtemp replaces the X's in place; if it fails, dir_ stays empty and SendAndReceive records
    // a failure.
    char tmpl[] = "/tmp/quorvel-snmptrap-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  }
  ~SnmpTrapDecode() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string Target() const {
    return host_ + ":" + std::to_string(sock_.Port());
  }
  // Sends with snmptrap and returns the datagram the socket received.
  std::string SendAndReceive(const std::vector<std::string>& args) {
    // EXPECT is used instead of ASSERT because ASSERT cannot return from a function that returns a
    // value; after a failure the datagram may be empty, and the test's decode assertion then stops
    // it.
    EXPECT_FALSE(dir_.empty());
    EXPECT_EQ(RunSnmptrap(dir_, args), 0);
    std::string dgram;
    EXPECT_TRUE(sock_.Receive(dgram, 3000));
    return dgram;
  }
  std::string host_;
  testsupport::UdpSocket sock_;
  std::string dir_;
};

// v1 arguments after the target are the enterprise, agent address, generic trap, specific trap and
// uptime, followed by OID/type/value triples (c Counter32, x hex octets, s string, i integer, o
// OID, a IP address).
TEST_F(SnmpTrapDecode, V1TrapGivesEveryField) {
  std::string d = SendAndReceive(
      {"-v1", "-c", "trapcomm", Target(), ".1.3.6.1.4.1.58127.1.5",
       "10.20.30.40", "6", "17", "4321",
       ".1.3.6.1.2.1.2.2.1.10.2", "c", "1200",
       ".1.3.6.1.2.1.2.2.1.16.2", "c", "560",
       ".1.3.6.1.2.1.2.2.1.6.1", "x", "00A01B2C3D4E",
       ".1.3.6.1.2.1.1.1.0", "s", "Router 3.0.7",
       ".1.3.6.1.4.1.58127.4.5.0", "i", "-71",
       ".1.3.6.1.4.1.58127.9.1.0", "o", ".1.3.6.1.4.1.58127.1.5",
       ".1.3.6.1.4.1.58127.9.2.0", "a", "192.168.7.1"});
  snmp::TTrapMessage t;
  std::string error;
  // Decoded OIDs lose the leading dot of the arguments, so ".1.3.6.1.4.1.58127.1.5" comes back as
  // "1.3.6.1.4.1.58127.1.5".
  ASSERT_TRUE(snmp::DecodeTrap(d, t, error)) << error;
  EXPECT_EQ(t.Version, snmp::TVersion::V1);
  EXPECT_EQ(t.Community, "trapcomm");
  EXPECT_EQ(t.Enterprise, "1.3.6.1.4.1.58127.1.5");
  EXPECT_EQ(t.AgentAddress, "10.20.30.40");
  EXPECT_EQ(t.GenericTrap, 6);
  EXPECT_EQ(t.SpecificTrap, 17);
  EXPECT_EQ(t.TimeStamp, 4321u);
  ASSERT_EQ(t.VarBinds.size(), 7u);
  EXPECT_EQ(t.VarBinds[0].Oid, "1.3.6.1.2.1.2.2.1.10.2");
  EXPECT_EQ(t.VarBinds[0].Type, snmp::tag::Counter32);
  EXPECT_EQ(t.VarBinds[0].Value, "1200");
  EXPECT_EQ(t.VarBinds[1].Value, "560");
  // The string is built with an explicit length of 6 so that the leading zero octet takes part in
  // the comparison.
  EXPECT_EQ(t.VarBinds[2].Value,
            std::string("\x00\xA0\x1B\x2C\x3D\x4E", 6));  // raw MAC octets
  EXPECT_EQ(t.VarBinds[3].Value, "Router 3.0.7");
  EXPECT_EQ(t.VarBinds[4].Value, "-71");
  EXPECT_EQ(t.VarBinds[5].Value, "1.3.6.1.4.1.58127.1.5");
  EXPECT_EQ(t.VarBinds[6].Value, "192.168.7.1");
  // A v1 trap carries no trap OID binding, so TrapOid stays empty.
  EXPECT_TRUE(t.TrapOid.empty());
}

TEST_F(SnmpTrapDecode, V1TrapWithoutBindings) {
  // Generic trap 0 with no triples checks that an empty binding list decodes to no VarBinds.
  std::string d = SendAndReceive({"-v1", "-c", "public", Target(),
                                  ".1.3.6.1.4.1.58127", "127.0.0.1", "0", "0",
                                  "0"});
  snmp::TTrapMessage t;
  std::string error;
  ASSERT_TRUE(snmp::DecodeTrap(d, t, error)) << error;
  EXPECT_TRUE(t.VarBinds.empty());
  EXPECT_EQ(t.GenericTrap, 0);
}

TEST_F(SnmpTrapDecode, V2cTrapGivesBindingsAndTrapOid) {
  // For v2c the first argument is the uptime and the second the trap OID; the sender puts
  // sysUpTime.0 and snmpTrapOID.0 bindings ahead of the one given, which is why three bindings are
  // expected.
  std::string d = SendAndReceive({"-v2c", "-c", "public", Target(), "777",
                                  ".1.3.6.1.4.1.58127.0.3",
                                  ".1.3.6.1.2.1.2.2.1.6.1", "x", "00A01B2C3D4E"});
  snmp::TTrapMessage t;
  std::string error;
  ASSERT_TRUE(snmp::DecodeTrap(d, t, error)) << error;
  EXPECT_EQ(t.Version, snmp::TVersion::V2c);
  EXPECT_EQ(t.Community, "public");
  EXPECT_EQ(t.TrapOid, "1.3.6.1.4.1.58127.0.3");
  EXPECT_TRUE(t.Enterprise.empty());
  EXPECT_TRUE(t.AgentAddress.empty());
  ASSERT_EQ(t.VarBinds.size(), 3u);
  EXPECT_EQ(t.VarBinds[0].Oid, "1.3.6.1.2.1.1.3.0");  // sysUpTime.0
  EXPECT_EQ(t.VarBinds[0].Value, "777");
  EXPECT_EQ(t.VarBinds[1].Oid, snmp::kSnmpTrapOid);
  EXPECT_EQ(t.VarBinds[2].Value, std::string("\x00\xA0\x1B\x2C\x3D\x4E", 6));
}

TEST_F(SnmpTrapDecode, V3TrapIsRefused) {
  // -e gives the engine ID that the sender needs for v3; the decoder has to refuse the message
  // with exactly this text.
  std::string d = SendAndReceive({"-v3", "-u", "trapuser", "-l", "noAuthNoPriv",
                                  "-e", "0x8000000001020304", Target(), "0",
                                  ".1.3.6.1.4.1.58127.0.3"});
  snmp::TTrapMessage t;
  std::string error;
  EXPECT_FALSE(snmp::DecodeTrap(d, t, error));
  EXPECT_EQ(error, "SNMPv3 trap not supported");
}

// No socket is used here: each datagram is encoded locally, with a PDU type that its version's
// trap rule does not accept.
TEST(SnmpTrapDecodeOther, NonTrapDatagramsAreRefused) {
  struct {
    const char* Name;
    snmp::TVersion Version;
    uint8_t PduType;
    const char* Error;
  } cases[] = {
      {"v1 GetRequest", snmp::TVersion::V1, snmp::tag::GetRequest,
       "without Trap-PDU"},
      {"v1 GetResponse", snmp::TVersion::V1, snmp::tag::GetResponse,
       "without Trap-PDU"},
      {"v2c trap PDU type in v1", snmp::TVersion::V1, snmp::tag::TrapV2,
       "without Trap-PDU"},
      {"v1 Trap-PDU in v2c", snmp::TVersion::V2c, snmp::tag::TrapV1,
       "without SNMPv2-Trap-PDU"},
      {"v2c inform", snmp::TVersion::V2c, snmp::tag::InformRequest,
       "without SNMPv2-Trap-PDU"},
  };
  // Every case carries the same enterprise, agent address and binding, so the only difference is
  // the PDU type and the version; the error is matched as a substring.
  for (const auto& c : cases) {
    snmp::TCommunityMessage m;
    m.Version = c.Version;
    m.Community = "public";
    m.Pdu.Type = c.PduType;
    m.Pdu.Enterprise = "1.3.6.1.4.1.58127";
    m.Pdu.AgentAddress = "1.2.3.4";
    m.Pdu.VarBinds = {{"1.3.6.1.2.1.1.1.0", snmp::tag::OctetString, "x"}};
    std::string wire, error;
    ASSERT_TRUE(snmp::EncodeCommunityMessage(m, wire, error)) << error;
    snmp::TTrapMessage t;
    EXPECT_FALSE(snmp::DecodeTrap(wire, t, error)) << c.Name;
    EXPECT_NE(error.find(c.Error), std::string::npos) << c.Name << ": " << error;
  }
  snmp::TTrapMessage t;
  std::string error;
  // Bytes that are not BER at all must also fail and leave a non-empty reason.
  EXPECT_FALSE(snmp::DecodeTrap("not snmp at all", t, error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
