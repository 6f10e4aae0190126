#pragma once
// SNMP PDUs and the community-based message (SNMPv1 and SNMPv2c):
//   Message ::= SEQUENCE { version INTEGER, community OCTET STRING, PDU }
// Values travel as texts in the forms of ValueText (ber.h).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "snmp/ber.h"

namespace snmp {

// msgVersion on the wire: 0 SNMPv1, 1 SNMPv2c, 3 SNMPv3.
enum class TVersion : int32_t { V1 = 0, V2c = 1, V3 = 3 };

// PDU error-status values.
namespace errstat {
constexpr int32_t NoError = 0;
constexpr int32_t TooBig = 1;
constexpr int32_t NoSuchName = 2;
constexpr int32_t BadValue = 3;
constexpr int32_t ReadOnly = 4;
constexpr int32_t GenErr = 5;
}  // namespace errstat

// One variable binding: OID in dotted text without a leading dot, the ASN.1
// tag of the value, and the value as text (ValueText).
struct TVarBind {
  std::string Oid;
  uint8_t Type = tag::Null;
  std::string Value;
};

struct TPdu {
  uint8_t Type = tag::GetRequest;  // tag::GetRequest ... tag::Report
  int32_t RequestId = 0;
  int32_t ErrorStatus = 0;  // non-repeaters for GetBulk
  int32_t ErrorIndex = 0;   // max-repetitions for GetBulk
  // SNMPv1 Trap-PDU fields (Type == tag::TrapV1); RequestId, ErrorStatus and
  // ErrorIndex are not on the wire then.
  std::string Enterprise;    // dotted OID
  std::string AgentAddress;  // dotted quad
  int32_t GenericTrap = 0;
  int32_t SpecificTrap = 0;
  uint32_t TimeStamp = 0;  // TimeTicks
  std::vector<TVarBind> VarBinds;
};

struct TCommunityMessage {
  TVersion Version = TVersion::V1;
  std::string Community;  // raw octets
  TPdu Pdu;
};

// PDU to BER. A GetRequest's varbinds usually carry Type tag::Null and an
// empty Value. False with an error text for a value that does not encode.
bool EncodePdu(const TPdu& pdu, std::string& out, std::string& error);
// PDU from its TLV (tag = PDU type). Rejects unknown PDU tags, a varbind
// list that is not well framed and data after it. A varbind whose name or
// value cannot be decoded is kept with an empty Oid or Value.
bool DecodePdu(const TBerTlv& tlv, TPdu& pdu, std::string& error);

bool EncodeCommunityMessage(const TCommunityMessage& msg, std::string& out,
                            std::string& error);
// A whole datagram holding an SNMPv1 or SNMPv2c message; any other version,
// and data after the message, is an error.
bool DecodeCommunityMessage(std::string_view datagram, TCommunityMessage& msg,
                            std::string& error);

// The msgVersion of a datagram (0, 1, 3 or anything else the sender put
// there), read without decoding the rest.
bool PeekMessageVersion(std::string_view datagram, int64_t& version,
                        std::string& error);

}  // namespace snmp
