#pragma once
// Decoding of one trap datagram as the trap receiver gets it from its socket.
//
// Accepted:
// - SNMPv1 Trap-PDU: community, enterprise OID, agent address, generic and
//   specific trap codes, time-stamp and the variable bindings;
// - SNMPv2c SNMPv2-Trap-PDU: community and the variable bindings (the first
//   two are sysUpTime.0 and snmpTrapOID.0 as the sender put them); TrapOid
//   holds the value of snmpTrapOID.0; there is no enterprise, agent address
//   or specific code, so those stay empty / 0.
// Refused with an error text: anything that is not a well-formed SNMP
// message, SNMPv3 messages (no trap users are configured to check or decrypt
// them), and any other PDU type (requests, responses, informs).
//
// Values and OIDs are texts in the forms of ValueText (ber.h), the same as
// the GET client gives. The sender's IP address is not part of the datagram;
// the receiver takes it from the socket.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "snmp/snmp_message.h"

namespace snmp {

constexpr const char* kSnmpTrapOid = "1.3.6.1.6.3.1.1.4.1.0";

struct TTrapMessage {
  TVersion Version = TVersion::V1;
  std::string Community;     // raw octets
  std::string Enterprise;    // SNMPv1: dotted OID
  std::string AgentAddress;  // SNMPv1: dotted quad
  int32_t GenericTrap = 0;   // SNMPv1
  int32_t SpecificTrap = 0;  // SNMPv1
  uint32_t TimeStamp = 0;    // SNMPv1 time-stamp (TimeTicks)
  std::string TrapOid;       // SNMPv2c: value of snmpTrapOID.0, if present
  std::vector<TVarBind> VarBinds;
};

bool DecodeTrap(std::string_view datagram, TTrapMessage& trap,
                std::string& error);

}  // namespace snmp
