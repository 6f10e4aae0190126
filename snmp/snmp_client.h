#pragma once
// The SNMP GET client: one request/answer exchange over its own connected UDP
// socket, SNMPv1/SNMPv2c with a community or SNMPv3 with USM.
//
//   snmp::TGetRequest req;
//   req.Host = "10.0.0.1";            // IPv4/IPv6 text or a host name
//   req.Port = 161;
//   req.Version = snmp::TVersion::V1;
//   req.Community = "public";
//   req.Oids = {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.6.0"};
//   req.TimeoutMs = 10000;
//   snmp::TGetResult res = snmp::SnmpGet(req);
//   if (!res.Failed) { res.ErrorStatus, res.ErrorIndex, res.ValueOf(oid) ... }
//
// Behaviour the poll threads rely on:
// - One deadline, TimeoutMs after the call starts, covers the whole exchange:
//   SNMPv3 engine discovery, key computation, the request and its one
//   resend after a notInTimeWindows report. Nothing is retransmitted
//   otherwise. A host name is resolved first, inside the same budget, but
//   the system resolver cannot be interrupted: give addresses where a slow
//   resolver must not hold the call.
// - Answers are matched by request-id (and by msgID for SNMPv3). A late
//   answer to an earlier request, a datagram that does not decode and an
//   answer whose digest fails are discarded and the wait goes on; if the
//   deadline then passes, the failure is that of the last discarded datagram
//   (Decode or Auth) rather than a plain Timeout.
// - ICMP port unreachable on the connected socket fails the call at once
//   with Refused.
// - ElapsedMs is the duration of the whole exchange, rounded to the nearest
//   millisecond (also on failure).
// - Values come as texts (see ValueText in ber.h): integers in decimal,
//   Counter64 in decimal, OCTET STRING as raw bytes that may hold NUL, OIDs
//   dotted without a leading dot, IpAddress as a dotted quad, and NULL,
//   noSuchObject, noSuchInstance and endOfMibView as the empty text.
// - An SNMPv1 GET of an unknown OID is answered (not failed) with
//   ErrorStatus 2 (noSuchName) and ErrorIndex counted from 1.
// - Reason texts never hold the community or a password.
//
// The call keeps no state between calls apart from the shared, locked cache
// of localised keys and the atomic privacy salt counter (usm.h) and a
// receive buffer per calling thread, so any number of threads may call it at
// once.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "snmp/snmp_message.h"
#include "snmp/usm.h"

namespace snmp {

enum class TSecurityLevel : uint8_t { NoAuthNoPriv, AuthNoPriv, AuthPriv };

// SNMPv3 credentials of one request. Privacy keys are localised with the
// authentication protocol, so AuthPriv needs both passwords. A level that
// needs a password whose text is empty fails the call with BadRequest
// (password-to-key is undefined for an empty password).
struct TV3Credentials {
  std::string UserName;
  TSecurityLevel Level = TSecurityLevel::NoAuthNoPriv;
  TAuthProtocol Auth = TAuthProtocol::Md5;  // used at AuthNoPriv and AuthPriv
  std::string AuthPassword;
  TPrivProtocol Priv = TPrivProtocol::Des;  // used at AuthPriv
  std::string PrivPassword;
};

struct TGetRequest {
  std::string Host;
  uint16_t Port = 161;
  TVersion Version = TVersion::V1;
  std::string Community;  // V1 and V2c
  TV3Credentials V3;      // V3
  std::vector<std::string> Oids;  // dotted OIDs, sent with NULL values
  uint32_t TimeoutMs = 10000;
};

enum class TFailure : uint8_t {
  None,
  Timeout,     // no (valid) answer before the deadline
  Refused,     // ICMP port unreachable (ECONNREFUSED)
  Network,     // host name not resolved, socket or send error
  Decode,      // the answer did not decode
  Auth,        // USM failure: wrong digest, unknown user, decryption error...
  Report,      // another SNMPv3 report ended the exchange
  BadRequest,  // the request itself cannot be sent (bad OID, empty password)
};

const char* FailureName(TFailure f);

struct TGetResult {
  bool Failed = true;
  TFailure Failure = TFailure::None;
  std::string Reason;       // empty on success
  int32_t ErrorStatus = 0;  // of the answer PDU (errstat::NoSuchName = 2)
  int32_t ErrorIndex = 0;   // counted from 1, 0 when no error
  std::vector<TVarBind> VarBinds;  // in the answer's order
  uint32_t ElapsedMs = 0;

  // The binding for `oid` (dotted, no leading dot), or null.
  const TVarBind* Find(std::string_view oid) const;
  // Its value text, or the empty text when the answer lacks it.
  std::string ValueOf(std::string_view oid) const;
};

// One GET exchange. Never throws for network or protocol trouble.
TGetResult SnmpGet(const TGetRequest& request);

}  // namespace snmp
