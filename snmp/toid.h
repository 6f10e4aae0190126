#pragma once
// The values of one poll or trap result (Toid) and the flags that say which
// of them were received (ToidRec). Every value is a text; an absent value is
// the empty text. Slots are reachable by name (Data.rx) and by number
// (Data.At(oidRx)), the latter for the item-code table and for clearing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace veltrane {

// Slot numbers of a Toid, in the order of its fields.
enum TOidSlot : uint8_t {
  oidRx = 0,
  oidTx,
  oidPlmn,
  oidCell,
  oidChannel,
  oidLevel,
  oidChannelN1,
  oidLevelN1,
  oidChannelN2,
  oidLevelN2,
  oidChannelN3,
  oidLevelN3,
  oidChannelN4,
  oidLevelN4,
  oidChannelN5,
  oidLevelN5,
  oidUptime,
  oidConnect,
  oidDisconnect,
  oidStatus,
  oidSwitch1,
  oidMac,
  oidUniOid,
  oidDescription,
  oidLocation,
  oidSn,
  oidImei,
  oidEsn,
  oidSpare,
  oidPeriod,
  oidLatitude,
  oidLongitude,
  oidSignalq,
  oidNumSim,
  oidTemp,
  oidVoltage,
  oidModel,
};

inline constexpr std::size_t ToidSize = 37;     // slots 0..36
inline constexpr std::size_t ToidRecSize = 36;  // flags for slots 0..35 (none for model)

struct Toid {
  std::string rx, tx, plmn, cell, channel, level;
  std::string channel_n1, level_n1, channel_n2, level_n2, channel_n3, level_n3;
  std::string channel_n4, level_n4, channel_n5, level_n5;
  std::string uptime, connect, disconnect, status, switch1, mac;
  std::string uni_oid;      // sysObjectID of a poll, enterprise OID of a trap
  std::string description, location, sn, imei, esn;
  std::string spare;        // never written or read
  std::string period;
  std::string latitude;     // converted decimal degrees, not the device's text
  std::string longitude;
  std::string signalq, num_sim, temp, voltage;
  std::string model;        // filled by the trap receiver only

  std::string& At(std::size_t slot);
  const std::string& At(std::size_t slot) const;
  // Empties every slot.
  void Clear();
};

struct ToidRec {
  bool rx = false, tx = false, plmn = false, cell = false, channel = false, level = false;
  bool channel_n1 = false, level_n1 = false, channel_n2 = false, level_n2 = false;
  bool channel_n3 = false, level_n3 = false, channel_n4 = false, level_n4 = false;
  bool channel_n5 = false, level_n5 = false;
  bool uptime = false, connect = false, disconnect = false, status = false;
  bool switch1 = false, mac = false, uni_oid = false, description = false;
  bool location = false, sn = false, imei = false, esn = false;
  bool spare = false;    // never set
  bool period = false;
  bool latitude = false;   // set to the validity of the position conversion
  bool longitude = false;
  bool signalq = false;
  bool num_sim = false;  // never set: num_sim is read by its text alone
  bool temp = false, voltage = false;

  bool& At(std::size_t slot);
  bool At(std::size_t slot) const;
  // Clears all 36 flags.
  void Clear();
};

// The part of a poll or trap slot that StoreItemValue fills: the values,
// their flags, and the two numbers that items 28 and 30 set. The slot record
// of the poll threads and the trap receiver derives from it.
struct TItemResult {
  Toid Data;
  ToidRec Present;
  int32_t ResponseTime = 0;  // ms; for a trap, the value of item 28
  int32_t SimIndex = 0;      // address to use / in use: 0 first, 1 second, other third
};

}  // namespace veltrane
