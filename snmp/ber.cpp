/*
 * Converts SNMP values between their text form and BER octets, and reads BER TLVs from a buffer
 * without going past its end. Encoders build each TLV from finished content, so outer TLVs wrap
 * inner BerTlv results; EncodeValue picks the encoder by tag after ParseWhole checks the text.
 * TBerReader::Next splits one TLV off its view, Expect and the Read helpers add a tag check and an
 * error prefix, and ValueText turns content back into text through the Decode functions.
 */
#include "snmp/ber.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace snmp {

namespace {

std::string TagText(uint8_t t) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned>(t));
  return buf;
}

void AppendDecimal(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Groups of seven bits are collected low-first in tmp (ten hold any 64-bit value) and written in
// reverse, with the top bit set on every octet but the last: 840 = 6*128 + 72 gives 0x86 0x48, and
// 0 gives 0x00.
void AppendBase128(std::string& out, uint64_t v) {
  char tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n > 1) out.push_back(static_cast<char>(tmp[--n] | 0x80));
  out.push_back(tmp[0]);
}

// The whole text must be a decimal number of type T.
template <typename T>
bool ParseWhole(std::string_view text, T& value) {
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Both a clean parse and every character consumed are needed: "12a" leaves 'a' unread, "300" is
  // out of range for uint8_t, and "-1" fails for unsigned T because from_chars takes '-' only for
  // signed types and never takes '+' or spaces.
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

}  // namespace

// ---- Encoding ------------------------------------------------------------

void AppendBerLength(std::string& out, size_t len) {
  // Below 128 the length is one octet; otherwise 0x80 | n comes first, then n big-endian octets
  // without leading zeros, so 128 gives 0x81 0x80 and 300 gives 0x82 0x01 0x2C.
  if (len < 0x80) {
    out.push_back(static_cast<char>(len));
    return;
  }
  char tmp[sizeof(size_t)];
  int n = 0;
  while (len != 0) {
    tmp[n++] = static_cast<char>(len & 0xFF);
    len >>= 8;
  }
  out.push_back(static_cast<char>(0x80 | n));
  while (n > 0) out.push_back(tmp[--n]);
}

std::string BerTlv(uint8_t tagByte, std::string_view content) {
  std::string out;
  out.reserve(content.size() + 6);
  out.push_back(static_cast<char>(tagByte));
  AppendBerLength(out, content.size());
  out.append(content);
  return out;
}

std::string BerInteger(int64_t value, uint8_t tagByte) {
  char bytes[8];
  uint64_t u = static_cast<uint64_t>(value);
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<char>(u & 0xFF);
    u >>= 8;
  }
  int start = 0;
  // Drop leading octets that only repeat the sign of the next one.
  while (start < 7) {
    uint8_t b0 = static_cast<uint8_t>(bytes[start]);
    uint8_t b1 = static_cast<uint8_t>(bytes[start + 1]);
    // An octet is dropped when it is 0x00 before an octet with a clear top bit, or 0xFF before one
    // with a set top bit, because the sign survives either way. 128 keeps 00 80, -129 keeps FF 7F,
    // and 0 stops at start 7 with the single octet 00, so content is never empty.
    if ((b0 == 0x00 && !(b1 & 0x80)) || (b0 == 0xFF && (b1 & 0x80)))
      ++start;
    else
      break;
  }
  return BerTlv(tagByte, std::string_view(bytes + start, 8 - start));
}

std::string BerUnsigned(uint64_t value, uint8_t tagByte) {
  // The fixed zero in front of the 8 value octets lets a value with its top bit set keep one
  // leading zero, so it is not read back as negative.
  char bytes[9];
  bytes[0] = 0;
  uint64_t u = value;
  for (int i = 8; i >= 1; --i) {
    bytes[i] = static_cast<char>(u & 0xFF);
    u >>= 8;
  }
  int start = 0;
  // Zeros are dropped while the next octet's top bit is clear: 0xFFFFFFFF stops at index 4 and
  // gives 00 FF FF FF FF, 0 gives 00, and a value above 2^63 keeps all nine octets.
  while (start < 8 && bytes[start] == 0 &&
         !(static_cast<uint8_t>(bytes[start + 1]) & 0x80))
    ++start;
  return BerTlv(tagByte, std::string_view(bytes + start, 9 - start));
}

