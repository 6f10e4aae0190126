/*
 * Turns one trap datagram into a TTrapMessage. It decodes the datagram as a community message,
 * then checks that the PDU type matches the version: Trap-PDU for SNMPv1 and SNMPv2-Trap-PDU for
 * SNMPv2c.
 */
#include "snmp/trap_decode.h"

namespace snmp {

bool DecodeTrap(std::string_view datagram, TTrapMessage& trap,
                std::string& error) {
  trap = TTrapMessage{};
  int64_t version = 0;
  // The version is peeked first so that an SNMPv3 datagram gets its own error text instead of
  // DecodeCommunityMessage's generic version error.
  if (!PeekMessageVersion(datagram, version, error)) return false;
  if (version == static_cast<int64_t>(TVersion::V3)) {
    error = "SNMPv3 trap not supported";
    return false;
  }
  TCommunityMessage msg;
  if (!DecodeCommunityMessage(datagram, msg, error)) return false;
  const uint8_t type = msg.Pdu.Type;
  if (msg.Version == TVersion::V1 && type != tag::TrapV1) {
    error = "SNMPv1 message without Trap-PDU";
    return false;
  }
  if (msg.Version == TVersion::V2c && type != tag::TrapV2) {
    error = "SNMPv2c message without SNMPv2-Trap-PDU";
    return false;
  }
  trap.Version = msg.Version;
  trap.Community = std::move(msg.Community);
  trap.Enterprise = std::move(msg.Pdu.Enterprise);
  trap.AgentAddress = std::move(msg.Pdu.AgentAddress);
  trap.GenericTrap = msg.Pdu.GenericTrap;
  trap.SpecificTrap = msg.Pdu.SpecificTrap;
  trap.TimeStamp = msg.Pdu.TimeStamp;
  trap.VarBinds = std::move(msg.Pdu.VarBinds);
  // The first binding named snmpTrapOID.0 wins. Without one, TrapOid stays empty.
  if (trap.Version == TVersion::V2c)
    for (const TVarBind& vb : trap.VarBinds)
      if (vb.Oid == kSnmpTrapOid) {
        trap.TrapOid = vb.Value;
        break;
      }
  return true;
}

}  // namespace snmp
