/*
 * Rebuilds today's Hist entries from table stats at start-up. TodayStatsSql selects the day's rows
 * ordered by device and time, ParseStatsRow turns each text row into a TStatsRow, and AddStatsRow
 * either creates an entry from a device's first row (FirstRowEntry) or folds a later row into it
 * (FoldRow); TStatsRebuild carries the current device from one call to the next. LoadTodayStats
 * drives the read and drops the entries it appended if the rows break off part-way.
 * LoadTrafficAccounts then fills every entry's six accounts from three selects of devices.
 */
#include "monitor/today_stats.h"

#include <charconv>
#include <unordered_map>

#include "common/clock.h"
#include "common/data_db.h"
#include "common/database.h"
#include "common/log_writer.h"
#include "common/sql_literals.h"
#include "monitor/device_registry.h"
#include "monitor/main_thread.h"
#include "monitor/row_values.h"
#include "monitor/traffic_accounts.h"
#include "monitor/worker_hooks.h"

namespace veltrane {

using common::WriteLog;

namespace {

// The column order must match the indexes ParseStatsRow reads and kStatsRowColumns (15).
constexpr std::string_view kStatsColumns =
    "SELECT device_id,latency,rx_diff,tx_diff,cell,level,connect,disconnect,time,uptime,alt,"
    "status,temp,voltage,signal_quality FROM stats";


// Digits of the time text at [pos, pos+len), 0 when they are not digits.
int DigitsAt(std::string_view text, size_t pos, size_t len) {
  // A time text too short for the field gives 0, so a truncated time makes ParseStatsRow store
  // time 0.
  if (pos + len > text.size()) return 0;
  int v = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return 0;
    // Fields are read at fixed offsets: hours, minutes and seconds "10:20:30" give
    // 10*3600+20*60+30 = 37230 seconds.
    v = v * 10 + (c - '0');
  }
  return v;
}

// Both the empty text and the literal text "NULL" count as an absent value.
bool IsAbsent(std::string_view text) { return text.empty() || text == "NULL"; }

// Any stored alt other than 0 or 1, such as 5 or -1, is folded into address 2.
int32_t AddressOf(int32_t alt) { return alt == 0 ? 0 : alt == 1 ? 1 : 2; }

void AddBytes(THist& e, int32_t a, uint32_t rx, uint32_t tx) {
  if (a == 0) {
    e.Rx += rx;
    e.Tx += tx;
  } else if (a == 1) {
    e.Rx2 += rx;
    e.Tx2 += tx;
  } else {
    e.Rx3 += rx;
    e.Tx3 += tx;
  }
}

void AddSample(THist& e, int32_t a) {
  if (a == 0)
    ++e.Samples;
  else if (a == 1)
    ++e.SamplesAlt;
  else
    ++e.SamplesAlt2;
}

// Temperature, voltage and signal quality, folded as a recorded answer folds
// them: the first sample of the day sets minimum and maximum.
void FoldTempVolt(THist& e, const TStatsRow& r) {
  if (r.tempPresent) e.FoldTempVolt(r.temp, r.voltage);
}

void FoldQuality(THist& e, const TStatsRow& r) {
  if (r.qualityPresent) e.FoldQuality(r.quality);
}


// The entry made from a device's first row of the day.
THist FirstRowEntry(const TStatsRow& r) {
  const int32_t a = AddressOf(r.alt);
  THist e;
  e.device_id = r.device_id;
  e.IMainDb = -1;  // linked by the first device load
  e.LatencySum = r.latency;
  AddBytes(e, a, r.rx_diff, r.tx_diff);
  AddSample(e, a);
  // With no cell the last cell is -1, so the next row's cell is taken without counting a switch
  // (see FoldRow).
  e.LastCell = r.cellPresent ? r.cell : -1;
  if (r.cellPresent) e.CountCell(r.cell);
  e.FoldLevel(r.level);
  FoldTempVolt(e, r);
  FoldQuality(e, r);
  e.ActiveAlt = 0;
  e.DeviceDown = false;
  e.DayPolls = 1;
  e.DayAnswers = 1;
  e.NoDayRow = true;
  e.LastConnect = r.connect;
  e.LastSampleTime = r.time;
  e.IdentityDate = 0;
  // Every address starts at 255, the health value the fields reserve for down.
  e.Health = e.HealthAlt = e.HealthAlt2 = 255;
  // The row's status is the last one seen, so the next row counts a change
  // only when its status differs, as a recorded answer would.
  e.LastStatus = r.status;
  e.FirstPollPending = true;
  return e;
}

void FoldRow(THist& e, const TStatsRow& r) {
  const int32_t a = AddressOf(r.alt);
  e.LatencySum += r.latency;
  AddBytes(e, a, r.rx_diff, r.tx_diff);
  AddSample(e, a);
  FoldTempVolt(e, r);
  FoldQuality(e, r);
  // A switch is counted on the address of the current row; cells 7, 7, 9 give one switch and the
  // first cell after -1 gives none.
  if (r.cellPresent && r.cell != e.LastCell) {
    if (e.LastCell != -1) ++(a == 0 ? e.NumSwitch : a == 1 ? e.NumSwitch2 : e.NumSwitch3);
    e.LastCell = r.cell;
  }
  if (r.status != e.LastStatus) {
    if (e.LastStatus != -1) ++(a == 0 ? e.NumTech : a == 1 ? e.NumTech2 : e.NumTech3);
    e.LastStatus = r.status;
  }
  e.LastSampleTime = r.time;
  e.IdentityDate = 0;
  e.FoldLevel(r.level);
  ++e.DayPolls;
  ++e.DayAnswers;
  if (r.cellPresent) e.CountCell(r.cell);
  // Connections are counted only for addresses 0 and 1, when connect exceeds disconnect and
  // differs from LastConnect, which all addresses share.
  if ((a == 0 || a == 1) && r.connect > r.disconnect && r.connect != e.LastConnect) {
    e.LastConnect = r.connect;
    ++(a == 0 ? e.NumConn : e.NumConn2);
  }
}

const char* const kAccountColumns[3][2] = {{"rx_account", "tx_account"},
                                           {"rx_account_alt", "tx_account_alt"},
                                           {"rx_account_alt2", "tx_account_alt2"}};

}  // namespace

