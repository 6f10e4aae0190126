// The day change (daily alert counters, account resets) and the periodic
// recomputation of the traffic accounts from table stats.
//
// The recomputation blocks the worker, so it does not send three SUMs per
// device over a month of stats on every cycle: it keeps per-day sums of
// every address, adds only the rows that arrived since the last cycle
// (stat_id above the last one seen) and writes only accounts the table does
// not already hold. The first cycle sums the closed days once.
#include "monitor/traffic_accounts.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/data_db.h"
#include "common/database.h"
#include "common/log_writer.h"
#include "common/sql_literals.h"
#include "monitor/main_thread.h"
#include "monitor/row_values.h"
#include "monitor/today_stats.h"
#include "monitor/worker_hooks.h"

namespace veltrane {

using common::WriteLog;

// A period never starts more than 30 days back (31 March to 30 April), so a
// ring of 32 days per address holds every day any period can need.
constexpr int kDaySlots = 32;
constexpr int64_t kWindowDays = 31;

struct TDaySlot {
  int64_t day = -1;
  int64_t rx = 0;
  int64_t tx = 0;
};

struct TAccountSums {
  bool Loaded = false;
  int64_t Watermark = 0;  // highest stat_id folded
  int64_t LastToday = 0;  // the day of the last cycle
  // Key: device_id * 4 + alt.
  std::unordered_map<int64_t, std::array<TDaySlot, kDaySlots>> Days;
  // Rows dated after the day they were folded on (a clock set back):
  // moved into Days once their day has come.
  std::map<std::tuple<int64_t, int64_t>, std::pair<int64_t, int64_t>> Future;
  TRecomputeFigures Last;

  static int64_t Key(int32_t deviceId, int alt) { return static_cast<int64_t>(deviceId) * 4 + alt; }

  void Fold(int64_t key, int64_t day, int64_t rx, int64_t tx, int64_t today) {
    if (day > today) {
      auto& f = Future[{key, day}];
      f.first += rx;
      f.second += tx;
      return;
    }
    TDaySlot& s = Days[key][static_cast<size_t>(((day % kDaySlots) + kDaySlots) % kDaySlots)];
    if (s.day == day) {
      s.rx += rx;
      s.tx += tx;
    } else if (s.day < day) {
      s = TDaySlot{day, rx, tx};
    }
  }

