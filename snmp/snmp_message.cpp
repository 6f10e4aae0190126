/*
 * Encodes and decodes SNMP PDUs and the community-based message that wraps them, using the BER
 * helpers of ber.h. Encoding builds from the inside out: first the varbinds, then the PDU body,
 * then the message SEQUENCE around version, community and PDU. Decoding works the other way
 * through nested TBerReader views, where each framed TLV opens a reader over its own content, and
 * each level rejects bytes left after its last expected field. Failure is a false return with a
 * text in error. The decoders may already have written part of their output by then.
 */
#include "snmp/snmp_message.h"

namespace snmp {

namespace {

// Every tag from GetRequest through Report, inclusive, counts as a PDU type. Encoding and decoding
// both refuse any tag outside that range.
bool IsPduTag(uint8_t t) { return t >= tag::GetRequest && t <= tag::Report; }

// Each binding becomes SEQUENCE { name, value }, and the list is wrapped in one more SEQUENCE, so
// an empty vector gives an empty SEQUENCE. The first binding that does not encode stops the work
// and leaves out untouched.
bool EncodeVarBinds(const std::vector<TVarBind>& vbs, std::string& out,
                    std::string& error) {
  std::string list;
  for (const TVarBind& vb : vbs) {
    std::string oid, value;
    if (!BerOid(vb.Oid, oid, error)) return false;
    if (!EncodeValue(vb.Type, vb.Value, value, error)) return false;
    list += BerTlv(tag::Sequence, oid + value);
  }
  out = BerTlv(tag::Sequence, list);
  return true;
}

bool DecodeVarBinds(TBerReader& r, std::vector<TVarBind>& vbs,
                    std::string& error) {
  TBerTlv listTlv;
  if (!r.Expect(tag::Sequence, "varbind list", listTlv, error)) return false;
  TBerReader list = TBerReader::Inside(listTlv);
  vbs.clear();
  while (!list.AtEnd()) {
    // Checked before each new binding, so a list of exactly kMaxVarBinds decodes and one more
    // fails the whole PDU.
    if (vbs.size() >= kMaxVarBinds) {
      error = "too many varbinds";
      return false;
    }
    TBerTlv vbTlv, oidTlv, valTlv;
    if (!list.Expect(tag::Sequence, "varbind", vbTlv, error)) return false;
    TBerReader vb = TBerReader::Inside(vbTlv);
    if (!vb.Expect(tag::ObjectId, "varbind name", oidTlv, error)) return false;
    if (!vb.Next(valTlv, error)) {
      error = "varbind value: " + error;
      return false;
    }
    // A binding must be exactly a name and one value. An extra element is a framing error that
    // fails the PDU, unlike an unreadable value below.
    if (!vb.AtEnd()) {
      error = "varbind: data after value";
      return false;
    }
    // A binding whose name or value cannot be read (an unknown type, an
    // INTEGER wider than 64 bits, an arc above 32 bits) keeps its place with
    // an empty text: one odd value must not cost the rest of the message.
    TVarBind out;
    std::string ignored;
    if (!DecodeOid(oidTlv.Content, out.Oid, ignored)) out.Oid.clear();
    // The tag is kept even when the value text is cleared, so the caller still sees which type
    // arrived.
    out.Type = valTlv.Tag;
    if (!ValueText(valTlv.Tag, valTlv.Content, out.Value, ignored)) out.Value.clear();
    vbs.push_back(std::move(out));
  }
  return true;
}

}  // namespace

bool EncodePdu(const TPdu& pdu, std::string& out, std::string& error) {
  if (!IsPduTag(pdu.Type)) {
    error = "not a PDU type";
    return false;
  }
  std::string body, vbs;
  if (!EncodeVarBinds(pdu.VarBinds, vbs, error)) return false;
  // An SNMPv1 Trap-PDU has its own body: enterprise, agent-addr, generic-trap, specific-trap,
  // time-stamp, then the bindings. RequestId and the error fields are not written for it. Every
  // other type uses request-id, error-status and error-index.
  if (pdu.Type == tag::TrapV1) {
    std::string ent, agent;
    if (!BerOid(pdu.Enterprise, ent, error)) return false;
    if (!EncodeValue(tag::IpAddress, pdu.AgentAddress, agent, error))
      return false;
    body = ent + agent + BerInteger(pdu.GenericTrap) +
           BerInteger(pdu.SpecificTrap) +
           BerUnsigned(pdu.TimeStamp, tag::TimeTicks) + vbs;
  } else {
    body = BerInteger(pdu.RequestId) + BerInteger(pdu.ErrorStatus) +
           BerInteger(pdu.ErrorIndex) + vbs;
  }
  out = BerTlv(pdu.Type, body);
  return true;
}

bool DecodePdu(const TBerTlv& tlv, TPdu& pdu, std::string& error) {
  if (!IsPduTag(tlv.Tag)) {
    error = "not a PDU";
    return false;
  }
  // Reset so that the fields of the other PDU layout stay zero or empty instead of holding values
  // from an earlier decode.
  pdu = TPdu{};
  pdu.Type = tlv.Tag;
  TBerReader r = TBerReader::Inside(tlv);
  if (tlv.Tag == tag::TrapV1) {
    TBerTlv ent, agent, ts;
    if (!r.Expect(tag::ObjectId, "enterprise", ent, error)) return false;
    if (!DecodeOid(ent.Content, pdu.Enterprise, error)) {
      error = "enterprise: " + error;
      return false;
    }
    if (!r.Expect(tag::IpAddress, "agent-addr", agent, error)) return false;
    if (!ValueText(tag::IpAddress, agent.Content, pdu.AgentAddress, error)) {
      error = "agent-addr: " + error;
      return false;
    }
    if (!r.ReadInt32("generic-trap", pdu.GenericTrap, error)) return false;
    if (!r.ReadInt32("specific-trap", pdu.SpecificTrap, error)) return false;
    if (!r.Expect(tag::TimeTicks, "time-stamp", ts, error)) return false;
    uint64_t t = 0;
    // Limited to 32 bits, so the cast below cannot lose bits.
    if (!DecodeUnsigned(ts.Content, 32, t, error)) {
      error = "time-stamp: " + error;
      return false;
    }
    pdu.TimeStamp = static_cast<uint32_t>(t);
  } else {
    if (!r.ReadInt32("request-id", pdu.RequestId, error)) return false;
    if (!r.ReadInt32("error-status", pdu.ErrorStatus, error)) return false;
    if (!r.ReadInt32("error-index", pdu.ErrorIndex, error)) return false;
  }
  if (!DecodeVarBinds(r, pdu.VarBinds, error)) return false;
  if (!r.AtEnd()) {
    error = "data after varbind list";
    return false;
  }
  return true;
}

bool EncodeCommunityMessage(const TCommunityMessage& msg, std::string& out,
                            std::string& error) {
  // The enum value itself goes on the wire as the version INTEGER: 0 for V1, 1 for V2c.
  if (msg.Version != TVersion::V1 && msg.Version != TVersion::V2c) {
    error = "not a community-based version";
    return false;
  }
  std::string pdu;
  if (!EncodePdu(msg.Pdu, pdu, error)) return false;
  out = BerTlv(tag::Sequence,
               BerInteger(static_cast<int32_t>(msg.Version)) +
                   BerTlv(tag::OctetString, msg.Community) + pdu);
  return true;
}

bool DecodeCommunityMessage(std::string_view datagram, TCommunityMessage& msg,
                            std::string& error) {
  TBerReader top(datagram);
  TBerTlv seq, pduTlv;
  if (!top.Expect(tag::Sequence, "message", seq, error)) return false;
  if (!top.AtEnd()) {
    error = "data after message";
    return false;
  }
  TBerReader r = TBerReader::Inside(seq);
  int64_t version = 0;
  if (!r.ReadInteger("version", version, error)) return false;
  // The cast below maps wire value 0 to TVersion::V1 and 1 to V2c. SNMPv3 (3) and any other value
  // is refused here.
  if (version != 0 && version != 1) {
    error = "not an SNMPv1 or SNMPv2c message";
    return false;
  }
  msg.Version = static_cast<TVersion>(version);
  if (!r.ReadOctets("community", msg.Community, error)) return false;
  // Next is used rather than Expect because the tag here is the PDU type, which DecodePdu checks.
  if (!r.Next(pduTlv, error)) {
    error = "PDU: " + error;
    return false;
  }
  if (!DecodePdu(pduTlv, msg.Pdu, error)) return false;
  if (!r.AtEnd()) {
    error = "data after PDU";
    return false;
  }
  return true;
}

// Reads only the outer SEQUENCE and the first INTEGER inside it. Bytes after the version are not
// looked at, so a datagram can pass here and still fail DecodeCommunityMessage.
bool PeekMessageVersion(std::string_view datagram, int64_t& version,
                        std::string& error) {
  TBerReader top(datagram);
  TBerTlv seq;
  if (!top.Expect(tag::Sequence, "message", seq, error)) return false;
  TBerReader r = TBerReader::Inside(seq);
  return r.ReadInteger("version", version, error);
}

}  // namespace snmp
