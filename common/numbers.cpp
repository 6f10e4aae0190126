#include "common/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace common {

namespace {
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}
}  // namespace

bool ParseInt64(std::string_view text, int64_t& out) {
  std::string_view s = TrimBlanks(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  out = v;
  return true;
}

bool ParseInt32(std::string_view text, int32_t& out) {
  int64_t v = 0;
  if (!ParseInt64(text, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool ParseDecimal(std::string_view s, double& out) {
  if (s.empty()) return false;
  // Only digits, one sign, a point and an exponent: from_chars would also
  // take "inf", "nan" and "infinity".
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i >= s.size() || !((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) return false;
  size_t from = s[0] == '+' ? 1 : 0;
  double v = 0;
  auto r = std::from_chars(s.data() + from, s.data() + s.size(), v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  if (!std::isfinite(v) || std::fabs(v) > kDecimalLimit) return false;
  out = v;
  return true;
}

std::string FormatTenths(double value) {
  if (!std::isfinite(value) || std::fabs(value) >= 1e15) value = 0;
  // Scaling by ten is exact for the halves that matter (x.x5 of a binary
  // value such as 12.25) and rounds decimal-looking halves (0.15) to the
  // half, which std::llround then takes away from zero.
  long long tenths = std::llround(value * 10.0);
  bool negative = tenths < 0;
  unsigned long long a = negative ? 0ULL - static_cast<unsigned long long>(tenths)
                                  : static_cast<unsigned long long>(tenths);
  std::string s = std::to_string(a / 10) + "." + std::to_string(a % 10);
  if (negative) s.insert(0, "-");
  if (s.size() < 4) s.insert(0, 4 - s.size(), ' ');
  return s;
}

}  // namespace common
