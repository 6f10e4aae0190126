#pragma once
// Rows of table devices as loaded (TMainDbRec) and the run-time and day
// state of each device (THist). Devices is refilled at every load; Hist only
// grows while the daemon runs, so a Hist index stays valid for the life of
// the process. The two point to each other by index.
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltrane {

// One row of table devices plus the few fields the worker keeps beside it.
// Texts are empty when the column is NULL.
struct TMainDbRec {
  int32_t device_id = 0;
  int32_t group_id = 0;
  std::string hostname;       // address through SIM 1; empty when none
  std::string hostname_alt;   // SIM 2
  std::string hostname_alt2;  // SIM 3
  std::string community;      // never logged
  std::string last_connect;   // connect value of the last answer through SIM 1
  uint32_t last_rx = 0;       // counters of that answer, base of the next difference
  uint32_t last_tx = 0;
  std::string last_connect2;
  uint32_t last_rx2 = 0;
  uint32_t last_tx2 = 0;
  bool NoLastRx2 = false;  // the stored SIM 2 counter read "null": next SIM 2 difference is 0
  std::string last_connect3;
  uint32_t last_rx3 = 0;
  uint32_t last_tx3 = 0;
  std::string product;
  std::string firmware;
  std::string location;
  int32_t IdxHist = -1;  // index of the device's Hist entry
  bool ReadSerialsPending = false;
  std::string mac;
  bool trap = false;   // trap mode: not polled, reports by traps
  int32_t period = 0;  // seconds
  bool enabled = false;
  int32_t health = 0;  // 255: down or not in use
  int32_t health_alt = 0;
  int32_t health_alt2 = 0;
  std::string description;
  uint8_t accounting_start = 0;  // day of the month the SIM's traffic account restarts
  uint8_t accounting_start_alt = 0;
  uint8_t accounting_start_alt2 = 0;
  bool read_location = false;
  bool read_gps = false;
  bool read_temp_volt = false;
  int32_t num_send_avail = 0;
  int32_t num_fails_msg = 0;
  uint8_t snmp_prot = 0;  // 0: SNMPv1 with the community, else SNMPv3
  std::string v3_username;
  uint8_t v3_authentication = 0;  // 0 none, 1 MD5, 2 SHA1
  std::string v3_authpsw;         // never logged
  uint8_t v3_privacy = 0;         // 0 none, 1 DES, 2 AES
  std::string v3_privpsw;         // never logged
};

// One distinct cell of today with the number of answers from it.
struct TCellCount {
  int32_t cell = 0;
  int32_t count = 0;
};

// Run-time and day state of one device. A default-constructed entry is all
// zero, False or empty except IMainDb; the routines that create entries set
// their own start values.
struct THist {
  static constexpr int kMaxCells = 10;

  int32_t device_id = 0;
  int32_t IMainDb = -1;   // index into Devices; -1 while the device is not loaded
  int32_t ActiveAlt = 0;  // address (0..2) of the last poll; the next one starts there
  double DayAvailability = 0;
  uint32_t LastConnect = 0;
  bool DeviceDown = false;
  uint8_t Health = 0;  // failure counter of SIM 1; 255 down or another address answered
  uint8_t HealthAlt = 0;
  uint8_t HealthAlt2 = 0;
  uint8_t LevelAlarm = 0;
  uint8_t TempAlarm = 0;
  uint8_t VoltAlarm = 0;
  uint8_t QualityAlarm = 0;
  uint8_t TrafficAlarm = 0;
  uint8_t TrafficAltAlarm = 0;
  uint8_t TrafficAlt2Alarm = 0;
  uint8_t SavedHealth = 0;  // as last written to devices
  uint8_t SavedHealthAlt = 0;
  uint8_t SavedHealthAlt2 = 0;
  int32_t SavedNumFailsMsg = 0;
  int32_t SavedNumSendAvail = 0;
  int32_t DayPolls = 0;
  int32_t DayAnswers = 0;
  int32_t NumSendAvail = 0;
  int64_t LevelSum = 0;  // 64-bit: a day of large device values must not overflow
  int32_t LevelCount = 0;
  int32_t LevelMin = 0;
  int32_t LevelMax = 0;
  int64_t LatencySum = 0;  // ms; 64-bit so that no day of answers overflows it
  int64_t TempSum = 0;
  int32_t TempMin = 0;
  int32_t TempMax = 0;
  int32_t TempCount = 0;  // counts the voltage samples too
  double VoltSum = 0;
  double VoltMin = 0;
  double VoltMax = 0;
  int64_t QualSum = 0;
  int32_t QualMin = 0;
  int32_t QualMax = 0;
  int32_t QualCount = 0;
  int32_t NumConn = 0;
  int32_t NumSwitch = 0;
  int32_t NumTech = 0;
  int32_t NumConn2 = 0;
  int32_t NumSwitch2 = 0;
  int32_t NumTech2 = 0;
  int32_t NumConn3 = 0;
  int32_t NumSwitch3 = 0;
  int32_t NumTech3 = 0;
  int32_t LastStatus = 0;  // -1 none
  int32_t LastCell = 0;    // -1 none
  int64_t Rx = 0;          // today's bytes per address
  int64_t Tx = 0;
  int64_t Rx2 = 0;
  int64_t Tx2 = 0;
  int64_t Rx3 = 0;
  int64_t Tx3 = 0;
  int64_t RxAccount = 0;  // bytes since the accounting start day, per address
  int64_t TxAccount = 0;
  int64_t RxAccountAlt = 0;
  int64_t TxAccountAlt = 0;
  int64_t RxAccountAlt2 = 0;
  int64_t TxAccountAlt2 = 0;
  bool NoDayRow = false;  // today's day row has not been inserted yet
  std::array<TCellCount, kMaxCells> Cells{};
  uint8_t CellCount = 0;
  double LastSampleTime = 0;  // days since 1899-12-30, local; 0 before the first answer
  double IdentityDate = 0;
  int32_t Samples = 0;  // answers per address today
  int32_t SamplesAlt = 0;
  int32_t SamplesAlt2 = 0;
  int32_t PollCountdown = 0;  // ticks to the next poll (trap mode: to the missing-trap failure)
  bool FirstPollPending = false;
  bool Queued = false;
  int32_t DispatchCount = 0;
  bool InPollSlot = false;  // a poll slot holds the device's job or its unrecorded result
  std::string DeferredFailSql;
  std::string DeferredDayUpdateSql;
  std::string DeferredDayInsertSql;
  bool IdentityPending = false;
  int32_t AvailFailCount = 0;
  int32_t NumFailsMsg = 0;
  uint8_t ActiveSim = 0;
  int32_t StatusMsgDelay = 0;
  bool StatusOffPending = false;
  std::string ProductUni;

  // Counts one answer from cell c in today's list. Up to ten distinct cells
  // are kept in the order first seen; an eleventh is counted nowhere.
  void CountCell(int32_t c);
  // Fold one sample into today's sums and extremes; the day's first sample
  // sets minimum and maximum. The start-up rebuild folds stored rows the
  // same way as the recording of a live answer.
  void FoldLevel(int32_t level) {  // 0: no level
    if (level == 0) return;
    FoldExtremes(level, LevelCount, LevelMin, LevelMax);
    LevelSum += level;
    ++LevelCount;
  }
  void FoldTempVolt(int32_t temp, double volt) {
    FoldExtremes(temp, TempCount, TempMin, TempMax);
    FoldExtremes(volt, TempCount, VoltMin, VoltMax);
    TempSum += temp;
    VoltSum += volt;
    ++TempCount;
  }
  void FoldQuality(int32_t quality) {
    FoldExtremes(quality, QualCount, QualMin, QualMax);
    QualSum += quality;
    ++QualCount;
  }
  template <typename T>
  static void FoldExtremes(T v, int32_t countBefore, T& mn, T& mx) {
    if (countBefore == 0) {
      mn = mx = v;
      return;
    }
    if (v < mn) mn = v;
    if (v > mx) mx = v;
  }

  // Today's (cell, count) pairs in the order first seen, for SqlTopCell.
  std::vector<std::pair<int64_t, int64_t>> CellPairs() const;
};

// Hash lookups that give exactly the first match of the walks over Devices,
// Hist and GroupsPar. The worker alone uses them. Each map remembers how many
// entries it covers: entries appended behind its back are indexed on the
// next lookup, a shrunken array is indexed anew, and every hit is checked
// against the array before it is returned.
struct TRegistryIndex {
  // Devices: MAC (letters folded to lower case, as the column compares),
  // primary hostname (exact), device_id.
  // The maps are caches of the arrays, so lookups through a const worker
  // may bring them up to date.
  mutable std::unordered_map<std::string, int32_t> ByMac;
  mutable std::unordered_map<std::string, int32_t> ByHostname;
  mutable std::unordered_map<int32_t, int32_t> ByDeviceId;
  mutable size_t DevicesCovered = 0;
  // Hist: device_id.
  mutable std::unordered_map<int32_t, int32_t> HistByDeviceId;
  mutable size_t HistCovered = 0;
  // GroupsPar: group_id.
  mutable std::unordered_map<int32_t, int32_t> GroupByGroupId;
  mutable size_t GroupsCovered = 0;
  // The three start-up account tables: device_id text -> first row.
  mutable std::array<std::unordered_map<std::string, int32_t>, 3> AccountRows;
  mutable std::array<size_t, 3> AccountRowsCovered{};
  mutable std::array<bool, 3> AccountRowsBuilt{};

  void ClearDevices() const {
    ByMac.clear();
    ByHostname.clear();
    ByDeviceId.clear();
    DevicesCovered = 0;
  }
  void ClearAccounts() const { AccountRowsBuilt = {}; }
  void ClearHist() const {
    HistByDeviceId.clear();
    HistCovered = 0;
  }
};

}  // namespace veltrane
