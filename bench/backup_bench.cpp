// Nightly backup benchmark.
//
//   backup_bench [rows]      (default 5000000)
//
// 1. Starts a private MariaDB (scripts/testdb.sh) and fills table stats
//    (MyISAM) of its database with `rows` rows by INSERT ... SELECT
//    doubling, about 1 M of them in January 2025.
// 2. Runs the nightly job of 5 March 2025 in this process and prints its
//    copy rate next to that of `cp` of the same files in the same run (both
//    without and with an fsync of every copy, since the job syncs its copies).
// 3. Times the DELETE of January on the job's session, then runs the job
//    of 1 March 2025 (daily and monthly copy, deletions, optimisation) while
//    a watcher reads wd_info every 250 ms, and prints the longest gap
//    between heartbeats.
#include <mysql.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.h"
#include "common/clock.h"
#include "common/log_writer.h"
#include "maintenance/file_listing.h"
#include "monitor/backup_job.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int RunToEnd(std::vector<std::string> args, const std::string& out) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

std::string Value(MYSQL* h, const std::string& sql) {
  if (mysql_real_query(h, sql.data(), sql.size()) != 0) return {};
  MYSQL_RES* r = mysql_store_result(h);
  if (!r) return {};
  MYSQL_ROW row = mysql_fetch_row(r);
  std::string v = row && row[0] ? row[0] : "";
  mysql_free_result(r);
  return v;
}

int64_t FolderBytes(const std::string& dir) {
  std::vector<std::string> list;
  int64_t total = 0;
  maintenance::ListFilesWithSize(list, dir, "*.*", total, {});
  return total;
}

struct TRun {
  std::string Tmp, DbDir;
  bool DbStarted = false;
  ~TRun() {
    if (DbStarted)
      RunToEnd({"/bin/bash", std::string(QUORVEL_SOURCE_DIR) + "/scripts/testdb.sh", "stop", DbDir},
               Tmp + "/testdb.out");
    std::error_code ec;
    if (!Tmp.empty()) fs::remove_all(Tmp, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::max(1000L, std::atol(argv[1])) : 5000000L;
  TRun run;
  char tmpl[] = "/tmp/qvbackupbench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  run.Tmp = tmpl;
  run.DbDir = run.Tmp + "/db";
  const std::string root = run.Tmp + "/root";
  fs::create_directories(root + "/etc");
  fs::create_directories(root + "/var/log/quorvel");
  fs::create_directories(root + "/usr/bin");

  std::printf("Backup benchmark: stats with %ld rows (MyISAM)\n", rows);
  std::fflush(stdout);
  run.DbStarted = true;
  if (RunToEnd({"/bin/bash", std::string(QUORVEL_SOURCE_DIR) + "/scripts/testdb.sh", "start",
                run.DbDir, std::string(QUORVEL_SOURCE_DIR) + "/sql/schema.sql"},
               run.Tmp + "/testdb.out") != 0) {
    std::printf("testdb.sh start failed\n");
    return 1;
  }
  const std::string socket = ReadLine(run.DbDir + "/socket");
  setenv("QUORVEL_ROOT", root.c_str(), 1);
  setenv("MYSQL_UNIX_PORT", socket.c_str(), 1);
  setenv("MYSQL_TCP_PORT", ReadLine(run.DbDir + "/port").c_str(), 1);
  const std::string db = "quorvel_template";
  const std::string dbDir = run.DbDir + "/data/" + db;
  const std::string base = run.Tmp + "/back/";
  std::ofstream(root + "/etc/quorvel.ini")
      << "[Database]\nServer=localhost\nUser=root\nPassword=\nName=" << db
      << "\nBackupTime=2:00\nDestBackup=" << base << "\nDirDatabase=" << dbDir
      << "\n[Monitoring]\nStartDelay=1000\n";

  MYSQL* h = mysql_init(nullptr);
  if (!mysql_real_connect(h, nullptr, "root", "", db.c_str(), 0, socket.c_str(),
                          CLIENT_MULTI_STATEMENTS)) {
    std::printf("connect: %s\n", mysql_error(h));
    return 1;
  }

  // 1. Rows: 1000 seeds, then doubling; row i lies 2.6784 s after the
  // previous one from 2025-01-01, so January holds about 1 M rows.
  auto tGen = Clock::now();
  std::string seed = "insert into stats (device_id,time,latency,rx,tx,rx_diff,tx_diff,plmn,cell,"
                     "channel,level,uptime,status,alt) values ";
  for (int i = 0; i < 1000; ++i) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "%s(%d,'2025-01-01'+interval %ld second,%d,%d,%d,%d,%d,'23001',%d,%d,%d,%d,1,0)",
                  i ? "," : "", i % 500 + 1, static_cast<long>(i * 2.6784), 20 + i % 300,
                  1000000 + i, 2000000 + i, i, 2 * i, 4000 + i, 100 + i % 50, -60 - i % 40,
                  86400 + i);
    seed += buf;
  }
  if (!bench::RunAll(h, seed)) {
    std::printf("seed: %s\n", mysql_error(h));
    return 1;
  }
  long have = 1000;
  while (have < rows) {
    long add = std::min(have, rows - have);
    char sql[768];
    std::snprintf(sql, sizeof sql,
                  "insert into stats (device_id,time,latency,rx,tx,rx_diff,tx_diff,plmn,cell,"
                  "channel,level,uptime,status,alt) select device_id,time+interval %ld second,"
                  "latency,rx,tx,rx_diff,tx_diff,plmn,cell,channel,level,uptime,status,alt "
                  "from stats order by stat_id limit %ld",
                  static_cast<long>(have * 2.6784), add);
    if (!bench::RunAll(h, sql)) {
      std::printf("doubling: %s\n", mysql_error(h));
      return 1;
    }
    have += add;
  }
  bench::RunAll(h, "insert into wd_info (time,num_poll,num_trap,backup) values (Now(),0,0,0)");
  bench::RunAll(h, "flush tables");
  const std::string january =
      Value(h, "select count(*) from stats where time<'2025-02-01 00:00:00'");
  std::printf("  generated in %.1f s; %s rows before 2025-02-01\n", Since(tGen), january.c_str());
  const int64_t bytes = FolderBytes(dbDir);
  std::printf("  database files: %.1f MB\n", bytes / 1e6);
  std::fflush(stdout);

