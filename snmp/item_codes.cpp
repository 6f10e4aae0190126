/*
 * Maps item codes 1 to 47 to OIDs and trap.log names through two parallel arrays indexed by code,
 * and maps OIDs and decimal texts back to codes. It also derives a device's product kind from a
 * stored model name or a sysObjectID, and the kind picks the pair of traffic-counter codes.
 * Lookups by code check the range first, so they never reach the empty entry 0 and return empty
 * outside 1..47; the reverse OID lookup is a linear scan.
 */
#include "snmp/item_codes.h"

#include "snmp/value_decoding.h"

namespace veltrane {

// The array is sized by ItemCodeLast, and entries left out of an initializer become empty views,
// so a new code needs ItemCodeLast raised and an entry at the same index here and in kItemNames.
const std::array<std::string_view, ItemCodeLast + 1> SnmpOidTable = {
    "",
    "1.3.6.1.2.1.2.2.1.10.2",                     // 1  ifInOctets.2
    "1.3.6.1.2.1.2.2.1.16.2",                     // 2  ifOutOctets.2
    "1.3.6.1.4.1.58127.4.2.0",                    // 3
    "1.3.6.1.4.1.58127.4.3.0",                    // 4
    "1.3.6.1.4.1.58127.4.4.0",                    // 5
    "1.3.6.1.4.1.58127.4.5.0",                    // 6
    "1.3.6.1.4.1.58127.4.6.0",                    // 7
    "1.3.6.1.4.1.58127.4.7.0",                    // 8
    "1.3.6.1.4.1.58127.4.8.0",                    // 9
    "1.3.6.1.4.1.58127.4.9.0",                    // 10
    "1.3.6.1.4.1.58127.4.10.0",                   // 11
    "1.3.6.1.4.1.58127.4.11.0",                   // 12
    "1.3.6.1.4.1.58127.4.12.0",                   // 13
    "1.3.6.1.4.1.58127.4.13.0",                   // 14
    "1.3.6.1.4.1.58127.4.14.0",                   // 15
    "1.3.6.1.4.1.58127.4.15.0",                   // 16
    "1.3.6.1.4.1.58127.4.16.0",                   // 17
    "1.3.6.1.4.1.58127.4.17.0",                   // 18
    "1.3.6.1.4.1.58127.4.18.0",                   // 19
    "1.3.6.1.4.1.58127.4.1.0",                    // 20
    "1.3.6.1.4.1.58127.5.1.10.0",                 // 21
    "1.3.6.1.2.1.2.2.1.6.1",                      // 22 ifPhysAddress.1
    "1.3.6.1.2.1.1.1.0",                          // 23 sysDescr
    "1.3.6.1.2.1.1.6.0",                          // 24 sysLocation
    "1.3.6.1.4.1.58127.6.3.0",                    // 25
    "1.3.6.1.4.1.58127.6.4.0",                    // 26
    "1.3.6.1.4.1.58127.6.5.0",                    // 27
    "1.3.6.1.4.1.58127.4.21.0",                   // 28
    "1.3.6.1.4.1.58127.4.22.0",                   // 29
    "1.3.6.1.4.1.58127.4.19.0",                   // 30
    "1.3.6.1.4.1.58127.7.1.0",                    // 31
    "1.3.6.1.4.1.58127.7.2.0",                    // 32
    "1.3.6.1.4.1.58127.7.3.0",                    // 33
    "1.3.6.1.4.1.58127.7.4.0",                    // 34
    "1.3.6.1.4.1.58127.7.5.0",                    // 35
    "1.3.6.1.4.1.58127.7.6.0",                    // 36
    "1.3.6.1.4.1.58127.7.7.0",                    // 37
    "1.3.6.1.4.1.58127.7.8.0",                    // 38
    "1.3.6.1.4.1.58127.7.9.0",                    // 39
    "1.3.6.1.4.1.58127.4.26.0",                   // 40
    "1.3.6.1.4.1.58127.3.3.0",                    // 41
    "1.3.6.1.4.1.58127.3.4.0",                    // 42
    "1.3.6.1.2.1.1.2.0",                          // 43 sysObjectID
    "1.3.6.1.4.1.61943.204.102.1.4.1.6.1.0",      // 44
    "1.3.6.1.4.1.61943.204.102.1.4.1.4.1.1.45.1", // 45
    "1.3.6.1.4.1.61943.204.102.1.4.1.4.1.1.46.1", // 46
    "1.3.6.1.4.1.61943.204.102.1.4.1.3.5.0",      // 47
};

namespace {

// Parallel to SnmpOidTable by index. Names repeat so that codes 1/45, 2/46 and 22/44/47 log under
// the same field names; codes 31 and 34 to 39 have empty names and so give no log field.
constexpr std::array<std::string_view, ItemCodeLast + 1> kItemNames = {
    "",
    "rx", "tx", "plmn", "cell", "channel", "level",                      // 1..6
    "channel_n1", "level_n1", "channel_n2", "level_n2",                  // 7..10
    "channel_n3", "level_n3", "channel_n4", "level_n4",                  // 11..14
    "channel_n5", "level_n5", "uptime", "connect", "disconnect",         // 15..19
    "status", "switch1", "mac", "description", "location",               // 20..24
    "sn", "imei", "esn", "time", "period", "num_sim",                    // 25..30
    "", "latitude", "longitude", "", "", "", "", "", "",                 // 31..39
    "signalq", "temp", "voltage", "uni_oid", "mac", "rx", "tx", "mac",   // 40..47
};

// These are namespace-scope constants, so the spans that TrafficCounterCodes returns over them
// never dangle.
constexpr std::array<ItemCode, 2> kNormalCounters = {1, 2};
constexpr std::array<ItemCode, 2> kAltCounters = {45, 46};

}  // namespace

// Names are free to choose; the two that other code compares by name are
// VX31N (entry 13) and, outside this table, the alternative family's TQX-5820.
const std::array<std::string_view, ModelNameLast + 1> ModelNameTable = {
    "",      "",                                                                  // 0, 1
    "VX10",  "VX10N", "VX11",  "VX11N", "VX20",  "VX20N", "VX21",  "VX21N",       // 2..9
    "VX30",  "VX30N", "VX31",  "VX31N", "VX32",  "VX32N", "VX40",  "VX40N",       // 10..17
    "VX41",  "VX41N", "VX42",  "VX42N", "VX50",  "VX50N", "VX51",  "VX51N",       // 18..25
    "VZ10",  "VZ10N", "VZ11",  "VZ11N", "VZ20",  "VZ20N", "VZ21",  "VZ21N",       // 26..33
    "VZ30",  "VZ30N", "VZ31",  "VZ31N", "VZ40",  "VZ40N", "VZ41",  "VZ41N",       // 34..41
    "VL10",  "VL10N", "VL20",  "VL20N", "VL30",  "VL30N", "VL40",  "VL40N",       // 42..49
    "VM10",  "VM10N", "VM20",  "VM20N", "VM30",  "VM30N", "VM40",  "VM40N",       // 50..57
    "VP10",  "VP10N", "VP20",  "VP20N", "VP30",  "VP30N", "VP40",  "VP40N",       // 58..65
    "VR10",  "VR10N", "VR20",  "VR20N", "VR30",  "VR30N", "VR40",  "VR40N",       // 66..73
    "VS10",  "VS10N",                                                             // 74, 75
};

std::string_view ItemOid(ItemCode code) {
  // ItemCodeNone (-1) and any code from ItemCodeOfText beyond 47 fail this check and give the
  // empty view.
  if (code < ItemCodeFirst || code > ItemCodeLast) return {};
  return SnmpOidTable[static_cast<size_t>(code)];
}

std::string_view ItemName(ItemCode code) {
  if (code < ItemCodeFirst || code > ItemCodeLast) return {};
  return kItemNames[static_cast<size_t>(code)];
}

ItemCode ItemCodeOfOid(std::string_view oid) {
  // Starting at ItemCodeFirst keeps the empty entry 0 from matching, so an empty oid gives
  // ItemCodeNone.
  for (ItemCode c = ItemCodeFirst; c <= ItemCodeLast; ++c)
    if (SnmpOidTable[static_cast<size_t>(c)] == oid) return c;
  return ItemCodeNone;
}

ItemCode ItemCodeOfText(std::string_view text) {
  int32_t v = 0;
  // Any int32 is returned, not only 1..47; the lookups by code turn codes outside the table into
  // empty results.
  return ParseDecimalInt32(text, v) ? v : ItemCodeNone;
}

bool ItemIsMac(ItemCode code) { return code == 22 || code == 44 || code == 47; }

std::string ItemLogField(ItemCode code, std::string_view value) {
  std::string_view name = ItemName(code);
  // Codes with an empty name, such as 31 or 34 to 39, give no field at all rather than "=value".
  if (name.empty()) return {};
  std::string out(name);
  out += '=';
  if (ItemIsMac(code))
    out += FormatMacForLog(value);
  else
    out += value;
  return out;
}

TTypProduct ProductOfModelName(std::string_view modelName) {
  if (modelName.empty()) return prodUnknown;
  // Only an exact match with ModelAltFamily gives prodAlt; any other non-empty name, known or
  // unknown, counts as prodNormal.
  return modelName == ModelAltFamily ? prodAlt : prodNormal;
}

TTypProduct ProductOfObjectId(std::string_view objectId) {
  if (objectId.empty()) return prodUnknown;
  // The match must be exact, so a longer OID that starts with AltFamilyOid counts as prodNormal.
  return objectId == AltFamilyOid ? prodAlt : prodNormal;
}

std::span<const ItemCode> TrafficCounterCodes(TTypProduct product) {
  switch (product) {
    case prodNormal: return kNormalCounters;
    case prodAlt: return kAltCounters;
    default: return {};
  }
}

std::string ModelNameOfObjectId(std::string_view oid) {
  // The alternative family is matched on its whole OID first, because the prefix rule below would
  // find no model number in it.
  if (oid == AltFamilyOid) return std::string(ModelAltFamily);
  // The prefix (such as "1.3.6.1.4.1.58127.1.") is skipped unread.
  constexpr size_t kPrefix = 20;
  // An OID of 20 characters or fewer has nothing after the prefix to read.
  if (oid.size() <= kPrefix) return {};
  int32_t n = 0;
  // The rest must parse as one number: "1.3.6.1.4.1.58127.1.13" reads 13 and gives
  // ModelNameTable[13]; a rest that ParseDecimalInt32 rejects leaves n at 0, which fails the range
  // check.
  if (!ParseDecimalInt32(oid.substr(kPrefix), n)) n = 0;
  // Entries 0 and 1 are empty, so numbers below ModelNameFirst are refused here like any number
  // above 75.
  if (n < ModelNameFirst || n > ModelNameLast) return {};
  return std::string(ModelNameTable[static_cast<size_t>(n)]);
}

}  // namespace veltrane
