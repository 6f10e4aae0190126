#pragma once
// Item codes 1 to 47: the numbers that name every value the daemon polls or
// receives in traps, their OIDs and their names in trap.log; the product kind
// of a device and the model name of a sysObjectID.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veltrane {

using ItemCode = int32_t;
inline constexpr ItemCode ItemCodeNone = -1;  // an OID that is not in the table
inline constexpr ItemCode ItemCodeFirst = 1;
inline constexpr ItemCode ItemCodeLast = 47;

// Index 1..47; index 0 is empty. Dotted decimal without a leading dot, compared
// character for character with OID texts.
extern const std::array<std::string_view, ItemCodeLast + 1> SnmpOidTable;

// The OID of a code, empty outside 1..47.
std::string_view ItemOid(ItemCode code);
// The name that trap.log lines use ("rx", "mac", "time", ...); empty for the
// codes without a name and outside 1..47.
std::string_view ItemName(ItemCode code);
// The first code whose OID equals oid exactly, else ItemCodeNone.
ItemCode ItemCodeOfOid(std::string_view oid);
// A code carried as decimal text in a job's item list; ItemCodeNone when the
// text is not a decimal integer.
ItemCode ItemCodeOfText(std::string_view text);
// Codes whose values are MAC addresses (22, 44, 47): trap.log shows them
// through FormatMacForLog.
bool ItemIsMac(ItemCode code);
// One field of a trap.log binding line: name "=" value, the MAC codes through
// FormatMacForLog; empty for a code without a name.
std::string ItemLogField(ItemCode code, std::string_view value);

// Product kind of a device: it chooses the traffic counters and some firmware
// rules of the poll.
enum TTypProduct : int32_t {
  prodUnknown = 0,
  prodNormal = 1,  // the devices' own family
  prodAlt = 2,     // the alternative family
};

// sysObjectID / enterprise OID of the alternative family.
inline constexpr std::string_view AltFamilyOid = "1.3.6.1.4.1.61943.204.102";
// The fixed model name of the alternative family.
inline constexpr std::string_view ModelAltFamily = "TQX-5820";
// The model that reports no usable active-SIM value.
inline constexpr std::string_view ModelWithoutSimIndex = "VX31N";

// From a stored model name: empty -> prodUnknown, "TQX-5820" -> prodAlt,
// anything else -> prodNormal.
TTypProduct ProductOfModelName(std::string_view modelName);
// From a sysObjectID: empty -> prodUnknown, the alternative-family OID ->
// prodAlt, anything else -> prodNormal.
TTypProduct ProductOfObjectId(std::string_view objectId);
// Item codes of the traffic counters (rx, tx): 1 and 2 for prodNormal, 45 and
// 46 for prodAlt, none for prodUnknown.
std::span<const ItemCode> TrafficCounterCodes(TTypProduct product);

// Model names indexed 2..75 (entries 0 and 1 empty): entry n is the model of a
// device whose sysObjectID reads n after its first 20 characters.
inline constexpr int ModelNameFirst = 2;
inline constexpr int ModelNameLast = 75;
extern const std::array<std::string_view, ModelNameLast + 1> ModelNameTable;

// The alternative-family OID gives "TQX-5820"; otherwise the text after the
// first 20 characters read as n gives ModelNameTable[n] for n in 2..75, and
// anything else the empty text.
std::string ModelNameOfObjectId(std::string_view oid);

}  // namespace veltrane
