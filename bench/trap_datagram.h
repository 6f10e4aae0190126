#pragma once
// A trap datagram as a router sends it (SNMPv1, numeric OIDs): its MAC,
// counters, response time, SIM, level and description, with `seq` as the
// specific-trap code and any further bindings.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "snmp/snmp_message.h"

namespace bench {

inline std::string TrapDatagram(int32_t seq, const std::string& macBytes,
                                const std::vector<snmp::TVarBind>& extra = {}) {
  snmp::TCommunityMessage m;
  m.Version = snmp::TVersion::V1;
  m.Community = "public";
  m.Pdu.Type = snmp::tag::TrapV1;
  m.Pdu.Enterprise = "1.3.6.1.4.1.58127.1.5";
  m.Pdu.AgentAddress = "10.1.2.3";
  m.Pdu.GenericTrap = 6;
  m.Pdu.SpecificTrap = seq;
  m.Pdu.TimeStamp = 100;
  m.Pdu.VarBinds = {
      {"1.3.6.1.2.1.2.2.1.6.1", snmp::tag::OctetString, macBytes},
      {"1.3.6.1.2.1.2.2.1.10.2", snmp::tag::Counter32, "1200"},
      {"1.3.6.1.2.1.2.2.1.16.2", snmp::tag::Counter32, "560"},
      {"1.3.6.1.4.1.58127.4.21.0", snmp::tag::Integer, "250"},
      {"1.3.6.1.4.1.58127.4.19.0", snmp::tag::Integer, "1"},
      {"1.3.6.1.4.1.58127.4.5.0", snmp::tag::Integer, "-71"},
      {"1.3.6.1.2.1.1.1.0", snmp::tag::OctetString, "Router 3.0.7 (2019-05-01)"},
  };
  m.Pdu.VarBinds.insert(m.Pdu.VarBinds.end(), extra.begin(), extra.end());
  std::string out, error;
  if (!snmp::EncodeCommunityMessage(m, out, error)) {
    std::fprintf(stderr, "encode: %s\n", error.c_str());
    std::exit(1);
  }
  return out;
}

}  // namespace bench
