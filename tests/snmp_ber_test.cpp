// BER encoding and decoding: exact encodings, round trips of every value
// type, and malformed input that must be refused with an error text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snmp/ber.h"
#include "snmp/snmp_message.h"

namespace {

using namespace snmp;

// Drops every space, then parses each pair of remaining characters as one base-16 byte. A trailing
// unpaired digit is ignored because the loop stops at i + 1 < size, and std::stoi throws on a pair
// that is not hex.
std::string Unhex(const std::string& hex) {
  std::string out, digits;
  for (char c : hex)
    if (c != ' ') digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(
        static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Renders each byte as two uppercase hex digits with single spaces between bytes, and gives an
// empty string for empty input. It is the inverse of Unhex, which lets Hex(Nested(5000)) be fed
// back through Unhex in the nesting case.
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Each expected string is a complete BER TLV (tag, length, content), so the checks cover sign
// padding and the length form as well as the value. 128 needs two content octets "00 80", because
// a single 0x80 would read back as -128. -129 becomes FF 7F. The Counter32 maximum needs five
// octets so that its top bit does not read as a sign.
TEST(SnmpBer, ExactEncodings) {
  EXPECT_EQ(Hex(BerInteger(0)), "02 01 00");
  EXPECT_EQ(Hex(BerInteger(127)), "02 01 7F");
  EXPECT_EQ(Hex(BerInteger(128)), "02 02 00 80");
  EXPECT_EQ(Hex(BerInteger(-1)), "02 01 FF");
  EXPECT_EQ(Hex(BerInteger(-129)), "02 02 FF 7F");
  EXPECT_EQ(Hex(BerInteger(INT32_MIN)), "02 04 80 00 00 00");
  EXPECT_EQ(Hex(BerUnsigned(4294967295u, tag::Counter32)),
            "41 05 00 FF FF FF FF");
  EXPECT_EQ(Hex(BerUnsigned(0, tag::Gauge32)), "42 01 00");
  std::string oid, error;
  // The first two arcs 1.3 combine into one octet, 40 * 1 + 3 = 43 = 0x2B. Each later arc is
  // written in base 128 with the high bit set on all octets except the last. For example, 58127 =
  // 3 * 16384 + 70 * 128 + 15 gives 83 C6 0F.
  ASSERT_TRUE(BerOid("1.3.6.1.4.1.58127.4.2.0", oid, error));
  EXPECT_EQ(Hex(oid), "06 0B 2B 06 01 04 01 83 C6 0F 04 02 00");
  ASSERT_TRUE(BerOid(".1.3.6.1", oid, error));  // leading dot accepted
  EXPECT_EQ(Hex(oid), "06 03 2B 06 01");
  // A 200-octet content no longer fits the short length form (at most 127), so the length becomes
  // 81 C8. 300 needs two length octets, giving 82 01 2C.
  EXPECT_EQ(Hex(BerTlv(tag::OctetString, std::string(200, 'a')).substr(0, 3)),
            "04 81 C8");
  EXPECT_EQ(Hex(BerTlv(tag::OctetString, std::string(300, 'a')).substr(0, 4)),
            "04 82 01 2C");
}

// Each case is encoded, then read back as exactly one TLV. AtEnd confirms the encoder wrote
// nothing after it, the tag must come back unchanged, and ValueText must reproduce the original
// text. The Null, NoSuchObject, NoSuchInstance and EndOfMibView cases use empty text.
// "2.999.4294967295" is accepted because a first arc of 2 allows a second arc above 39.
TEST(SnmpBer, EveryValueTypeRoundTrips) {
  struct {
    uint8_t Type;
    std::string Text;
  } cases[] = {
      {tag::Integer, "0"},
      {tag::Integer, "-42"},
      {tag::Integer, "2147483647"},
      {tag::Integer, "-2147483648"},
      {tag::Integer, "-9223372036854775808"},
      {tag::Counter32, "4294967295"},
      {tag::Gauge32, "128"},
      {tag::TimeTicks, "0"},
      {tag::UInteger32, "77"},
      {tag::Counter64, "18446744073709551615"},
      {tag::Counter64, "12345678901"},
      {tag::OctetString, ""},
      {tag::OctetString, std::string("\x00\xA0\x1B\x2C\x3D\x4E", 6)},
      {tag::Opaque, std::string("\x9f\x78\x04", 3)},
      {tag::ObjectId, "1.3.6.1.4.1.58127.1.5"},
      {tag::ObjectId, "2.999.4294967295"},
      {tag::ObjectId, "0.0"},
      {tag::IpAddress, "10.20.30.40"},
      {tag::IpAddress, "255.0.0.1"},
      {tag::Null, ""},
      {tag::NoSuchObject, ""},
      {tag::NoSuchInstance, ""},
      {tag::EndOfMibView, ""},
  };
  for (const auto& c : cases) {
    std::string wire, text, error;
    ASSERT_TRUE(EncodeValue(c.Type, c.Text, wire, error)) << error;
    TBerReader r(wire);
    TBerTlv tlv;
    ASSERT_TRUE(r.Next(tlv, error)) << error;
    EXPECT_TRUE(r.AtEnd());
    EXPECT_EQ(tlv.Tag, c.Type);
    ASSERT_TRUE(ValueText(tlv.Tag, tlv.Content, text, error)) << error;
    EXPECT_EQ(text, c.Text) << Hex(wire);
  }
}

// The decoder must read these contents as unsigned even though their first content octet has the
// high bit set. FFFFFFFF must yield 4294967295, not -1.
TEST(SnmpBer, UnsignedValuesSentWithTheirTopBitSet) {
  // Agents often send a counter as four octets without the leading zero.
  std::string text, error;
  ASSERT_TRUE(ValueText(tag::Counter32, Unhex("FFFFFFFF"), text, error));
  EXPECT_EQ(text, "4294967295");
  ASSERT_TRUE(ValueText(tag::Counter64, Unhex("8000000000000000"), text, error));
  EXPECT_EQ(text, "9223372036854775808");
}

// The refused texts cover an empty text, a single arc, a first arc above 2, a second arc of 40
// under first arc 1, empty arcs, letters, an arc above 32 bits, a sign, and a trailing space. They
// also cover "2.4294967295", whose combined first subidentifier 80 + 4294967295 exceeds 32 bits.
TEST(SnmpBer, InvalidOidTextsAreRefused) {
  std::string out, error;
  // "1.3" plus 127 ".1" gives 129 arcs, which must be refused. Dropping the last ".1" leaves 128
  // arcs, which must be accepted, so this pins the arc limit exactly.
  std::string tooLong = "1.3";
  for (int i = 0; i < 127; ++i) tooLong += ".1";
  for (std::string bad : {"", "1", "3.1", "1.40", "1..2", "1.2.", "a.b",
                          "1.2.4294967296", "-1.2", "1.2 ", "2.4294967295"}) {
    EXPECT_FALSE(BerOid(bad, out, error)) << bad;
  }
  EXPECT_FALSE(BerOid(tooLong, out, error));
  EXPECT_TRUE(BerOid(tooLong.substr(0, tooLong.size() - 2), out, error));
}

TEST(SnmpMessage, ResponseAndTrapRoundTrip) {
  TCommunityMessage m;
  m.Version = TVersion::V1;
  // The community holds an embedded NUL and is 7 bytes long, so the round trip must keep its full
  // length rather than stopping at the zero byte.
  m.Community = std::string("pub\0lic", 7);
  m.Pdu.Type = tag::GetResponse;
  m.Pdu.RequestId = -5;
  m.Pdu.ErrorStatus = errstat::NoSuchName;
  m.Pdu.ErrorIndex = 3;
  m.Pdu.VarBinds = {{"1.3.6.1.2.1.1.1.0", tag::OctetString, "Router 3.0.7"},
                    {"1.3.6.1.2.1.2.2.1.10.2", tag::Counter32, "1200"}};
  std::string wire, error;
  ASSERT_TRUE(EncodeCommunityMessage(m, wire, error)) << error;
  TCommunityMessage back;
  ASSERT_TRUE(DecodeCommunityMessage(wire, back, error)) << error;
  EXPECT_EQ(back.Community, m.Community);
  EXPECT_EQ(back.Pdu.RequestId, -5);
  EXPECT_EQ(back.Pdu.ErrorStatus, 2);
  EXPECT_EQ(back.Pdu.ErrorIndex, 3);
  ASSERT_EQ(back.Pdu.VarBinds.size(), 2u);
  EXPECT_EQ(back.Pdu.VarBinds[1].Oid, "1.3.6.1.2.1.2.2.1.10.2");
  EXPECT_EQ(back.Pdu.VarBinds[1].Value, "1200");

  // Resetting the PDU keeps the response's request-id, error fields and varbinds from leaking into
  // the trap encoding. That is why the trap decodes with an empty varbind list.
  m.Pdu = TPdu{};
  m.Pdu.Type = tag::TrapV1;
  m.Pdu.Enterprise = "1.3.6.1.4.1.58127.1.5";
  m.Pdu.AgentAddress = "192.168.1.9";
  m.Pdu.GenericTrap = 6;
  m.Pdu.SpecificTrap = 17;
  // 4000000000 exceeds INT32_MAX, so TimeStamp must survive as an unsigned 32-bit value.
  m.Pdu.TimeStamp = 4000000000u;
  ASSERT_TRUE(EncodeCommunityMessage(m, wire, error)) << error;
  ASSERT_TRUE(DecodeCommunityMessage(wire, back, error)) << error;
  EXPECT_EQ(back.Pdu.Enterprise, m.Pdu.Enterprise);
  EXPECT_EQ(back.Pdu.AgentAddress, m.Pdu.AgentAddress);
  EXPECT_EQ(back.Pdu.SpecificTrap, 17);
  EXPECT_EQ(back.Pdu.TimeStamp, 4000000000u);
  EXPECT_TRUE(back.Pdu.VarBinds.empty());
}

// A v1 GetResponse, community "public", request-id 1, one varbind whose
// value is `value` (complete TLV, hex).
std::string ResponseWith(const std::string& valueHex) {
  std::string vb = BerTlv(tag::Sequence, Unhex("06 03 2B 06 01") + Unhex(valueHex));
  std::string pdu = BerTlv(tag::GetResponse, Unhex("02 01 01 02 01 00 02 01 00") +
                                                 BerTlv(tag::Sequence, vb));
  return BerTlv(tag::Sequence, Unhex("02 01 00 04 06") + "public" + pdu);
}

// Wraps a NULL TLV in `depth` SEQUENCE layers, with each layer enclosing the previous one.
std::string Nested(int depth) {
  std::string s = Unhex("05 00");
  for (int i = 0; i < depth; ++i) s = BerTlv(tag::Sequence, s);
  return s;
}

TEST(SnmpMessage, MalformedInputIsRefusedWithAnErrorText) {
  // The well-formed base decodes.
  TCommunityMessage msg;
  std::string error;
  ASSERT_TRUE(DecodeCommunityMessage(ResponseWith("02 01 05"), msg, error))
      << error;

  // "30 84 FF FF FF FF" declares a length far past the datagram. "30 85" asks for five length
  // octets, and "30 80" is the indefinite form. A tag byte 0x3F has all five low bits set, which
  // announces a multi-octet tag number. In "request-id above 32 bits", the content 01 00 00 00 00
  // is 2^32.
  struct {
    const char* Name;
    std::string Datagram;
    const char* Error;  // expected part of the error text
  } cases[] = {
      {"empty", "", "end of data"},
      {"only a tag", Unhex("30"), "truncated length"},
      {"length beyond datagram", Unhex("30 05 02 01 00"), "beyond end"},
      {"huge long-form length", Unhex("30 84 FF FF FF FF 02 01 00"),
       "beyond end"},
      {"length of 5 octets", Unhex("30 85 00 00 00 00 03 02 01 00"),
       "length field too long"},
      {"indefinite length", Unhex("30 80 02 01 00 00 00"), "indefinite"},
      {"multi-octet tag", Unhex("3F 01 00"), "found 0x3F"},
      {"endless tag number", Unhex("3F 81 81 81 81 81 81 01 00"), "tag number too long"},
      {"tag cut inside its number", Unhex("30 02 9F 81"), "truncated tag"},
      {"value tag cut", ResponseWith("9F 81"), "varbind value"},
      {"long-form length cut", Unhex("30 82 01"), "truncated length"},
      {"trailing data", ResponseWith("02 01 05") + "x", "data after message"},
      {"version 2", Unhex("30 0D 02 01 02 04 00 A2 06 02 01 01 02 01 00"),
       "not an SNMPv1"},
      {"varbind without value",
       BerTlv(tag::Sequence,
              Unhex("02 01 00 04 00") +
                  BerTlv(tag::GetResponse,
                         Unhex("02 01 01 02 01 00 02 01 00 30 07 30 05 06 03 2B "
                               "06 01"))),
       "varbind value"},
      {"request-id above 32 bits",
       BerTlv(tag::Sequence,
              Unhex("02 01 00 04 00") +
                  BerTlv(tag::GetResponse,
                         Unhex("02 05 01 00 00 00 00 02 01 00 02 01 00 30 00"))),
       "out of 32-bit range"},
      {"not a PDU tag", Unhex("30 07 02 01 00 04 00 04 00"), "not a PDU"},
      {"data after varbind list",
       BerTlv(tag::Sequence,
              Unhex("02 01 00 04 00") +
                  BerTlv(tag::GetResponse,
                         Unhex("02 01 01 02 01 00 02 01 00 30 00 05 00"))),
       "data after varbind list"},
      {"v1 trap with short agent address",
       BerTlv(tag::Sequence,
              Unhex("02 01 00 04 00") +
                  BerTlv(tag::TrapV1,
                         Unhex("06 03 2B 06 01 40 03 0A 00 01 02 01 06 02 01 01 "
                               "43 01 00 30 00"))),
       "agent-addr"},
  };
  // Every case must fail, and the error text only has to contain the expected fragment, so wording
  // around it may change.
  for (const auto& c : cases) {
    TCommunityMessage m;
    std::string err;
    EXPECT_FALSE(DecodeCommunityMessage(c.Datagram, m, err)) << c.Name;
    EXPECT_NE(err.find(c.Error), std::string::npos)
        << c.Name << ": error was '" << err << "'";
  }
}

TEST(SnmpMessage, UndecodableValueGivesAnEmptyTextAndTheRestStands) {
  // The long-form length 0x81 0x81 means 129 content octets. These are 2B (the two arcs 1.3) plus
  // 128 ones, which makes 130 arcs, more than the limit.
  std::string longOid = "06 81 81 2B";
  for (int i = 0; i < 128; ++i) longOid += " 01";
  const std::string good = "30 09 06 03 2B 06 02 02 02 01 2C";  // 1.3.6.2 = 300
  // Type records the tag the decoder must still report for the odd binding even when its value
  // cannot be turned into text. The tags include unknown ones such as 0x87.
  struct {
    const char* Name;
    std::string ValueHex;
    uint8_t Type;
  } cases[] = {
      {"integer of 9 octets (2^64-1)", "02 09 00 FF FF FF FF FF FF FF FF", tag::Integer},
      {"empty integer", "02 00", tag::Integer},
      {"counter32 of 6 octets", "41 06 00 01 02 03 04 05", tag::Counter32},
      {"counter64 of 10 octets", "46 0A 00 01 02 03 04 05 06 07 08 09", tag::Counter64},
      {"empty OID value", "06 00", tag::ObjectId},
      {"OID arc above 32 bits", "06 07 2B 90 80 80 80 80 00", tag::ObjectId},
      {"OID cut inside an arc", "06 02 2B 86", tag::ObjectId},
      {"OID arc not minimal", "06 03 2B 80 01", tag::ObjectId},
      {"OID of 130 arcs", longOid, tag::ObjectId},
      {"IpAddress of 5 octets", "40 05 01 02 03 04 05", tag::IpAddress},
      {"NULL with content", "05 01 00", tag::Null},
      {"unknown value tag", "87 00", 0x87},
      {"multi-octet value tag", "9F 78 04 00 00 80 3F", 0x9F},
      {"constructed value", "30 02 05 00", tag::Sequence},
      {"deep nesting", Hex(Nested(5000)), tag::Sequence},
  };
  // SCOPED_TRACE attaches the case name to every failure inside this iteration, including those in
  // the inner loop over both wire forms.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The odd binding between two good ones, in a response and in a trap.
    std::string list = Unhex(good) +
                       BerTlv(tag::Sequence, Unhex("06 03 2B 06 01") + Unhex(c.ValueHex)) +
                       Unhex(good);
    const std::string response =
        BerTlv(tag::Sequence,
               Unhex("02 01 00 04 06") + "public" +
                   BerTlv(tag::GetResponse, Unhex("02 01 07 02 01 00 02 01 00") +
                                                BerTlv(tag::Sequence, list)));
    const std::string trap =
        BerTlv(tag::Sequence,
               Unhex("02 01 00 04 06") + "public" +
                   BerTlv(tag::TrapV1, Unhex("06 03 2B 06 01 40 04 0A 00 00 01 02 01 06 "
                                             "02 01 11 43 01 00") +
                                           BerTlv(tag::Sequence, list)));
    for (const std::string& wire : {response, trap}) {
      TCommunityMessage m;
      std::string err;
      ASSERT_TRUE(DecodeCommunityMessage(wire, m, err)) << err;
      ASSERT_EQ(m.Pdu.VarBinds.size(), 3u);
      EXPECT_EQ(m.Pdu.VarBinds[1].Oid, "1.3.6.1");
      EXPECT_EQ(m.Pdu.VarBinds[1].Type, c.Type);
      EXPECT_EQ(m.Pdu.VarBinds[1].Value, "");
      for (int i : {0, 2}) {
        EXPECT_EQ(m.Pdu.VarBinds[i].Oid, "1.3.6.2");
        EXPECT_EQ(m.Pdu.VarBinds[i].Value, "300");
      }
    }
  }
  // A name that cannot be decoded keeps its place with an empty OID.
  TCommunityMessage m;
  std::string err;
  // The name is an OID whose arc exceeds 32 bits, and the value is INTEGER 5. The SEQUENCE length
  // 0x0C is the 9-octet OID TLV plus the 3-octet integer.
  const std::string badName = "30 0C 06 07 2B 90 80 80 80 80 00 02 01 05";
  std::string list = Unhex(badName) + Unhex(good);
  ASSERT_TRUE(DecodeCommunityMessage(
      BerTlv(tag::Sequence,
             Unhex("02 01 00 04 06") + "public" +
                 BerTlv(tag::GetResponse,
                        Unhex("02 01 07 02 01 00 02 01 00") + BerTlv(tag::Sequence, list))),
      m, err))
      << err;
  ASSERT_EQ(m.Pdu.VarBinds.size(), 2u);
  EXPECT_EQ(m.Pdu.VarBinds[0].Oid, "");
  EXPECT_EQ(m.Pdu.VarBinds[0].Value, "5");
  EXPECT_EQ(m.Pdu.VarBinds[1].Value, "300");
}

TEST(SnmpMessage, EveryTruncationOfAValidMessageIsRefused) {
  TCommunityMessage m;
  m.Community = "public";
  m.Pdu.Type = tag::GetResponse;
  m.Pdu.RequestId = 123456;
  m.Pdu.VarBinds = {{"1.3.6.1.2.1.1.5.0", tag::OctetString, "name"},
                    {"1.3.6.1.2.1.31.1.1.1.6.1", tag::Counter64, "99999999999"}};
  std::string wire, error;
  ASSERT_TRUE(EncodeCommunityMessage(m, wire, error));
  // Every strict prefix must be refused with a non-empty error text, from the empty string (n = 0)
  // up to one byte short. The full message is excluded because n stays below wire.size().
  for (size_t n = 0; n < wire.size(); ++n) {
    TCommunityMessage back;
    EXPECT_FALSE(DecodeCommunityMessage(wire.substr(0, n), back, error)) << n;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
