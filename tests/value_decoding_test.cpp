// Storing values by item code, GPS positions, model/version split, firmware
// numbers and MAC formatting.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/events_cfg.h"
#include "snmp/value_decoding.h"

namespace veltrane {
namespace {

// ---------------------------------------------------------------- StoreItemValue

TEST(StoreItemValue, EachCodeFillsItsSlotAndFlag) {
  // Each case pairs an item code with the Toid text slot and ToidRec flag it must fill; some slots
  // are shared, e.g. codes 22, 44 and 47 all land in mac, and 1 and 45 both in rx.
  struct Case {
    ItemCode code;
    std::string Toid::*text;
    bool ToidRec::*flag;
  };
  const Case cases[] = {
      {1, &Toid::rx, &ToidRec::rx},
      {2, &Toid::tx, &ToidRec::tx},
      {3, &Toid::plmn, &ToidRec::plmn},
      {4, &Toid::cell, &ToidRec::cell},
      {6, &Toid::level, &ToidRec::level},
      {7, &Toid::channel_n1, &ToidRec::channel_n1},
      {14, &Toid::level_n4, &ToidRec::level_n4},
      {16, &Toid::level_n5, &ToidRec::level_n5},
      {17, &Toid::uptime, &ToidRec::uptime},
      {19, &Toid::disconnect, &ToidRec::disconnect},
      {20, &Toid::status, &ToidRec::status},
      {21, &Toid::switch1, &ToidRec::switch1},
      {22, &Toid::mac, &ToidRec::mac},
      {23, &Toid::description, &ToidRec::description},
      {24, &Toid::location, &ToidRec::location},
      {25, &Toid::sn, &ToidRec::sn},
      {26, &Toid::imei, &ToidRec::imei},
      {27, &Toid::esn, &ToidRec::esn},
      {29, &Toid::period, &ToidRec::period},
      {40, &Toid::signalq, &ToidRec::signalq},
      {41, &Toid::temp, &ToidRec::temp},
      {42, &Toid::voltage, &ToidRec::voltage},
      {43, &Toid::uni_oid, &ToidRec::uni_oid},
      {44, &Toid::mac, &ToidRec::mac},
      {45, &Toid::rx, &ToidRec::rx},
      {46, &Toid::tx, &ToidRec::tx},
      {47, &Toid::mac, &ToidRec::mac},
  };
  // Each case starts from a fresh TItemResult, and the stored value carries the code, so the
  // counts below see only this one store.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    TItemResult r;
    StoreItemValue(c.code, "v" + std::to_string(c.code), r);
    EXPECT_EQ(r.Data.*c.text, "v" + std::to_string(c.code));
    EXPECT_TRUE(r.Present.*c.flag);
    // Nothing else was touched.
    int set = 0, filled = 0;
    // Counting over every index through At() proves exactly one flag and one non-empty slot. A
    // store that also wrote a neighbouring member would fail here.
    for (size_t i = 0; i < ToidRecSize; ++i) set += r.Present.At(i);
    for (size_t i = 0; i < ToidSize; ++i) filled += !r.Data.At(i).empty();
    EXPECT_EQ(set, 1);
    EXPECT_EQ(filled, 1);
  }
}

// Negative, zero, gap and too-large codes must leave Data, Present and the two integer fields
// untouched. The preset 7 and 2 show that the integers are not reset to zero either.
TEST(StoreItemValue, CodesWithoutASlotChangeNothing) {
  for (ItemCode code : {-1, 0, 31, 34, 35, 36, 37, 38, 39, 48, 1000}) {
    SCOPED_TRACE(code);
    TItemResult r;
    r.ResponseTime = 7;
    r.SimIndex = 2;
    StoreItemValue(code, "123", r);
    for (size_t i = 0; i < ToidSize; ++i) EXPECT_TRUE(r.Data.At(i).empty());
    for (size_t i = 0; i < ToidRecSize; ++i) EXPECT_FALSE(r.Present.At(i));
    EXPECT_EQ(r.ResponseTime, 7);
    EXPECT_EQ(r.SimIndex, 2);
  }
}

// Code 28 fills ResponseTime and 30 fills SimIndex only when the whole text is a decimal int32.
// Anything else, such as a unit suffix, a fraction or "99999999999" (above 2147483647), gives 0
// rather than keeping the preset 9.
TEST(StoreItemValue, ResponseTimeAndSimIndexReadAsIntegers) {
  struct Case {
    const char* value;
    int32_t number;
  };
  const Case cases[] = {{"250", 250}, {"-3", -3}, {"abc", 0}, {"", 0}, {"N/A", 0},
                        {"12ms", 0},  {"1.5", 0}, {"99999999999", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TItemResult r;
    r.ResponseTime = 9;
    r.SimIndex = 9;
    // Both codes run on one result in turn, so the later num_sim check sees the text that code 30
    // left.
    StoreItemValue(28, c.value, r);
    EXPECT_EQ(r.ResponseTime, c.number);
    StoreItemValue(30, c.value, r);
    EXPECT_EQ(r.SimIndex, c.number);
    // num_sim keeps the text ("N/A" made empty); neither code sets a flag.
    EXPECT_EQ(r.Data.num_sim, std::string(c.value) == "N/A" ? "" : c.value);
    for (size_t i = 0; i < ToidRecSize; ++i) EXPECT_FALSE(r.Present.At(i));
  }
}

// "N/A" becomes an empty slot but the flag is still set, so presence and emptiness are separate
// facts.
TEST(StoreItemValue, NotAvailableIsStoredEmpty) {
  TItemResult r;
  StoreItemValue(6, "N/A", r);
  EXPECT_EQ(r.Data.level, "");
  EXPECT_TRUE(r.Present.level);
  StoreItemValue(6, "n/a", r);  // only the exact spelling
  EXPECT_EQ(r.Data.level, "n/a");
  // For a position the empty text is too short to convert.
  StoreItemValue(32, "N/A", r);
  // Code 32 goes through GpsToDegrees. Its invalid result "N/A" is stored as text, while the
  // latitude flag stays false.
  EXPECT_EQ(r.Data.latitude, "N/A");
  EXPECT_FALSE(r.Present.latitude);
}

// 50°04.1234' gives 50 + 4.1234/60 = 50.068723333..., and 014°21.5' W gives -(14 + 21.5/60) =
// -14.358333...; both are written with fifteen decimals.
TEST(StoreItemValue, PositionsStoreDegreesWithValidityAsFlag) {
  TItemResult r;
  StoreItemValue(32, "5004.1234N", r);
  StoreItemValue(33, "01421.5000W", r);
  EXPECT_EQ(r.Data.latitude, "50.068723333333331");
  EXPECT_EQ(r.Data.longitude, "-14.358333333333333");
  EXPECT_TRUE(r.Present.latitude);
  EXPECT_TRUE(r.Present.longitude);
  // A bad character in the minutes clears the longitude flag even after an earlier good store set
  // it.
  StoreItemValue(33, "014x1.5000W", r);
  EXPECT_FALSE(r.Present.longitude);
}

// The six raw bytes include zeros, so the value is built with an explicit length and must come
// back with size 6, not cut at the first zero.
TEST(StoreItemValue, RawMacBytesKeepTheirNul) {
  const std::string raw("\x00\xA0\x00\x2C\x3D\x00", 6);
  TItemResult r;
  StoreItemValue(22, raw, r);
  EXPECT_EQ(r.Data.mac, raw);
  EXPECT_EQ(r.Data.mac.size(), 6u);
}

// Every slot is written through At(), then model and voltage are read back by name, showing that
// At() reaches the named members. An index one past the end throws std::out_of_range for both
// arrays.
TEST(Toid, ClearEmptiesEverySlotAndFlag) {
  TItemResult r;
  for (size_t i = 0; i < ToidSize; ++i) r.Data.At(i) = "x";
  for (size_t i = 0; i < ToidRecSize; ++i) r.Present.At(i) = true;
  EXPECT_EQ(r.Data.model, "x");
  EXPECT_TRUE(r.Present.voltage);
  r.Data.Clear();
  r.Present.Clear();
  for (size_t i = 0; i < ToidSize; ++i) EXPECT_TRUE(r.Data.At(i).empty());
  for (size_t i = 0; i < ToidRecSize; ++i) EXPECT_FALSE(r.Present.At(i));
  EXPECT_THROW(r.Data.At(ToidSize), std::out_of_range);
  EXPECT_THROW(r.Present.At(ToidRecSize), std::out_of_range);
}

// ------------------------------------------------------------------ GpsToDegrees

TEST(GpsToDegrees, Conversions) {
  // An invalid result can still carry degrees made from what was parsed before the error.
  // "5004.12a4N" keeps minutes 4.12 and gives 50 + 4.12/60 = 50.068666..., and "04.5N" gives
  // 4.5/60 = 0.075 with no degrees.
  struct Case {
    const char* text;
    const char* degrees;
    bool valid;
  };
  const Case cases[] = {
      {"5004.1234N", "50.068723333333331", true},
      {"01421.5000W", "-14.358333333333333", true},
      {"01421.5000E", "14.358333333333333", true},
      {"5004.1234S", "-50.068723333333331", true},
      {"5004.1234n", "-50.068723333333331", true},  // only upper-case N and E are positive
      {"5004.12345", "-50.068723333333331", true},  // a last digit is taken as the letter
      {"5004.1234 N", "50.068723333333331", true},  // blanks around the minutes
      {"5004.1234\tN", "50.068723333333331", true},
      {"4959.9999N", "49.999998333333330", true},
      {"AB", "N/A", false},
      {"", "N/A", false},
      // Bad minutes: what was converted before the bad character is used.
      {"5004.12a4N", "50.068666666666665", false},
      // No point: no degrees, and an empty degrees text is no number.
      {"12345N", "205.750000000000000", false},
      // Point too far left for any degree digit.
      {"04.5N", "0.075000000000000", false},
      {"50 04.1234N", "50.068723333333331", false},  // blank inside the degrees
      // Texts that are no finite number of sane size count as no number: the
      // degrees never become inf, nan or a hundreds-of-digits text.
      {"1e30004.1234N", "0.068723333333333", false},
      {"9999999999904.0N", "0.066666666666667", false},
      {"00.5e20N", "0.000000000000000", false},
  };
  // Only the short inputs "AB" and "" yield the text "N/A"; every other invalid case here still
  // yields a number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TGpsDegrees g = GpsToDegrees(c.text);
    EXPECT_EQ(g.text, c.degrees);
    EXPECT_EQ(g.valid, c.valid);
  }
}

// Log lines land in trap.log under a temporary root.
class GpsLog : public ::testing::Test {
 protected:
  // mkdtemp gives each test its own directory, and QUORVEL_ROOT points at it so trap.log lands
  // under root_/var/log/quorvel. The global thread-log flag is saved so TearDown can restore it
  // for later tests.
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel_gps_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/var/log/quorvel");
    ::setenv("QUORVEL_ROOT", root_.c_str(), 1);
    saved_ = common::LogThreadEnabled.load();
  }
  void TearDown() override {
    common::LogThreadEnabled.store(saved_);
    ::unsetenv("QUORVEL_ROOT");
    std::filesystem::remove_all(root_);
  }
  // The messages of trap.log without their date and time.
  std::vector<std::string> Lines() {
    // Each line is cut after its second blank, dropping the date and time fields; a line with
    // fewer than two blanks is kept whole.
    std::vector<std::string> out;
    std::ifstream in(root_ + "/var/log/quorvel/trap.log");
    std::string line;
    while (std::getline(in, line)) {
      // "D-M-YY hh:nn:ss message"
      auto sp = line.find(' ');
      sp = sp == std::string::npos ? sp : line.find(' ', sp + 1);
      out.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
    }
    return out;
  }
  std::string root_;
  bool saved_ = false;
};

