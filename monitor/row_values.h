#pragma once
// Reading the texts of a result row: SQL NULL arrives as the empty text,
// numbers are read with a default.
#include <cstdint>
#include <string_view>

#include "common/numbers.h"

namespace veltrane {

// A decimal 32-bit signed integer, or def when the text is empty or not one.
inline int32_t IntOr(std::string_view text, int32_t def) {
  int32_t v = 0;
  return common::ParseInt32(text, v) ? v : def;
}

// A decimal 64-bit signed integer, 0 when the text is empty or not one.
inline int64_t Int64Or0(std::string_view text) {
  int64_t v = 0;
  return common::ParseInt64(text, v) ? v : 0;
}

// A counter: read as a 64-bit integer, kept as its low 32 bits.
inline uint32_t Counter32(std::string_view text) {
  return static_cast<uint32_t>(static_cast<uint64_t>(Int64Or0(text)));
}

// A finite decimal fraction with a point, 0 when the text is anything else
// (see common::ParseDecimal).
inline double DecimalOr0(std::string_view text) { return common::DecimalOr(text, 0); }

// A flag column counts as set unless its text is exactly "0" (NULL is set).
inline bool FlagUnlessZero(std::string_view text) { return text != "0"; }

}  // namespace veltrane
