#include "monitor/backup_job.h"

#include <sys/stat.h>

#include <exception>

#include "common/clock.h"
#include "common/daemon_flags.h"
#include "common/data_db.h"
#include "common/database.h"
#include "common/ini_file.h"
#include "common/log_safe.h"
#include "common/log_writer.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/sql_literals.h"
#include "maintenance/backup_calendar.h"
#include "maintenance/backup_folders.h"
#include "maintenance/file_listing.h"
#include "maintenance/free_space.h"
#include "maintenance/heartbeat_thread.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"

namespace veltrane {

using common::LogSafe;
using common::WriteLog;

std::string DestBackup;
// Under a minute, so the gap between two heartbeats stays below 60 s also
// with the time a statement takes.
std::chrono::milliseconds BackupHeartbeatPeriod{50000};

namespace {

constexpr const char* kDefaultDirDatabase = "C:\\xampp\\mysql\\data\\quorvel";
constexpr const char* kDefaultDestBackup = "/var/lib/mysql-back/";
// Used only when the server's list of tables cannot be read.
constexpr const char* kPlainFlush = "FLUSH TABLES day,stats,fails,devices,summary,selection,users";
// Bound of the monthly DELETE and OPTIMIZE statements (see MonthlyMaintenance).
constexpr unsigned kLongStatementSeconds = 2 * 3600;

std::string ReadDirDatabase() {
  common::TIniFile ini(common::GetIniFileName());
  return ini.ReadString("Database", "DirDatabase", kDefaultDirDatabase);
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ListFolder(const std::string& dir, std::vector<std::string>& list, int64_t& total,
                bool& complete) {
  complete = false;
  total = 0;
  try {
    if (!IsFolder(dir)) {
      WriteLog("Directory not exists:" + LogSafe(dir));
      return true;
    }
    complete = maintenance::ListFilesWithSize(list, dir, "*.*", total,
                                              [](const std::string& l) { WriteLog(l); });
    return true;
  } catch (...) {
    return false;
  }
}

// Holds the database's tables (all but wd_info, so heartbeats still go
// through; MEMORY tables have no files and refuse it) flushed and
// read-locked while their files are copied: FOR EXPORT
// also writes the .cfg files InnoDB needs to import a table's file. The
// lock belongs to the worker's session and ends with the object, on every
// path. A server that refuses the lock still gets the tables flushed.
class TExportLock {
 public:
  explicit TExportLock(TMainThread& w) : w_(w) {
    if (!w_.Connected) return;
    WriteLog("FLUSH start");
    common::TDataDb names;
    std::string tables;
    if (common::SelectQuery(w_,
                            "SELECT table_name FROM information_schema.tables WHERE "
                            "table_schema=DATABASE() AND table_type='BASE TABLE' AND "
                            "table_name<>'wd_info' AND engine<>'MEMORY'",
                            1, names)) {
      for (const auto& n : names[0]) {
        if (!tables.empty()) tables += ',';
        tables += common::QuoteIdentifier(n);
      }
    }
    if (!tables.empty() && common::ExecQuery(w_, "FLUSH TABLES " + tables + " FOR EXPORT", true)) {
      locked_ = true;
    } else {
      WriteLog("FLUSH FOR EXPORT refused: tables flushed without lock");
      std::string plain = tables.empty() ? std::string(kPlainFlush) : "FLUSH TABLES " + tables;
      if (!common::ExecQuery(w_, plain, true)) WriteLog("ERR FLUSH");
    }
    WriteLog("FLUSH end");
  }
  ~TExportLock() {
    if (locked_ && !common::ExecQuery(w_, "UNLOCK TABLES", true)) WriteLog("ERR UNLOCK TABLES");
  }
  TExportLock(const TExportLock&) = delete;
  TExportLock& operator=(const TExportLock&) = delete;

 private:
  TMainThread& w_;
  bool locked_ = false;
};

// OPTIMIZE rewrites a table's files beside the old ones; a MyISAM table
// waits for space on a full disk, which would stop the worker for good.
bool RoomToOptimize(TMainThread& w, const std::string& table, const std::string& dbDir) {
  common::TDataDb size;
  int64_t need = 0;
  if (!common::SelectQuery(w,
                           "SELECT data_length+index_length FROM information_schema.tables "
                           "WHERE table_schema=DATABASE() AND table_name='" + table + "'",
                           1, size) ||
      size[0].empty() || !common::ParseInt64(size[0][0], need)) {
    WriteLog("OPTIMIZE TABLE " + table + " skipped: size of the table unknown");
    return false;
  }
  int64_t free = maintenance::FreeSpaceOf(dbDir);
  if (free < need) {
    WriteLog("OPTIMIZE TABLE " + table + " skipped: free space " + std::to_string(free) +
             " below the table's " + std::to_string(need) + " bytes");
    return false;
  }
  return true;
}

}  // namespace

std::string BackupHeartbeatSql(uint32_t numTrap, uint32_t numPoll) {
  return "update wd_info set time=Now(),num_trap=" + std::to_string(numTrap) +
         ",num_poll=" + std::to_string(numPoll) + ",backup=1";
}

bool ListDatabaseFiles(std::vector<std::string>& list, int64_t& total, bool& complete) {
  return ListFolder(ReadDirDatabase(), list, total, complete);
}

bool ReadBackupSettings(TMainThread& w) {
  try {
    common::TIniFile ini(common::GetIniFileName());
    if (!ini.ValueExists("Database", "BackupTime")) return false;
    std::string t = ini.ReadString("Database", "BackupTime", "2:00");
    DestBackup = ini.ReadString("Database", "DestBackup", kDefaultDestBackup);
    if (w.NextBackupTime == 0 || t != w.LastBackupTime) {
      maintenance::TBackupClock clock = maintenance::ParseBackupTime(t);
      std::time_t now = common::NowTime();
      std::time_t next = maintenance::DueOnDay(now, clock);
      w.LastBackupTime = t;
      if (next < now) next = maintenance::NextDue(next, clock);
      w.NextBackupTime = next;
    }
    return true;
  } catch (...) {
    WriteLog("ERR GenTimeBackup");
    return false;
  }
}

void DailyBackupJob(TMainThread& w) {
  try {
    std::time_t now = common::NowTime();
    if (now < w.NextBackupTime) return;
    // Advanced before the work: a job that fails is not repeated today, and
    // after days without a check the next run is the next due time.
    w.NextBackupTime = maintenance::FirstDueAfter(
        w.NextBackupTime, now, maintenance::ParseBackupTime(w.LastBackupTime));
    WriteLog("Start backup");
    DeleteOldErrFiles();
    // The worker writes no heartbeat while the job runs; this thread does,
    // with backup=1, so the watchdog waits for the job.
    maintenance::THeartbeatThread beat(
        [] {
          return BackupHeartbeatSql(NumTrap.load(std::memory_order_relaxed),
                                    NumPoll.load(std::memory_order_relaxed));
        },
        BackupHeartbeatPeriod);
    if (common::ConnectDatabase(w))
      common::ExecSql(w, BackupHeartbeatSql(NumTrap.load(std::memory_order_relaxed),
                                            NumPoll.load(std::memory_order_relaxed)));
    std::vector<std::string> list;
    bool monthlyRoom = false;
    NightlyBackup(w, list, monthlyRoom, now);
    if (common::LocalTime(now).tm_mday == 1 && monthlyRoom) MonthlyMaintenance(w, now);
  } catch (...) {
    WriteLog("ERR - Backup");
  }
}

void NightlyBackup(TMainThread& w, std::vector<std::string>& list, bool& monthlyRoom,
                   std::time_t now) {
  WriteLog("ImportAllDevices...START");
  ImportAllDevices(w);
  WriteLog("ImportAllDevices...END");
  monthlyRoom = false;

  std::vector<std::string> events;
  {
    TExportLock lock(w);
    const std::string dbDir = ReadDirDatabase();
    int64_t total = 0;
    bool complete = false;
    if (!ListFolder(dbDir, list, total, complete)) return;
    const std::string base = maintenance::BackupBase(DestBackup);
    bool copyAllowed = true;
    if (total > 0) {
      int64_t free = maintenance::FreeSpaceOf(base);
      WriteLog("Free space : " + std::to_string(free));
      WriteLog("Backup files : " + std::to_string(total));
      float ratio = static_cast<float>(free) / static_cast<float>(total);
      if (static_cast<double>(ratio) < 1.1) {
        std::string m =
            "There is not enough disk space for daily backup (" + LogSafe(DestBackup) + ").";
        WriteLog(m);
        events.push_back(m);
        copyAllowed = false;
      } else if (static_cast<double>(ratio) < 2.2) {
        std::string m = "There is not enough disk space for the next monthly backup (" +
                        LogSafe(DestBackup) + ").";
        WriteLog(m);
        events.push_back(m);
      } else {
        monthlyRoom = true;
      }
    } else {
      WriteLog("LengthAll=0");
    }

    const std::tm today = common::LocalTime(now);
    const std::string dayName = maintenance::DayFolderName(today);
    if (copyAllowed && maintenance::IsInsideFolder(base + dayName, dbDir)) {
      // The next listing would take the copies for database files.
      WriteLog("ERR DestBackup " + LogSafe(base) + " lies inside DirDatabase " + LogSafe(dbDir));
      copyAllowed = false;
    }
    if (!copyAllowed) monthlyRoom = false;

    if (copyAllowed) {
      WriteLog("Backup files count = " + std::to_string(list.size()));
      if (maintenance::CopyIntoFolder(list, base, dayName)) {
        WriteLog("Day - Backup of database");
        std::string previous = base + maintenance::DayFolderName(maintenance::LocalDateShifted(now, -1));
        // Yesterday's copy is the last good one when today's listing missed
        // files (a missing or unreadable database folder).
        if (complete && !list.empty())
          maintenance::DeleteDirectory(previous);
        else
          WriteLog("Folder " + LogSafe(previous) + " kept: the database folder was not read whole");
      }
      if (today.tm_mday == 1 && monthlyRoom) {
        bool ok = maintenance::CopyIntoFolder(list, base, maintenance::MonthFolderName(today));
        WriteLog(ok ? "Backup month" : "ERR Backup month");
      }
    }
  }
  // Event rows are written once the tables are unlocked.
  for (const auto& m : events) LogSystemEvent(w, 11, m);
}

bool ExecAndLog(common::TDbSession& s, const std::string& sql) {
  bool ok = common::ExecQuery(s, sql, true);
  WriteLog((ok ? "OK : " : "ERR ") + sql);
  return ok;
}

void MonthlyMaintenance(TMainThread& w, std::time_t now) {
  const std::tm d = common::LocalTime(now);
  auto [statsLimit, dayLimit] = maintenance::MonthlyLimits(d.tm_year + 1900, d.tm_mon + 1);
  if (!common::ConnectDatabase(w)) {
    WriteLog("ERR - CONNECT to MySql server");
    return;
  }
  // Deleting and optimising a year of rows takes minutes, far beyond the
  // worker's statement time-out (a statement cut off by it would be sent
  // again after the reconnect): they run on a session of their own with a
  // bound that only a hung server reaches. The heartbeat thread keeps the
  // watchdog informed meanwhile.
  common::TDbSession longOps;
  longOps.DbOptions = w.DbOptions;
  longOps.DbOptions.LogConnectOk = false;
  longOps.DbOptions.LogClose = false;
  longOps.DbOptions.MaintainIniBackup = false;
  longOps.DbOptions.ReadWriteTimeoutSeconds = kLongStatementSeconds;
  ExecAndLog(longOps, "DELETE FROM stats WHERE time<\"" + statsLimit + "\"");
  ExecAndLog(longOps, "DELETE FROM fails WHERE time<\"" + statsLimit + "\"");
  ExecAndLog(longOps, "DELETE FROM day WHERE date<\"" + dayLimit + "\"");
  const std::string dbDir = ReadDirDatabase();
  common::TDataDb result;
  for (const char* table : {"stats", "fails", "day"}) {
    if (!RoomToOptimize(w, table, dbDir)) continue;
    if (common::SelectQuery(longOps, std::string("OPTIMIZE TABLE ") + table, 4, result) &&
        !result[0].empty()) {
      WriteLog(LogSafe(result[0][0] + "," + result[1][0] + "," + result[2][0] + "," +
                       result[3][0]));
    }
  }
  common::FreeDataDb(result);
  common::CloseDatabase(longOps);
}

}  // namespace veltrane
