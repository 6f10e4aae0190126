// Item-code table, product kind and model names.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "snmp/item_codes.h"

namespace veltrane {
namespace {

// Each row ties a code to its dotted OID, written without a leading dot, and to its name; codes 31
// and 39 have an empty name. The third check makes ItemCodeOfOid the inverse of ItemOid.
TEST(ItemCodes, OidsOfSelectedCodes) {
  struct Case {
    ItemCode code;
    const char* oid;
    const char* name;
  };
  const Case cases[] = {
      {1, "1.3.6.1.2.1.2.2.1.10.2", "rx"},
      {2, "1.3.6.1.2.1.2.2.1.16.2", "tx"},
      {3, "1.3.6.1.4.1.58127.4.2.0", "plmn"},
      {11, "1.3.6.1.4.1.58127.4.10.0", "channel_n3"},
      {16, "1.3.6.1.4.1.58127.4.15.0", "level_n5"},
      {20, "1.3.6.1.4.1.58127.4.1.0", "status"},
      {21, "1.3.6.1.4.1.58127.5.1.10.0", "switch1"},
      {22, "1.3.6.1.2.1.2.2.1.6.1", "mac"},
      {23, "1.3.6.1.2.1.1.1.0", "description"},
      {24, "1.3.6.1.2.1.1.6.0", "location"},
      {28, "1.3.6.1.4.1.58127.4.21.0", "time"},
      {30, "1.3.6.1.4.1.58127.4.19.0", "num_sim"},
      {31, "1.3.6.1.4.1.58127.7.1.0", ""},
      {33, "1.3.6.1.4.1.58127.7.3.0", "longitude"},
      {39, "1.3.6.1.4.1.58127.7.9.0", ""},
      {40, "1.3.6.1.4.1.58127.4.26.0", "signalq"},
      {42, "1.3.6.1.4.1.58127.3.4.0", "voltage"},
      {43, "1.3.6.1.2.1.1.2.0", "uni_oid"},
      {44, "1.3.6.1.4.1.61943.204.102.1.4.1.6.1.0", "mac"},
      {45, "1.3.6.1.4.1.61943.204.102.1.4.1.4.1.1.45.1", "rx"},
      {46, "1.3.6.1.4.1.61943.204.102.1.4.1.4.1.1.46.1", "tx"},
      {47, "1.3.6.1.4.1.61943.204.102.1.4.1.3.5.0", "mac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ItemOid(c.code), c.oid);
    EXPECT_EQ(ItemName(c.code), c.name);
    EXPECT_EQ(ItemCodeOfOid(c.oid), c.code);
  }
}

// Walks every code from ItemCodeFirst to ItemCodeLast. No OID may be empty, start with a dot or
// repeat, which keeps the reverse lookup unambiguous.
TEST(ItemCodes, EveryOidIsDistinctAndFindsItsOwnCode) {
  std::set<std::string_view> seen;
  for (ItemCode c = ItemCodeFirst; c <= ItemCodeLast; ++c) {
    SCOPED_TRACE(c);
    ASSERT_FALSE(SnmpOidTable[c].empty());
    EXPECT_NE(SnmpOidTable[c].front(), '.');
    EXPECT_TRUE(seen.insert(SnmpOidTable[c]).second);
    EXPECT_EQ(ItemCodeOfOid(SnmpOidTable[c]), c);
  }
}

TEST(ItemCodes, OidsOutsideTheTableGiveNoCode) {
  // The reverse lookup wants the exact table text: a leading dot, one arc short or one too many, a
  // trailing blank or a mere prefix of a table OID all give ItemCodeNone.
  for (const char* oid : {".1.3.6.1.2.1.1.1.0",   // leading dot
                          "1.3.6.1.2.1.1.1",      // one arc short
                          "1.3.6.1.2.1.1.1.0.0",  // one arc too many
                          "1.3.6.1.2.1.1.1.0 ",   // trailing blank
                          "1.3.6.1.4.1.61943.204.102", ""}) {
    SCOPED_TRACE(oid);
    EXPECT_EQ(ItemCodeOfOid(oid), ItemCodeNone);
  }
  // Codes outside the table, below or above it, give empty text rather than an error.
  EXPECT_EQ(ItemOid(0), "");
  EXPECT_EQ(ItemOid(48), "");
  EXPECT_EQ(ItemName(-1), "");
}

// Only a whole decimal number is taken; anything before or after its digits gives ItemCodeNone.
TEST(ItemCodes, CodeTextsOfAJob) {
  EXPECT_EQ(ItemCodeOfText("22"), 22);
  EXPECT_EQ(ItemCodeOfText("7"), 7);
  EXPECT_EQ(ItemCodeOfText(""), ItemCodeNone);
  EXPECT_EQ(ItemCodeOfText("x1"), ItemCodeNone);
  EXPECT_EQ(ItemCodeOfText("1 "), ItemCodeNone);
}

TEST(ItemCodes, TrapLogFields) {
  // Built with an explicit length because the first byte is zero and would end a C string.
  const std::string raw("\x00\xA0\x1B\x2C\x3D\x4E", 6);
  EXPECT_EQ(ItemLogField(1, "1200"), "rx=1200");
  EXPECT_EQ(ItemLogField(28, "35"), "time=35");
  // Raw bytes of code 22 print as "Len(n)" followed by upper-case hex pairs. Code 44's hex text
  // prints as "Len=n/" and keeps its case. A code with an empty name, or no code, gives no field
  // at all.
  EXPECT_EQ(ItemLogField(22, raw), "mac=Len(6)00:A0:1B:2C:3D:4E");
  EXPECT_EQ(ItemLogField(44, "00a01b2c3d4e"), "mac=Len=12/00:a0:1b:2c:3d:4e");
  EXPECT_EQ(ItemLogField(47, ""), "mac=");
  EXPECT_EQ(ItemLogField(31, "x"), "");
  EXPECT_EQ(ItemLogField(ItemCodeNone, "x"), "");
}

TEST(ProductKind, FromModelNameAndObjectId) {
  EXPECT_EQ(ProductOfModelName(""), prodUnknown);
  EXPECT_EQ(ProductOfModelName("TQX-5820"), prodAlt);
  // Empty text is unknown and exactly "TQX-5820" is the alt kind; any other text, even that name
  // in lower case, is normal.
  EXPECT_EQ(ProductOfModelName("tqx-5820"), prodNormal);  // exact comparison
  EXPECT_EQ(ProductOfModelName("VX31N"), prodNormal);

  EXPECT_EQ(ProductOfObjectId(""), prodUnknown);
  // Only the exact OID marks the alt kind; one arc more already counts as normal.
  EXPECT_EQ(ProductOfObjectId("1.3.6.1.4.1.61943.204.102"), prodAlt);
  EXPECT_EQ(ProductOfObjectId("1.3.6.1.4.1.61943.204.102.1"), prodNormal);
  EXPECT_EQ(ProductOfObjectId("1.3.6.1.4.1.58127.1.13"), prodNormal);

  auto codes = [](TTypProduct p) {
    auto s = TrafficCounterCodes(p);
    return std::vector<ItemCode>(s.begin(), s.end());
  };
  EXPECT_EQ(codes(prodNormal), (std::vector<ItemCode>{1, 2}));
  EXPECT_EQ(codes(prodAlt), (std::vector<ItemCode>{45, 46}));
  EXPECT_TRUE(codes(prodUnknown).empty());
  EXPECT_EQ(static_cast<int32_t>(prodUnknown), 0);
  EXPECT_EQ(static_cast<int32_t>(prodNormal), 1);
  EXPECT_EQ(static_cast<int32_t>(prodAlt), 2);
}

TEST(ModelName, OfObjectId) {
  struct Case {
    const char* oid;
    std::string model;
  };
  // Apart from the one alt OID, the text after the first 20 characters is read as an index into
  // ModelNameTable. A rest that is not an integer, an empty rest or an index with no name gives
  // "", and the prefix itself is never compared.
  const Case cases[] = {
      {"1.3.6.1.4.1.61943.204.102", "TQX-5820"},
      {"1.3.6.1.4.1.58127.1.2", std::string(ModelNameTable[2])},
      {"1.3.6.1.4.1.58127.1.75", std::string(ModelNameTable[75])},
      {"1.3.6.1.4.1.58127.1.76", ""},
      {"1.3.6.1.4.1.58127.1.1", ""},
      {"1.3.6.1.4.1.58127.1.0", ""},
      {"1.3.6.1.4.1.58127.1.5.1", ""},  // the rest is not an integer
      {"1.3.6.1.4.1.58127.1.", ""},     // exactly 20 characters
      {"1.3.6.1.4.1.61943.204.102.1", ""},
      {"", ""},
      // The first 20 characters are not looked at.
      {"9.9.9.9.9.9.99999.9.13", std::string(ModelNameTable[13])},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oid);
    EXPECT_EQ(ModelNameOfObjectId(c.oid), c.model);
  }
}

// Entries 0 and 1 are empty. Every index from ModelNameFirst to ModelNameLast holds a distinct,
// non-empty name other than "TQX-5820", so that name comes only from the alt OID; there are 74 of
// them.
TEST(ModelName, TableHoldsDistinctNamesAndTheComparedOne) {
  std::set<std::string_view> names;
  bool hasNoSimModel = false;
  EXPECT_TRUE(ModelNameTable[0].empty());
  EXPECT_TRUE(ModelNameTable[1].empty());
  for (int n = ModelNameFirst; n <= ModelNameLast; ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(ModelNameTable[n].empty());
    EXPECT_NE(ModelNameTable[n], "TQX-5820");
    EXPECT_TRUE(names.insert(ModelNameTable[n]).second);
    hasNoSimModel |= ModelNameTable[n] == "VX31N";
  }
  EXPECT_EQ(names.size(), 74u);
  EXPECT_TRUE(hasNoSimModel);
}

}  // namespace
}  // namespace veltrane
