// Reload speed of the device registry with a large fleet.
//
//   registry_bench [devices]        (default 50000)
//
// Prints the time of the in-memory part of a load (rows to records, links
// to Hist entries and groups, the lookup maps) for the first load and for
// reloads, and the cost of the lookups. When QUORVEL_TEST_DB_DIR names the
// folder of a running test server (scripts/testdb.sh start), it also fills a
// scratch database with that many devices and times LoadDevices end to end,
// the SELECT and its transfer included.
#include <mysql.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_db.h"
#include "bench/bench_process.h"
#include "common/database.h"
#include "monitor/device_registry.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"

using namespace veltrane;
using bench::Clock;
using bench::MsSince;

namespace {

// Builds a MAC from the low 24 bits of i in upper-case hex, so MACs stay distinct below 16777216
// devices; i = 258 gives 00:1A:2B:00:01:02.
std::string Mac(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "00:1A:2B:%02X:%02X:%02X", (i >> 16) & 0xff, (i >> 8) & 0xff,
                i & 0xff);
  return buf;
}

// The second octet is sim, and the last two octets come from the low 16 bits of i, so for one sim
// value hostnames are distinct only below 65536 devices; i = 258, sim = 1 gives 10.1.1.2.
std::string Ip(int i, int sim) {
  return "10." + std::to_string(sim) + "." + std::to_string((i >> 8) & 0xff) + "." +
         std::to_string(i & 0xff);
}

// One row of the registry's statement, as texts, for device i.
std::vector<std::string> DeviceRow(int i) {
  // Ids start at 1. Devices with i % 3 == 0 get an empty second hostname. Location cycles over 500
  // sites, and field 29 (the group) cycles over 200 values, which sets how many groups a load
  // builds.
  const int id = i + 1;
  return {std::to_string(id),  Ip(i, 1), i % 3 ? Ip(i, 2) : "", "", "public", "17",
          "4000000000",        "3000000000", "18", "null", "12", "", "", "",
          "TQX-5820",          "3.0.7", "Site " + std::to_string(i % 500), "15", "0", Mac(i),
          "1",                 "0", "255", "255", "Router " + std::to_string(id), "1", "1", "1",
          "0",                 std::to_string(i % 200), "1", "1", "96", "0", "0", "", "0", "",
          "0",                 ""};
}

// Takes the vector by value, so sorting leaves the caller's timings alone. The median is element
// size/2, so with 15 reloads it is the eighth fastest. The vector must not be empty.
void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("  %-34s median %8.1f ms   max %8.1f ms   (%zu runs)\n", what, ms[ms.size() / 2],
              ms.back(), ms.size());
}

void InMemory(int n) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) rows.push_back(DeviceRow(i));
  // Each callback call points the given views at the next stored row and returns false once all
  // rows are used. The views stay valid because rows outlives every load. Each row must hold at
  // least as many fields as the view vector; DeviceRow gives 40.
  auto replace = [&](TMainThread& w) {
    size_t next = 0;
    ReplaceDevices(w, rows.size(), [&](std::vector<std::string_view>& row) {
      if (next == rows.size()) return false;
      for (size_t j = 0; j < row.size(); ++j) row[j] = rows[next][j];
      ++next;
      return true;
    });
  };

  std::printf("In memory, %d devices:\n", n);
  std::vector<double> first, reload;
  // Each of the 5 runs starts from an empty TMainThread: one load with StartingUp set, then 3
  // reloads on the same object with it cleared. That yields 5 first-load and 15 reload timings.
  for (int run = 0; run < 5; ++run) {
    TMainThread w;
    w.StartingUp = true;
    auto t0 = Clock::now();
    replace(w);
    first.push_back(MsSince(t0));
    w.StartingUp = false;
    for (int k = 0; k < 3; ++k) {
      t0 = Clock::now();
      replace(w);
      reload.push_back(MsSince(t0));
    }
    if (run == 0)
      std::printf("  devices %zu, Hist entries %zu, groups %zu\n", w.Devices.size(),
                  w.Hist.size(), w.GroupsPar.size());
    // Lookups run only once, on the last run's fully loaded registry.
    if (run == 4) {
      // Lookups: every MAC in lower case, every hostname, every id.
      auto t1 = Clock::now();
      long found = 0;
      for (int i = 0; i < n; ++i) {
        std::string mac = Mac(i);
        for (char& c : mac) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The MAC is lowered first, while stored MACs are upper case, so a hit shows the lookup
        // ignores case. Only a hit at the device's own index counts.
        found += DeviceIndexByMac(w, mac) == i;
      }
      double macMs = MsSince(t1);
      t1 = Clock::now();
      for (int i = 0; i < n; ++i) found += DeviceIndexByHostname(w, Ip(i, 1)) == i;
      double hostMs = MsSince(t1);
      t1 = Clock::now();
      // Any non-negative Hist index counts as found, so the printed total can reach 3n.
      for (int i = 0; i < n; ++i) found += HistIndexByDeviceId(w, i + 1) >= 0;
      double idMs = MsSince(t1);
      std::printf("  %d lookups each: by MAC %.1f ms, by hostname %.1f ms, Hist by id %.1f ms"
                  " (%ld of %d found)\n",
                  n, macMs, hostMs, idMs, found, 3 * n);
    }
  }
  Report("first load (creates Hist entries)", first);
  Report("reload (links existing entries)", reload);
}

using bench::RunAll;

