// Speed of the alert path with a large fleet: device events written to
// table log, and the alert buffer with a long backlog of pending rows.
//
//   alert_events_bench
//
// Needs a running test server: QUORVEL_TEST_DB_DIR names its folder
// (scripts/testdb.sh start DIR sql/schema.sql). Fills a scratch database
// with 10,000 devices, 1,000 groups, 2,000 user_group rows, 3,000 users and
// 100 companies, then prints
//   - LogDeviceEvent: rows of table log written per second (one status-off
//     event per device, two subscribers per group), without and with daily
//     limits, beside the raw rate of single-row INSERTs on the same session;
//   - ServeAlertBuffer: ms per call with 30,000 pending rows, with the rings
//     emptied between calls (each call hands over and marks 199 + 199 rows)
//     and with both rings full (every row is offered and refused).
#include <mysql.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_db.h"
#include "bench/bench_process.h"
#include "bench/bench_scratch.h"
#include "common/database.h"
#include "common/data_db.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"
#include "notify/message_rings.h"

using namespace veltrane;
using bench::Clock;
using bench::MsSince;
using bench::RunAll;

namespace {

constexpr int kDevices = 10000;
constexpr int kGroups = 1000;
constexpr int kUsers = 3000;
constexpr int kCompanies = 100;
constexpr int kPending = 30000;

int CompanyOfGroup(int g) { return (g - 1) % kCompanies + 1; }
int CompanyOfUser(int u) { return (u - 1) % kCompanies + 1; }

// Inserts rows made by row(i) for i in [0, n), 1,000 per statement.
template <typename RowFn>
bool InsertMany(MYSQL* h, const std::string& head, int n, RowFn row) {
  for (int i = 0; i < n; i += 1000) {
    std::string sql = head;
    for (int k = i; k < std::min(n, i + 1000); ++k) sql += (k > i ? "," : "") + row(k);
    if (!RunAll(h, sql)) {
      std::printf("insert failed: %s\n", mysql_error(h));
      return false;
    }
  }
  return true;
}

bool FillFleet(MYSQL* h) {
  auto s = [](int v) { return std::to_string(v); };
  return InsertMany(h,
                    "INSERT INTO companies (company_id,warning_enabled,ident_descr,ident_mac,"
                    "sms_hostname,sms_port,smtp_hostname,smtp_port,smtp_from,smtp_sub,"
                    "msg_status_off,email_limit,sms_limit) VALUES ",
                    kCompanies,
                    [&](int i) {
                      return "(" + s(i + 1) + ",1,1,1,'127.0.0.1',7001,'mail.test',25,"
                             "'alerts@test','Alert','Router down',0,0)";
                    }) &&
         InsertMany(h, "INSERT INTO `groups` (group_id,company_id) VALUES ", kGroups,
                    [&](int i) { return "(" + s(i + 1) + "," + s(CompanyOfGroup(i + 1)) + ")"; }) &&
         InsertMany(h,
                    "INSERT INTO devices (device_id,group_id,description,mac,hostname,period,"
                    "trap,enabled) VALUES ",
                    kDevices,
                    [&](int i) {
                      char mac[24];
                      std::snprintf(mac, sizeof mac, "00:1A:2B:00:%02X:%02X", (i >> 8) & 0xff,
                                    i & 0xff);
                      return "(" + s(i + 1) + "," + s(i % kGroups + 1) + ",'Router " + s(i + 1) +
                             "','" + mac + "','10.1." + s(i >> 8) + "." + s(i & 0xff) +
                             "',15,0,1)";
                    }) &&
         InsertMany(h, "INSERT INTO users (user_id,company_id,email,phone) VALUES ", kUsers,
                    [&](int i) {
                      return "(" + s(i + 1) + "," + s(CompanyOfUser(i + 1)) + ",'user" + s(i + 1) +
                             "@test','+420" + s(100000 + i) + "')";
                    }) &&
         // Two subscribers per group, users of the group's company.
         InsertMany(h,
                    "INSERT INTO user_group (group_id,user_id,status_email,status_sms) VALUES ",
                    2 * kGroups, [&](int i) {
                      const int g = i / 2 + 1;
                      const int k = (i / 2 / kCompanies * 2 + i % 2) % (kUsers / kCompanies);
                      return "(" + s(g) + "," + s(CompanyOfGroup(g) + kCompanies * k) + ",1,1)";
                    });
}

void Load(TMainThread& w) {
  LoadDevices(w);
  LoadUsers(w);
  LoadUserGroups(w);
  LoadGroups(w);
  LoadCompanies(w);
}

long Count(TMainThread& w, const std::string& sql) {
  common::TDataDb t;
  if (!common::SelectQuery(w, sql, 1, t) || t.empty() || t[0].empty()) return -1;
  return std::atol(t[0][0].c_str());
}

void DrainRings() {
  while (!MailQueue.Empty()) MailQueue.Pop();
  while (!SmsQueue.Empty()) SmsQueue.Pop();
}

void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("  %-44s median %7.1f ms   max %7.1f ms   (%zu calls)\n", what, ms[ms.size() / 2],
              ms.back(), ms.size());
}

}  // namespace

