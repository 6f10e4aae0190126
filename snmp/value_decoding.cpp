#include "snmp/value_decoding.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <vector>

#include "common/events_cfg.h"
#include "common/log_safe.h"
#include "common/log_writer.h"
#include "common/numbers.h"
#include "common/sql_literals.h"

namespace veltrane {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Blanks and control characters.
bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsTrimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsTrimmed(s.back())) s.remove_suffix(1);
  return s;
}

bool ThreadLogOn() { return common::LogThreadEnabled.load(std::memory_order_relaxed); }

// A real number with "." as decimal point: [sign] digits [. digits]
// [e [sign] digits], at least one mantissa digit. Returns 0 when the whole
// text is a number, else the 1-based position of the first character that is
// not part of one; value then holds what the part before it gave.
size_t ConvertReal(std::string_view s, double& value) {
  value = 0;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  // No digit at all: the first character after an optional sign is the bad one.
  if (digits == 0) return (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 2 : 1;
  size_t numberEnd = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t expDigits = 0;
    while (j < s.size() && IsDigit(s[j])) ++j, ++expDigits;
    if (expDigits > 0) numberEnd = j;
  }
  // from_chars takes no leading "+".
  size_t from = (s[0] == '+') ? 1 : 0;
  double v = 0;
  auto r = std::from_chars(s.data() + from, s.data() + numberEnd, v, std::chars_format::general);
  // Nothing a device measures is that large: such a text is no number, and
  // the degrees built from it could not be printed in a sane width.
  if (r.ec != std::errc() || !std::isfinite(v) || std::fabs(v) > common::kDecimalLimit) return 1;
  value = v;
  return numberEnd == s.size() ? 0 : numberEnd + 1;
}

std::string FormatDegrees(double value) {
  int n = std::snprintf(nullptr, 0, "%3.15f", value);
  if (n <= 0) return {};
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::snprintf(buf.data(), buf.size(), "%3.15f", value);
  return std::string(buf.data(), static_cast<size_t>(n));
}


}  // namespace

bool ParseDecimalInt32(std::string_view text, int32_t& out) {
  std::string_view s = text;
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty()) return false;
  if (plus && s.front() == '-') return false;
  size_t first = s.front() == '-' ? 1 : 0;
  if (first >= s.size() || !IsDigit(s[first])) return false;
  int32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  out = v;
  return true;
}

void StoreItemValue(ItemCode code, std::string_view value, TItemResult& slot) {
  if (value == "N/A") value = {};
  switch (code) {
    case 28: {  // the device's own response time
      int32_t v = 0;
      slot.ResponseTime = ParseDecimalInt32(value, v) ? v : 0;
      return;
    }
    case 30: {  // SIM in use: kept as text, the flag stays clear
      slot.Data.num_sim = std::string(value);
      int32_t v = 0;
      slot.SimIndex = ParseDecimalInt32(value, v) ? v : 0;
      return;
    }
    case 32: {
      TGpsDegrees g = GpsToDegrees(value);
      slot.Data.latitude = std::move(g.text);
      slot.Present.latitude = g.valid;
      return;
    }
    case 33: {
      TGpsDegrees g = GpsToDegrees(value);
      slot.Data.longitude = std::move(g.text);
      slot.Present.longitude = g.valid;
      return;
    }
    default: break;
  }
  int slotNo = -1;
  switch (code) {
    case 1: case 45: slotNo = oidRx; break;
    case 2: case 46: slotNo = oidTx; break;
    case 22: case 44: case 47: slotNo = oidMac; break;
    case 23: slotNo = oidDescription; break;
    case 24: slotNo = oidLocation; break;
    case 25: slotNo = oidSn; break;
    case 26: slotNo = oidImei; break;
    case 27: slotNo = oidEsn; break;
    case 29: slotNo = oidPeriod; break;
    case 40: slotNo = oidSignalq; break;
    case 41: slotNo = oidTemp; break;
    case 42: slotNo = oidVoltage; break;
    case 43: slotNo = oidUniOid; break;
    default:
      // Codes 3 (plmn) to 21 (switch1) fill the slots 2 to 20 in order.
      if (code >= 3 && code <= 21) slotNo = code - 1;
      break;
  }
  if (slotNo < 0) return;
  slot.Data.At(static_cast<size_t>(slotNo)) = std::string(value);
  slot.Present.At(static_cast<size_t>(slotNo)) = true;
}

