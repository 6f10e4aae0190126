#pragma once
// The SNMPv3 message with the user-based security model (RFC 3412, 3414):
//   SNMPv3Message ::= SEQUENCE {
//     msgVersion INTEGER (3),
//     msgGlobalData SEQUENCE { msgID, msgMaxSize, msgFlags, msgSecurityModel },
//     msgSecurityParameters OCTET STRING (UsmSecurityParameters),
//     msgData  ScopedPDU | encryptedPDU OCTET STRING }
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "snmp/snmp_message.h"
#include "snmp/usm.h"

namespace snmp {

namespace msgflag {
constexpr uint8_t Auth = 0x01;
constexpr uint8_t Priv = 0x02;
constexpr uint8_t Reportable = 0x04;
}  // namespace msgflag

constexpr int32_t kUsmSecurityModel = 3;
constexpr int32_t kMaxMessageSize = 65507;  // largest UDP payload over IPv4

// usmStats counters that an agent reports in a Report PDU.
namespace usmstats {
constexpr const char* UnsupportedSecLevels = "1.3.6.1.6.3.15.1.1.1.0";
constexpr const char* NotInTimeWindows = "1.3.6.1.6.3.15.1.1.2.0";
constexpr const char* UnknownUserNames = "1.3.6.1.6.3.15.1.1.3.0";
constexpr const char* UnknownEngineIds = "1.3.6.1.6.3.15.1.1.4.0";
constexpr const char* WrongDigests = "1.3.6.1.6.3.15.1.1.5.0";
constexpr const char* DecryptionErrors = "1.3.6.1.6.3.15.1.1.6.0";
}  // namespace usmstats

struct TUsmSecurity {
  std::string EngineId;  // msgAuthoritativeEngineID
  int32_t EngineBoots = 0;
  int32_t EngineTime = 0;
  std::string UserName;
  std::string AuthParams;  // 12 octets when authenticated, else empty
  std::string PrivParams;  // 8 octets when encrypted, else empty
};

struct TScopedPdu {
  std::string ContextEngineId;
  std::string ContextName;
  TPdu Pdu;
};

// A decoded message whose msgData is not yet verified or decrypted.
struct TV3Message {
  int32_t MsgId = 0;
  int32_t MaxSize = 0;
  uint8_t Flags = 0;
  TUsmSecurity Usm;
  // With msgflag::Priv: the encrypted octets; otherwise the ScopedPDU TLV.
  std::string Data;
  // Offset of msgAuthenticationParameters' content in the datagram.
  size_t AuthParamsOffset = 0;
};

// Localised keys of one user at one engine.
struct TUsmKeys {
  TAuthProtocol Auth = TAuthProtocol::Md5;
  std::string AuthKey;
  TPrivProtocol Priv = TPrivProtocol::Des;
  std::string PrivKey;
};

// Builds a message. `usm` supplies engine ID, boots, time and user name; its
// AuthParams and PrivParams are filled here. With msgflag::Priv the scoped
// PDU is encrypted with `salt`; with msgflag::Auth the message is signed.
// `keys` may be null only when flags ask for neither.
bool EncodeV3Message(int32_t msgId, uint8_t flags, const TUsmSecurity& usm,
                     const TScopedPdu& scoped, const TUsmKeys* keys,
                     uint64_t salt, std::string& out, std::string& error);

// Parses the header and security parameters of a datagram. Rejects other
// versions and security models, priv without auth, and malformed fields.
bool DecodeV3Message(std::string_view datagram, TV3Message& msg,
                     std::string& error);

// Parses a ScopedPDU. Decrypted DES data carries padding after it, so
// `allowTrailing` lets octets follow the SEQUENCE.
bool DecodeScopedPdu(std::string_view data, bool allowTrailing,
                     TScopedPdu& scoped, std::string& error);

// Verifies the digest (when msg.Flags has Auth) and decrypts (when it has
// Priv), then parses the scoped PDU. A digest that does not match sets
// `authFailed` and gives false.
bool OpenV3Message(std::string_view datagram, const TV3Message& msg,
                   const TUsmKeys& keys, TScopedPdu& scoped, bool& authFailed,
                   std::string& error);

}  // namespace snmp
