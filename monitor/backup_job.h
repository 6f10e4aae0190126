#pragma once
// The nightly job: CSV import, copy of the database files into a folder of
// the day after a free-space check, and on the first day of a month the
// monthly copy, the deletion of old rows and the table optimisation.
// ReadBackupSettings and DailyBackupJob are the worker's hooks
// (monitor/worker_hooks.h); the rest is here for the tests.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/database.h"

namespace veltrane {

class TMainThread;

// [Database] DestBackup as last read ("" until BackupTime was first found).
extern std::string DestBackup;
// Period of the job's own heartbeat thread (50 s; tests shorten it).
extern std::chrono::milliseconds BackupHeartbeatPeriod;

// "update wd_info set time=Now(),num_trap=N,num_poll=M,backup=1"
std::string BackupHeartbeatSql(uint32_t numTrap, uint32_t numPoll);

// Lists the files of [Database] DirDatabase ("*.*", subfolders with a dot).
// complete is false when the folder is missing or some folder of it could
// not be read. False only when the listing itself failed.
bool ListDatabaseFiles(std::vector<std::string>& list, int64_t& total, bool& complete);

// Import, listing, free-space check, daily copy; on the first of the month
// with room, the monthly copy (under the same table lock). monthlyRoom tells
// whether the disk has room for the monthly work.
void NightlyBackup(TMainThread& w, std::vector<std::string>& list, bool& monthlyRoom,
                   std::time_t now);

// Deletion of old rows and optimisation of stats, fails and day.
void MonthlyMaintenance(TMainThread& w, std::time_t now);
bool ExecAndLog(common::TDbSession& s, const std::string& sql);

}  // namespace veltrane
