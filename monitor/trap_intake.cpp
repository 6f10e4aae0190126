// Trap intake: registration of unknown devices, refresh and recording of
// trap-mode devices, positions, and the trap/polling conflict event.
#include "monitor/trap_intake.h"

#include <mysql.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <vector>

#include "common/clock.h"
#include "common/data_db.h"
#include "common/database.h"
#include "common/log_safe.h"
#include "common/log_writer.h"
#include "common/sql_literals.h"
#include "monitor/alerting_tables.h"
#include "monitor/device_registry.h"
#include "monitor/main_thread.h"
#include "monitor/poll_recording.h"
#include "monitor/row_values.h"
#include "monitor/worker_hooks.h"
#include "snmp/snmp_thread.h"
#include "snmp/trap_receiver.h"
#include "snmp/value_decoding.h"

namespace veltrane {

using common::LogSafe;
using common::WriteLog;

namespace {

constexpr size_t kDeviceColumns = 40;

int32_t Clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// 0 primary, 1 second, any other value the third address.
int AddressOf(int32_t sim) { return sim == 0 ? 0 : sim == 1 ? 1 : 2; }

bool ValidHist(const TMainThread& w, int32_t h) {
  return h >= 0 && static_cast<size_t>(h) < w.Hist.size();
}

std::string TimeLiteral(std::time_t now) {
  const std::tm t = common::LocalTime(now);
  return common::SqlDateTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                             t.tm_sec);
}

// What became of a trap from a MAC the registry did not hold.
struct TFound {
  int32_t Index = -1;  // Devices index, -1 when nothing was registered
  bool New = false;    // inserted now (else: a row the front-end added)
};

// A row of table devices with this MAC that the registry does not hold yet
// (added by the front-end since the last load) is taken into the registry
// as the load would read it. Its Devices index; -1 when the table has no
// such row, -2 when the table could not be read.
int32_t TakeStoredDevice(TMainThread& w, const std::string& mac) {
  TDataDb found;
  bool noResult = false;
  if (!common::SelectQuery(
          w, "SELECT device_id FROM devices WHERE mac=" + common::QuoteSql(mac) + " LIMIT 1", 1,
          found, &noResult) ||
      noResult)
    return -2;
  if (found.empty() || found[0].empty()) return -1;
  const int32_t deviceId = IntOr(found[0][0], 0);
  // The registry holds that device already, under a MAC the server matched
  // and the lookup did not (its MAC changed since the last load, say): a
  // second entry would make the scheduler count its countdown twice.
  const int32_t known = DeviceIndexById(w, deviceId);
  if (known >= 0) return known;
  std::string_view columns = kSelectDevicesSql.substr(0, kSelectDevicesSql.find("  FROM devices"));
  TDataDb row;
  if (!common::SelectQuery(w,
                           std::string(columns) + "  FROM devices WHERE device_id=" +
                               std::to_string(deviceId),
                           kDeviceColumns, row) ||
      row.empty() || row[0].empty())
    return -2;
  std::vector<std::string_view> cells(kDeviceColumns);
  for (size_t j = 0; j < kDeviceColumns; ++j)
    cells[j] = j < row.size() && !row[j].empty() ? std::string_view(row[j][0]) : std::string_view();
  TMainDbRec rec;
  DeviceFromRow(cells, w.PeriodMonitor, w.KoefTime, rec);
  AddGroupPar(w, rec.group_id);
  return RegisterDevice(w, std::move(rec));
}

TFound RegisterFromTrap(TMainThread& w, TSnmpThread& slot, const std::string& mac) {
  const Toid& v = slot.Data;
  // A MAC without text (one byte, say) names no device: registering it
  // would add a new device for every such trap.
  if (mac.empty()) return {};
  const std::string latitude = v.latitude == "N/A" ? std::string() : v.latitude;
  const std::string longitude = v.longitude == "N/A" ? std::string() : v.longitude;
  if (!latitude.empty() && !longitude.empty() && v.rx.empty()) {
    WriteLog(LogSafe("Unknown trap coordinate " + mac));
    return {};
  }
  std::string group;
  if (!TrapRegistrationGroup(w, group)) return {};

  const int32_t stored = TakeStoredDevice(w, mac);
  if (stored >= 0) return {stored, false};
  if (stored == -2) return {};

  int32_t minutes = 0;
  if (!TrapPeriodMinutes(v.period, minutes)) minutes = w.PeriodMonitor;
  const std::string sql =
      RegisterDeviceSql(slot, mac, group, minutes, common::SqlQuoted(slot.Community));
  // The community never reaches a log: neither in the statement nor in the
  // server's error text, raw or escaped.
  if (!common::ExecQuery(w, sql, true, {slot.Community, common::EscapeSql(slot.Community)})) {
    WriteLog(LogSafe("Err " + RegisterDeviceSql(slot, mac, group, minutes, "null")));
    return {};
  }
  const int32_t id = w.MySql ? static_cast<int32_t>(mysql_insert_id(w.MySql)) : 0;

  TMainDbRec rec;
  rec.device_id = id;
  const uint32_t rx = Counter32(v.rx);
  const uint32_t tx = Counter32(v.tx);
  if (v.num_sim == "2") {
    rec.last_rx3 = rx;
    rec.last_tx3 = tx;
  } else if (v.num_sim == "1") {
    rec.last_rx2 = rx;
    rec.last_tx2 = tx;
  } else {
    rec.last_rx = rx;
    rec.last_tx = tx;
  }
  const TModelVersion mv = SplitModelVersion(v.description);
  rec.product = !v.model.empty() ? v.model : mv.model;
  rec.firmware = mv.version;
  rec.location = v.location;
  rec.period = Clamp32(static_cast<int64_t>(minutes) * 60);
  rec.trap = true;
  rec.enabled = true;
  rec.mac = mac;
  // An empty num_sim counts as the first address here.
  const std::string& sim = v.num_sim.empty() ? std::string("0") : v.num_sim;
  rec.health = sim == "0" ? 0 : 255;
  rec.health_alt = sim == "1" ? 0 : 255;
  rec.health_alt2 = (sim != "0" && sim != "1") ? 0 : 255;
  rec.ReadSerialsPending = true;

  const int32_t d = RegisterDevice(w, std::move(rec));
  const int32_t h = w.Devices[static_cast<size_t>(d)].IdxHist;
  slot.HistIndex = h;
  if (ValidHist(w, h))
    w.Hist[static_cast<size_t>(h)].PollCountdown =
        Clamp32(static_cast<int64_t>(w.Devices[static_cast<size_t>(d)].period) + 60);
  return {d, true};
}

// The known device d: position, period and trap timeout. False when the
// trap does not count for recording (a position without counters).
bool UpdateKnownDevice(TMainThread& w, TSnmpThread& slot, int32_t d, const std::string& mac) {
  const Toid& v = slot.Data;
  slot.HistIndex = w.Devices[static_cast<size_t>(d)].IdxHist;
  bool counts = true;
  if (!v.latitude.empty() && !v.longitude.empty()) {
    counts = slot.Present.rx;
    if (slot.Present.latitude && slot.Present.longitude) {
      const std::string sql = CoordinatesSql(mac, v.latitude, v.longitude);
      if (!common::ExecQuery(w, sql, true)) WriteLog(LogSafe("Err " + sql));
    }
  }
  TMainDbRec& dev = w.Devices[static_cast<size_t>(d)];
  if (counts && dev.trap) {
    int32_t minutes = 0;
    if (TrapPeriodMinutes(v.period, minutes))
      dev.period = minutes * 60;
    else if (dev.period == 0)
      dev.period = Clamp32(static_cast<int64_t>(w.PeriodMonitor) * 60);
    if (ValidHist(w, dev.IdxHist)) {
      THist& e = w.Hist[static_cast<size_t>(dev.IdxHist)];
      e.PollCountdown = Clamp32(static_cast<int64_t>(dev.period) + 60);
      SetTrapHealth(e, v.num_sim);
    }
  }
  return counts;
}

}  // namespace

