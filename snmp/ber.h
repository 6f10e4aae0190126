#pragma once
// BER encoding and decoding of the ASN.1 subset that SNMP uses.
//
// Byte buffers are std::string / std::string_view holding raw octets.
// Encoders build a TLV from its content; messages are assembled inside-out.
// The reader never reads past the buffer it was given: every length is
// checked against what is left before it is used, and malformed input comes
// back as false with an error text (no exception, no crash).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace snmp {

// Tags (identifier octets) of the types and PDUs SNMP uses.
namespace tag {
constexpr uint8_t Integer = 0x02;
constexpr uint8_t OctetString = 0x04;
constexpr uint8_t Null = 0x05;
constexpr uint8_t ObjectId = 0x06;
constexpr uint8_t Sequence = 0x30;
constexpr uint8_t IpAddress = 0x40;
constexpr uint8_t Counter32 = 0x41;
constexpr uint8_t Gauge32 = 0x42;  // also Unsigned32
constexpr uint8_t TimeTicks = 0x43;
constexpr uint8_t Opaque = 0x44;
constexpr uint8_t NsapAddress = 0x45;
constexpr uint8_t Counter64 = 0x46;
constexpr uint8_t UInteger32 = 0x47;
constexpr uint8_t NoSuchObject = 0x80;
constexpr uint8_t NoSuchInstance = 0x81;
constexpr uint8_t EndOfMibView = 0x82;
// PDU types
constexpr uint8_t GetRequest = 0xA0;
constexpr uint8_t GetNextRequest = 0xA1;
constexpr uint8_t GetResponse = 0xA2;
constexpr uint8_t SetRequest = 0xA3;
constexpr uint8_t TrapV1 = 0xA4;
constexpr uint8_t GetBulkRequest = 0xA5;
constexpr uint8_t InformRequest = 0xA6;
constexpr uint8_t TrapV2 = 0xA7;
constexpr uint8_t Report = 0xA8;
}  // namespace tag

// Limits applied while decoding (and encoding OIDs).
constexpr size_t kMaxOidArcs = 128;       // SNMP's limit on sub-identifiers
constexpr size_t kMaxLengthOctets = 4;    // long-form length of at most 4 octets
constexpr size_t kMaxTagOctets = 5;       // octets after a high-tag-number first octet
constexpr size_t kMaxVarBinds = 2048;     // far more than fits a sane datagram

// ---- Encoding ------------------------------------------------------------

// Appends the definite-form length octets of `len`.
void AppendBerLength(std::string& out, size_t len);
// tag + length + content.
std::string BerTlv(uint8_t tagByte, std::string_view content);
// INTEGER in the shortest two's-complement form.
std::string BerInteger(int64_t value, uint8_t tagByte = tag::Integer);
// Unsigned application types (Counter32, Gauge32, TimeTicks, Counter64...):
// shortest form, with a leading 0 octet when the top bit would be set.
std::string BerUnsigned(uint64_t value, uint8_t tagByte);
// NULL and the three exception values (empty content).
std::string BerNull(uint8_t tagByte = tag::Null);
// OID from its dotted text ("1.3.6.1.2.1.1.1.0"; a single leading "." is
// accepted). False with an error text for anything else.
bool BerOid(std::string_view dotted, std::string& out, std::string& error);

// A value of type `type` written from its text form (the form that
// ValueText gives back). False with an error text when the text does not
// fit the type.
bool EncodeValue(uint8_t type, std::string_view text, std::string& out,
                 std::string& error);

// ---- Decoding ------------------------------------------------------------

struct TBerTlv {
  uint8_t Tag = 0;
  size_t Offset = 0;         // offset of the content in the reader's buffer
  std::string_view Content;  // the content octets (a view into the buffer)
};

// Reads consecutive TLVs from a buffer. `base` is the offset of `data`
// within the outermost buffer, so Offset of a nested TLV stays absolute.
class TBerReader {
 public:
  explicit TBerReader(std::string_view data, size_t base = 0)
      : data_(data), base_(base) {}

  bool AtEnd() const { return pos_ >= data_.size(); }
  // Offset of the next TLV in the outermost buffer.
  size_t Position() const { return base_ + pos_; }
  size_t Remaining() const { return data_.size() - pos_; }

  // Next TLV whatever its tag. Only definite lengths are accepted; a
  // multi-octet tag is skipped and Tag keeps its first octet.
  bool Next(TBerTlv& tlv, std::string& error);
  // Next TLV, which must carry `tagByte`; `what` names it in the error.
  bool Expect(uint8_t tagByte, const char* what, TBerTlv& tlv,
              std::string& error);
  // A reader over a constructed TLV's content.
  static TBerReader Inside(const TBerTlv& tlv) {
    return TBerReader(tlv.Content, tlv.Offset);
  }

  // Convenience reads of a whole TLV.
  bool ReadInteger(const char* what, int64_t& value, std::string& error);
  bool ReadInt32(const char* what, int32_t& value, std::string& error);
  bool ReadOctets(const char* what, std::string& value, std::string& error);

 private:
  std::string_view data_;
  size_t base_ = 0;
  size_t pos_ = 0;
};

// Content decoders.
// Signed INTEGER of 1 to 8 content octets.
bool DecodeInteger(std::string_view content, int64_t& value,
                   std::string& error);
// Unsigned value of at most `maxBits` (32 or 64) bits. A leading 0 octet is
// allowed; a 4-octet (8-octet) form with its top bit set is read as the
// unsigned number it spells, as agents send counters that way.
bool DecodeUnsigned(std::string_view content, unsigned maxBits,
                    uint64_t& value, std::string& error);
// OID content to dotted text without a leading dot.
bool DecodeOid(std::string_view content, std::string& dotted,
               std::string& error);

// The text of a varbind value: INTEGER signed decimal; Counter32, Gauge32,
// TimeTicks, UInteger32 and Counter64 unsigned decimal; OCTET STRING, Opaque
// and NsapAddress the raw octets (NUL included); OID dotted; IpAddress a
// dotted quad; NULL, noSuchObject, noSuchInstance and endOfMibView the
// empty text. Any other tag is an error.
bool ValueText(uint8_t type, std::string_view content, std::string& text,
               std::string& error);

}  // namespace snmp