std::string BerNull(uint8_t tagByte) { return BerTlv(tagByte, {}); }

bool BerOid(std::string_view dotted, std::string& out, std::string& error) {
  std::string_view s = dotted;
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  uint64_t arcs[kMaxOidArcs];
  size_t count = 0;
  while (true) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    uint32_t v = 0;
    // This is checked before parsing, so text with a 129th arc fails at that arc whatever it
    // holds.
    if (count == kMaxOidArcs) {
      error = "OID has more than 128 sub-identifiers";
      return false;
    }
    if (!ParseWhole(part, v)) {
      error = "invalid OID text";
      return false;
    }
    arcs[count++] = v;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  if (count < 2) {
    error = "OID needs at least two sub-identifiers";
    return false;
  }
  if (arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) {
    error = "invalid first sub-identifiers of OID";
    return false;
  }
  // Only a first arc of 2 can exceed this; the packed value must fit 32 bits like every other arc.
  if (arcs[0] * 40 + arcs[1] > 0xFFFFFFFFu) {
    error = "OID sub-identifier above 32 bits";
    return false;
  }
  std::string content;
  AppendBase128(content, arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < count; ++i) AppendBase128(content, arcs[i]);
  out = BerTlv(tag::ObjectId, content);
  return true;
}

bool EncodeValue(uint8_t type, std::string_view text, std::string& out,
                 std::string& error) {
  switch (type) {
    case tag::Integer: {
      int64_t v = 0;
      if (!ParseWhole(text, v)) {
        error = "INTEGER text is not a number";
        return false;
      }
      out = BerInteger(v);
      return true;
    }
    case tag::Counter32:
    case tag::Gauge32:
    case tag::TimeTicks:
    case tag::UInteger32: {
      uint32_t v = 0;
      if (!ParseWhole(text, v)) {
        error = "unsigned 32-bit text is not a number in range";
        return false;
      }
      out = BerUnsigned(v, type);
      return true;
    }
    case tag::Counter64: {
      uint64_t v = 0;
      if (!ParseWhole(text, v)) {
        error = "Counter64 text is not a number in range";
        return false;
      }
      out = BerUnsigned(v, type);
      return true;
    }
    case tag::OctetString:
    case tag::Opaque:
    case tag::NsapAddress:
      out = BerTlv(type, text);
      return true;
    case tag::ObjectId:
      return BerOid(text, out, error);
    case tag::IpAddress: {
      char quad[4];
      std::string_view s = text;
      for (int i = 0; i < 4; ++i) {
        size_t dot = s.find('.');
        // Parts 1 to 3 must end in a dot and part 4 must not: "10.0.0" fails on its third part and
        // "1.2.3.4.5" on its fourth.
        if ((i < 3) == (dot == std::string_view::npos)) {
          error = "IpAddress text is not a dotted quad";
          return false;
        }
        uint8_t b = 0;
        // Each part parses as uint8_t, so a part that is empty, above 255 or signed fails.
        if (!ParseWhole(s.substr(0, dot), b)) {
          error = "IpAddress text is not a dotted quad";
          return false;
        }
        quad[i] = static_cast<char>(b);
        if (i < 3) s.remove_prefix(dot + 1);
      }
      out = BerTlv(tag::IpAddress, std::string_view(quad, 4));
      return true;
    }
    case tag::Null:
    case tag::NoSuchObject:
    case tag::NoSuchInstance:
    case tag::EndOfMibView:
      if (!text.empty()) {
        error = "a NULL-like value has no text";
        return false;
      }
      out = BerNull(type);
      return true;
    default:
      error = "cannot encode value of tag " + TagText(type);
      return false;
  }
}

// ---- Decoding ------------------------------------------------------------

