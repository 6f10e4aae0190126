/*
 * Builds and parses SNMPv3 messages under the USM security model. EncodeV3Message writes the whole
 * message with a zero-filled 12-octet authentication field, then computes the HMAC over that
 * message and writes it into the field in place. Receiving takes two steps. DecodeV3Message parses
 * the outer layers without any keys and records where the digest sits in the datagram.
 * OpenV3Message must then be given that same datagram and the user's keys: it checks the digest
 * over a zeroed copy, decrypts when needed, and decodes the scoped PDU through DecodeScopedPdu.
 */
#include "snmp/v3_message.h"

#include <openssl/crypto.h>

namespace snmp {

namespace {

// Tag and length bytes of a TLV that ends with its content; e.g. a 32-byte encoding with 30 bytes
// of content gives 2.
size_t HeaderLength(const std::string& tlv, size_t contentLength) {
  return tlv.size() - contentLength;
}

// On a PDU encoding failure ok is false, error says why, and the result is empty.
std::string EncodeScoped(const TScopedPdu& scoped, std::string& error,
                         bool& ok) {
  std::string pdu;
  ok = EncodePdu(scoped.Pdu, pdu, error);
  if (!ok) return {};
  return BerTlv(tag::Sequence, BerTlv(tag::OctetString, scoped.ContextEngineId) +
                                   BerTlv(tag::OctetString, scoped.ContextName) +
                                   pdu);
}

bool ReadNonNegative(TBerReader& r, const char* what, int32_t& v,
                     std::string& error) {
  if (!r.ReadInt32(what, v, error)) return false;
  if (v < 0) {
    error = std::string(what) + ": negative";
    return false;
  }
  return true;
}

}  // namespace

bool EncodeV3Message(int32_t msgId, uint8_t flags, const TUsmSecurity& usm,
                     const TScopedPdu& scoped, const TUsmKeys* keys,
                     uint64_t salt, std::string& out, std::string& error) {
  const bool auth = flags & msgflag::Auth;
  const bool priv = flags & msgflag::Priv;
  // Privacy without authentication is refused, as is any security at all without keys. salt
  // matters only when Priv is set.
  if ((priv && !auth) || ((auth || priv) && keys == nullptr)) {
    error = "security flags do not fit the keys";
    return false;
  }
  bool ok = false;
  std::string scopedBytes = EncodeScoped(scoped, error, ok);
  if (!ok) return false;

  std::string msgData, privParams;
  if (priv) {
    std::string cipher;
    if (!PrivEncrypt(keys->Priv, keys->PrivKey, usm.EngineBoots, usm.EngineTime,
                     salt, scopedBytes, cipher, privParams, error))
      return false;
    msgData = BerTlv(tag::OctetString, cipher);
  } else {
    // Unencrypted, the scoped PDU sequence goes in as is; encrypted, it is wrapped in an
    // OctetString.
    msgData = std::move(scopedBytes);
  }

  // UsmSecurityParameters, remembering where the digest goes.
  std::string before = BerTlv(tag::OctetString, usm.EngineId) +
                       BerInteger(usm.EngineBoots) + BerInteger(usm.EngineTime) +
                       BerTlv(tag::OctetString, usm.UserName);
  // Twelve zero octets when authenticating, an empty OctetString otherwise; the zeros are what the
  // digest is computed over.
  std::string authField =
      BerTlv(tag::OctetString, std::string(auth ? kAuthParamsLength : 0, '\0'));
  std::string secContent =
      before + authField + BerTlv(tag::OctetString, privParams);
  std::string secSeq = BerTlv(tag::Sequence, secContent);
  // Offset of the digest octets inside secSeq: the sequence header, the fields before the digest,
  // then the authField header (04 0C, two bytes).
  size_t authInSec = HeaderLength(secSeq, secContent.size()) + before.size() +
                     HeaderLength(authField, auth ? kAuthParamsLength : 0);
  std::string secOctets = BerTlv(tag::OctetString, secSeq);

  std::string version = BerInteger(3);
  char flagByte = static_cast<char>(flags);
  std::string global = BerTlv(
      tag::Sequence, BerInteger(msgId) + BerInteger(kMaxMessageSize) +
                         BerTlv(tag::OctetString, std::string_view(&flagByte, 1)) +
                         BerInteger(kUsmSecurityModel));
  std::string content = version + global + secOctets + msgData;
  out = BerTlv(tag::Sequence, content);
  if (auth) {
    // Adds the outer header, version, global data and the secOctets header to reach the digest's
    // absolute position. The MAC replaces exactly 12 bytes, so no length and no offset changes.
    size_t offset = HeaderLength(out, content.size()) + version.size() +
                    global.size() + HeaderLength(secOctets, secSeq.size()) +
                    authInSec;
    std::string mac;
    // The HMAC covers the entire message with the field still zeroed, matching the recomputation
    // in OpenV3Message.
    if (!AuthDigest(keys->Auth, keys->AuthKey, out, mac, error)) return false;
    out.replace(offset, kAuthParamsLength, mac);
  }
  return true;
}

bool DecodeV3Message(std::string_view datagram, TV3Message& msg,
                     std::string& error) {
  // Resets msg so that a failed decode leaves no fields from a previous message.
  msg = TV3Message{};
  TBerReader top(datagram);
  TBerTlv seq, global, flags, secOctets, secSeq;
  if (!top.Expect(tag::Sequence, "message", seq, error)) return false;
  if (!top.AtEnd()) {
    error = "data after message";
    return false;
  }
  TBerReader r = TBerReader::Inside(seq);
  int64_t version = 0;
  if (!r.ReadInteger("version", version, error)) return false;
  if (version != 3) {
    error = "not an SNMPv3 message";
    return false;
  }
  if (!r.Expect(tag::Sequence, "msgGlobalData", global, error)) return false;
  {
    TBerReader g = TBerReader::Inside(global);
    int32_t model = 0;
    if (!ReadNonNegative(g, "msgID", msg.MsgId, error)) return false;
    if (!ReadNonNegative(g, "msgMaxSize", msg.MaxSize, error)) return false;
    if (!g.Expect(tag::OctetString, "msgFlags", flags, error)) return false;
    if (flags.Content.size() != 1) {
      error = "msgFlags not one octet";
      return false;
    }
    msg.Flags = static_cast<uint8_t>(flags.Content[0]);
    if (!g.ReadInt32("msgSecurityModel", model, error)) return false;
    if (!g.AtEnd()) {
      error = "msgGlobalData: extra data";
      return false;
    }
    if (model != kUsmSecurityModel) {
      error = "unsupported security model";
      return false;
    }
    // Refused here as well, so the encoder and decoder agree on which flag sets are legal.
    if ((msg.Flags & msgflag::Priv) && !(msg.Flags & msgflag::Auth)) {
      error = "msgFlags: privacy without authentication";
      return false;
    }
  }
  if (!r.Expect(tag::OctetString, "msgSecurityParameters", secOctets, error))
    return false;
  {
    TBerReader so = TBerReader::Inside(secOctets);
    if (!so.Expect(tag::Sequence, "UsmSecurityParameters", secSeq, error))
      return false;
    if (!so.AtEnd()) {
      error = "msgSecurityParameters: extra data";
      return false;
    }
    TBerReader s = TBerReader::Inside(secSeq);
    TBerTlv authTlv;
    TUsmSecurity& u = msg.Usm;
    if (!s.ReadOctets("msgAuthoritativeEngineID", u.EngineId, error) ||
        !ReadNonNegative(s, "msgAuthoritativeEngineBoots", u.EngineBoots,
                         error) ||
        !ReadNonNegative(s, "msgAuthoritativeEngineTime", u.EngineTime,
                         error) ||
        !s.ReadOctets("msgUserName", u.UserName, error) ||
        !s.Expect(tag::OctetString, "msgAuthenticationParameters", authTlv,
                  error) ||
        !s.ReadOctets("msgPrivacyParameters", u.PrivParams, error))
      return false;
    if (!s.AtEnd()) {
      error = "UsmSecurityParameters: extra data";
      return false;
    }
    // Only parsed here, not checked. AuthParamsOffset is the digest's content position in the
    // datagram, which OpenV3Message uses to zero it.
    u.AuthParams.assign(authTlv.Content);
    msg.AuthParamsOffset = authTlv.Offset;
  }
  size_t dataStart = r.Position();
  TBerTlv data;
  if (msg.Flags & msgflag::Priv) {
    // Encrypted data keeps only the OctetString content, which is the ciphertext.
    if (!r.Expect(tag::OctetString, "encryptedPDU", data, error)) return false;
    msg.Data.assign(data.Content);
  } else {
    if (!r.Expect(tag::Sequence, "ScopedPDU", data, error)) return false;
    // A plain ScopedPDU is kept from its tag to the end of its content, so DecodeScopedPdu can
    // parse it as a whole sequence.
    msg.Data.assign(datagram.substr(
        dataStart, data.Offset + data.Content.size() - dataStart));
  }
  if (!r.AtEnd()) {
    error = "data after msgData";
    return false;
  }
  return true;
}

bool DecodeScopedPdu(std::string_view data, bool allowTrailing,
                     TScopedPdu& scoped, std::string& error) {
  TBerReader top(data);
  TBerTlv seq, pduTlv;
  if (!top.Expect(tag::Sequence, "ScopedPDU", seq, error)) return false;
  // Trailing bytes are allowed only for decrypted data, where DES padding zeros follow the
  // sequence.
  if (!allowTrailing && !top.AtEnd()) {
    error = "data after ScopedPDU";
    return false;
  }
  TBerReader r = TBerReader::Inside(seq);
  if (!r.ReadOctets("contextEngineID", scoped.ContextEngineId, error) ||
      !r.ReadOctets("contextName", scoped.ContextName, error))
    return false;
  if (!r.Next(pduTlv, error)) {
    error = "PDU: " + error;
    return false;
  }
  if (!DecodePdu(pduTlv, scoped.Pdu, error)) return false;
  // A v1 Trap-PDU decodes but is rejected inside a v3 message.
  if (scoped.Pdu.Type == tag::TrapV1) {
    error = "SNMPv1 Trap-PDU in an SNMPv3 message";
    return false;
  }
  if (!r.AtEnd()) {
    error = "data after PDU";
    return false;
  }
  return true;
}

bool OpenV3Message(std::string_view datagram, const TV3Message& msg,
                   const TUsmKeys& keys, TScopedPdu& scoped, bool& authFailed,
                   std::string& error) {
  // authFailed is set only for digest problems, which lets the caller tell them apart from
  // decryption or decoding errors.
  authFailed = false;
  if (msg.Flags & msgflag::Auth) {
    // Also guards the offset against a datagram other than the one DecodeV3Message parsed.
    if (msg.Usm.AuthParams.size() != kAuthParamsLength ||
        msg.AuthParamsOffset + kAuthParamsLength > datagram.size()) {
      authFailed = true;
      error = "authentication parameters not 12 octets";
      return false;
    }
    // Zeroes the digest in a copy to reproduce exactly the bytes the sender hashed.
    std::string copy(datagram);
    copy.replace(msg.AuthParamsOffset, kAuthParamsLength,
                 std::string(kAuthParamsLength, '\0'));
    std::string mac;
    if (!AuthDigest(keys.Auth, keys.AuthKey, copy, mac, error)) {
      authFailed = true;
      return false;
    }
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (CRYPTO_memcmp(mac.data(), msg.Usm.AuthParams.data(),
                      kAuthParamsLength) != 0) {
      authFailed = true;
      error = "wrong digest";
      return false;
    }
  }
  if (msg.Flags & msgflag::Priv) {
    std::string plain;
    if (!PrivDecrypt(keys.Priv, keys.PrivKey, msg.Usm.EngineBoots,
                     msg.Usm.EngineTime, msg.Usm.PrivParams, msg.Data, plain,
                     error))
      return false;
    // The decrypted buffer may carry DES padding, hence allowTrailing. Without the Auth flag
    // nothing is verified and keys go unused.
    if (!DecodeScopedPdu(plain, true, scoped, error)) {
      error = "decrypted data: " + error;
      return false;
    }
    return true;
  }
  return DecodeScopedPdu(msg.Data, false, scoped, error);
}

}  // namespace snmp
