/*
 * Keeps the watchdog's settings record in a snapshot: readers take a shared pointer to a const
 * record, and writers replace the whole record. ReadWatchSettings builds a full record from
 * built-in defaults plus the [WarningCfg] keys of the given file and publishes it.
 * ReadWatchDogPeriod copies the current record and changes only its period. The database options
 * hand ReadWatchSettings to each connection as its settings reader, and the timing helpers turn
 * raw values into intervals.
 */
#include "watchdog/watch_config.h"

#include <cstdlib>

#include "common/ini_file.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/snapshot.h"

namespace watchkpx {
namespace {

common::TSnapshot<TEventsCfg> g_cfg;

constexpr const char* kSection = "WarningCfg";

// Parsed as 64-bit so values up to 4294967295 fit; "-1", "5000000000" or non-numeric text give
// def.
uint32_t ReadUnsigned(const common::TIniFile& ini, const char* key, uint32_t def) {
  int64_t v = 0;
  std::string text = ini.ReadString(kSection, key, "");
  if (!common::ParseInt64(text, v) || v < 0 || v > 0xFFFFFFFFLL) return def;
  return static_cast<uint32_t>(v);
}

}  // namespace

std::shared_ptr<const TEventsCfg> EventsCfg() { return g_cfg.Get(); }

void SetEventsCfg(TEventsCfg cfg) { g_cfg.Set(std::move(cfg)); }

void ReadWatchSettings(const common::TIniFile& ini) {
  TEventsCfg c;
  // A missing key reads as "1", so only the exact text "0" disables.
  c.Enabled = ini.ReadString(kSection, "enabled", "1") != "0";
  c.SmsHostname = ini.ReadString(kSection, "SmsHostname", "");
  c.SmsPort = ini.ReadString(kSection, "SmsPort", "");
  common::ReadSmtpSettings(ini, c);
  // The fallbacks are the member initialisers, so a missing key keeps the built-in text or number.
  c.MsgStatusOff = ini.ReadString(kSection, "MsgStatusOff", c.MsgStatusOff);
  c.MsgStatusOn = ini.ReadString(kSection, "MsgStatusOn", c.MsgStatusOn);
  c.MsgTraffic = ini.ReadString(kSection, "MsgTraffic", c.MsgTraffic);
  c.MsgLevel = ini.ReadString(kSection, "MsgLevel", c.MsgLevel);
  c.MsgTrapPoll = ini.ReadString(kSection, "MsgTrapPoll", c.MsgTrapPoll);
  c.LevelLimit = ini.ReadInteger(kSection, "LevelLimit", c.LevelLimit);
  c.TrafficLimit = ReadUnsigned(ini, "TrafficLimit", c.TrafficLimit);
  c.TrafficLimitAlt = ReadUnsigned(ini, "TrafficLimit_alt", c.TrafficLimitAlt);
  // Any nonzero integer turns these on; description and location default to on, IP and MAC to off.
  c.IdentDescr = ini.ReadInteger(kSection, "IdentDescr", 1) != 0;
  c.IdentLocation = ini.ReadInteger(kSection, "IdentLocation", 1) != 0;
  c.IdentIP = ini.ReadInteger(kSection, "IdentIP", 0) != 0;
  c.IdentMac = ini.ReadInteger(kSection, "IdentMac", 0) != 0;
  c.AccountingStart = ini.ReadInteger(kSection, "accounting_start", c.AccountingStart);
  c.AccountingStartAlt = ini.ReadInteger(kSection, "accounting_start_alt", c.AccountingStartAlt);
  c.WatchDogPeriod = ini.ReadInteger(kSection, "WatchDogPeriod", c.WatchDogPeriod);
  SetEventsCfg(std::move(c));
}

void ReadWatchDogPeriod() {
  common::TIniFile ini(common::GetIniFileName());
  // Starts from a copy of the published record, so every field but the period keeps its value.
  TEventsCfg c = *EventsCfg();
  c.WatchDogPeriod = ini.ReadInteger(kSection, "WatchDogPeriod", 300);
  SetEventsCfg(std::move(c));
}

// 0 or -5 give 300; 60 stays 60.
int32_t EffectivePeriod(int32_t period) { return period < 1 ? 300 : period; }

int32_t FirstCheckSeconds() {
  const char* v = std::getenv("QUORVEL_WATCH_FIRST_CHECK");
  int32_t n = 0;
  // A missing variable, unparsable text or a value below 1 gives 900; "30" gives 30.
  if (!v || !common::ParseInt32(v, n) || n < 1) return 900;
  return n;
}

common::TDbOptions WatchDbOptions() {
  common::TDbOptions o;
  o.LogConnectOk = false;
  o.LogClose = false;
  o.RepairTables = false;
  o.MaintainIniBackup = false;
  // Called on each connection attempt, so every check works with freshly read settings.
  o.ReadSettings = ReadWatchSettings;
  return o;
}

}  // namespace watchkpx