void THist::CountCell(int32_t c) {
  // The bound on kMaxCells keeps the index inside Cells even if CellCount were larger.
  for (int i = 0; i < CellCount && i < kMaxCells; ++i) {
    if (Cells[i].cell == c) {
      ++Cells[i].count;
      return;
    }
  }
  if (CellCount < kMaxCells) {
    Cells[CellCount] = TCellCount{c, 1};
    ++CellCount;
  }
}

std::vector<std::pair<int64_t, int64_t>> THist::CellPairs() const {
  std::vector<std::pair<int64_t, int64_t>> pairs;
  for (int i = 0; i < CellCount && i < kMaxCells; ++i)
    pairs.emplace_back(Cells[i].cell, Cells[i].count);
  return pairs;
}

void CountCell(TMainThread& w, int32_t h, int32_t c) {
  if (h < 0 || static_cast<size_t>(h) >= w.Hist.size()) return;
  w.Hist[h].CountCell(c);
}

void CivilFromDayNumber(int64_t dayNumber, int& year, int& month, int& day) {
  // Days since 1970-01-01, then the civil date.
  int64_t z = dayNumber - 25569 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

double DateTimeValue(int year, int month, int day, int32_t secondsOfDay) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // The seconds become a fraction of the day: 43200 seconds add 0.5.
  return static_cast<double>(common::DayNumber(tm)) + secondsOfDay / 86400.0;
}

TStatsRow ParseStatsRow(const std::vector<std::string_view>& row) {
  // Columns past the row's end read as empty, so they take the absent value or the default.
  auto col = [&](size_t j) { return j < row.size() ? row[j] : std::string_view(); };
  TStatsRow r;
  r.device_id = IntOr(col(0), 0);
  r.latency = IntOr(col(1), 0);
  r.rx_diff = Counter32(col(2));
  r.tx_diff = Counter32(col(3));
  r.cellPresent = !IsAbsent(col(4));
  r.cell = IntOr(col(4), 0);
  r.level = IntOr(col(5), 0);
  r.connect = Counter32(col(6));
  r.disconnect = Counter32(col(7));
  const std::string_view t = col(8);
  const int year = DigitsAt(t, 0, 4);
  const int month = DigitsAt(t, 5, 2);
  const int day = DigitsAt(t, 8, 2);
  const int32_t seconds = DigitsAt(t, 11, 2) * 3600 + DigitsAt(t, 14, 2) * 60 + DigitsAt(t, 17, 2);
  // A time text whose year, month or day does not parse leaves time 0.
  r.time = (year > 0 && month >= 1 && month <= 12 && day >= 1)
               ? DateTimeValue(year, month, day, seconds)
               : 0;
  // col(9), uptime, is not used.
  r.alt = AddressOf(IntOr(col(10), 0));
  r.status = IntOr(col(11), 0);
  r.tempPresent = !IsAbsent(col(12));
  r.temp = IntOr(col(12), 0);
  r.voltage = DecimalOr0(col(13));
  const int32_t q = IntOr(col(14), 0);
  // A quality outside -31..-1, such as 0 or -50, is stored as absent with quality 0.
  r.qualityPresent = !IsAbsent(col(14)) && q >= -31 && q <= -1;
  r.quality = r.qualityPresent ? q : 0;
  return r;
}