bool TrapPeriodMinutes(std::string_view text, int32_t& minutes) {
  int64_t v = 0;
  if (!common::ParseInt64(text, v) || v < 1 || v > kMaxTrapPeriodMinutes) return false;
  minutes = static_cast<int32_t>(v);
  return true;
}

bool TrapRegistrationGroup(const TMainThread& w, std::string& group) {
  const TDataDb& c = w.Companies;
  // A table never loaded (or whose first load failed) allows nothing.
  if (c.size() <= static_cast<size_t>(ccAddtrapEn)) return false;
  const size_t rows = c[ccCompanyId].size();
  if (rows == 0) {
    group = "1";
    return true;
  }
  if (rows != 1) return false;
  const auto& allow = c[ccAddtrapEn];
  if (!allow.empty() && allow[0] == "0") return false;
  const auto& groups = c[ccDefaultGroup];
  group = groups.empty() ? std::string() : groups[0];
  return true;
}

std::string RegisterDeviceSql(const TSnmpThread& slot, const std::string& mac,
                              const std::string& group, int32_t periodMinutes,
                              const std::string& communityLiteral) {
  using common::SqlQuoted;
  const Toid& v = slot.Data;
  std::string columns = "INSERT INTO devices (mac,community,trap,group_id,period,new,new_time";
  std::string values = SqlQuoted(mac) + "," + communityLiteral + ",1," + common::SqlBare(group) +
                       "," + SqlQuoted(std::to_string(periodMinutes)) + ",1,Now()";
  static const char* const kHost[3] = {",hostname", ", hostname_alt ", ", hostname_alt2 "};
  columns += kHost[AddressOf(slot.SimIndex)];
  // The agent address is taken only when the datagram came from it.
  values += "," + SqlQuoted(slot.TrapAgent == slot.TrapSender ? slot.TrapAgent
                                                               : std::string("0.0.0.0"));
  int32_t quality = 0;
  if (common::ParseInt32(v.signalq, quality) && quality >= -31 && quality <= -1) {
    columns += ",last_quality";
    values += "," + std::to_string(quality);
  }
  if (!v.uptime.empty()) {
    columns += ",uptime";
    values += "," + std::to_string(Int64Or0(v.uptime) / 100);  // hundredths to seconds
  }
  if (!v.temp.empty()) {
    columns += ",last_temp,last_volt";
    values += "," + common::SqlBare(v.temp) + "," +
              common::FormatFixed(IntOr(v.voltage, 0) / 1000.0, 3, 3);
  }
  return columns + ") VALUES (" + values + ")";
}

