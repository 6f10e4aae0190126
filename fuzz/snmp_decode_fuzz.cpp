// libFuzzer target for the decoders that take datagrams from the network:
// the trap decoder, the community message decoder (with an encode/decode
// round trip that must reproduce what was decoded), the SNMPv3 header and
// scoped PDU decoders, and the digest check and decryption of SNMPv3
// answers. Seeds in fuzz/corpus/ are real datagrams of net-snmp's tools and
// agent (users u1 MD5/DES and u2 SHA/AES, password "pass1234").
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "snmp/snmp_message.h"
#include "snmp/trap_decode.h"
#include "snmp/usm.h"
#include "snmp/v3_message.h"

namespace {

bool SamePdu(const snmp::TPdu& a, const snmp::TPdu& b) {
  if (a.Type != b.Type || a.VarBinds.size() != b.VarBinds.size()) return false;
  if (a.Type == snmp::tag::TrapV1) {
    if (a.Enterprise != b.Enterprise || a.AgentAddress != b.AgentAddress ||
        a.GenericTrap != b.GenericTrap || a.SpecificTrap != b.SpecificTrap ||
        a.TimeStamp != b.TimeStamp)
      return false;
  } else if (a.RequestId != b.RequestId || a.ErrorStatus != b.ErrorStatus ||
             a.ErrorIndex != b.ErrorIndex) {
    return false;
  }
  for (size_t i = 0; i < a.VarBinds.size(); ++i)
    if (a.VarBinds[i].Oid != b.VarBinds[i].Oid ||
        a.VarBinds[i].Type != b.VarBinds[i].Type ||
        a.VarBinds[i].Value != b.VarBinds[i].Value)
      return false;
  return true;
}

void CheckCommunityRoundTrip(std::string_view in) {
  snmp::TCommunityMessage msg, again;
  std::string error, wire;
  if (!snmp::DecodeCommunityMessage(in, msg, error)) {
    if (error.empty()) __builtin_trap();
    return;
  }
  if (!snmp::EncodeCommunityMessage(msg, wire, error)) __builtin_trap();
  if (!snmp::DecodeCommunityMessage(wire, again, error)) __builtin_trap();
  if (again.Version != msg.Version || again.Community != msg.Community ||
      !SamePdu(msg.Pdu, again.Pdu))
    __builtin_trap();
}

void CheckV3(std::string_view in) {
  snmp::TV3Message msg;
  std::string error;
  if (!snmp::DecodeV3Message(in, msg, error)) return;
  snmp::TScopedPdu scoped;
  if (!(msg.Flags & snmp::msgflag::Priv)) {
    snmp::DecodeScopedPdu(msg.Data, false, scoped, error);
  }
  struct {
    snmp::TAuthProtocol Auth;
    snmp::TPrivProtocol Priv;
  } pairs[] = {{snmp::TAuthProtocol::Md5, snmp::TPrivProtocol::Des},
               {snmp::TAuthProtocol::Sha1, snmp::TPrivProtocol::Aes128}};
  for (const auto& p : pairs) {
    snmp::TUsmKeys keys;
    keys.Auth = p.Auth;
    keys.Priv = p.Priv;
    if (!snmp::LocalizedKey(p.Auth, "pass1234", msg.Usm.EngineId, keys.AuthKey,
                            error) ||
        !snmp::LocalizedKey(p.Auth, "pass1234", msg.Usm.EngineId, keys.PrivKey,
                            error))
      __builtin_trap();
    bool authFailed = false;
    snmp::OpenV3Message(in, msg, keys, scoped, authFailed, error);
    // Past a failed digest as well: decryption and parsing of whatever the
    // encrypted part holds.
    if (msg.Flags & snmp::msgflag::Priv) {
      std::string plain;
      if (snmp::PrivDecrypt(p.Priv, keys.PrivKey, msg.Usm.EngineBoots,
                            msg.Usm.EngineTime, msg.Usm.PrivParams, msg.Data,
                            plain, error))
        snmp::DecodeScopedPdu(plain, true, scoped, error);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string error;
  snmp::TTrapMessage trap;
  if (!snmp::DecodeTrap(in, trap, error) && error.empty()) __builtin_trap();
  CheckCommunityRoundTrip(in);
  CheckV3(in);
  snmp::TScopedPdu scoped;
  snmp::DecodeScopedPdu(in, true, scoped, error);
  return 0;
}