bool TBerReader::Next(TBerTlv& tlv, std::string& error) {
  // pos_ moves past the TLV only on success; after any failure it stays put, so a repeated call
  // gives the same error.
  size_t size = data_.size();
  if (pos_ >= size) {
    error = "unexpected end of data";
    return false;
  }
  uint8_t t = static_cast<uint8_t>(data_[pos_]);
  size_t p = pos_ + 1;
  if ((t & 0x1F) == 0x1F) {
    // A high tag number: its octets are skipped and the TLV keeps its first
    // octet as tag, which no SNMP type uses, so a value of such a type is
    // read as undecodable instead of spoiling the whole message.
    size_t n = 0;
    // Continuation octets (top bit set) are counted and a fifth one fails; the octet with a clear
    // top bit that ends the tag is skipped by the ++p below.
    while (p < size && (static_cast<uint8_t>(data_[p]) & 0x80)) {
      ++p;
      if (++n >= kMaxTagOctets) {
        error = "tag number too long";
        return false;
      }
    }
    if (p >= size) {
      error = "truncated tag";
      return false;
    }
    ++p;
  }
  if (p >= size) {
    error = "truncated length";
    return false;
  }
  // Below 0x80 this octet is the length itself; 0x80 is the indefinite form; otherwise its low
  // seven bits count the length octets that follow, so 0xFF asks for 127 and fails the limit
  // below.
  uint8_t first = static_cast<uint8_t>(data_[p++]);
  size_t len = 0;
  if (first < 0x80) {
    len = first;
  } else if (first == 0x80) {
    error = "indefinite length not allowed";
    return false;
  } else {
    size_t n = first & 0x7F;
    if (n > kMaxLengthOctets) {
      error = "length field too long";
      return false;
    }
    // p is below size here, so size - p cannot wrap; the same form guards len against what is left
    // after the length octets.
    if (n > size - p) {
      error = "truncated length";
      return false;
    }
    for (size_t i = 0; i < n; ++i)
      len = (len << 8) | static_cast<uint8_t>(data_[p++]);
  }
  if (len > size - p) {
    error = "length beyond end of data";
    return false;
  }
  tlv.Tag = t;
  // Offset is absolute because base_ is where data_ starts in the outermost buffer, so readers
  // from Inside report positions comparable with the outer reader's.
  tlv.Offset = base_ + p;
  tlv.Content = data_.substr(p, len);
  pos_ = p + len;
  return true;
}

bool TBerReader::Expect(uint8_t tagByte, const char* what, TBerTlv& tlv,
                        std::string& error) {
  if (!Next(tlv, error)) {
    error = std::string(what) + ": " + error;
    return false;
  }
  // Next has already advanced past this TLV, so a tag mismatch still consumes it.
  if (tlv.Tag != tagByte) {
    error = std::string(what) + ": expected tag " + TagText(tagByte) +
            ", found " + TagText(tlv.Tag);
    return false;
  }
  return true;
}

bool TBerReader::ReadInteger(const char* what, int64_t& value,
                             std::string& error) {
  TBerTlv tlv;
  if (!Expect(tag::Integer, what, tlv, error)) return false;
  if (!DecodeInteger(tlv.Content, value, error)) {
    error = std::string(what) + ": " + error;
    return false;
  }
  return true;
}

bool TBerReader::ReadInt32(const char* what, int32_t& value,
                           std::string& error) {
  int64_t v = 0;
  if (!ReadInteger(what, v, error)) return false;
  // The full 64-bit read comes first, so an oversized value gets its own range error instead of
  // being truncated.
  if (v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max()) {
    error = std::string(what) + ": out of 32-bit range";
    return false;
  }
  value = static_cast<int32_t>(v);
  return true;
}

bool TBerReader::ReadOctets(const char* what, std::string& value,
                            std::string& error) {
  TBerTlv tlv;
  if (!Expect(tag::OctetString, what, tlv, error)) return false;
  value.assign(tlv.Content);
  return true;
}

bool DecodeInteger(std::string_view content, int64_t& value,
                   std::string& error) {
  if (content.empty()) {
    error = "empty INTEGER";
    return false;
  }
  if (content.size() > 8) {
    error = "INTEGER longer than 64 bits";
    return false;
  }
  // If the first octet has its top bit set, u starts as all ones, so the shifts leave ones above
  // the content: FF 7F gives -129, 00 80 gives 128.
  uint64_t u = (static_cast<uint8_t>(content[0]) & 0x80) ? ~uint64_t{0} : 0;
  for (char c : content) u = (u << 8) | static_cast<uint8_t>(c);
  value = static_cast<int64_t>(u);
  return true;
}