  // 2. Copy rate of the job against cp.
  veltrane::TMainThread w;
  auto jobAt = [&](std::time_t t) {
    common::SetWallClockForTest([t] { return t - 60; });
    w.NextBackupTime = 0;
    veltrane::ReadBackupSettings(w);
    common::SetWallClockForTest([t] { return t; });
    auto t0 = Clock::now();
    veltrane::DailyBackupJob(w);
    return Since(t0);
  };
  auto localT = [](int y, int mo, int d) {
    std::tm tm{};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = 2, tm.tm_isdst = -1;
    return std::mktime(&tm);
  };
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(dbDir))
    if (e.is_regular_file() && e.path().filename().string().find('.') != std::string::npos)
      files.push_back(e.path().string());
  auto cpRun = [&](bool withSync) {
    std::string dest = run.Tmp + (withSync ? "/cpsync/" : "/cp/");
    fs::remove_all(dest);
    fs::create_directories(dest);
    std::vector<std::string> args = {"/bin/cp"};
    args.insert(args.end(), files.begin(), files.end());
    args.push_back(dest);
    auto t0 = Clock::now();
    RunToEnd(args, run.Tmp + "/cp.out");
    if (withSync) {
      // fsync of every copied file and of the folder, as the job does.
      std::vector<std::string> sync = {"/bin/sync"};
      for (const auto& f : files) sync.push_back(dest + fs::path(f).filename().string());
      sync.push_back(dest);
      RunToEnd(sync, run.Tmp + "/cp.out");
    }
    double s = Since(t0);
    fs::remove_all(dest);
    return s;
  };
  bench::RunAll(h, "flush tables");
  // The generated data reaches the disk first, and each copy is timed twice
  // in turns (best of two), so neither side pays for the other's write-back.
  RunToEnd({"/bin/sync"}, run.Tmp + "/cp.out");
  cpRun(false);
  double job = 1e9, cp = 1e9, cpSync = 1e9;
  for (int round = 0; round < 2; ++round) {
    job = std::min(job, jobAt(localT(2025, 3, 5)));
    cpSync = std::min(cpSync, cpRun(true));
    cp = std::min(cp, cpRun(false));
  }
  const double mb = bytes / 1e6;
  std::printf("  daily job:  %.2f s for %.1f MB = %.0f MB/s (flush, list, copy, sync)\n", job, mb,
              mb / job);
  std::printf("  cp:         %.2f s = %.0f MB/s; job/cp rate %.2f (target >= 0.8)\n", cp,
              mb / cp, cp / job);
  std::printf("  cp + sync:  %.2f s = %.0f MB/s; job/(cp+sync) rate %.2f\n", cpSync,
              mb / cpSync, cpSync / job);
  std::fflush(stdout);

  // 3. The deletion of January on the job's session, then the monthly job
  // (copies, deletions with nothing left to delete, optimisation of the
  // remaining rows) with a heartbeat watcher.
  auto tDel = Clock::now();
  veltrane::ExecAndLog(w, "DELETE FROM stats WHERE time<\"2025-2-01 00:00:00\"");
  const double deleteSeconds = Since(tDel);
  std::printf("  DELETE of %s January rows of stats: %.1f s; rows left %s\n", january.c_str(),
              deleteSeconds, Value(h, "select count(*) from stats").c_str());
  std::fflush(stdout);

  std::atomic<bool> watching{true};
  std::vector<double> changes;
  std::thread watcher([&] {
    MYSQL* wh = mysql_init(nullptr);
    if (!mysql_real_connect(wh, nullptr, "root", "", db.c_str(), 0, socket.c_str(), 0)) return;
    std::string last = Value(wh, "select concat(time,'/',backup) from wd_info");
    auto t0 = Clock::now();
    changes.push_back(0);
    while (watching.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      std::string now = Value(wh, "select concat(time,'/',backup) from wd_info");
      if (now != last) {
        last = now;
        changes.push_back(Since(t0));
      }
    }
    changes.push_back(Since(t0));
    mysql_close(wh);
  });
  double monthly = jobAt(localT(2025, 3, 1));
  watching = false;
  watcher.join();
  double gap = 0;
  for (size_t i = 1; i < changes.size(); ++i) gap = std::max(gap, changes[i] - changes[i - 1]);
  std::printf("  monthly job: %.1f s; %zu heartbeats seen; longest gap %.1f s (target <= 60)\n",
              monthly, changes.size() > 2 ? changes.size() - 2 : 0, gap);

  mysql_close(h);
  common::SetWallClockForTest({});
  return 0;
}
