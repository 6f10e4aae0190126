#pragma once
// Decoders shared by the poll threads, the trap receiver and the worker:
// storing a value by its item code, GPS positions, model and firmware from a
// device description, and MAC addresses for display. No state of their own.
#include <cstdint>
#include <string>
#include <string_view>

#include "snmp/item_codes.h"
#include "snmp/toid.h"

namespace veltrane {

// Stores one received value into its slot by item code. "N/A" (exact case) is
// stored as the empty text. Codes 28 and 30 also set ResponseTime and SimIndex
// (0 for a text that is not a decimal integer); 32 and 33 store the converted
// position and its validity as flag. Unknown codes and 31, 34..39 change nothing.
void StoreItemValue(ItemCode code, std::string_view value, TItemResult& slot);

// A decimal integer (optional sign, digits only) into 32 bits; false for any
// other text or a value out of range.
bool ParseDecimalInt32(std::string_view text, int32_t& out);

struct TGpsDegrees {
  std::string text;  // decimal degrees with 15 decimals, "-" for S/W; "N/A" for a too short text
  bool valid = true;
};
// DDDMM.MMMM followed by the hemisphere letter N, S, E or W. Errors go to
// trap.log while the thread log is switched on.
TGpsDegrees GpsToDegrees(std::string_view text);

struct TModelVersion {
  std::string model;
  std::string version;
};
// Splits a device description at the rightmost "d.d.d": the model before it
// (without the character just in front), the version from it to the end.
// Without such a pattern: the first word and the second word (or the whole
// rest); a text without a blank gives two empty texts.
TModelVersion SplitModelVersion(std::string_view description);

// The characters 1, 3 and 5 of a version read as a decimal integer ("3.0.7"
// gives 307); 0 for a text of 4 characters or fewer or when they are no number.
int32_t FirmwareNumber(std::string_view version);

// A MAC as received: 6 raw bytes give "00:A0:1B:2C:3D:4E"; any other length is
// taken as hexadecimal text, paired as it stands ("00a01b..." gives
// "00:a0:1b:..."), a last odd character dropped; empty gives empty.
std::string FormatMac(std::string_view raw);
// FormatMac with the input length in front: "Len(6)..." for raw bytes,
// "Len=12/..." for text.
std::string FormatMacForLog(std::string_view raw);

}  // namespace veltrane