bool DecodeUnsigned(std::string_view content, unsigned maxBits,
                    uint64_t& value, std::string& error) {
  if (content.empty()) {
    error = "empty unsigned value";
    return false;
  }
  size_t maxOctets = maxBits / 8;
  // One leading zero octet is removed only when the content is exactly one octet too long: 00 FF
  // FF FF FF reads 4294967295 for 32 bits, while 01 00 00 00 00 fails.
  if (content.size() == maxOctets + 1 && content[0] == 0)
    content.remove_prefix(1);
  if (content.size() > maxOctets) {
    error = maxBits == 32 ? "unsigned value longer than 32 bits"
                          : "unsigned value longer than 64 bits";
    return false;
  }
  uint64_t u = 0;
  for (char c : content) u = (u << 8) | static_cast<uint8_t>(c);
  value = u;
  return true;
}

bool DecodeOid(std::string_view content, std::string& dotted,
               std::string& error) {
  if (content.empty()) {
    error = "empty OID";
    return false;
  }
  std::string out;
  out.reserve(content.size() * 3 + 4);
  size_t arcs = 0;
  size_t i = 0;
  bool first = true;
  while (i < content.size()) {
    // This test applies only to the first octet of each sub-identifier: a leading 0x80 adds a zero
    // group, which is not the shortest form.
    if (static_cast<uint8_t>(content[i]) == 0x80) {
      error = "OID sub-identifier not in shortest form";
      return false;
    }
    uint64_t v = 0;
    bool done = false;
    while (i < content.size()) {
      uint8_t b = static_cast<uint8_t>(content[i++]);
      v = (v << 7) | (b & 0x7F);
      // The test runs after every octet, so v fails as soon as it passes 32 bits and never
      // overflows its 64.
      if (v > 0xFFFFFFFFu) {
        error = "OID sub-identifier above 32 bits";
        return false;
      }
      if (!(b & 0x80)) {
        done = true;
        break;
      }
    }
    if (!done) {
      error = "truncated OID sub-identifier";
      return false;
    }
    if (first) {
      // The first sub-identifier holds two arcs: below 40 the first arc is 0, below 80 it is 1,
      // otherwise 2 with all the rest as the second arc; 43 gives 1.3 and 100 gives 2.20.
      uint64_t a = v < 40 ? 0 : (v < 80 ? 1 : 2);
      AppendDecimal(out, a);
      out.push_back('.');
      AppendDecimal(out, v - a * 40);
      // Because it counts as two arcs, at most 126 further sub-identifiers pass the limit below.
      arcs = 2;
      first = false;
    } else {
      if (++arcs > kMaxOidArcs) {
        error = "OID has more than 128 sub-identifiers";
        return false;
      }
      out.push_back('.');
      AppendDecimal(out, v);
    }
  }
  dotted = std::move(out);
  return true;
}

bool ValueText(uint8_t type, std::string_view content, std::string& text,
               std::string& error) {
  switch (type) {
    case tag::Integer: {
      int64_t v = 0;
      if (!DecodeInteger(content, v, error)) return false;
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      text.assign(buf, r.ptr);
      return true;
    }
    case tag::Counter32:
    case tag::Gauge32:
    case tag::TimeTicks:
    case tag::UInteger32:
    case tag::Counter64: {
      uint64_t v = 0;
      // Counter64 is checked against 64 bits and the four others against 32, so a 5-octet
      // Counter32 passes only with a leading zero.
      if (!DecodeUnsigned(content, type == tag::Counter64 ? 64 : 32, v, error))
        return false;
      text.clear();
      AppendDecimal(text, v);
      return true;
    }
    case tag::OctetString:
    case tag::Opaque:
    case tag::NsapAddress:
      text.assign(content);
      return true;
    case tag::ObjectId:
      return DecodeOid(content, text, error);
    case tag::IpAddress: {
      if (content.size() != 4) {
        error = "IpAddress not 4 octets";
        return false;
      }
      text.clear();
      for (int i = 0; i < 4; ++i) {
        if (i) text.push_back('.');
        AppendDecimal(text, static_cast<uint8_t>(content[i]));
      }
      return true;
    }
    case tag::Null:
    case tag::NoSuchObject:
    case tag::NoSuchInstance:
    case tag::EndOfMibView:
      if (!content.empty()) {
        error = "NULL value with content";
        return false;
      }
      text.clear();
      return true;
    default:
      error = "unknown value type " + TagText(type);
      return false;
  }
}

}  // namespace snmp
