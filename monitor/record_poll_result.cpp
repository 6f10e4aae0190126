// Recording a finished poll or trap result into the device's run-time and
// day state, its events, and the rows of stats, devices and day.
#include <mysql.h>

#include <charconv>
#include <cmath>
#include <string>

#include "common/clock.h"
#include "common/database.h"
#include "common/events_cfg.h"
#include "common/log_writer.h"
#include "common/sql_literals.h"
#include "monitor/alerting_tables.h"
#include "monitor/device_registry.h"
#include "monitor/main_thread.h"
#include "monitor/poll_recording.h"
#include "monitor/row_values.h"
#include "monitor/today_stats.h"
#include "monitor/worker_hooks.h"
#include "snmp/snmp_thread.h"

namespace veltrane {

using common::FormatFixed;
using common::WriteLog;

namespace {

constexpr unsigned kDuplicateKey = 1062;

std::string_view GroupCell(const TMainThread& w, int32_t row, int col) {
  if (row < 0 || static_cast<size_t>(col) >= w.Groups.size()) return {};
  const auto& column = w.Groups[col];
  return static_cast<size_t>(row) < column.size() ? std::string_view(column[row])
                                                  : std::string_view();
}


// A hexadecimal cell number of up to 32 bits, 0 when the text is not one.
int32_t HexCell(std::string_view text) {
  uint32_t v = 0;
  if (text.empty()) return 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return 0;
  return static_cast<int32_t>(v);
}

float Quotient100(int64_t part, int64_t whole) {
  return static_cast<float>(part * 100) / static_cast<float>(whole);
}

// 0 primary, 1 second, any other value the third address.
int AddressOf(int32_t sim) { return sim == 0 ? 0 : sim == 1 ? 1 : 2; }

// MAC texts compare as the registry's lookup does: letter case and
// trailing blanks aside.
bool SameMac(std::string_view a, std::string_view b) {
  while (!a.empty() && a.back() == ' ') a.remove_suffix(1);
  while (!b.empty() && b.back() == ' ') b.remove_suffix(1);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Starts the entry's new day: the result being recorded is its first poll.
void ResetDay(THist& e, double now) {
  e.DayPolls = 1;
  e.DayAnswers = 0;
  e.NumSendAvail = 0;
  e.LevelCount = 0;
  e.LevelSum = 0;
  e.LatencySum = 0;
  e.Samples = e.SamplesAlt = e.SamplesAlt2 = 0;
  e.NumConn = e.NumSwitch = e.NumTech = 0;
  e.NumConn2 = e.NumSwitch2 = e.NumTech2 = 0;
  e.NumConn3 = e.NumSwitch3 = e.NumTech3 = 0;
  e.TempSum = e.TempCount = 0;
  e.QualSum = e.QualCount = 0;
  e.VoltSum = 0;
  e.Rx = e.Tx = e.Rx2 = e.Tx2 = e.Rx3 = e.Tx3 = 0;
  for (auto& c : e.Cells) c.count = 0;
  e.CellCount = 0;
  e.NoDayRow = true;
  e.LastSampleTime = now;
}

// The threshold events of one answer after the status-on event.
struct TEventContext {
  TMainThread& w;
  int32_t d;
  int32_t reportedSim;
  std::string time;
  void Raise(int32_t code, const std::string& extra) const {
    LogDeviceEvent(w, code, time, d, reportedSim, extra);
  }
};

// Event 3: the address's account has reached its traffic limit.
void CheckTraffic(const TEventContext& ev, THist& e, int32_t row, int addr) {
  static const int kLimitCol[3] = {gcTrafficLimit, gcTrafficLimitAlt, gcTrafficLimitAlt2};
  const int64_t limit = Int64Or0(GroupCell(ev.w, row, kLimitCol[addr]));
  const int64_t sum = addr == 0   ? e.RxAccount + e.TxAccount
                      : addr == 1 ? e.RxAccountAlt + e.TxAccountAlt
                                  : e.RxAccountAlt2 + e.TxAccountAlt2;
  uint8_t& alarm = addr == 0 ? e.TrafficAlarm : addr == 1 ? e.TrafficAltAlarm : e.TrafficAlt2Alarm;
  if (limit > 0 && sum >= limit) {
    if (!alarm) {
      ev.Raise(3, std::string(addr == 0 ? "Traffic=" : "Traffic_alt=") + std::to_string(sum) +
                      "B,  " + "Limit=" + std::to_string(limit) + " B");
      alarm = 1;
    }
  } else if (sum < limit) {
    alarm = 0;
  }
}

// Events 2 and 6 to 10, in that order.
void CheckLimits(const TEventContext& ev, THist& e, int32_t row, int32_t level, bool tempPresent,
                 int32_t temperature, double voltage, int32_t quality) {
  const int32_t levelLimit = IntOr(GroupCell(ev.w, row, gcLevelLimit), 0);
  if (levelLimit != 0 && level <= levelLimit) {
    if (!e.LevelAlarm) {
      ev.Raise(2, "Lev=" + std::to_string(level) + "dbm,  " + "Limit=" +
                      std::to_string(levelLimit) + "dbm");
      e.LevelAlarm = 1;
    }
  } else if (level > levelLimit) {
    e.LevelAlarm = 0;
  }
  if (!tempPresent) return;

  const int32_t tempHi = IntOr(GroupCell(ev.w, row, gcTempLimitHi), 0);
  const int32_t tempLo = IntOr(GroupCell(ev.w, row, gcTempLimitLo), 0);
  auto tempText = [&](int32_t limit) {
    return "Temp=" + std::to_string(temperature) + " C,  " + "Limit=" + std::to_string(limit) +
           " C";
  };
  if (temperature >= tempHi) {
    if (!e.TempAlarm) {
      ev.Raise(6, tempText(tempHi));
      e.TempAlarm = 1;
    }
  } else if (temperature <= tempLo) {
    if (!e.TempAlarm) {
      ev.Raise(7, tempText(tempLo));
      e.TempAlarm = 1;
    }
  } else {
    e.TempAlarm = 0;
  }

  const double voltHi = DecimalOr0(GroupCell(ev.w, row, gcVoltLimitHi));
  const double voltLo = DecimalOr0(GroupCell(ev.w, row, gcVoltLimitLo));
  auto voltText = [&](double limit) {
    return "Volt=" + FormatFixed(voltage, 3, 3) + " V,  " + "Limit=" + FormatFixed(limit, 3, 3) +
           " V";
  };
  if (voltage >= voltHi) {
    if (!e.VoltAlarm) {
      ev.Raise(8, voltText(voltHi));
      e.VoltAlarm = 1;
    }
  } else if (voltage <= voltLo) {
    if (!e.VoltAlarm) {
      ev.Raise(9, voltText(voltLo));
      e.VoltAlarm = 1;
    }
  } else {
    e.VoltAlarm = 0;
  }

  const int32_t qualLimit = IntOr(GroupCell(ev.w, row, gcQualLimitLo), 0);
  if (quality >= -31 && quality <= -1 && quality <= qualLimit) {
    if (!e.QualityAlarm) {
      ev.Raise(10, "Quality=" + std::to_string(quality) + " " + "Limit=" +
                       std::to_string(qualLimit));
      e.QualityAlarm = 1;
    }
  } else if (quality > qualLimit) {
    e.QualityAlarm = 0;
  }
}

// One counter's traffic since the previous answer on the same connection.
uint32_t Difference(const std::string& storedConnect, const std::string& connect, uint32_t stored,
                    uint32_t counter) {
  if (storedConnect.empty() || connect != storedConnect) return counter;  // counters restarted
  const uint32_t diff = counter - stored;
  return diff > 2147483647u ? 0 : diff;  // a counter that went backwards
}

// Days since 1899-12-30 of a local time stamp, the time of day as fraction.
double LocalDateTimeValue(std::time_t t) {
  const std::tm lt = common::LocalTime(t);
  return DateTimeValue(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                       lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec);
}

}  // namespace

void RecordPollResult(TMainThread& w, uint16_t year, uint16_t month, uint16_t day,
                      TSnmpThread& slot, std::time_t now) {
  // Busy first: the poll thread's clearing of it publishes the result.
  if (slot.Busy.load(std::memory_order_acquire) || !slot.InUse.load(std::memory_order_acquire))
    return;
  const int32_t h = slot.HistIndex;
  if (h < 0 || static_cast<size_t>(h) >= w.Hist.size()) {
    slot.Release();
    return;
  }
  const int32_t d = w.Hist[h].IMainDb;
  if (d < 0 || static_cast<size_t>(d) >= w.Devices.size()) {
    slot.Release();  // the device was dropped by the last reload
    return;
  }
  THist& e = w.Hist[h];
  TMainDbRec& dev = w.Devices[d];
  const Toid& v = slot.Data;

  const std::tm lt = common::LocalTime(now);
  TRecordTime t;
  t.Year = year;
  t.Month = month;
  t.Day = day;
  t.Hour = lt.tm_hour;
  t.Minute = lt.tm_min;
  t.Second = lt.tm_sec;
  const double nowValue = LocalDateTimeValue(now);

  TAnswerFacts f;
  f.TargetDevice = dev.device_id;
  f.RowsWanted = true;
  f.Time = t;
  e.ActiveAlt = slot.SimIndex;

  if (std::floor(e.LastSampleTime) != std::floor(nowValue)) ResetDay(e, nowValue);

  TRecordStatements st;
  if (slot.Failed) {
    RecordNoAnswer(w, h, t, st);
    RunRecordStatements(w, h, st);
    slot.Release();
    return;
  }

  // The address the device says it uses.
  int32_t reported;
  if (v.num_sim.empty()) {
    reported = slot.SimIndex;
  } else {
    reported = IntOr(v.num_sim, 0);
    slot.SimIndex = (reported >= 0 && reported <= 2) ? reported : 0;
  }
  e.ActiveSim = static_cast<uint8_t>(reported);
  f.ReportedSim = reported;
  const int addr = AddressOf(slot.SimIndex);  // where today's counters go
  const int sim = AddressOf(reported);        // whose stored counters are compared

  if (!slot.IsTrapSlot) NumPoll.fetch_add(1, std::memory_order_relaxed);
  e.IdentityPending = false;

  // Traffic since the previous answer on the reported address.
  const std::string& storedConnect =
      sim == 0 ? dev.last_connect : sim == 1 ? dev.last_connect2 : dev.last_connect3;
  const uint32_t storedRx = sim == 0 ? dev.last_rx : sim == 1 ? dev.last_rx2 : dev.last_rx3;
  const uint32_t storedTx = sim == 0 ? dev.last_tx : sim == 1 ? dev.last_tx2 : dev.last_tx3;
  f.Rx = Counter32(v.rx);
  f.Tx = Counter32(v.tx);
  f.RxDiff = Difference(storedConnect, v.connect, storedRx, f.Rx);
  f.TxDiff = Difference(storedConnect, v.connect, storedTx, f.Tx);
  if (!storedConnect.empty() && v.connect == storedConnect && dev.NoLastRx2 && reported == 1) {
    f.RxDiff = f.TxDiff = 0;
    dev.NoLastRx2 = false;
  }

  // A poll answer without counters counts as no answer.
  if (v.rx.empty() && !slot.IsTrapSlot) {
    RecordNoAnswer(w, h, t, st);
    if (common::LogThreadEnabled.load(std::memory_order_relaxed)) WriteLog("Snmp1.data.rx='");
    RunRecordStatements(w, h, st);
    slot.Release();
    return;
  }

  // Counting the answer.
  const int32_t g = GroupParIndex(w, dev.group_id);
  if (g >= 0) {
    TGroupsPar& gp = w.GroupsPar[g];
    gp.HistList.insert(h);
    gp.WorkingList.insert(h);
    ++gp.Samples;
  }
  ++e.DayAnswers;
  if (slot.IsTrapSlot) ++e.DayPolls;  // the dispatcher counts the polls of polled devices
  ++e.NumSendAvail;
  e.AvailFailCount = 0;

  // Health and status on.
  const int32_t row = GroupRowIndex(w, dev.group_id);
  int64_t msgLimit = 2;
  if (row >= 0 && !common::ParseInt64(GroupCell(w, row, gcMaxFailsMsg), msgLimit)) msgLimit = 2;
  if (sim == 0) {
    e.Health = 0;
    e.HealthAlt = 255;
    e.HealthAlt2 = 255;
    e.SavedHealth = 0;
  } else if (sim == 1) {
    e.Health = 255;
    e.HealthAlt = 0;
    e.HealthAlt2 = 255;
    e.SavedHealthAlt = 0;
  } else {
    e.Health = 255;
    e.HealthAlt = 255;
    e.HealthAlt2 = 0;
    e.SavedHealthAlt2 = 0;
  }
  const TEventContext ev{w, d, reported, common::SqlDateTime(t.Year, t.Month, t.Day, t.Hour,
                                                            t.Minute, t.Second)};
  // Only when the status-off message went out does the status-on follow.
  if (e.NumFailsMsg >= msgLimit && e.DeviceDown && !e.StatusOffPending) ev.Raise(4, "");
  e.StatusOffPending = false;
  e.NumFailsMsg = 0;
  e.DeviceDown = false;

  // Level and latency.
  const int32_t level = IntOr(v.level, 0);
  if (g >= 0) {
    w.GroupsPar[g].LevelSum += level;
    w.GroupsPar[g].LatencySum += slot.ResponseTime;
  }
  e.LatencySum += slot.ResponseTime;
  e.FoldLevel(level);

  // The device counts hundredths of a second; the rows take seconds.
  f.Uptime = Counter32(v.uptime) / 100;
  const uint32_t connect = Counter32(v.connect);

  // Loss.
  f.Loss = e.DayPolls == 0 ? 0.0f : 100.0f - Quotient100(e.DayAnswers, e.DayPolls);
  if (f.Loss < 0 || f.Loss > 100)
    WriteLog("ERR LOSS : " + std::to_string(dev.device_id) + " Prij:" +
             std::to_string(e.DayAnswers) + " Vys:" + std::to_string(e.DayPolls));
  if (g >= 0) {
    ++w.GroupsPar[g].LossSamples;
    w.GroupsPar[g].LossSum += f.Loss;
  }

  // Connections.
  if (connect != e.LastConnect) {
    e.LastConnect = connect;
    ++(addr == 0 ? e.NumConn : addr == 1 ? e.NumConn2 : e.NumConn3);
  }

  // Availability: the share of answers among answers and failure runs.
  if (e.NumSendAvail < e.DayAnswers) e.NumSendAvail = e.DayAnswers;
  f.Availability = e.NumSendAvail < 1 ? 0.0f : Quotient100(e.DayAnswers, e.NumSendAvail);
  e.LastSampleTime = nowValue;

  // Traffic of the address.
  if (addr == 0) {
    e.Rx += f.RxDiff;
    e.RxAccount += f.RxDiff;
    e.Tx += f.TxDiff;
    e.TxAccount += f.TxDiff;
    ++e.Samples;
  } else if (addr == 1) {
    e.Rx2 += f.RxDiff;
    e.RxAccountAlt += f.RxDiff;
    e.Tx2 += f.TxDiff;
    e.TxAccountAlt += f.TxDiff;
    ++e.SamplesAlt;
  } else {
    e.Rx3 += f.RxDiff;
    e.RxAccountAlt2 += f.RxDiff;
    e.Tx3 += f.TxDiff;
    e.TxAccountAlt2 += f.TxDiff;
    ++e.SamplesAlt2;
  }
  if (row >= 0) CheckTraffic(ev, e, row, addr);

  // The poll round is over.
  if (!dev.trap) {
    e.Queued = false;
    if (w.QueuedCount > 0) --w.QueuedCount;
  }

  // Cell and switches.
  if (!v.cell.empty()) {
    const int32_t cell = HexCell(v.cell);
    f.CellLiteral = std::to_string(cell);
    int32_t& switches = addr == 0 ? e.NumSwitch : addr == 1 ? e.NumSwitch2 : e.NumSwitch3;
    if (slot.WantSwitch) switches = IntOr(v.switch1, 0);  // the device counts its own switches
    if (cell != e.LastCell) {
      if (!slot.WantSwitch && e.LastCell != -1) ++switches;
      CountCell(w, h, cell);
      e.LastCell = cell;
    }
  }

  // Status (technology) changes.
  const int32_t status = IntOr(v.status, 0);
  if (status != e.LastStatus) {
    if (e.LastStatus != -1) ++(addr == 0 ? e.NumTech : addr == 1 ? e.NumTech2 : e.NumTech3);
    e.LastStatus = status;
  }

  // Signal quality.
  const int32_t quality = IntOr(v.signalq, 0);
  if (quality >= -31 && quality <= -1) {
    f.HasQuality = true;
    f.Quality = quality;
    e.FoldQuality(quality);
  }

  // Temperature and voltage travel together.
  int32_t temperature = 0;
  double voltage = 0;
  if (!v.temp.empty()) {
    f.TempPresent = true;
    temperature = IntOr(v.temp, 0);
    voltage = DecimalOr0(v.voltage) / 1000.0;
    e.FoldTempVolt(temperature, voltage);
  }

  // Limits of the group.
  if (row >= 0) CheckLimits(ev, e, row, level, f.TempPresent, temperature, voltage, quality);

  // The MAC check. An answer through another SIM's address that carries
  // another device's MAC is that device's answer; one with an unknown MAC is
  // written nowhere. An answer without a MAC proves nothing.
  const bool rxPresent = slot.Present.rx;
  const std::string answerMac = common::MacText(v.mac);
  if (rxPresent && !dev.mac.empty() && !answerMac.empty() && !SameMac(answerMac, dev.mac) &&
      slot.SimIndex != 0) {
    const std::string& source = slot.SimIndex == 1 ? dev.hostname_alt : dev.hostname_alt2;
    const int32_t j = DeviceIndexByMac(w, answerMac);
    if (j >= 0) {
      f.TargetDevice = w.Devices[j].device_id;
      WriteMacConflict(source, dev.mac, w.Devices[j].hostname, answerMac);
    } else {
      f.RowsWanted = false;
      WriteMacConflict(source, dev.mac, "-", answerMac);
    }
  }

  st.First = StatsInsertSql(f, slot);
  st.Devices = slot.IsTrapSlot ? TrapDevicesSql(f, slot, &dev, e) : PolledDevicesSql(f, slot, dev, e);

  // The base of the next answer's differences.
  if (reported >= 0 && reported <= 2) {
    if (reported == 0) {
      dev.last_connect = v.connect;
      dev.last_rx = f.Rx;
      dev.last_tx = f.Tx;
    } else if (reported == 1) {
      dev.last_connect2 = v.connect;
      dev.last_rx2 = f.Rx;
      dev.last_tx2 = f.Tx;
    } else {
      dev.last_connect3 = v.connect;
      dev.last_rx3 = f.Rx;
      dev.last_tx3 = f.Tx;
    }
  }

  // The day row. Whether it exists is learnt from the insert itself
  // (RunRecordStatements), so a failed insert is tried again.
  e.DayAvailability = f.Availability;
  const TDayFigures fig = DayFiguresOf(e);
  if (e.NoDayRow) {
    st.AnswerDayInsert = AnswerDayInsertSql(f, fig, e, rxPresent);
    st.AnswerDayInsertIsOwn = f.TargetDevice == e.device_id;
  }
  st.AnswerDayUpdate = AnswerDayUpdateSql(f, fig, e, rxPresent);

  RunRecordStatements(w, h, st);
  slot.Release();
}

void RunRecordStatements(TMainThread& w, int32_t h, const TRecordStatements& st) {
  THist& e = w.Hist[h];
  if (!st.First.empty()) common::ExecSql(w, st.First);
  if (!st.Devices.empty()) {
    const bool ok = common::ExecSql(w, st.Devices);
    // A failed health write stays unsaved, so the next failure sends it again.
    if (ok && st.HealthUpdate) {
      e.SavedHealth = st.Health;
      e.SavedHealthAlt = st.HealthAlt;
      e.SavedHealthAlt2 = st.HealthAlt2;
      e.SavedNumFailsMsg = st.NumFailsMsg;
      e.SavedNumSendAvail = st.NumSendAvail;
    }
  }

  // The answer's day row: insert, then the update in any case.
  bool updated = false;
  if (!st.AnswerDayInsert.empty()) {
    if (common::ExecQuery(w, st.AnswerDayInsert, false)) {
      if (st.AnswerDayInsertIsOwn) e.NoDayRow = false;
    } else {
      const unsigned err = w.MySql ? mysql_errno(w.MySql) : 0;
      // Only a duplicate key proves the row is there; after any other error
      // the next answer tries the insert again.
      if (err == kDuplicateKey && st.AnswerDayInsertIsOwn) e.NoDayRow = false;
      updated = !st.AnswerDayUpdate.empty() && common::ExecQuery(w, st.AnswerDayUpdate, true);
    }
  }
  if (!updated && !st.AnswerDayUpdate.empty()) common::ExecQuery(w, st.AnswerDayUpdate, true);

  // The failure's day row: the update only when the insert failed or there
  // was none.
  if (!st.FailDayInsert.empty() || !st.FailDayUpdate.empty()) {
    const bool inserted =
        !st.FailDayInsert.empty() && common::ExecQuery(w, st.FailDayInsert, false);
    if (!inserted && !st.FailDayUpdate.empty()) common::ExecQuery(w, st.FailDayUpdate, true);
  }
}

}  // namespace veltrane
