// libFuzzer target for the decoders that take datagrams from the network:
// the trap decoder, the community message decoder (with an encode/decode
// round trip that must reproduce what was decoded whenever every binding
// could be read), the SNMPv3 header and scoped PDU decoders, and the digest
// check and decryption of SNMPv3 answers. Seeds in fuzz/corpus/ are real
// datagrams of net-snmp's tools and agent (users u1 MD5/DES and u2 SHA/AES,
// password "pass1234"), and inputs that once tripped a check (*-odd-*).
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

// The decoder keeps a binding whose name or value it cannot read in its
// place, with an empty name or an empty value text. Such a value is told by
// its type: only these types have values whose text is empty.
bool Unreadable(const snmp::TVarBind& vb) {
  if (vb.Oid.empty()) return true;
  if (!vb.Value.empty()) return false;
  switch (vb.Type) {
    case snmp::tag::OctetString:
    case snmp::tag::Opaque:
    case snmp::tag::NsapAddress:
    case snmp::tag::Null:
    case snmp::tag::NoSuchObject:
    case snmp::tag::NoSuchInstance:
    case snmp::tag::EndOfMibView:
      return false;
    default:
      return true;
  }
}

// A decoded message encodes again exactly when every binding was read, and
// then decoding the encoding gives the same message back. A binding that
// could not be read has lost its name or value, so the encoder must refuse
// it rather than send something the peer never sent (an INTEGER 0 for an
// empty text).
void CheckCommunityRoundTrip(std::string_view in) {
  snmp::TCommunityMessage msg, again;
  std::string error, wire;
  if (!snmp::DecodeCommunityMessage(in, msg, error)) {
    if (error.empty()) __builtin_trap();
    return;
  }
  bool allRead = true;
  for (const snmp::TVarBind& vb : msg.Pdu.VarBinds) {
    if (!Unreadable(vb)) continue;
    allRead = false;
    std::string part;
    if (vb.Oid.empty() ? snmp::BerOid(vb.Oid, part, error)
                       : snmp::EncodeValue(vb.Type, vb.Value, part, error))
      __builtin_trap();
  }
  if (!allRead) {
    error.clear();
    if (snmp::EncodeCommunityMessage(msg, wire, error) || error.empty())
      __builtin_trap();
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
