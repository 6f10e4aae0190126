#pragma once
// What a device of the simulated fleet answers: the value of every item code
// for device i (0-based) at `seconds` since the fleet started. Shared by
// fleet_responder, which serves them, and recording_bench, which builds its
// raw statements from the same values. Nothing is kept per device.
#include <cstdint>
#include <cstdio>
#include <string>

#include "snmp/item_codes.h"
#include "snmp/snmp_message.h"

namespace fleet {

// The six raw bytes of device i's MAC (02:51:00 and the index).
inline std::string MacBytes(uint32_t i) {
  std::string mac("\x02\x51\x00\x00\x00\x00", 6);
  mac[3] = static_cast<char>((i >> 16) & 0xff);
  mac[4] = static_cast<char>((i >> 8) & 0xff);
  mac[5] = static_cast<char>(i & 0xff);
  return mac;
}

// The model and firmware every device reports (sysDescr) and its sysObjectID,
// which names the same model.
inline constexpr const char* kDescription = "VX21N 3.0.7";
inline constexpr const char* kModel = "VX21N";
inline constexpr const char* kFirmware = "3.0.7";
inline constexpr const char* kObjectId = "1.3.6.1.4.1.58127.1.9";

// The value of item `code`; false for an item the device does not have (the
// responder answers noSuchName). Counters and uptime grow with time, the cell
// changes every five minutes.
inline bool FleetValue(veltrane::ItemCode code, uint32_t i, double seconds, snmp::TVarBind& vb) {
  const uint64_t secs = static_cast<uint64_t>(seconds);
  auto integer = [&](int64_t v) {
    vb.Type = snmp::tag::Integer;
    vb.Value = std::to_string(v);
  };
  auto octets = [&](std::string v) {
    vb.Type = snmp::tag::OctetString;
    vb.Value = std::move(v);
  };
  switch (code) {
    case 1:  // ifInOctets.2: a few hundred bytes a second from a device-specific base
      vb.Type = snmp::tag::Counter32;
      vb.Value = std::to_string(
          static_cast<uint32_t>(uint64_t{i} * 7919u + static_cast<uint64_t>(seconds * (300 + i % 700))));
      return true;
    case 2:  // ifOutOctets.2
      vb.Type = snmp::tag::Counter32;
      vb.Value = std::to_string(static_cast<uint32_t>(
          uint64_t{i} * 104729u + static_cast<uint64_t>(seconds * (120 + i % 300))));
      return true;
    case 3: octets("23001"); return true;  // plmn
    case 4: {                              // cell, hexadecimal text
      char buf[16];
      std::snprintf(buf, sizeof buf, "%X",
                    0x1000u + i % 4000u + static_cast<uint32_t>((secs / 300 + i) % 3));
      octets(buf);
      return true;
    }
    case 5: integer(1850 + i % 50); return true;  // channel
    case 6:                                       // level, dBm
      integer(-60 - static_cast<int64_t>(i % 30) - static_cast<int64_t>((secs / 7 + i) % 5));
      return true;
    case 7: case 9: case 11: case 13: case 15:  // neighbour channels
      integer(1800 + code * 3 + i % 20);
      return true;
    case 8: case 10: case 12: case 14: case 16:  // neighbour levels
      integer(-80 - code - static_cast<int64_t>(i % 10));
      return true;
    case 17:  // uptime in hundredths, booted a device-specific time ago
      vb.Type = snmp::tag::TimeTicks;
      vb.Value = std::to_string(static_cast<uint32_t>((uint64_t{i % 86400} + secs) * 100));
      return true;
    case 18: integer(1700000000 + i); return true;  // connect: one long connection
    case 19: integer(0); return true;               // disconnect
    case 20: integer(3); return true;               // status
    case 21: integer(static_cast<int64_t>(secs / 600)); return true;  // switch1
    case 22: octets(MacBytes(i)); return true;                         // ifPhysAddress.1
    case 23: octets(kDescription); return true;                        // sysDescr
    case 24: octets("Site " + std::to_string(i % 500)); return true;   // sysLocation
    case 25: octets("SN" + std::to_string(5000000 + i)); return true;
    case 26: octets(std::to_string(350000000000000ull + i)); return true;
    case 27: octets("ESN" + std::to_string(i)); return true;
    case 30: integer(0); return true;  // SIM in use
    case 32: octets("5005." + std::to_string(1000 + i % 9000) + "N"); return true;
    case 33: octets("01425." + std::to_string(1000 + i % 9000) + "E"); return true;
    case 40: integer(-8 - static_cast<int64_t>(i % 10)); return true;      // signal quality
    case 41: integer(35 + static_cast<int64_t>(i % 15)); return true;      // temperature
    case 42: integer(12000 + static_cast<int64_t>(i % 500)); return true;  // millivolts
    case 43:                                                               // sysObjectID
      vb.Type = snmp::tag::ObjectId;
      vb.Value = kObjectId;
      return true;
    default:
      return false;
  }
}

}  // namespace fleet