std::string CoordinatesSql(const std::string& mac, const std::string& latitude,
                           const std::string& longitude) {
  return "UPDATE devices SET coordinates=" + common::SqlQuoted(latitude + "," + longitude) +
         " where mac=" + common::QuoteSql(mac);
}

void SetTrapHealth(THist& e, const std::string& numSim) {
  e.Health = numSim == "0" ? 0 : 255;
  e.HealthAlt = numSim == "1" ? 0 : 255;
  e.HealthAlt2 = (numSim != "0" && numSim != "1") ? 0 : 255;
}

void TakeTrapSlot(TMainThread& w, TSnmpThread& slot, std::time_t now) {
  // Copies of what is needed after the slot is released: the receiver may
  // fill it again at once.
  const std::string mac = common::MacText(slot.Data.mac);
  const std::string numSim = slot.Data.num_sim;
  const bool hasLatitude = !slot.Data.latitude.empty();

  int32_t d = DeviceIndexByMac(w, mac);
  bool counts = true;
  if (d < 0) {
    const TFound r = RegisterFromTrap(w, slot, mac);
    d = r.Index;
    if (d >= 0 && !r.New) counts = UpdateKnownDevice(w, slot, d, mac);
  } else {
    counts = UpdateKnownDevice(w, slot, d, mac);
  }

  if (d < 0 || static_cast<size_t>(d) >= w.Devices.size()) {
    slot.Release();
    WriteLog(LogSafe("Err IMainDb=" + std::to_string(d) + "  mac=" + mac));
    return;
  }
  if (!counts) {
    slot.Release();
    return;
  }
  const TMainDbRec& dev = w.Devices[static_cast<size_t>(d)];
  if (!dev.enabled || !dev.trap) {
    const bool conflict = dev.enabled && !dev.trap && !hasLatitude;
    slot.Release();
    if (conflict) LogDeviceEvent(w, 5, TimeLiteral(now), d, IntOr(numSim, 0), "");
    return;
  }
  if (ValidHist(w, dev.IdxHist)) SetTrapHealth(w.Hist[static_cast<size_t>(dev.IdxHist)], numSim);
  NumTrap.fetch_add(1, std::memory_order_relaxed);
  const std::tm t = common::LocalTime(now);
  RecordPollResult(w, static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint16_t>(t.tm_mon + 1),
                   static_cast<uint16_t>(t.tm_mday), slot, now);
}

void CollectTrapResults(TMainThread& w) {
  if (!w.Connected) return;
  const int32_t count = std::min(TrapSlotCount.load(std::memory_order_acquire), kTrapSlotsMax);
  for (int32_t i = 1; i <= count; ++i) {
    TSnmpThread* slot = TrapSlot(i);
    if (slot == nullptr || !slot->InUse.load(std::memory_order_acquire)) continue;
    // A connection that a reconnect cannot restore ends the walk: the traps
    // wait in their slots for a later turn.
    if (!w.Connected && !common::ConnectDatabase(w)) return;
    try {
      TakeTrapSlot(w, *slot, common::NowTime());
    } catch (const std::exception& e) {
      WriteLog(LogSafe(std::string("ERR trap intake: ") + e.what()));
      slot->Release();
    } catch (...) {
      WriteLog("ERR trap intake");
      slot->Release();
    }
  }
}

}  // namespace veltrane
