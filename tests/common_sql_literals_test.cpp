// SQL literals: null rules, bare numbers, escaping, MAC texts, dates and
// padded numbers; and the escaped texts read back intact from the server.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/sql_literals.h"
#include "support/test_env.h"

namespace {

using Fn = std::function<std::string(std::string_view)>;

struct Case {
  const char* fn;
  std::string input;
  std::string expected;
};

// A function-local static builds the name-to-function table once, so Call can pick the routine
// named in each case.
const std::vector<std::pair<const char*, Fn>>& Functions() {
  static const std::vector<std::pair<const char*, Fn>> fns = {
      {"SqlLevel", common::SqlLevel},           {"SqlNotNA", common::SqlNotNA},
      {"SqlPositive", common::SqlPositive},     {"SqlQuoted", common::SqlQuoted},
      {"SqlQuotedNotNA", common::SqlQuotedNotNA}, {"SqlMac", common::SqlMac},
      {"MacText", common::MacText},             {"EscapeSql", common::EscapeSql},
      {"QuoteSql", common::QuoteSql},           {"SqlBare", common::SqlBare},
  };
  return fns;
}

// This is a linear search over ten entries; the name in a case must match one of them exactly.
std::string Call(const std::string& name, std::string_view in) {
  for (const auto& [n, f] : Functions())
    if (name == n) return f(in);
  // An unknown name marks the test failed without stopping it and gives an empty result.
  ADD_FAILURE() << "no function " << name;
  return {};
}

TEST(SqlLiterals, TextRoutinesGiveNullBareOrQuoted) {
  using std::string;
  // Expected results are SQL text: null as a bare keyword, accepted numbers bare, and anything
  // else in double quotes with its quote and backslash bytes escaped by a backslash.
  const Case cases[] = {
      // Signal level: null for empty, "0" and below -119.
      {"SqlLevel", "-119", "-119"},
      {"SqlLevel", "-120", "null"},
      {"SqlLevel", "0", "null"},
      {"SqlLevel", "", "null"},
      {"SqlLevel", "-85", "-85"},
      {"SqlLevel", "abc", "\"abc\""},  // reads as 0, passes, not a number: quoted
      {"SqlLevel", "-85.5", "-85.5"},
      {"SqlLevel", "00", "00"},        // only the exact text "0" is null
      {"SqlLevel", "-99999999999", "-99999999999"},  // not a 32-bit number: reads as 0
      // Not N/A.
      {"SqlNotNA", "N/A", "null"},
      {"SqlNotNA", "", "null"},
      {"SqlNotNA", "n/a", "\"n/a\""},
      {"SqlNotNA", "0", "0"},
      {"SqlNotNA", "12.5", "12.5"},
      {"SqlNotNA", "1e5", "\"1e5\""},
      {"SqlNotNA", "5.", "\"5.\""},
      {"SqlNotNA", ".5", "\".5\""},
      {"SqlNotNA", "-", "\"-\""},
      {"SqlNotNA", "1;DROP TABLE stats", "\"1;DROP TABLE stats\""},
      // Positive whole numbers.
      {"SqlPositive", "5", "5"},
      {"SqlPositive", "-3", "null"},
      {"SqlPositive", "x", "null"},
      {"SqlPositive", "0", "null"},
      {"SqlPositive", "", "null"},
      {"SqlPositive", "2147483647", "2147483647"},
      {"SqlPositive", "2147483648", "null"},
      // Quoted texts.
      {"SqlQuoted", "N/A", "\"N/A\""},
      {"SqlQuoted", "0", "null"},
      {"SqlQuoted", " 0", "\" 0\""},
      {"SqlQuoted", "", "null"},
      {"SqlQuoted", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"SqlQuotedNotNA", "N/A", "null"},
      {"SqlQuotedNotNA", "0", "null"},
      {"SqlQuotedNotNA", "", "null"},
      {"SqlQuotedNotNA", "n/a", "\"n/a\""},
      {"SqlQuotedNotNA", "it's", "\"it\\'s\""},
      // Escaping of every special byte; others unchanged.
      {"EscapeSql", string("\\'\"\0\n\r\x1a", 7), "\\\\\\'\\\"\\0\\n\\r\\Z"},
      {"EscapeSql", "tab\there \xc3\xa9", "tab\there \xc3\xa9"},
      {"QuoteSql", "", "\"\""},
      {"SqlBare", "-0.25", "-0.25"},
      {"SqlBare", "+5", "\"+5\""},
      // MAC values: six raw bytes, or text cut into pairs.
      {"SqlMac", string("\x00\x11\x22\x33\x44\xff", 6), "\"00:11:22:33:44:FF\""},
      {"SqlMac", "0011223344ff", "\"00:11:22:33:44:ff\""},
      {"SqlMac", "", "null"},
      {"SqlMac", "abc", "\"ab\""},  // odd length loses its last character
      {"SqlMac", "a", "\"\""},
      {"SqlMac", "a\"bcd\\e", "\"a\\\":bc:d\\\\\""},
      {"MacText", string("\x0a\xbc\x00\x01\x02\x03", 6), "0A:BC:00:01:02:03"},
      {"MacText", "0011223344ff", "00:11:22:33:44:ff"},
      {"MacText", "", ""},
      {"MacText", "a", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Call(c.fn, c.input), c.expected) << c.fn << "(" << c.input << ")";
}

TEST(SqlLiterals, TopCellDatesAndPaddedNumbers) {
  // SqlTopCell returns the value with the highest count; among equal counts, the first one listed
  // wins.
  EXPECT_EQ(common::SqlTopCell({{100, 3}, {200, 3}, {300, 1}}), "100");  // first of equals
  EXPECT_EQ(common::SqlTopCell({{100, 1}, {200, 3}, {300, 2}}), "200");
  EXPECT_EQ(common::SqlTopCell({}), "null");
  // A count of 0 never wins, so a list with only zero counts gives null, just like an empty one.
  EXPECT_EQ(common::SqlTopCell({{5, 0}, {6, 0}}), "null");  // count 0 never wins
  EXPECT_EQ(common::SqlTopCell({{0, 2}}), "0");
  // 4294967295 is the largest 32-bit unsigned value and must come out whole.
  EXPECT_EQ(common::SqlTopCell({{4294967295LL, 1}}), "4294967295");

  EXPECT_EQ(common::SqlDateTime(2024, 3, 5, 7, 8, 9), "\"2024-03-05 07:08:09\"");
  EXPECT_EQ(common::SqlDateTime(2024, 12, 31, 23, 59, 59), "\"2024-12-31 23:59:59\"");
  EXPECT_EQ(common::SqlDate(2024, 3, 5), "\"2024-03-05\"");
  // The year is not padded: 999 stays three digits.
  EXPECT_EQ(common::SqlDate(999, 1, 1), "\"999-01-01\"");

  const std::pair<uint32_t, const char*> two[] = {
      {0, "00"}, {7, "07"}, {12, "12"}, {123, "123"}, {65535, "65535"}, {65536 + 5, "05"}};
  for (const auto& [n, text] : two) EXPECT_EQ(common::TwoDigits(n), text) << n;
  const std::pair<uint32_t, const char*> pad[] = {{0, "00"}, {9, "09"}, {10, "10"}, {123, "123"}};
  for (const auto& [n, text] : pad) EXPECT_EQ(common::PadTwoDigits(n), text) << n;

  const std::tuple<double, int, int, const char*> fixed[] = {
      {5.0, 4, 1, " 5.0"},   {0.0, 4, 1, " 0.0"},    {100.0, 4, 1, "100.0"},
      {66.6666, 4, 1, "66.7"}, {12.345, 3, 3, "12.345"}, {-0.25, 4, 1, "-0.2"}};
  for (const auto& [v, w, d, text] : fixed) EXPECT_EQ(common::FormatFixed(v, w, d), text) << v;
}

TEST(SqlLiterals, EscapedTextsReachTheServerIntact) {
  QUORVEL_REQUIRE_TEST_DB();
  using testsupport::TestDb;
  const std::string db = TestDb::CreateDatabaseForTest();
  // The texts cover every byte EscapeSql treats specially, mixed escapes, multibyte UTF-8 and LIKE
  // wildcards, which need no escaping in a plain literal.
  const std::vector<std::string> texts = {
      "plain",
      "double \" quote",
      "single ' quote",
      "back\\slash at end\\",
      std::string("nul\0byte", 8),
      "line\nfeed\rreturn\x1a" "ctrl-z",
      "\\\" mixed '\\'",
      "unicode \xc4\x8d\xc5\x99 text",
      "%_ like wildcards",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    // Using log_id i+1 gives each text a known row, so reading back ordered by log_id pairs row i
    // with texts[i].
    ASSERT_TRUE(TestDb::Exec(db, "INSERT INTO log (log_id,time,event) VALUES (" +
                                     std::to_string(i + 1) + ",Now()," +
                                     common::QuoteSql(texts[i]) + ")"))
        << TestDb::LastError();
  }
  auto rows = TestDb::Query(db, "select event from log order by log_id");
  ASSERT_EQ(rows.size(), texts.size());
  // Equality shows that the server undid each escape, NUL and ctrl-Z included.
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(rows[i][0], texts[i]) << i;

  // A MAC literal finds the device by the same text the daemon keeps.
  ASSERT_TRUE(TestDb::Exec(db, "INSERT INTO devices (mac) VALUES (" +
                                   common::SqlMac(std::string("\x00\x11\x22\x33\x44\xff", 6)) +
                                   ")"));
  // SqlMac turns the six raw bytes into the upper-case colon text, so the count query with that
  // literal must find one row.
  EXPECT_EQ(TestDb::Value(db, "select count(*) from devices where mac=\"00:11:22:33:44:FF\""), "1");
}

}  // namespace
