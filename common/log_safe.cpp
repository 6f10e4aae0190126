/*
 * Escapes each byte below 0x20, and 0x7F, as \xNN in uppercase hex, so a line feed becomes \x0A;
 * all other bytes pass unchanged.
 */
#include "common/log_safe.h"

namespace common {

std::string LogSafe(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace common
