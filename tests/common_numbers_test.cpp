/*
 * Checks three small helpers: the strict decimal reader with its fallback, rounding to one decimal
 * in a four-wide field, and hex escaping of control bytes for logs.
 */
#include <gtest/gtest.h>

#include "common/log_safe.h"
#include "common/numbers.h"

namespace {

TEST(Numbers, DecimalReaderTakesOnlyFiniteSaneNumbers) {
  struct Case { const char* text; bool ok; double value; };
  const Case cases[] = {
      {"12.5", true, 12.5},   {"-3", true, -3},       {"+4.25", true, 4.25},
      {"1e3", true, 1000},    {".5", true, 0.5},      {"1000000000", true, 1e9},
      {"", false, 0},         {"inf", false, 0},      {"-inf", false, 0},
      {"nan", false, 0},      {"infinity", false, 0}, {"NAN", false, 0},
      {"1e300", false, 0},    {"1000000001", false, 0}, {"12,5", false, 0},
      {" 1", false, 0},       {"1 ", false, 0},       {"0x10", false, 0},
      {"+-1", false, 0},      {"-", false, 0},
  };
  for (const auto& c : cases) {
    // Starting at -7 shows that a rejected text leaves the output untouched; 1e9 is accepted and
    // anything past it is refused.
    double v = -7;
    EXPECT_EQ(common::ParseDecimal(c.text, v), c.ok) << c.text;
    if (c.ok) EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    else EXPECT_EQ(v, -7) << c.text;
  }
  EXPECT_EQ(common::DecimalOr("nan", 5), 5);
}

TEST(Numbers, TenthsRoundHalvesAwayFromZero) {
  struct Case { double v; const char* text; };
  // Positive values below ten get a leading blank, and -0.04 rounds to zero with no minus sign.
  const Case cases[] = {
      {12.25, "12.3"}, {-12.25, "-12.3"}, {0.2, " 0.2"},   {93.8, "93.8"},
      {100.0, "100.0"}, {5.0, " 5.0"},    {0.15, " 0.2"},  {-0.04, " 0.0"},
      {-0.05, "-0.1"}, {-72.5, "-72.5"},  {1234.56, "1234.6"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::FormatTenths(c.v), c.text) << c.v;
}

TEST(LogSafe, ControlBytesAreShownAsHex) {
  // The explicit length 8 keeps the embedded NUL byte in the input.
  EXPECT_EQ(common::LogSafe(std::string("a\nb\r\x1b\x7f\0z", 8)), "a\\x0Ab\\x0D\\x1B\\x7F\\x00z");
  EXPECT_EQ(common::LogSafe("plain text; é"), "plain text; é");
}

}  // namespace