std::string TodayStatsSql(int year, int month, int day) {
  int ny = 0, nm = 0, nd = 0;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // The next day is found through its day number plus one, so month and year ends roll over; the
  // range is from midnight today up to, but not including, midnight of that day.
  CivilFromDayNumber(static_cast<int64_t>(common::DayNumber(tm)) + 1, ny, nm, nd);
  std::string sql(kStatsColumns);
  sql += " where time>=" + common::SqlDateTime(year, month, day, 0, 0, 0);
  sql += " AND time<" + common::SqlDateTime(ny, nm, nd, 0, 0, 0);
  sql += " ORDER BY device_id,time";
  return sql;
}

void AddStatsRow(TMainThread& w, TStatsRebuild& current, const TStatsRow& row) {
  // Rows come ordered by device_id, so each device's rows are contiguous and the lookup runs once
  // per device.
  if (current.hist < 0 || row.device_id != current.device_id) {
    current.device_id = row.device_id;
    current.hist = HistIndexByDeviceId(w, row.device_id);
    if (current.hist < 0) {
      // The new entry already holds this row, so the function returns before FoldRow would count
      // it twice.
      current.hist = AppendHist(w, FirstRowEntry(row));
      return;
    }
  }
  FoldRow(w.Hist[current.hist], row);
}

bool LoadTodayStats(TMainThread& w) {
  const std::tm now = common::LocalNow();
  // Devices are emptied here; entries made by the rebuild keep IMainDb -1 until the next device
  // load links them.
  w.Devices.clear();
  w.RegistryIndex.ClearDevices();
  WriteLog("Reading start tabel  STATS");
  if (!common::ConnectDatabase(w)) {
    WriteLog("ERR connection to MySql server");
    return false;
  }
  // The day can hold hundreds of thousands of rows: they are folded as they
  // arrive instead of being held as text.
  TStatsRebuild current;
  // Only entries appended after this size are dropped on a broken read; entries that existed
  // before keep what was folded into them.
  const size_t before = w.Hist.size();
  bool broken = false;
  const bool ok = common::SelectEachRow(
      w, TodayStatsSql(now.tm_year + 1900, now.tm_mon + 1, now.tm_mday), kStatsRowColumns,
      [&](const std::vector<std::string_view>& row) {
        AddStatsRow(w, current, ParseStatsRow(row));
      },
      &broken);
  if (!ok) {
    WriteLog("ERR Reading Table stats");
    if (!broken) return true;  // refused: the worker goes on without today's rows
    // The rows stopped part-way (as a rule the connection was lost): the
    // entries folded so far would restart the day's figures from a part of
    // them, so none are kept and the read is tried again later.
    w.Hist.resize(before);
    // The device_id map may still point at dropped entries, so it is cleared.
    w.RegistryIndex.ClearHist();
    return false;
  }
  WriteLog("Database stats count: " + std::to_string(w.Hist.size()));
  return true;
}

void LoadTrafficAccounts(TMainThread& w) {
  if (!w.Connected) common::ConnectDatabase(w);
  if (!w.Connected) return;
  // Accounts start at 0, so a device missing from the table, or a select that fails, leaves 0.
  for (THist& e : w.Hist)
    e.RxAccount = e.TxAccount = e.RxAccountAlt = e.TxAccountAlt = e.RxAccountAlt2 =
        e.TxAccountAlt2 = 0;

  TDataDb* tables[3] = {&w.Accounts, &w.AccountsAlt, &w.AccountsAlt2};
  for (int sim = 0; sim < 3; ++sim) {
    TDataDb scratch;
    if (!common::SelectColumns(w, "devices order by device_id",
                               {"device_id", kAccountColumns[sim][0], kAccountColumns[sim][1]},
                               scratch))
      continue;  // the table keeps its previous rows, the accounts stay 0
    // The rows are kept in the worker's account tables, and the account row maps are marked stale
    // because those tables changed.
    tables[sim]->swap(scratch);
    w.RegistryIndex.ClearAccounts();

    const TDataDb& t = *tables[sim];
    // The table is column-major; with fewer than three columns no row is read.
    const size_t rows = t.size() >= 3 ? t[0].size() : 0;
    std::unordered_map<int32_t, size_t> rowOf;
    rowOf.reserve(rows);
    // emplace keeps the first row of a duplicate device_id.
    for (size_t r = 0; r < rows; ++r) rowOf.emplace(IntOr(t[0][r], 0), r);
    for (THist& e : w.Hist) {
      auto it = rowOf.find(e.device_id);
      if (it == rowOf.end()) continue;
      StoreAccount(e, sim, Int64Or0(t[1][it->second]), Int64Or0(t[2][it->second]));
    }
  }
}

}  // namespace veltrane
