#pragma once
// The watchdog's settings: its own, larger form of the [WarningCfg] record,
// re-read from the configuration file at every connection of a check. The
// mail thread reads it while the watch thread replaces it, so readers take an
// immutable snapshot and writers swap in a new one whole.
#include <cstdint>
#include <memory>
#include <string>

#include "common/database.h"
#include "common/events_cfg.h"

namespace watchkpx {

struct TEventsCfg : common::TSmtpSettings {
  bool Enabled = true;  // key "enabled": on unless the text is "0"
  std::string SmsHostname;
  std::string SmsPort;
  std::string MsgStatusOff = "failure";
  std::string MsgStatusOn = "end failure";
  std::string MsgTraffic = "traffic is exceeded";
  std::string MsgLevel = "level decreased";
  std::string MsgTrapPoll = "trap x polling conflict";
  int32_t LevelLimit = -90;
  uint32_t TrafficLimit = 1000000;
  uint32_t TrafficLimitAlt = 1000000;
  bool IdentDescr = true;
  bool IdentLocation = true;
  bool IdentIP = false;
  bool IdentMac = false;
  int32_t AccountingStart = 1;
  int32_t AccountingStartAlt = 1;
  int32_t WatchDogPeriod = 300;  // seconds between heartbeat checks
};

std::shared_ptr<const TEventsCfg> EventsCfg();
void SetEventsCfg(TEventsCfg cfg);

// Reads every key of the record from the given file (defaults for missing
// keys) and publishes it.
void ReadWatchSettings(const common::TIniFile& ini);
// Reads only WatchDogPeriod of /etc/quorvel.ini into the published record.
void ReadWatchDogPeriod();

// The interval a period setting gives: a value below 1 would make the watch
// check the database on every turn, so it counts as the default 300.
int32_t EffectivePeriod(int32_t period);

// Seconds from a watch thread's start to its first check: 900, or the value
// of QUORVEL_WATCH_FIRST_CHECK (a whole number of at least 1) for tests and
// the demo.
int32_t FirstCheckSeconds();

// The connection of a check: settings re-read from the file of each
// attempt, no "DB connect OK" or "MySQL Close" line, no table repair, and
// the configuration file is never backed up or restored.
common::TDbOptions WatchDbOptions();

}  // namespace watchkpx
