// Texts of the statements a recorded answer or failure writes. Every device
// value enters as a number the worker computed or through the literal
// routines, which escape texts.
#include <cmath>
#include <string>

#include "common/events_cfg.h"
#include "common/log_safe.h"
#include "common/log_writer.h"
#include "common/sql_literals.h"
#include "monitor/poll_recording.h"
#include "monitor/registry_types.h"
#include "monitor/row_values.h"
#include "monitor/trap_intake.h"
#include "snmp/item_codes.h"
#include "snmp/snmp_thread.h"
#include "snmp/value_decoding.h"

namespace veltrane {

using common::FormatFixed;
using common::SqlBare;
using common::SqlDate;
using common::SqlDateTime;
using common::SqlLevel;
using common::SqlMac;
using common::SqlNotNA;
using common::SqlPositive;
using common::SqlQuoted;
using common::SqlQuotedNotNA;

namespace {

std::string Num(int64_t v) { return std::to_string(v); }

std::string Volts(double v) { return FormatFixed(v, 3, 3); }

std::string TimeLiteral(const TRecordTime& t) {
  return SqlDateTime(t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
}

// 0 primary, 1 second, any other value the third address.
int AddressOf(int32_t sim) { return sim == 0 ? 0 : sim == 1 ? 1 : 2; }

// last_connect=..,last_rx=..,last_tx=.. of the reported address.
std::string AddressPart(const TAnswerFacts& f, const TSnmpThread& slot) {
  // There is one row of names per address, chosen by AddressOf(ReportedSim); for example
  // ReportedSim 1 writes last_connect2, last_rx2 and last_tx2. Rx and Tx come from the facts, and
  // the connect text comes from the slot.
  static const char* const kNames[3][3] = {{"last_connect=", "last_rx=", "last_tx="},
                                           {"last_connect2=", "last_rx2=", "last_tx2="},
                                           {"last_connect3=", "last_rx3=", "last_tx3="}};
  const auto& n = kNames[AddressOf(f.ReportedSim)];
  return std::string(n[0]) + SqlNotNA(slot.Data.connect) + "," + n[1] +
         SqlNotNA(std::to_string(f.Rx)) + "," + n[2] + SqlNotNA(std::to_string(f.Tx));
}

std::string ActivityTime(const TAnswerFacts& f) {
  static const char* const kNames[3] = {"last_time_act=", "last_time_act_alt=",
                                        "last_time_act_alt2="};
  // Picks the column by the same address index as AddressPart.
  return kNames[AddressOf(f.ReportedSim)] + TimeLiteral(f.Time);
}

// The voltage text read as a whole number of millivolts, in volts.
double WholeMillivolts(const std::string& text) { return IntOr(text, 0) / 1000.0; }

std::string QualityPart(const TAnswerFacts& f) {
  // Empty without a quality value, so the leading comma appears only together with the value.
  return f.HasQuality ? ",last_quality=" + Num(f.Quality) : std::string();
}

std::string TempPart(const TAnswerFacts& f, const TSnmpThread& slot) {
  // Temperature and voltage are written together or not at all. For example, the voltage text
  // "12500" is written as 12.5 volts.
  if (!f.TempPresent) return {};
  return ",last_temp=" + SqlBare(slot.Data.temp) + "," + "last_volt=" +
         Volts(WholeMillivolts(slot.Data.voltage));
}

// last_status, last_level, the three health values, the six accounts and the
// uptime, each followed by ",".
std::string StateAndAccounts(const TSnmpThread& slot, const THist& e, int64_t uptime) {
  // The result ends with a comma, so the caller appends the next assignment directly.
  std::string s = ",last_status=" + SqlNotNA(slot.Data.status) + "," + "last_level=" +
                  SqlLevel(slot.Data.level) + "," + "health=" + Num(e.Health) +
                  ",health_alt=" + Num(e.HealthAlt) + ",health_alt2=" + Num(e.HealthAlt2) + ",";
  s += "rx_account=" + Num(e.RxAccount) + ",tx_account=" + Num(e.TxAccount) +
       ",rx_account_alt=" + Num(e.RxAccountAlt) + ",tx_account_alt=" + Num(e.TxAccountAlt) +
       ",rx_account_alt2=" + Num(e.RxAccountAlt2) + ",tx_account_alt2=" + Num(e.TxAccountAlt2);
  s += ",uptime=" + Num(uptime) + ",";
  return s;
}

std::string Counts(const THist& e) {
  return ",num_send_avail=" + Num(e.NumSendAvail) + ",num_fails_msg=" + Num(e.NumFailsMsg);
}

// Returns 0 for a count of 0. Otherwise the float quotient is rounded in the current rounding
// mode, which is ties to even by default: 7/2 = 3.5 gives 4, and 5/2 = 2.5 gives 2.
int32_t RoundedQuotient(double sum, int64_t count) {
  if (count == 0) return 0;
  return static_cast<int32_t>(
      std::nearbyint(static_cast<float>(sum) / static_cast<float>(count)));
}

}  // namespace

std::string PercentText(float value) { return common::FormatTenths(static_cast<double>(value)); }

std::string StatsInsertSql(const TAnswerFacts& f, const TSnmpThread& slot) {
  // An empty text means no statement: there is none without rx or when rows are not wanted.
  if (!slot.Present.rx || !f.RowsWanted) return {};
  const Toid& v = slot.Data;
  std::string s =
      "INSERT INTO stats (device_id,time,latency,rx,tx,rx_diff,tx_diff,availability,plmn,cell,"
      "channel,level,channel_n1,level_n1,channel_n2,level_n2,channel_n3,level_n3,channel_n4,"
      "level_n4,channel_n5,level_n5,uptime,connect,disconnect,status,alt";
  // The optional columns are added in the same order as their values below, so the column list and
  // the values stay aligned.
  if (f.HasQuality) s += ",signal_quality";
  if (f.TempPresent) s += ",temp,voltage";
  s += ") VALUES (";
  s += Num(f.TargetDevice) + "," + TimeLiteral(f.Time) + "," +
       SqlPositive(std::to_string(slot.ResponseTime)) + "," + std::to_string(f.Rx) + "," +
       std::to_string(f.Tx) + "," + std::to_string(f.RxDiff) + "," + std::to_string(f.TxDiff) +
       "," + PercentText(f.Availability) + "," + SqlNotNA(v.plmn) + "," + f.CellLiteral + "," +
       SqlNotNA(v.channel) + "," + SqlLevel(v.level);
  // Each of the five neighbour cells adds its channel and then its level, matching channel_n1 to
  // level_n5 in the column list.
  const std::string* neighbours[5][2] = {{&v.channel_n1, &v.level_n1},
                                         {&v.channel_n2, &v.level_n2},
                                         {&v.channel_n3, &v.level_n3},
                                         {&v.channel_n4, &v.level_n4},
                                         {&v.channel_n5, &v.level_n5}};
  for (const auto& n : neighbours) s += "," + SqlNotNA(*n[0]) + "," + SqlLevel(*n[1]);
  // The reported address index goes into the alt column.
  s += "," + std::to_string(f.Uptime) + "," + SqlNotNA(v.connect) + "," + SqlNotNA(v.disconnect) +
       "," + SqlLevel(v.status) + "," + Num(f.ReportedSim);
  if (f.HasQuality) s += "," + Num(f.Quality);
  if (f.TempPresent) s += "," + SqlBare(v.temp) + "," + Volts(WholeMillivolts(v.voltage));
  s += ")";
  return s;
}

std::string PolledDevicesSql(const TAnswerFacts& f, const TSnmpThread& slot, TMainDbRec& dev,
                             THist& e) {
  const Toid& v = slot.Data;
  std::string serials;
  // Serials are written once. The flag is cleared as soon as the slot has read them, and this
  // happens before the RowsWanted check further down.
  if (dev.ReadSerialsPending && slot.SerialsRead) {
    dev.ReadSerialsPending = false;
    serials = "sn=" + SqlQuotedNotNA(v.sn) + "," + "imei=" + SqlQuotedNotNA(v.imei) + "," +
              "esn=" + SqlQuotedNotNA(v.esn);
  }
  std::string s = "UPDATE devices SET " + AddressPart(f, slot) +
                  StateAndAccounts(slot, e, f.Uptime) + "mac=" + SqlMac(v.mac) + ",";
  // Coordinates are written only when GPS is wanted and both parts arrived, as one quoted
  // "latitude,longitude" text.
  if (slot.WantGps && slot.Present.latitude && slot.Present.longitude)
    s += "coordinates=" + SqlQuoted(v.latitude + "," + v.longitude) + ",";
  s += ActivityTime(f);
  if (slot.ReadIdentity) {
    const TModelVersion mv = SplitModelVersion(v.description);
    std::string product = ModelNameOfObjectId(v.uni_oid);
    if (common::LogThreadEnabled.load(std::memory_order_relaxed)) {
      // Texts as the device sent them: escaped, they cannot forge a line.
      common::WriteLog("Snmp1.data.description  :" + common::LogSafe(v.description));
      common::WriteLog(common::LogSafe("Sproduct, Sfw: " + mv.model + ", " + mv.version));
      common::WriteLog("Snmp1.data.uni_oid: " + common::LogSafe(v.uni_oid));
      common::WriteLog("product_uni: " + common::LogSafe(product));
    }
    // The dispatcher chooses the item codes by this name, also when empty.
    e.ProductUni = product;
    // The product column falls back to the model taken from the description, while ProductUni
    // keeps the empty name.
    if (product.empty()) product = mv.model;
    s += ",product=" + SqlQuoted(product) + "," + "firmware=" + SqlQuoted(mv.version) + "," +
         "name=" + SqlQuoted(mv.model);
    if (dev.read_location) s += ",location=" + SqlQuoted(v.location);
  }
  if (!serials.empty()) s += "," + serials;
  s += QualityPart(f) + TempPart(f, slot) + Counts(e);
  // ProductUni and ReadSerialsPending have already changed by this point, even when no statement
  // is returned.
  if (!f.RowsWanted) return {};
  s += " WHERE device_id=" + Num(f.TargetDevice);
  return s;
}

std::string TrapDevicesSql(const TAnswerFacts& f, const TSnmpThread& slot, const TMainDbRec* dev,
                           const THist& e) {
  const Toid& v = slot.Data;
  std::string s;
  // Without a description, at most the product from v.model is set. If that is also empty, the
  // statement is opened below.
  if (!slot.Present.description) {
    if (!v.model.empty()) s = "UPDATE devices SET product=" + SqlQuoted(v.model);
  } else {
    const TModelVersion mv = SplitModelVersion(v.description);
    s = "UPDATE devices SET product=" + SqlQuoted(!v.model.empty() ? v.model : mv.model) + "," +
        "firmware=" + SqlQuoted(mv.version) + "," + "name=" + SqlQuoted(mv.model);
    if (dev && dev->read_location) s += ",location=" + SqlQuoted(v.location);
    if (slot.Present.sn) s += ",sn=" + SqlQuotedNotNA(v.sn);
    if (slot.Present.imei) s += ",imei=" + SqlQuotedNotNA(v.imei);
    if (slot.Present.esn) s += ",esn=" + SqlQuotedNotNA(v.esn);
  }
  // This either opens the UPDATE or separates the product part from what follows.
  s += s.empty() ? "UPDATE devices SET " : ",";
  // A trap's uptime is not cut to 32 bits first.
  const int64_t ticks = Int64Or0(v.uptime);
  // The uptime is divided by 100; for example 360000 ticks are stored as 3600.
  s += AddressPart(f, slot) + StateAndAccounts(slot, e, ticks / 100);
  s += ActivityTime(f);
  // Without a valid period the stored one stays: writing null would make
  // the next load replace the configured period by the default.
  int32_t minutes = 0;
  if (TrapPeriodMinutes(v.period, minutes)) s += ",period=" + SqlQuoted(std::to_string(minutes));
  // The agent address is taken only when the datagram came from it.
  static const char* const kHost[3] = {",hostname=", ", hostname_alt =", ", hostname_alt2 ="};
  s += kHost[AddressOf(slot.SimIndex)] +
       SqlQuoted(slot.TrapAgent == slot.TrapSender ? slot.TrapAgent : std::string("0.0.0.0"));
  s += QualityPart(f) + TempPart(f, slot) + Counts(e);
  // The row is chosen by the history entry's device_id rather than by TargetDevice.
  s += " WHERE device_id=" + Num(e.device_id);
  return s;
}

TDayFigures DayFiguresOf(const THist& e) {
  TDayFigures g;
  g.LevelAver = RoundedQuotient(static_cast<double>(e.LevelSum), e.LevelCount);
  g.Latency = RoundedQuotient(static_cast<double>(e.LatencySum), e.DayAnswers);
  g.TopCell = common::SqlTopCell(e.CellPairs());
  const int64_t both = static_cast<int64_t>(e.Samples) + e.SamplesAlt;
  // The share of samples taken on the alternate address, in percent. For example, Samples 30 and
  // SamplesAlt 10 give 1000/40 = 25.0. With no samples it is 0.
  g.AltShare = both == 0 ? 0.0f
                         : static_cast<float>(static_cast<int64_t>(e.SamplesAlt) * 100) /
                               static_cast<float>(both);
  g.TempAver = RoundedQuotient(static_cast<double>(e.TempSum), e.TempCount);
  // The voltage average divides by TempCount, the count it shares with temperature.
  g.VoltAver = RoundedQuotient(e.VoltSum, e.TempCount);
  g.QualAver = RoundedQuotient(static_cast<double>(e.QualSum), e.QualCount);
  return g;
}

std::string AnswerDayInsertSql(const TAnswerFacts& f, const TDayFigures& g, const THist& e,
                               bool rxPresent) {
  // Gated like the stats row: there is no day row without rx or when rows are not wanted.
  if (!rxPresent || !f.RowsWanted) return {};
  std::string s =
      "INSERT INTO day (device_id,date,availability,packetloss,level_aver,level_min,level_max,"
      "latency,numconn,numswitch,numtech,rx,tx,cell,rx2,tx2,rx3,tx3,alt_used,numconn2,"
      "numswitch2,numtech2,numconn3,numswitch3,numtech3";
  if (f.TempPresent) s += ",temp_aver,temp_min,temp_max,volt_aver,volt_min,volt_max";
  if (f.HasQuality) s += ",sig_qual_aver,sig_qual_min,sig_qual_max";
  s += ") VALUES (";
  // The values follow the column list above, and the optional groups are appended in the order of
  // their columns.
  s += Num(f.TargetDevice) + "," + SqlDate(f.Time.Year, f.Time.Month, f.Time.Day) + "," +
       PercentText(f.Availability) + "," + PercentText(f.Loss) + "," + Num(g.LevelAver) + "," +
       Num(e.LevelMin) + "," + Num(e.LevelMax) + "," + Num(g.Latency) + "," + Num(e.NumConn) +
       "," + Num(e.NumSwitch) + "," + Num(e.NumTech) + "," + Num(e.Rx) + "," + Num(e.Tx) + "," +
       g.TopCell + "," + Num(e.Rx2) + "," + Num(e.Tx2) + "," + Num(e.Rx3) + "," + Num(e.Tx3) +
       "," + PercentText(g.AltShare) + "," + Num(e.NumConn2) + "," + Num(e.NumSwitch2) + "," +
       Num(e.NumTech2) + "," + Num(e.NumConn3) + "," + Num(e.NumSwitch3) + "," +
       Num(e.NumTech3);
  if (f.TempPresent)
    s += "," + Num(g.TempAver) + "," + Num(e.TempMin) + "," + Num(e.TempMax) + "," +
         Volts(g.VoltAver) + "," + Volts(e.VoltMin) + "," + Volts(e.VoltMax);
  if (f.HasQuality)
    s += "," + Num(g.QualAver) + "," + Num(e.QualMin) + "," + Num(e.QualMax);
  s += ")";
  return s;
}

std::string AnswerDayUpdateSql(const TAnswerFacts& f, const TDayFigures& g, const THist& e,
                               bool rxPresent) {
  if (!rxPresent || !f.RowsWanted) return {};
  // The same figures as the insert, written to the day row found by device and date.
  std::string s = "UPDATE day SET availability=" + PercentText(f.Availability) +
                  ",packetloss=" + PercentText(f.Loss) + ",level_aver=" + Num(g.LevelAver) +
                  ",level_min=" + Num(e.LevelMin) + ",level_max=" + Num(e.LevelMax) +
                  ",latency=" + Num(g.Latency) + ",numconn=" + Num(e.NumConn) +
                  ",numswitch=" + Num(e.NumSwitch) + ",numtech=" + Num(e.NumTech) +
                  ",rx=" + Num(e.Rx) + ",tx=" + Num(e.Tx) + ",cell=" + g.TopCell +
                  ",rx2=" + Num(e.Rx2) + ",tx2=" + Num(e.Tx2) + ",rx3=" + Num(e.Rx3) +
                  ",tx3=" + Num(e.Tx3) + ",alt_used=" + PercentText(g.AltShare) +
                  ",numconn2=" + Num(e.NumConn2) + ",numswitch2=" + Num(e.NumSwitch2) +
                  ",numtech2=" + Num(e.NumTech2) + ",numconn3=" + Num(e.NumConn3) +
                  ",numswitch3=" + Num(e.NumSwitch3) + ",numtech3=" + Num(e.NumTech3);
  if (f.TempPresent)
    s += ",temp_aver=" + Num(g.TempAver) + ",temp_min=" + Num(e.TempMin) +
         ",temp_max=" + Num(e.TempMax) + ",volt_aver=" + Volts(g.VoltAver) +
         ",volt_min=" + Volts(e.VoltMin) + ",volt_max=" + Volts(e.VoltMax);
  if (f.HasQuality)
    s += ",sig_qual_aver=" + Num(g.QualAver) + ",sig_qual_min=" + Num(e.QualMin) +
         ",sig_qual_max=" + Num(e.QualMax);
  s += " where device_id=" + Num(f.TargetDevice) + " and " + "date=" +
       SqlDate(f.Time.Year, f.Time.Month, f.Time.Day);
  return s;
}

// One row per counted failure: the device and the time only.
std::string FailsInsertSql(int32_t deviceId, const TRecordTime& t) {
  return "INSERT INTO fails (device_id,time) VALUES (" + Num(deviceId) + "," + TimeLiteral(t) +
         ")";
}

// Writes only health and the two message counters, leaving the other device columns unchanged.
std::string HealthUpdateSql(const THist& e) {
  return "UPDATE devices SET health=" + Num(e.Health) + "," + "health_alt=" + Num(e.HealthAlt) +
         "," + "health_alt2=" + Num(e.HealthAlt2) + ",num_send_avail=" + Num(e.NumSendAvail) +
         ",num_fails_msg=" + Num(e.NumFailsMsg) + " WHERE device_id=" + Num(e.device_id);
}

// Names only availability and packet loss for the failed device's day row.
std::string FailDayInsertSql(int32_t deviceId, const TRecordTime& t, float availability,
                             float loss) {
  return "INSERT INTO day (device_id,date,availability,packetloss) VALUES (" + Num(deviceId) +
         "," + SqlDate(t.Year, t.Month, t.Day) + "," + PercentText(availability) + "," +
         PercentText(loss) + ")";
}

// Changes only those two values in the row found by device and date.
std::string FailDayUpdateSql(int32_t deviceId, const TRecordTime& t, float availability,
                             float loss) {
  return "UPDATE day SET availability=" + PercentText(availability) + "," + "packetloss=" +
         PercentText(loss) + " where device_id=" + Num(deviceId) + " and " + "date=" +
         SqlDate(t.Year, t.Month, t.Day);
}

}  // namespace veltrane