  void ReleaseFuture(int64_t today) {
    for (auto it = Future.begin(); it != Future.end();) {
      const auto [key, day] = it->first;
      if (day <= today) {
        Fold(key, day, it->second.first, it->second.second, today);
        it = Future.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::pair<int64_t, int64_t> Sum(int64_t key, int64_t from, int64_t today) const {
    std::pair<int64_t, int64_t> r{0, 0};
    auto it = Days.find(key);
    if (it == Days.end()) return r;
    for (const TDaySlot& s : it->second)
      if (s.day >= from && s.day <= today) {
        r.first += s.rx;
        r.second += s.tx;
      }
    return r;
  }
};

namespace {

// TO_DAYS() of the server counts from year 0; the day numbers here count
// from 1899-12-30.
constexpr int64_t kToDaysOffset = 693959;

const char* const kRxColumn[3] = {"rx_account", "rx_account_alt", "rx_account_alt2"};
const char* const kTxColumn[3] = {"tx_account", "tx_account_alt", "tx_account_alt2"};

std::string DayStart(int64_t day) {
  int y = 0, m = 0, d = 0;
  CivilFromDayNumber(day, y, m, d);
  return common::SqlDateTime(y, m, d, 0, 0, 0);
}

std::string DayEnd(int64_t day) {
  int y = 0, m = 0, d = 0;
  CivilFromDayNumber(day, y, m, d);
  return common::SqlDateTime(y, m, d, 23, 59, 59);
}

int64_t TodayNumber() { return common::DayNumber(common::LocalNow()); }

struct TGroupedRow {
  int32_t deviceId;
  int alt;
  int64_t day;
  int64_t rx;
  int64_t tx;
};

// Rows of "device_id,alt,TO_DAYS(time),SUM(rx_diff),SUM(tx_diff)", taken
// whole before any is folded, so a failure half-way changes nothing.
bool SelectGrouped(TMainThread& w, const std::string& sql, std::vector<TGroupedRow>& out) {
  out.clear();
  return common::SelectEachRow(w, sql, 5, [&](const std::vector<std::string_view>& r) {
    const int alt = IntOr(r[1], -1);
    if (alt < 0 || alt > 2) return;
    out.push_back(TGroupedRow{IntOr(r[0], 0), alt, Int64Or0(r[2]) - kToDaysOffset,
                              Int64Or0(r[3]), Int64Or0(r[4])});
  });
}

std::string GroupedSql(int64_t fromId, int64_t toId, const std::string& timeRange) {
  return "SELECT device_id,alt,TO_DAYS(time),SUM(rx_diff),SUM(tx_diff) FROM stats WHERE stat_id>" +
         std::to_string(fromId) + " AND stat_id<=" + std::to_string(toId) + " AND " + timeRange +
         " AND alt IN (0,1,2) GROUP BY device_id,alt,TO_DAYS(time) ORDER BY NULL";
}

// Sums every day of the window (and any row stamped later) afresh. One
// pass over the rows: reading them through the time index costs far more
// than a scan.
// A month of a big fleet makes a few hundred thousand groups: beyond the
// server's default in-memory limit for temporary tables the grouping moves
// to disk and takes minutes, so the session's limit is raised for it.
bool FullLoad(TMainThread& w, TAccountSums& fresh, int64_t maxId, int64_t today) {
  std::vector<TGroupedRow> rows;
  ++fresh.Last.Selects;
  common::ExecQuery(w, "SET SESSION tmp_memory_table_size=536870912,max_heap_table_size=536870912",
                    false);
  const bool ok = SelectGrouped(
      w, GroupedSql(0, maxId, "time>=" + DayStart(today - (kWindowDays - 1))), rows);
  common::ExecQuery(w, "SET SESSION tmp_memory_table_size=DEFAULT,max_heap_table_size=DEFAULT",
                    false);
  if (!ok) return false;
  for (const TGroupedRow& r : rows)
    fresh.Fold(TAccountSums::Key(r.deviceId, r.alt), r.day, r.rx, r.tx, today);
  return true;
}

// The accounts the table holds now, by device_id; empty when unknown.
std::unordered_map<int32_t, std::array<int64_t, 6>> StoredAccounts(TMainThread& w, int32_t& selects) {
  std::unordered_map<int32_t, std::array<int64_t, 6>> stored;
  ++selects;
  const bool ok = common::SelectEachRow(
      w,
      "SELECT device_id,rx_account,tx_account,rx_account_alt,tx_account_alt,rx_account_alt2,"
      "tx_account_alt2 FROM devices",
      7, [&](const std::vector<std::string_view>& r) {
        std::array<int64_t, 6> a{};
        for (size_t j = 0; j < 6; ++j) a[j] = r[j + 1].empty() ? -1 : Int64Or0(r[j + 1]);
        stored.emplace(IntOr(r[0], 0), a);
      });
  if (!ok) stored.clear();
  return stored;
}

void ZeroAccount(THist& e, int a) { StoreAccount(e, a, 0, 0); }

void LogBadStartDay(TMainThread& w, const TMainDbRec& d, int a, int s) {
  if (!w.BadStartDaysLogged.emplace(d.device_id, a).second) return;
  WriteLog("Accounting start day " + std::to_string(s) + " of device " +
           std::to_string(d.device_id) + " (SIM " + std::to_string(a + 1) +
           ") is not a day of the month; account skipped");
}

void Recompute(TMainThread& w) {
  if (!w.Connected) common::ConnectDatabase(w);
  if (!w.Connected) return;
  if (!w.AccountSums) w.AccountSums = std::make_shared<TAccountSums>();
  TAccountSums& sums = *w.AccountSums;
  sums.Last = TRecomputeFigures{};
  const int64_t today = TodayNumber();

  TDataDb maxTable;
  ++sums.Last.Selects;
  if (!common::SelectQuery(w, "SELECT MAX(stat_id) FROM stats", 1, maxTable)) return;
  const int64_t maxId = maxTable.empty() || maxTable[0].empty() ? 0 : Int64Or0(maxTable[0][0]);

  // Stats emptied or renumbered, or the clock set back a day: the kept sums
  // no longer describe the table.
  if (!sums.Loaded || maxId < sums.Watermark || today < sums.LastToday) {
    TAccountSums fresh;
    fresh.Last = sums.Last;
    fresh.Last.FullLoad = true;
    if (!FullLoad(w, fresh, maxId, today)) {
      sums.Loaded = false;
      sums.Last = fresh.Last;
      return;  // the accounts keep their values
    }
    fresh.Loaded = true;
    fresh.Watermark = maxId;
    sums = std::move(fresh);
  } else if (maxId > sums.Watermark) {
    std::vector<TGroupedRow> rows;
    ++sums.Last.Selects;
    if (!SelectGrouped(w,
                       GroupedSql(sums.Watermark, maxId,
                                  "time>=" + DayStart(today - (kWindowDays - 1))),
                       rows))
      return;
    for (const TGroupedRow& r : rows)
      sums.Fold(TAccountSums::Key(r.deviceId, r.alt), r.day, r.rx, r.tx, today);
    sums.Watermark = maxId;
  }
  sums.LastToday = today;
  sums.ReleaseFuture(today);

  const auto stored = StoredAccounts(w, sums.Last.Selects);
  for (int a = 0; a < 3; ++a) {
    for (size_t i = 0; i < w.Devices.size(); ++i) {
      const TMainDbRec& d = w.Devices[i];
      const int s = StartDayOf(d, a);
      if (!ValidStartDay(s)) {
        LogBadStartDay(w, d, a, s);
        continue;
      }
      if (d.IdxHist < 0 || static_cast<size_t>(d.IdxHist) >= w.Hist.size()) continue;
      const auto [rx, tx] =
          sums.Sum(TAccountSums::Key(d.device_id, a), PeriodStartDay(today, s), today);
      StoreAccount(w.Hist[d.IdxHist], a, rx, tx);
      auto it = stored.find(d.device_id);
      if (it != stored.end() && it->second[2 * a] == rx && it->second[2 * a + 1] == tx) {
        ++sums.Last.Unchanged;
        continue;
      }
      ++sums.Last.Updates;
      common::ExecSql(w, AccountUpdateSql(a, d.device_id, rx, tx));
    }
  }
}

// Zeroes every address whose period began after day `last` and up to
// today, and writes each device it touched with all six accounts.
void ResetAccountsSince(TMainThread& w, int64_t last, int64_t today) {
  for (THist& e : w.Hist) {
    if (e.IMainDb < 0 || static_cast<size_t>(e.IMainDb) >= w.Devices.size()) continue;
    const TMainDbRec& d = w.Devices[e.IMainDb];
    bool reset = false;
    for (int a = 0; a < 3; ++a) {
      const int s = StartDayOf(d, a);
      if (!ValidStartDay(s)) {
        LogBadStartDay(w, d, a, s);
        continue;
      }
      if (PeriodStartDay(today, s) > last) {
        ZeroAccount(e, a);
        reset = true;
      }
    }
    if (reset && w.Connected) common::ExecSql(w, AllAccountsUpdateSql(e));
  }
}

void Rollover(TMainThread& w, int64_t today) {
  for (TWatchWarning& l : w.MailLimits) {
    l.Count = 0;
    l.Limited = false;
  }
  for (TWatchWarning& l : w.SmsLimits) {
    l.Count = 0;
    l.Limited = false;
  }
  // Every address whose period began after the last day change is reset,
  // so a start day passed outside state 3 is not lost.
  ResetAccountsSince(w, w.DayStamp, today);
}

void TakeLastRunDay(TMainThread& w) {
  if (w.LastRunDayTaken || !w.Connected) return;
  w.LastRunDayTaken = true;
  TDataDb t;
  if (!common::SelectQuery(w, "SELECT TO_DAYS(MAX(time)) FROM wd_info", 1, t)) {
    WriteLog("ERR reading the last heartbeat: no account resets are caught up");
    return;
  }
  // No row (a fresh install) or no usable time: nothing to catch up.
  if (t.empty() || t[0].empty() || t[0][0].empty()) return;
  const int64_t toDays = Int64Or0(t[0][0]);
  if (toDays > kToDaysOffset) w.LastRunDay = toDays - kToDaysOffset;
}

void CatchUp(TMainThread& w) {
  TakeLastRunDay(w);
  const int64_t today = TodayNumber();
  // Unknown, the same day (the resets were made when it began), or a clock
  // set back: nothing was missed.
  if (w.LastRunDay < 0 || w.LastRunDay >= today) return;
  // Every period is under 31 days long: a longer stop resets them all.
  const int64_t since = std::max(w.LastRunDay, today - kWindowDays);
  int y = 0, m = 0, d = 0;
  CivilFromDayNumber(w.LastRunDay, y, m, d);
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", y, m, d);
  WriteLog(std::string("Last run on ") + date + ": account resets of the days since caught up");
  ResetAccountsSince(w, since, today);
  // The resets are made up to today: the next day change starts here.
  w.DayStamp = static_cast<uint32_t>(today);
}

}  // namespace

void StoreAccount(THist& e, int a, int64_t rx, int64_t tx) {
  if (a == 0) {
    e.RxAccount = rx;
    e.TxAccount = tx;
  } else if (a == 1) {
    e.RxAccountAlt = rx;
    e.TxAccountAlt = tx;
  } else {
    e.RxAccountAlt2 = rx;
    e.TxAccountAlt2 = tx;
  }
}

int MonthLength(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 31;
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

int64_t PeriodStartDay(int64_t today, int s) {
  int y = 0, m = 0, d = 0;
  CivilFromDayNumber(today, y, m, d);
  int start = std::min(s, MonthLength(y, m));
  if (start > d) {
    if (--m == 0) {
      m = 12;
      --y;
    }
    start = std::min(s, MonthLength(y, m));
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = start;
  return common::DayNumber(tm);
}

int StartDayOf(const TMainDbRec& d, int a) {
  return a == 0 ? d.accounting_start : a == 1 ? d.accounting_start_alt : d.accounting_start_alt2;
}

std::string AccountSumTail(int32_t deviceId, int a, int64_t today, int startDay) {
  return "stats WHERE device_id=" + std::to_string(deviceId) + " AND alt=" + std::to_string(a) +
         " AND time BETWEEN " + DayStart(PeriodStartDay(today, startDay)) + " AND " +
         DayEnd(today);
}

std::string AccountUpdateSql(int a, int32_t deviceId, int64_t rx, int64_t tx) {
  return std::string("UPDATE devices SET ") + kRxColumn[a] + "=" + std::to_string(rx) + "," +
         kTxColumn[a] + "=" + std::to_string(tx) + " WHERE device_id=" + std::to_string(deviceId);
}

std::string AllAccountsUpdateSql(const THist& e) {
  return "UPDATE devices SET rx_account=" + std::to_string(e.RxAccount) +
         ",tx_account=" + std::to_string(e.TxAccount) +
         ",rx_account_alt=" + std::to_string(e.RxAccountAlt) +
         ",tx_account_alt=" + std::to_string(e.TxAccountAlt) +
         ",rx_account_alt2=" + std::to_string(e.RxAccountAlt2) +
         ",tx_account_alt2=" + std::to_string(e.TxAccountAlt2) +
         " WHERE device_id=" + std::to_string(e.device_id);
}

TRecomputeFigures LastRecomputeFigures(const TMainThread& w) {
  return w.AccountSums ? w.AccountSums->Last : TRecomputeFigures{};
}

void DayRollover(TMainThread& w) {
  const int64_t today = TodayNumber();
  if (today == static_cast<int64_t>(w.DayStamp)) return;
  common::RunLoggingErrors("day change", [&] { Rollover(w, today); });
  w.DayStamp = static_cast<uint32_t>(today);
}

void NoteLastRunDay(TMainThread& w) {
  common::RunLoggingErrors("reading the last heartbeat", [&] { TakeLastRunDay(w); });
}

void CatchUpAccountResets(TMainThread& w) {
  common::RunLoggingErrors("account resets at start", [&] { CatchUp(w); });
}

void RecomputeTrafficAccounts(TMainThread& w) {
  common::RunLoggingErrors("traffic accounts", [&] { Recompute(w); });
}

}  // namespace veltrane
