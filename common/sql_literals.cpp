/*
 * Builds the pieces of SQL text declared in the header: escaped and double-quoted text, backquoted
 * identifiers, and helpers that turn a raw field into the word null, a bare decimal number or a
 * quoted literal. SqlLevel, SqlNotNA, SqlPositive, SqlQuoted, SqlQuotedNotNA and SqlMac first test
 * their own empty or placeholder cases, then pass the rest to SqlBare or QuoteSql, so their text
 * reaches the statement either escaped or as a checked number.
 */
#include "common/sql_literals.h"

#include <cstdio>

#include "common/ini_file.h"

namespace common {
namespace {

// Text that ParseInt32 rejects counts as 0, so SqlLevel never makes it null through the lower
// bound and hands it to SqlBare instead.
int32_t WholeOrZero(std::string_view text) {
  int32_t v = 0;
  if (!ParseInt32(text, v)) return 0;
  return v;
}

}  // namespace

std::string EscapeSql(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\x1a': out += "\\Z"; break;
      default: out += c;
    }
  }
  return out;
}

// EscapeSql backslashes every double quote, so a quote inside text cannot end the literal early.
std::string QuoteSql(std::string_view text) { return "\"" + EscapeSql(text) + "\""; }

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    // Each backquote is doubled, e.g. a`b becomes `a``b`.
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

// Accepts "-12" and "3.50" but rejects "-", "3.", ".5", "+1" and "1e3"; at least one digit is
// needed on each side of the point.
bool IsDecimalNumber(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (digits == 0) return false;
  if (i == t.size()) return true;
  if (t[i] != '.') return false;
  ++i;
  size_t frac = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac;
  return frac > 0 && i == t.size();
}

std::string SqlBare(std::string_view text) {
  return IsDecimalNumber(text) ? std::string(text) : QuoteSql(text);
}

std::string SqlLevel(std::string_view t) {
  // "-120" gives null, "-119" stays bare, and "abc" parses as 0 and comes back quoted.
  if (t.empty() || t == "0" || WholeOrZero(t) < -119) return "null";
  return SqlBare(t);
}

std::string SqlNotNA(std::string_view t) {
  if (t.empty() || t == "N/A") return "null";
  return SqlBare(t);
}

std::string SqlPositive(std::string_view t) {
  int32_t v = 0;
  // Only text that ParseInt32 reads as above zero passes, e.g. "-3" gives null.
  if (t.empty() || t == "0" || !ParseInt32(t, v) || v <= 0) return "null";
  return SqlBare(t);
}

std::string SqlQuoted(std::string_view t) {
  // Numbers are quoted too: "42" becomes "\"42\"".
  if (t.empty() || t == "0") return "null";
  return QuoteSql(t);
}

std::string SqlQuotedNotNA(std::string_view t) {
  if (t.empty() || t == "0" || t == "N/A") return "null";
  return QuoteSql(t);
}

std::string MacText(std::string_view mac) {
  std::string out;
  if (mac.size() == 6) {
    static const char* hex = "0123456789ABCDEF";
    for (size_t i = 0; i < 6; ++i) {
      if (i) out += ':';
      unsigned char b = static_cast<unsigned char>(mac[i]);
      // The high and low halves of each raw byte, e.g. 0xAB gives "AB".
      out += hex[b >> 4];
      out += hex[b & 15];
    }
    return out;
  }
  // Pieces of two characters while the piece starts before the last character.
  for (size_t i = 0; i + 1 < mac.size(); i += 2) {
    // Any other length is cut into two-character pieces: "0011223" gives "00:11:22".
    if (!out.empty()) out += ':';
    out.append(mac.substr(i, 2));
  }
  return out;
}

std::string SqlMac(std::string_view mac) {
  if (mac.empty()) return "null";
  return QuoteSql(MacText(mac));
}

std::string SqlTopCell(const std::vector<std::pair<int64_t, int64_t>>& cells) {
  int64_t best = 0, bestCell = 0;
  bool found = false;
  for (const auto& [cell, count] : cells) {
    // The strict comparison keeps the first-seen cell on a tie, and counts of 0 or less are never
    // picked, so an empty list gives null.
    if (count > best) {
      best = count;
      bestCell = cell;
      found = true;
    }
  }
  return found ? std::to_string(bestCell) : "null";
}

std::string PadTwoDigits(uint32_t n) {
  std::string s = std::to_string(n);
  while (s.size() < 2) s.insert(s.begin(), '0');
  return s;
}

std::string TwoDigits(uint32_t n) {
  // The value is reduced first, e.g. 65541 gives "05".
  std::string s = std::to_string(n % 65536);
  if (s.size() == 1) s.insert(s.begin(), '0');
  return s;
}

std::string SqlDateTime(int year, int month, int day, int hour, int minute, int second) {
  return "\"" + std::to_string(year) + "-" + PadTwoDigits(month) + "-" + PadTwoDigits(day) + " " +
         PadTwoDigits(hour) + ":" + PadTwoDigits(minute) + ":" + PadTwoDigits(second) + "\"";
}

std::string SqlDate(int year, int month, int day) {
  return "\"" + std::to_string(year) + "-" + PadTwoDigits(month) + "-" + PadTwoDigits(day) + "\"";
}

std::string FormatFixed(double value, int width, int decimals) {
  // snprintf formats with the C locale's "." as long as nobody calls
  // setlocale, which this system never does.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%*.*f", width, decimals, value);
  return buf;
}

}  // namespace common