void WithDatabase(int n) {
  const char* dir = std::getenv("QUORVEL_TEST_DB_DIR");
  // Each missing prerequisite (variable, server socket, connection, schema) prints a reason and
  // skips only this part; the in-memory results already stand.
  if (!dir || !*dir) {
    std::printf("\nEnd to end: skipped (set QUORVEL_TEST_DB_DIR to a running test server)\n");
    return;
  }
  const std::string socket = bench::TestServerSocket();
  if (socket.empty()) {
    std::printf("\nEnd to end: skipped (no server in %s)\n", dir);
    return;
  }

  const std::string db = "quorvel_registry_bench";
  std::string error;
  MYSQL* h = bench::ConnectRoot(socket, error);
  if (!h) {
    std::printf("\nEnd to end: skipped (%s)\n", error.c_str());
    return;
  }
  // Recreates the scratch database from nothing and applies the schema, so rows from an earlier
  // run cannot inflate the count.
  if (!RunAll(h, "DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + "; USE " + db) ||
      !RunAll(h, bench::SchemaText())) {
    std::printf("\nEnd to end: skipped (%s)\n", mysql_error(h));
    mysql_close(h);
    return;
  }
  // Rows go in 1000 per INSERT statement; n = 2500 sends statements of 1000, 1000 and 500 rows.
  for (int i = 0; i < n; i += 1000) {
    std::string sql =
        "INSERT INTO devices (device_id,hostname,hostname_alt,community,last_connect,last_rx,"
        "last_tx,last_connect2,last_rx2,last_tx2,product,firmware,location,period,trap,mac,"
        "enabled,health,health_alt,health_alt2,description,group_id,num_send_avail) VALUES ";
    for (int k = i; k < std::min(n, i + 1000); ++k) {
      auto r = DeviceRow(k);
      if (k > i) sql += ",";
      // Fields 0, 1, 2, 16, 19, 24 and 29 come from DeviceRow; the other values are literals equal
      // to its fixed fields. None of these texts contain quotes, so they are spliced in unescaped.
      sql += "(" + r[0] + ",'" + r[1] + "','" + r[2] + "','public',17,4000000000,3000000000,"
             "18,'null',12,'TQX-5820','3.0.7','" + r[16] + "',15,0,'" + r[19] + "',1,0,255,255,'" +
             r[24] + "'," + r[29] + ",96)";
    }
    if (!RunAll(h, sql)) {
      std::printf("\nEnd to end: insert failed: %s\n", mysql_error(h));
      mysql_close(h);
      return;
    }
  }

  // Builds a scratch root holding etc/quorvel.ini, which names the scratch database, and a
  // var/log/quorvel folder. QUORVEL_ROOT is set to that root for the loads below.
  char rootTemplate[] = "/tmp/qvbench.XXXXXX";
  std::string root = ::mkdtemp(rootTemplate);
  ::mkdir((root + "/etc").c_str(), 0755);
  ::mkdir((root + "/var").c_str(), 0755);
  ::mkdir((root + "/var/log").c_str(), 0755);
  ::mkdir((root + "/var/log/quorvel").c_str(), 0755);
  std::ofstream(root + "/etc/quorvel.ini")
      << "[Database]\nServer=localhost\nUser=root\nPassword=\nName=" << db
      << "\n[Monitoring]\nPeriodMonitor=15\n";
  ::setenv("QUORVEL_ROOT", root.c_str(), 1);

  std::printf("\nEnd to end against MariaDB, %d devices:\n", n);
  std::vector<double> first, reload;
  // Same pattern as in memory, with 3 runs. ok stays false once any load fails. A device count
  // other than n is reported, and the connection is closed after each run.
  for (int run = 0; run < 3; ++run) {
    TMainThread w;
    w.StartingUp = true;
    auto t0 = Clock::now();
    bool ok = LoadDevices(w);
    first.push_back(MsSince(t0));
    w.StartingUp = false;
    for (int k = 0; k < 3; ++k) {
      t0 = Clock::now();
      ok = LoadDevices(w) && ok;
      reload.push_back(MsSince(t0));
    }
    if (!ok || w.Devices.size() != static_cast<size_t>(n))
      std::printf("  load failed (%zu devices)\n", w.Devices.size());
    common::CloseDatabase(w);
  }
  Report("first load", first);
  Report("reload", reload);

  // The server's and the transfer's share: the same statement, rows only.
  std::vector<double> select;
  // mysql_store_result fetches every row to the client before freeing them, so this covers the
  // query plus transfer. A failed query is still timed.
  for (int run = 0; run < 5; ++run) {
    auto t0 = Clock::now();
    if (mysql_real_query(h, kSelectDevicesSql.data(),
                         static_cast<unsigned long>(kSelectDevicesSql.size())) == 0)
      if (MYSQL_RES* r = mysql_store_result(h)) mysql_free_result(r);
    select.push_back(MsSince(t0));
  }
  Report("of which the SELECT and transfer", select);

  // Drops the scratch database and removes the scratch root, ignoring any removal error.
  RunAll(h, "DROP DATABASE IF EXISTS " + db);
  mysql_close(h);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi returns 0 for text that is not a number, so that, like any count of zero or less, falls
  // back to 50000.
  int n = argc > 1 ? std::atoi(argv[1]) : 50000;
  if (n <= 0) n = 50000;
  InMemory(n);
  WithDatabase(n);
  return 0;
}
