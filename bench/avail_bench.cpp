// Speed of the availability jobs.
//
//   avail_bench [stats rows] [NULL rows] [devices]   (default 10000000 1000000 10000)
//
// 1. CheckNullAvailability, which runs in the start-up state before the
//    first heartbeat, on a stats table of that many rows (filled by doubling
//    with INSERT ... SELECT), one in a hundred of them NULL.
// 2. The conversion on that many NULL rows over that many devices, in rows
//    per second, against the raw rate of the same UPDATE statements sent one
//    by one on a plain connection.
// Needs QUORVEL_TEST_DB_DIR naming a running test server.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_scratch.h"
#include "common/database.h"
#include "common/log_writer.h"
#include "maintenance/avail_conversion.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"

using Clock = std::chrono::steady_clock;

namespace {

double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string Scalar(MYSQL* h, const std::string& sql) {
  if (mysql_query(h, sql.c_str()) != 0) return "?";
  MYSQL_RES* r = mysql_store_result(h);
  if (!r) return "?";
  MYSQL_ROW row = mysql_fetch_row(r);
  std::string v = row && row[0] ? row[0] : "";
  mysql_free_result(r);
  return v;
}

// Fills stats to n rows: a seed of 1000, then doubling.
bool FillStats(MYSQL* h, long n, long devices, bool allNull) {
  const std::string avail = allNull ? "NULL" : "IF(seq%100=0,NULL,100)";
  if (!bench::RunAll(h, "ALTER TABLE stats DISABLE KEYS")) return false;
  long seed = std::min(n, 10000L);
  if (!bench::RunAll(h, "INSERT INTO stats (device_id,time,uptime,connect,disconnect,availability) "
                        "SELECT seq%" + std::to_string(devices) + "+1,'2024-03-05 00:00:00'+INTERVAL "
                        "seq div " + std::to_string(devices) + " MINUTE,seq*7%90000,1+seq%3,0," +
                            avail + " FROM seq_1_to_" + std::to_string(seed)))
    return false;
  long have = seed;
  while (have < n) {
    long add = std::min(have, n - have);
    // The copies go a day later per doubling, so each device's rows stay in
    // time order by stat_id.
    if (!bench::RunAll(h, "INSERT INTO stats (device_id,time,uptime,connect,disconnect,availability) "
                          "SELECT device_id,time+INTERVAL 1 DAY,uptime,connect,disconnect,"
                          "availability FROM stats ORDER BY stat_id LIMIT " + std::to_string(add)))
      return false;
    have += add;
  }
  return bench::RunAll(h, "ALTER TABLE stats ENABLE KEYS");
}

}  // namespace

int main(int argc, char** argv) {
  long statsRows = argc > 1 ? std::atol(argv[1]) : 10000000L;
  long nullRows = argc > 2 ? std::atol(argv[2]) : 1000000L;
  long devices = argc > 3 ? std::atol(argv[3]) : 10000L;
  std::string root;
  MYSQL* h = bench::OpenScratch("quorvel_avail_bench", "", root);
  if (!h) return 0;

  // 1. The count at start-up.
  auto t0 = Clock::now();
  if (!FillStats(h, statsRows, devices, false)) {
    std::printf("fill failed: %s\n", mysql_error(h));
    return 1;
  }
  std::printf("stats filled with %ld rows in %.1f s\n", statsRows, SecondsSince(t0));
  {
    veltrane::TMainThread w;
    w.StartingUp = false;
    common::ConnectDatabase(w);
    for (int run = 1; run <= 3; ++run) {
      w.AvailConversionPending = false;
      t0 = Clock::now();
      veltrane::CheckNullAvailability(w);
      std::printf("  CheckNullAvailability run %d: %.2f s (pending %d)\n", run, SecondsSince(t0),
                  w.AvailConversionPending ? 1 : 0);
    }
    common::CloseDatabase(w);
  }

  // 2. The conversion against the raw UPDATE rate.
  if (!bench::RunAll(h, "TRUNCATE TABLE stats") || !FillStats(h, nullRows, devices, true)) {
    std::printf("fill failed: %s\n", mysql_error(h));
    return 1;
  }
  common::TDbSession s;
  s.DbOptions = maintenance::AvailDbOptions();
  t0 = Clock::now();
  maintenance::ConvertAvailability(s, nullptr);
  double conv = SecondsSince(t0);
  common::CloseDatabase(s);
  std::string left = Scalar(h, "SELECT count(*) FROM stats WHERE availability IS NULL");
  std::printf("conversion: %ld NULL rows over %ld devices in %.1f s, %.0f rows/s (%s left NULL)\n",
              nullRows, devices, conv, nullRows / conv, left.c_str());

  // The same statements, one per row, on a plain connection, over the same
  // rows made NULL again.
  bench::RunAll(h, "UPDATE stats SET availability=NULL");
  std::string firstId = Scalar(h, "SELECT min(stat_id) FROM stats");
  long id0 = std::atol(firstId.c_str());
  t0 = Clock::now();
  for (long i = 0; i < nullRows; ++i) {
    std::string sql = "update stats set availability=" + std::string(i % 7 ? "100.0" : "98.6") +
                      " where stat_id=" + std::to_string(id0 + i);
    if (mysql_real_query(h, sql.data(), sql.size()) != 0) {
      std::printf("raw update failed: %s\n", mysql_error(h));
      break;
    }
  }
  double raw = SecondsSince(t0);
  std::printf("raw UPDATE: %.1f s, %.0f rows/s; conversion at %.0f %% of it\n", raw,
              nullRows / raw, 100.0 * raw / conv);

  bench::RunAll(h, "DROP DATABASE quorvel_avail_bench");
  mysql_close(h);
  return 0;
}
