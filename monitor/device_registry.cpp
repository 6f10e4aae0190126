/*
 * Loads table devices into Devices and links each record to a Hist entry with the same device_id;
 * Hist entries outlive reloads and keep runtime state. The lookups by MAC, hostname, device_id and
 * Hist device_id use maps in RegistryIndex that fill lazily. Each map remembers how many array
 * entries it covers and adds only newer ones. It starts over when the array has shrunk, and is
 * rebuilt when a hit no longer matches the array. The account tables get the same treatment
 * through their own row maps. A load first detaches every Hist entry, replaces Devices whole, then
 * fills and relinks it row by row.
 */
#include "monitor/device_registry.h"

#include <cmath>

#include <mysql.h>

#include <cctype>
#include <limits>
#include <memory>
#include <unordered_map>

#include "common/clock.h"
#include "common/data_db.h"
#include "common/database.h"
#include "common/log_writer.h"
#include "common/sql_literals.h"
#include "monitor/alerting_tables.h"
#include "monitor/main_thread.h"
#include "monitor/row_values.h"
#include "monitor/worker_hooks.h"

namespace veltrane {

using common::WriteLog;

// DeviceFromRow reads the columns by position in this order, so a column added or moved here must
// be added or moved there too, with kDeviceColumns kept in step.
const std::string_view kSelectDevicesSql =
    "SELECT device_id,hostname,hostname_alt,hostname_alt2,community,last_connect,last_rx,"
    "last_tx,last_connect2,last_rx2,last_tx2,last_connect3,last_rx3,last_tx3,product,firmware,"
    "location,period,trap,mac,enabled,health,health_alt,health_alt2,description,"
    "accounting_start,accounting_start_alt,accounting_start_alt2,read_location,group_id,"
    "read_gps,read_temp_volt,num_send_avail,num_fails_msg, snmp_prot,v3_username,"
    "v3_authentication,v3_authpsw,v3_privacy,v3_privpsw  FROM devices ORDER BY device_id ";

namespace {

// Width of the row vector that ReplaceDevices hands to each row source; columns past a row's end
// read as empty text.
constexpr size_t kDeviceColumns = 40;

// Clamps instead of wrapping: a period of 2147483647 seconds plus 60 gives 2147483647, not a
// negative countdown.
int32_t Saturate32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Keeps the low byte, going through unsigned, so 258 gives 2 and -1 gives 255.
uint8_t Low8(int32_t v) { return static_cast<uint8_t>(static_cast<uint32_t>(v)); }

// The key a MAC compares by, as the mac column compares on the server:
// without regard to letter case, and with trailing blanks not counting (the
// column's collation pads the shorter text with blanks). A leading blank or
// a trailing tab still counts there, and so here.
std::string FoldMac(std::string_view mac) {
  while (!mac.empty() && mac.back() == ' ') mac.remove_suffix(1);
  std::string s(mac);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// --- Devices index ---

void IndexDevice(const TRegistryIndex& ix, const TMainDbRec& d, int32_t i) {
  // A device with an empty mac gets no ByMac entry; hostname and device_id are indexed for every
  // device.
  if (!d.mac.empty()) ix.ByMac.emplace(FoldMac(d.mac), i);
  ix.ByHostname.emplace(d.hostname, i);
  ix.ByDeviceId.emplace(d.device_id, i);
}

void SyncDevices(const TMainThread& w) {
  const TRegistryIndex& ix = w.RegistryIndex;
  // Fewer entries than covered means Devices was emptied or cut, so stored indices may point
  // anywhere and the maps start over from entry 0; otherwise only entries appended since the last
  // call are added.
  if (w.Devices.size() < ix.DevicesCovered) ix.ClearDevices();
  for (size_t i = ix.DevicesCovered; i < w.Devices.size(); ++i)
    IndexDevice(ix, w.Devices[i], static_cast<int32_t>(i));
  ix.DevicesCovered = w.Devices.size();
}

void RebuildDevices(const TMainThread& w) {
  // Used after a stale hit: an entry replaced or edited in place is only seen once the maps are
  // refilled from the whole array.
  w.RegistryIndex.ClearDevices();
  SyncDevices(w);
}

// Looks key up in one of the Devices maps; matches(i) checks the hit against
// the array, and a stale hit makes the whole index be built anew.
template <typename Map, typename Key, typename Matches>
int32_t FindDevice(const TMainThread& w, Map TRegistryIndex::*map, const Key& key,
                   Matches matches) {
  SyncDevices(w);
  // A miss returns -1 at once; only a hit that fails matches() costs a rebuild and a second look,
  // so each call rebuilds at most once.
  for (int pass = 0; pass < 2; ++pass) {
    const auto& m = w.RegistryIndex.*map;
    auto it = m.find(key);
    if (it == m.end()) return -1;
    int32_t i = it->second;
    // Bounds check first: an index stored before Devices shrank may lie past its end.
    if (i >= 0 && static_cast<size_t>(i) < w.Devices.size() && matches(w.Devices[i])) return i;
    RebuildDevices(w);
  }
  return -1;
}

// --- Hist index ---

void SyncHist(const TMainThread& w) {
  const TRegistryIndex& ix = w.RegistryIndex;
  // The same shrink rule as for Devices: a shorter Hist empties the map and restarts coverage at
  // 0.
  if (w.Hist.size() < ix.HistCovered) {
    ix.HistByDeviceId.clear();
    ix.HistCovered = 0;
  }
  for (size_t i = ix.HistCovered; i < w.Hist.size(); ++i)
    ix.HistByDeviceId.emplace(w.Hist[i].device_id, static_cast<int32_t>(i));
  ix.HistCovered = w.Hist.size();
}

// --- start-up account tables ---

const TDataDb& AccountTable(const TMainThread& w, int sim) {
  // Sim 0 and 1 pick the first two tables; 2 and any other value land on AccountsAlt2.
  return sim == 0 ? w.Accounts : sim == 1 ? w.AccountsAlt : w.AccountsAlt2;
}

// TDataDb holds columns, each a vector of row texts, so the row count is the length of column 0; a
// table with no columns has no rows.
size_t RowCount(const TDataDb& t) { return t.empty() ? 0 : t[0].size(); }

// First row of the account table of sim whose device_id text equals key.
int32_t AccountRow(const TMainThread& w, int sim, const std::string& key) {
  const TRegistryIndex& ix = w.RegistryIndex;
  const TDataDb& t = AccountTable(w, sim);
  for (int pass = 0; pass < 2; ++pass) {
    auto& m = ix.AccountRows[sim];
    // The row map is refilled whole when it is marked stale or the row count changed; a refill
    // with the same count but a new order is caught by the check on the hit below.
    if (!ix.AccountRowsBuilt[sim] || ix.AccountRowsCovered[sim] != RowCount(t)) {
      m.clear();
      // Keys are the device_id texts as stored and are compared as text, so "5" and "05" are
      // different keys.
      for (size_t r = 0; r < RowCount(t); ++r) m.emplace(t[0][r], static_cast<int32_t>(r));
      ix.AccountRowsCovered[sim] = RowCount(t);
      ix.AccountRowsBuilt[sim] = true;
    }
    auto it = m.find(key);
    if (it == m.end()) return -1;
    size_t r = static_cast<size_t>(it->second);
    if (r < RowCount(t) && t[0][r] == key) return it->second;
    ix.AccountRowsBuilt[sim] = false;
  }
  return -1;
}

void TakeAccount(const TMainThread& w, int sim, const std::string& key, int64_t& rx,
                 int64_t& tx) {
  // Both counters stay 0 when the device has no row in that table or the row lacks the rx or tx
  // column.
  rx = tx = 0;
  int32_t r = AccountRow(w, sim, key);
  if (r < 0) return;
  const TDataDb& t = AccountTable(w, sim);
  if (t.size() > 1 && static_cast<size_t>(r) < t[1].size()) rx = Int64Or0(t[1][r]);
  if (t.size() > 2 && static_cast<size_t>(r) < t[2].size()) tx = Int64Or0(t[2][r]);
}

// True only when all three health values are 2 or more; one value below 2 keeps the device up.
bool AllDown(uint8_t a, uint8_t b, uint8_t c) { return a >= 2 && b >= 2 && c >= 2; }

struct ResultDeleter {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

}  // namespace

int32_t PeriodSeconds(std::string_view stored, int32_t periodMonitor, int32_t koefTime,
                      bool& fixUpDue) {
  fixUpDue = false;
  // Empty or unreadable text reads as 0 minutes. Example: "5" gives 300 seconds; "0" or "" sets
  // fixUpDue and gives periodMonitor * koefTime; "-3" gives the same default with fixUpDue clear.
  int64_t minutes = IntOr(stored, 0);
  int64_t seconds = minutes * 60;
  if (minutes > 0 && seconds <= std::numeric_limits<int32_t>::max())
    return static_cast<int32_t>(seconds);
  // Only an empty period is repaired in the table; a negative or oversized
  // one would otherwise make the device due on every tick.
  fixUpDue = minutes == 0;
  return Saturate32(static_cast<int64_t>(periodMonitor) * koefTime);
}

bool DeviceFromRow(const std::vector<std::string_view>& row, int32_t periodMonitor,
                   int32_t koefTime, TMainDbRec& rec) {
  // Missing columns read as empty text, so a short row still yields a record made of defaults.
  auto col = [&](size_t j) { return j < row.size() ? row[j] : std::string_view(); };
  // Resets every field first, so nothing from an earlier use of rec survives.
  rec = TMainDbRec{};
  rec.device_id = IntOr(col(0), 0);
  rec.hostname = col(1);
  rec.hostname_alt = col(2);
  rec.hostname_alt2 = col(3);
  rec.community = col(4);
  rec.last_connect = col(5);
  rec.last_rx = Counter32(col(6));
  rec.last_tx = Counter32(col(7));
  rec.last_connect2 = col(8);
  rec.last_rx2 = Counter32(col(9));
  {
    std::string_view v = col(9);
    // Set when the raw last_rx2 text is the four letters NULL in any letter case; the counter
    // itself comes from the same text through Counter32.
    rec.NoLastRx2 = v.size() == 4 && std::toupper(static_cast<unsigned char>(v[0])) == 'N' &&
                    std::toupper(static_cast<unsigned char>(v[1])) == 'U' &&
                    std::toupper(static_cast<unsigned char>(v[2])) == 'L' &&
                    std::toupper(static_cast<unsigned char>(v[3])) == 'L';
  }
  rec.last_tx2 = Counter32(col(10));
  rec.last_connect3 = col(11);
  rec.last_rx3 = Counter32(col(12));
  rec.last_tx3 = Counter32(col(13));
  rec.product = col(14);
  rec.firmware = col(15);
  rec.location = col(16);
  bool fixUpDue = false;
  rec.period = PeriodSeconds(col(17), periodMonitor, koefTime, fixUpDue);
  rec.trap = FlagUnlessZero(col(18));
  rec.mac = col(19);
  rec.enabled = FlagUnlessZero(col(20));
  rec.health = IntOr(col(21), 0);
  rec.health_alt = IntOr(col(22), 0);
  rec.health_alt2 = IntOr(col(23), 0);
  rec.description = col(24);
  // An empty or unreadable accounting start defaults to 1, while most numeric columns default to
  // 0; only the low byte is kept.
  rec.accounting_start = Low8(IntOr(col(25), 1));
  rec.accounting_start_alt = Low8(IntOr(col(26), 1));
  rec.accounting_start_alt2 = Low8(IntOr(col(27), 1));
  // read_location is on only for the exact text "1", while the other flag columns go through
  // FlagUnlessZero.
  rec.read_location = col(28) == "1";
  rec.group_id = IntOr(col(29), 0);
  rec.read_gps = FlagUnlessZero(col(30));
  rec.read_temp_volt = FlagUnlessZero(col(31));
  rec.num_send_avail = IntOr(col(32), 0);
  rec.num_fails_msg = IntOr(col(33), 0);
  rec.snmp_prot = Low8(IntOr(col(34), 0));
  rec.v3_username = col(35);
  rec.v3_authentication = Low8(IntOr(col(36), 0));
  rec.v3_authpsw = col(37);
  rec.v3_privacy = Low8(IntOr(col(38), 0));
  rec.v3_privpsw = col(39);
  return fixUpDue;
}

// Month and day get two digits through TwoDigits, the form the fails query compares date(time)
// with.
std::string DateText(int year, int month, int day) {
  return std::to_string(year) + "-" + common::TwoDigits(static_cast<uint32_t>(month)) + "-" +
         common::TwoDigits(static_cast<uint32_t>(day));
}

int32_t AppendHist(TMainThread& w, THist entry) {
  // Brings the map up to date before the new index goes in, so the HistCovered set below cannot
  // skip older entries that were pushed without being indexed.
  SyncHist(w);
  int32_t h = static_cast<int32_t>(w.Hist.size());
  // The size before push_back is the index the entry receives.
  w.RegistryIndex.HistByDeviceId.emplace(entry.device_id, h);
  w.Hist.push_back(std::move(entry));
  w.RegistryIndex.HistCovered = w.Hist.size();
  return h;
}

int32_t HistIndexByDeviceId(const TMainThread& w, int32_t deviceId) {
  for (int pass = 0; pass < 2; ++pass) {
    SyncHist(w);
    const auto& m = w.RegistryIndex.HistByDeviceId;
    auto it = m.find(deviceId);
    if (it == m.end()) return -1;
    int32_t h = it->second;
    // The device_id check catches a map left stale by an entry replaced in place; the map is then
    // emptied and refilled from entry 0 on the second pass.
    if (h >= 0 && static_cast<size_t>(h) < w.Hist.size() && w.Hist[h].device_id == deviceId)
      return h;
    w.RegistryIndex.HistByDeviceId.clear();
    w.RegistryIndex.HistCovered = 0;
  }
  return -1;
}

int32_t DeviceIndexByMac(const TMainThread& w, std::string_view mac) {
  if (mac.empty()) return -1;
  // A candidate's stored mac is folded the same way as the key, so the check on a hit agrees with
  // how ByMac was filled.
  std::string key = FoldMac(mac);
  return FindDevice(w, &TRegistryIndex::ByMac, key,
                    [&](const TMainDbRec& d) { return FoldMac(d.mac) == key; });
}

int32_t DeviceIndexByHostname(const TMainThread& w, std::string_view hostname) {
  std::string key(hostname);
  return FindDevice(w, &TRegistryIndex::ByHostname, key,
                    [&](const TMainDbRec& d) { return d.hostname == key; });
}

int32_t DeviceIndexById(const TMainThread& w, int32_t deviceId) {
  return FindDevice(w, &TRegistryIndex::ByDeviceId, deviceId,
                    [&](const TMainDbRec& d) { return d.device_id == deviceId; });
}

int32_t MergeDeviceHist(TMainThread& w, const TMainDbRec& rec, int32_t devIndex) {
  const uint8_t health = Low8(rec.health);
  const uint8_t healthAlt = Low8(rec.health_alt);
  const uint8_t healthAlt2 = Low8(rec.health_alt2);
  // Example: a trap device with a 300-second period starts with a countdown of 360.
  const int32_t trapCountdown = Saturate32(static_cast<int64_t>(rec.period) + 60);

  int32_t h = HistIndexByDeviceId(w, rec.device_id);
  if (h >= 0) {
    THist& e = w.Hist[h];
    // Every load relinks the entry to its new Devices index, because ReplaceDevices set IMainDb to
    // -1 and the row order may have changed.
    e.IMainDb = devIndex;
    // After start-up, the entry keeps its own health, counters and countdown, so a reload does not
    // overwrite running state with the table's copy.
    if (w.StartingUp) {
      // First load after the start: the stored state of the device goes on.
      e.Health = e.SavedHealth = health;
      e.HealthAlt = e.SavedHealthAlt = healthAlt;
      e.HealthAlt2 = e.SavedHealthAlt2 = healthAlt2;
      e.DeviceDown = AllDown(health, healthAlt, healthAlt2);
      if (rec.trap) e.PollCountdown = trapCountdown;
      e.NumSendAvail = e.SavedNumSendAvail = rec.num_send_avail;
      e.NumFailsMsg = e.SavedNumFailsMsg = rec.num_fails_msg;
    }
    return h;
  }

  THist e;
  e.device_id = rec.device_id;
  e.IMainDb = devIndex;
  e.Health = e.SavedHealth = health;
  e.HealthAlt = e.SavedHealthAlt = healthAlt;
  e.HealthAlt2 = e.SavedHealthAlt2 = healthAlt2;
  e.DeviceDown = AllDown(health, healthAlt, healthAlt2);
  e.NumSendAvail = e.SavedNumSendAvail = rec.num_send_avail;
  e.NumFailsMsg = e.SavedNumFailsMsg = rec.num_fails_msg;
  e.LastStatus = -1;
  e.LastCell = -1;
  // Account rows are looked up by the device_id as decimal text.
  const std::string key = std::to_string(rec.device_id);
  TakeAccount(w, 0, key, e.RxAccount, e.TxAccount);
  TakeAccount(w, 1, key, e.RxAccountAlt, e.TxAccountAlt);
  TakeAccount(w, 2, key, e.RxAccountAlt2, e.TxAccountAlt2);
  // These flags are set only on a new entry; an entry found above keeps the flags it had.
  e.NoDayRow = true;
  e.PollCountdown = rec.trap ? trapCountdown : 0;
  e.FirstPollPending = true;
  e.IdentityPending = true;
  return AppendHist(w, std::move(e));
}

int32_t RegisterDevice(TMainThread& w, TMainDbRec rec) {
  // Syncing before push_back indexes any earlier plain appends first, so the covered count never
  // jumps over an unindexed entry.
  SyncDevices(w);
  int32_t i = static_cast<int32_t>(w.Devices.size());
  w.Devices.push_back(std::move(rec));
  SyncDevices(w);
  // MergeDeviceHist only grows Hist, so the record at w.Devices[i] stays in place during the call.
  w.Devices[i].IdxHist = MergeDeviceHist(w, w.Devices[i], i);
  return i;
}

void CountTodayFailures(TMainThread& w) {
  std::tm now = common::LocalNow();
  std::string date = DateText(now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
  // SelectColumns fills t column by column: column 0 holds the device_id texts, column 1 the
  // counts.
  TDataDb t;
  if (!common::SelectColumns(
          w, "fails where date(time)=\"" + date + "\" group by device_id order by device_id",
          {"device_id", "count(*)"}, t)) {
    WriteLog("EER by reading fails :");
    return;
  }
  const size_t rows = RowCount(t);
  WriteLog("Reading Fails OK (" + std::to_string(rows) + ")");
  // The keys view texts inside t, so the map is valid only while t lives.
  std::unordered_map<std::string_view, size_t> byId;
  byId.reserve(rows);
  for (size_t r = 0; r < rows; ++r) byId.emplace(t[0][r], r);
  const double today = common::DayNumber(now);
  for (THist& e : w.Hist) {
    // Hist ids are matched as decimal text; a device with no failure row today is left untouched.
    auto it = byId.find(std::to_string(e.device_id));
    if (it == byId.end()) continue;
    // The count is added to DayPolls; a count that is not a number adds 0.
    if (t.size() > 1 && it->second < t[1].size()) e.DayPolls += IntOr(t[1][it->second], 0);
    // A device with only failures today has no sample time yet: without
    // today's date its first result would be taken for a new day and start
    // the day's loss over, overwriting the row its failures wrote.
    if (std::floor(e.LastSampleTime) != today) e.LastSampleTime = today;
  }
}

bool ReplaceDevices(TMainThread& w, size_t expectedRows, const TDeviceRowSource& next) {
  w.Devices.clear();
  w.RegistryIndex.ClearDevices();
  // Every entry is detached first; entries whose device has left the table keep -1, and the others
  // are relinked by MergeDeviceHist.
  for (THist& e : w.Hist) e.IMainDb = -1;
  w.Devices.reserve(expectedRows);
  // Hist capacity only ever grows here, since its entries outlive loads.
  if (w.Hist.capacity() < expectedRows) w.Hist.reserve(expectedRows);

  // One vector of views is reused for every row, and the source fills it in place.
  std::vector<std::string_view> row(kDeviceColumns);
  bool fixUpDue = false;
  while (next(row)) {
    TMainDbRec rec;
    fixUpDue |= DeviceFromRow(row, w.PeriodMonitor, w.KoefTime, rec);
    AddGroupPar(w, rec.group_id);
    const int32_t i = static_cast<int32_t>(w.Devices.size());
    w.Devices.push_back(std::move(rec));
    // Indexed at once, with DevicesCovered kept in step, so a SyncDevices inside a later lookup
    // does not index the device again.
    IndexDevice(w.RegistryIndex, w.Devices[i], i);
    w.RegistryIndex.DevicesCovered = w.Devices.size();
    w.Devices[i].IdxHist = MergeDeviceHist(w, w.Devices[i], i);
  }
  return fixUpDue;
}

bool LoadDevices(TMainThread& w) {
  if (w.StartingUp) WriteLog("Reading start database DEVICE");
  // A failed connection returns false even after start-up, and Devices is not touched.
  if (!common::ConnectDatabase(w)) return false;

  // The result is fetched before Devices is touched: a refused statement or
  // a missing result leaves the registry as it was.
  std::unique_ptr<MYSQL_RES, ResultDeleter> res;
  if (common::ExecQuery(w, kSelectDevicesSql, true)) {
    res.reset(common::TakeResult(w));
    if (!res) WriteLog("Query returned nil result.");
  } else {
    WriteLog("ERR Reading Table DEVICE");
    WriteLog(kSelectDevicesSql);
  }
  // Without a result, start-up reports failure so that the retry runs; later loads report success
  // and keep the current devices.
  if (!res) return !w.StartingUp;

  // The row count from mysql_num_rows is used only to reserve space.
  const size_t nf = mysql_num_fields(res.get());
  const bool fixUpDue = ReplaceDevices(
      w, static_cast<size_t>(mysql_num_rows(res.get())),
      [&](std::vector<std::string_view>& row) {
        MYSQL_ROW r = mysql_fetch_row(res.get());
        if (!r) return false;
        unsigned long* lens = mysql_fetch_lengths(res.get());
        for (size_t j = 0; j < row.size(); ++j)
          row[j] = (j < nf && r[j]) ? std::string_view(r[j], lens[j]) : std::string_view();
        return true;
      });
  // The result is freed once all rows are read, before the fix-up statement and the fails query
  // run.
  res.reset();
  if (w.StartingUp) WriteLog("Database DEVICE count: " + std::to_string(w.Devices.size()));

  // The update touches only rows whose period is 0 or NULL, setting them to PeriodMonitor.
  if (fixUpDue)
    common::ExecSql(w, "update devices set period=" + std::to_string(w.PeriodMonitor) +
                           " where (period=0) or (period is NULL)");
  // Today's failures are counted only on the start-up load, after Hist holds every loaded device.
  if (w.StartingUp) CountTodayFailures(w);
  return true;
}

}  // namespace veltrane