TGpsDegrees GpsToDegrees(std::string_view text) {
  TGpsDegrees out;
  if (text.size() < 3) {
    out.text = "N/A";
    out.valid = false;
    if (ThreadLogOn()) common::WriteTrapLog("Err format gps:" + common::LogSafe(text));
    return out;
  }
  const char hemisphere = text.back();
  const bool positive = hemisphere == 'N' || hemisphere == 'E';
  std::string_view rest = text.substr(0, text.size() - 1);

  // The two digits in front of the point belong to the minutes; without a
  // point there are no degrees.
  size_t dot = rest.find('.');
  size_t degreesLen = (dot == std::string_view::npos || dot < 2) ? 0 : dot - 2;
  std::string_view degreesText = rest.substr(0, degreesLen);
  std::string_view minutesText = TrimBlanks(rest.substr(degreesLen));

  auto convert = [&](std::string_view part, double& v) {
    size_t bad = ConvertReal(part, v);
    if (bad == 0) return;
    out.valid = false;
    if (ThreadLogOn())
      common::WriteTrapLog("Err format gps - code :" + std::to_string(bad) + " val=" +
                           common::LogSafe(text));
  };
  double minutes = 0, degrees = 0;
  convert(minutesText, minutes);
  convert(degreesText, degrees);

  out.text = FormatDegrees(degrees + minutes / 60.0);
  if (!positive) out.text.insert(0, "-");
  return out;
}

TModelVersion SplitModelVersion(std::string_view d) {
  TModelVersion out;
  // Scan right to left for digit "." digit "." digit.
  int state = 1;
  size_t found = std::string_view::npos;  // 0-based index of the first digit
  for (size_t k = d.size(); k-- > 0;) {
    char c = d[k];
    switch (state) {
      case 1:
        if (c == '.' && k + 1 < d.size() && IsDigit(d[k + 1])) state = 2;
        break;
      case 2: state = IsDigit(c) ? 3 : 1; break;
      case 3: state = c == '.' ? 4 : 1; break;
      case 4:
        if (IsDigit(c)) found = k;
        state = 1;
        break;
    }
    if (found != std::string_view::npos) break;
  }
  if (found != std::string_view::npos) {
    out.version = std::string(d.substr(found));
    // The character just in front of the version (as a rule a blank) belongs
    // to neither part.
    if (found >= 2) out.model = std::string(d.substr(0, found - 1));
    return out;
  }
  size_t blank = d.find(' ');
  if (blank == std::string_view::npos) return out;
  out.model = std::string(d.substr(0, blank));
  std::string_view after = d.substr(blank + 1);
  size_t second = after.find(' ');
  out.version = std::string(second == std::string_view::npos ? after : after.substr(0, second));
  return out;
}

int32_t FirmwareNumber(std::string_view version) {
  if (version.size() <= 4) return 0;
  const char digits[3] = {version[0], version[2], version[4]};
  int32_t v = 0;
  return ParseDecimalInt32(std::string_view(digits, 3), v) ? v : 0;
}

std::string FormatMac(std::string_view raw) { return common::MacText(raw); }

std::string FormatMacForLog(std::string_view raw) {
  if (raw.empty()) return {};
  std::string len = std::to_string(raw.size());
  if (raw.size() == 6) return "Len(" + len + ")" + FormatMac(raw);
  return "Len=" + len + "/" + FormatMac(raw);
}

}  // namespace veltrane
