#pragma once
// Pieces pasted into SQL text: a literal (bare number, escaped text in double
// quotes) or the word null. Every text from a device, trap, file or user goes
// through one of these before it enters a statement.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

// MySQL string escaping: \ ' " NUL LF CR Ctrl-Z get a backslash.
std::string EscapeSql(std::string_view text);
// "\"" + EscapeSql(text) + "\""
std::string QuoteSql(std::string_view text);
// An identifier (table, column) in backquotes, every backquote doubled.
std::string QuoteIdentifier(std::string_view name);
// Optional minus, digits, optionally a point and digits.
bool IsDecimalNumber(std::string_view text);
// The text bare when it is a decimal number, else quoted.
std::string SqlBare(std::string_view text);

std::string SqlLevel(std::string_view text);
std::string SqlNotNA(std::string_view text);
std::string SqlPositive(std::string_view text);
std::string SqlQuoted(std::string_view text);
std::string SqlQuotedNotNA(std::string_view text);
std::string SqlMac(std::string_view mac);

// Pairs of (cell, count) in the order the cells were first seen today.
std::string SqlTopCell(const std::vector<std::pair<int64_t, int64_t>>& cells);

std::string SqlDateTime(int year, int month, int day, int hour, int minute, int second);
std::string SqlDate(int year, int month, int day);

std::string MacText(std::string_view mac);
std::string TwoDigits(uint32_t n);
std::string PadTwoDigits(uint32_t n);

// Fixed-point text with "." as decimal point whatever the locale.
std::string FormatFixed(double value, int width, int decimals);

}  // namespace common
