#pragma once
// The project's non-throwing number readers and the one "%4.1f" formatter.
// Text from devices, traps, files, the database or the control port becomes
// a number only through these.
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// Whole numbers: optional blanks, an optional sign and decimal digits; false
// when the text is anything else or does not fit.
bool ParseInt32(std::string_view text, int32_t& out);
bool ParseInt64(std::string_view text, int64_t& out);

// No device measures anything this large: a decimal beyond it is taken for
// garbage, so sums and conversions to integers cannot overflow.
inline constexpr double kDecimalLimit = 1e9;

// A finite decimal fraction with "." as its point (an exponent is allowed),
// |value| <= kDecimalLimit. "inf", "nan", "1e300", blanks or any trailing
// text give false and leave out alone.
bool ParseDecimal(std::string_view text, double& out);
inline double DecimalOr(std::string_view text, double def) {
  double v = 0;
  return ParseDecimal(text, v) ? v : def;
}

// The value with one decimal and at least four characters, padded with
// blanks on the left, like printf's "%4.1f" except that a half at the
// hundredths rounds away from zero (12.25 gives "12.3", -0.05 gives "-0.1").
// Always "." as the point. A value that is not finite prints as " 0.0".
std::string FormatTenths(double value);

}  // namespace common