// "AB" logs only the general format line. A bad minutes part logs one code line, and "5x04.1a34N"
// logs two, the minutes line before the degrees line; a valid position logs nothing.
TEST_F(GpsLog, ErrorsAreLoggedWhileTheThreadLogIsOn) {
  common::LogThreadEnabled.store(true);
  GpsToDegrees("AB");
  GpsToDegrees("5004.12a4N");
  GpsToDegrees("5x04.1a34N");  // minutes are converted first, then degrees
  GpsToDegrees("5004.1234N");  // good: no line
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Err format gps:AB",
                         "Err format gps - code :6 val=5004.12a4N",
                         "Err format gps - code :5 val=5x04.1a34N",
                         "Err format gps - code :2 val=5x04.1a34N",
                     }));
}

// Newline and carriage return are written as \x0A and \x0D, so received text cannot begin a line
// of its own in trap.log, and the escaped form appears in each line for that input.
TEST_F(GpsLog, ReceivedTextIsEscapedInBothErrorLines) {
  common::LogThreadEnabled.store(true);
  GpsToDegrees("\n");
  GpsToDegrees("50x\nforged line\rN");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Err format gps:\\x0A",
                         "Err format gps - code :3 val=50x\\x0Aforged line\\x0DN",
                         "Err format gps - code :1 val=50x\\x0Aforged line\\x0DN",
                     }));
}