int main() {
  std::string why;
  MYSQL* h = bench::ConnectTestServer(why);
  if (!h) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  const std::string db = "quorvel_alert_events_bench";
  if (!RunAll(h, "DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + "; USE " + db) ||
      !RunAll(h, bench::SchemaText()) || !FillFleet(h)) {
    std::printf("setup failed: %s\n", mysql_error(h));
    return 1;
  }

  bench::MakeScratchRoot(db, "[Monitoring]\nPeriodMonitor=15\n");

  TMainThread w;
  w.StartingUp = false;
  Load(w);
  std::printf("Fleet: %zu devices, %zu groups, %zu user_group rows, %zu users, %zu companies\n",
              w.Devices.size(), w.Groups.empty() ? 0 : w.Groups[0].size(),
              w.UserGroups.empty() ? 0 : w.UserGroups[0].size(),
              w.Users.empty() ? 0 : w.Users[0].size(),
              w.Companies.empty() ? 0 : w.Companies[0].size());

  // Raw single-row INSERT rate on the same session, for comparison.
  {
    const int n = 5000;
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
      common::ExecSql(w, "INSERT INTO log (time,event,user_id,company_id ,posted_email,posted_sms)"
                         " VALUES (\"2024-03-05 07:08:09\",\"Router down:Router 1\",1,1,1,1)");
    std::printf("\nRaw single-row INSERT into log:            %8.0f rows/s\n",
                n / (MsSince(t0) / 1000.0));
  }

  std::printf("\nLogDeviceEvent, one status-off event per device:\n");
  for (const char* limits : {"0", "1000000"}) {
    RunAll(h, "DELETE FROM log");
    RunAll(h, std::string("UPDATE companies SET email_limit=") + limits + ",sms_limit=" + limits);
    LoadCompanies(w);
    auto t0 = Clock::now();
    for (int i = 0; i < static_cast<int>(w.Devices.size()); ++i)
      LogDeviceEvent(w, 1, "\"2024-03-05 07:08:09\"", i, 0, "");
    const double ms = MsSince(t0);
    const long rows = Count(w, "SELECT COUNT(*) FROM log");
    std::printf("  %-26s %ld rows in %.0f ms: %8.0f rows/s\n",
                limits[0] == '0' ? "without daily limits" : "with daily limits counted", rows, ms,
                rows / (ms / 1000.0));
  }

  std::printf("\nServeAlertBuffer with %d pending rows:\n", kPending);
  RunAll(h, "DELETE FROM log");
  InsertMany(h, "INSERT INTO log (time,event,user_id,company_id,posted_email,posted_sms) VALUES ",
             kPending, [](int i) {
               const int u = i % kUsers + 1;
               return "(Now(),'Router down:Router " + std::to_string(i) + "'," +
                      std::to_string(u) + "," + std::to_string(CompanyOfUser(u)) + ",1,1)";
             });
  {
    // The same SELECT alone, first after the bulk insert: the server's cold
    // cost, apart from the routine's own work.
    common::TDataDb t;
    auto t0 = Clock::now();
    common::SelectQuery(w, "select log_id,event,company_id,user_id,posted_email,posted_sms from "
                        "log where posted_email=1 or posted_sms=1", 6, t);
    std::printf("  the pending-rows SELECT alone, first after the insert: %.1f ms (%zu rows)\n",
                MsSince(t0), t.empty() ? 0 : t[0].size());
  }
  std::vector<double> drained, full;
  for (int call = 0; call < 11; ++call) {
    DrainRings();
    auto t0 = Clock::now();
    ServeAlertBuffer(w);
    drained.push_back(MsSince(t0));
  }
  const long pendingAfter = Count(w, "SELECT COUNT(*) FROM log WHERE posted_email=1");
  for (int call = 0; call < 10; ++call) {
    auto t0 = Clock::now();
    ServeAlertBuffer(w);  // both rings stay full
    full.push_back(MsSince(t0));
  }
  std::printf("  first call: %.1f ms\n", drained.front());
  drained.erase(drained.begin());
  Report("rings emptied between calls (199+199 marked)", drained);
  Report("both rings full (nothing taken)", full);
  std::printf("  pending e-mails after the emptied calls: %ld\n", pendingAfter);

  RunAll(h, "DROP DATABASE IF EXISTS " + db);
  mysql_close(h);
  return 0;
}
