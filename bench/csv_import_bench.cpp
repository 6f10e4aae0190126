// Speed of the nightly CSV import.
//
//   csv_import_bench [lines]        (default 10000)
//
// Registers as many devices, writes one import file of that many lines
// (key hostname, three columns, values that need escaping) and times
// ImportAllDevices on the daemon's worker session: lines per second.
// Needs QUORVEL_TEST_DB_DIR naming a running test server.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_scratch.h"
#include "common/database.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (n <= 0) n = 10000;
  std::string root;
  MYSQL* h = bench::OpenScratch("quorvel_csv_bench", "", root);
  if (!h) return 0;
  const std::string dir = root + "/import";
  std::ofstream(root + "/etc/quorvel.ini", std::ios::app) << "DirImportCSV=" << dir << "\n";
  ::mkdir(dir.c_str(), 0755);
  if (!bench::RunAll(h, "INSERT INTO devices (device_id,hostname,period) SELECT seq,"
                        "concat('10.1.',seq div 256,'.',seq%256),15 FROM seq_1_to_" +
                            std::to_string(n))) {
    std::printf("insert failed: %s\n", mysql_error(h));
    return 1;
  }
  {
    std::ofstream f(dir + "/fleet.csv");
    f << "hostname;description;location;period\n";
    for (int i = 1; i <= n; ++i)
      f << "10.1." << i / 256 << "." << i % 256 << ";Router \"" << i << "\" o'clock;Site\\"
        << i % 50 << ";" << 5 + i % 10 << "\n";
  }
  veltrane::TMainThread w;
  w.StartingUp = false;
  if (!veltrane::LoadDevices(w) || !common::ConnectDatabase(w)) {
    std::printf("cannot load the registry\n");
    return 1;
  }
  std::printf("CSV import, %d lines, %d devices in the registry:\n", n, n);
  for (int run = 1; run <= 3; ++run) {
    auto t0 = Clock::now();
    veltrane::ImportAllDevices(w);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("  run %d: %.2f s, %.0f lines/s\n", run, s, n / s);
  }
  std::string check = "SELECT count(*) FROM devices WHERE description LIKE 'Router \"%'";
  bench::RunAll(h, "SELECT 1");
  if (mysql_query(h, check.c_str()) == 0) {
    MYSQL_RES* r = mysql_store_result(h);
    MYSQL_ROW row = mysql_fetch_row(r);
    std::printf("  devices updated: %s of %d\n", row && row[0] ? row[0] : "?", n);
    mysql_free_result(r);
  }
  common::CloseDatabase(w);
  bench::RunAll(h, "DROP DATABASE quorvel_csv_bench");
  mysql_close(h);
  return 0;
}