// With LogThreadEnabled false the results are still invalid, but trap.log is never written, so
// Lines() finds nothing.
TEST_F(GpsLog, NothingIsLoggedWhileTheThreadLogIsOff) {
  common::LogThreadEnabled.store(false);
  EXPECT_FALSE(GpsToDegrees("AB").valid);
  EXPECT_FALSE(GpsToDegrees("5004.12a4N").valid);
  EXPECT_TRUE(Lines().empty());
}

// ------------------------------------------------- model, version and firmware

TEST(SplitModelVersion, Descriptions) {
  // When a d.d.d pattern of single digits is found, the rightmost one wins and the version runs
  // from it to the end. The model is the text before it minus one character, so "Router v1"
  // becomes "Router v". Without a pattern the model is the first word and the version the second,
  // and a single word gives neither.
  struct Case {
    const char* description;
    const char* model;
    const char* version;
  };
  const Case cases[] = {
      {"Router 3.0.7 (2019-05-01)", "Router", "3.0.7 (2019-05-01)"},
      {"Router v10.2.3", "Router v", "0.2.3"},  // the "1" belongs to neither
      {"Router XR", "Router", "XR"},
      {"Router", "", ""},
      {"", "", ""},
      {"Router XR beta", "Router", "XR"},
      {"Router  XR", "Router", ""},             // two blanks: an empty second word
      {"Router 3.10.2 beta", "Router", "3.10.2"},  // no single-digit pattern
      {"AB 1.2.3.4", "AB 1", "2.3.4"},             // the rightmost pattern wins
      {"Router 3.0.7.", "Router", "3.0.7."},       // a final "." never starts the match
      {"3.0.7", "", "3.0.7"},
      {" 3.0.7", "", "3.0.7"},
      {"X 3.0.7", "X", "3.0.7"},
      {"Router 3..0.7 2.1.0", "Router 3..0.7", "2.1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    TModelVersion mv = SplitModelVersion(c.description);
    EXPECT_EQ(mv.model, c.model);
    EXPECT_EQ(mv.version, c.version);
  }
}

// Three single digits separated by a dot or a blank are joined into one number, so "3.0.7" gives
// 307 and "3 0 6" gives 306. A two-digit part, a missing digit or a letter gives 0.
TEST(FirmwareNumber, Versions) {
  struct Case {
    const char* version;
    int32_t number;
  };
  const Case cases[] = {
      {"3.0.7 (2019-05-01)", 307}, {"3.0.7", 307}, {"3.0.4", 304}, {"3.1.0", 310},
      {"3.0.", 0},                 {"", 0},        {"10.2.3", 0},  {"a.b.c", 0},
      {"3 0 6", 306},              {"3.0.x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(FirmwareNumber(c.version), c.number);
  }
  // The version part from SplitModelVersion can be passed straight in, trailing date included.
  EXPECT_EQ(FirmwareNumber(SplitModelVersion("Router 3.0.7 (2019-05-01)").version), 307);
}

// Only an optional single sign followed by decimal digits within int32 range is accepted. Blanks,
// hex, fractions and 2147483648 fail, and the value is checked only when parsing succeeds.
TEST(ParseDecimalInt32, OnlyWholeDecimalTexts) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  };
  const Case cases[] = {
      {"0", true, 0},          {"+5", true, 5},          {"-7", true, -7},
      {"2147483647", true, 2147483647}, {"2147483648", false, 0}, {" 5", false, 0},
      {"5 ", false, 0},        {"", false, 0},           {"-", false, 0},
      {"+-5", false, 0},       {"0x1A", false, 0},       {"1.0", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t v = 0;
    EXPECT_EQ(ParseDecimalInt32(c.text, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

// --------------------------------------------------------------------------- MAC

TEST(FormatMac, RawBytesAndText) {
  // In these cases six bytes print as upper-case hex pairs, shown as "Len(6)..." in the log form.
  // Other lengths are split into character pairs as given, an odd last character dropped, with
  // "Len=N/" in front. For example, "00:A0:1B" becomes "00", ":A", "0:", "1B", joined as
  // "00::A:0::1B".
  struct Case {
    std::string raw;
    const char* mac;
    const char* forLog;
  };
  const Case cases[] = {
      {"", "", ""},
      {std::string("\x00\xA0\x1B\x2C\x3D\x4E", 6), "00:A0:1B:2C:3D:4E", "Len(6)00:A0:1B:2C:3D:4E"},
      {std::string("\xff\x00\x00\x00\x00\x01", 6), "FF:00:00:00:00:01", "Len(6)FF:00:00:00:00:01"},
      {"00a01b2c3d4e", "00:a0:1b:2c:3d:4e", "Len=12/00:a0:1b:2c:3d:4e"},
      {"00a01b2c3d4e5", "00:a0:1b:2c:3d:4e", "Len=13/00:a0:1b:2c:3d:4e"},
      {"00:A0:1B", "00::A:0::1B", "Len=8/00::A:0::1B"},  // taken two by two as it stands
      {"abc", "ab", "Len=3/ab"},
      {"a", "", "Len=1/"},
  };
  // The trace label is the log form, which stays printable even when raw holds zero bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forLog);
    EXPECT_EQ(FormatMac(c.raw), c.mac);
    EXPECT_EQ(FormatMacForLog(c.raw), c.forLog);
  }
}

}  // namespace
}  // namespace veltrane
