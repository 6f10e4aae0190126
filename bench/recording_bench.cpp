// Recording throughput of the daemon against a private MariaDB and a
// simulated fleet.
//
//   recording_bench [devices] [window-seconds] [raw-seconds]
//                   (default 10000, 20 and 5)
//
// 1. Starts a private MariaDB (scripts/testdb.sh) and fills two databases
//    from sql/schema.sql with the same fleet: `devices` rows at 127.1.0.1
//    onwards, one device group, and for the raw run today's `day` rows.
// 2. Raw rate: the three statements of a steady-state answer (INSERT INTO
//    stats, UPDATE devices, UPDATE day), built by the worker's own statement
//    routines from the values the fleet sends, sent back to back on one
//    connection for raw-seconds, cycling over the devices. Measured once
//    before and once after the daemon's run; the ceiling is their mean, as
//    other load on the host moves both.
// 3. Starts fleet_responder and the real veltrane under a private root
//    (StartDelay 1 s, period 1 s, so the worker is never short of answers),
//    waits for the first poll round, then counts for window-seconds: rows
//    added to `stats` (= recorded answers) and to `fails`, the statements
//    the server received, the CPU time of veltrane, the server and the
//    responder (/proc/PID/stat), where the worker thread's time went
//    (/proc/PID/task/TID/schedstat: on a CPU, waiting for one, blocked), and
//    veltrane's VmHWM.
// 4. Prints the figures against the targets: recorded answers per second at
//    least 75 % of raw statements per second / 3, and VmHWM under 100 MB.
//
// Everything it starts it stops again; all traffic stays on 127.0.0.0/8. The
// window must end before the daemon's first reload (tick 301), which would
// read the fixed-up period of 1 minute: the run is capped well below that.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_db.h"
#include "bench/bench_process.h"
#include "bench/fleet_values.h"
#include "common/sql_literals.h"
#include "monitor/poll_recording.h"
#include "monitor/registry_types.h"
#include "snmp/snmp_thread.h"
#include "snmp/value_decoding.h"

using namespace bench;

namespace {

constexpr const char* kFirstAddress = "127.1.0.1";
constexpr int kStatementsPerAnswer = 3;
constexpr double kTargetShare = 0.75;
constexpr double kTargetMemoryMb = 100.0;
// The daemon reloads its devices on tick 301; everything measured must be
// over by then.
constexpr double kDaemonBudgetSeconds = 240.0;

volatile sig_atomic_t gInterrupted = 0;
void OnSignal(int) { gInterrupted = 1; }

// ---- database ----------------------------------------------------------

// The server's statement counters (SHOW GLOBAL STATUS): inserts, updates,
// selects and other commands such as pings.
struct TServerCounts {
  long long Insert = 0, Update = 0, Select = 0, Admin = 0;
};

TServerCounts ServerCounts(MYSQL* h) {
  TServerCounts c;
  const std::string sql =
      "SHOW GLOBAL STATUS WHERE Variable_name IN "
      "('Com_insert','Com_update','Com_select','Com_admin_commands')";
  if (mysql_real_query(h, sql.data(), static_cast<unsigned long>(sql.size())) != 0) return c;
  MYSQL_RES* r = mysql_store_result(h);
  if (!r) return c;
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    if (!row[0] || !row[1]) continue;
    const std::string name = row[0];
    const long long v = std::atoll(row[1]);
    if (name == "Com_insert") c.Insert = v;
    if (name == "Com_update") c.Update = v;
    if (name == "Com_select") c.Select = v;
    if (name == "Com_admin_commands") c.Admin = v;
  }
  mysql_free_result(r);
  return c;
}

std::string Address(int i) {
  in_addr_t first = ntohl(inet_addr(kFirstAddress));
  in_addr a{};
  a.s_addr = htonl(first + static_cast<in_addr_t>(i));
  return inet_ntoa(a);
}

std::string MacOf(int i) { return common::MacText(fleet::MacBytes(static_cast<uint32_t>(i))); }

// A database `name` from the schema, with one device group and `n` devices
// as the fleet answers for them (model and firmware already known, position,
// temperature and voltage read); with `dayRows`, also today's day rows.
bool CreateFleetDatabase(MYSQL* h, const std::string& name, int n, bool dayRows,
                         std::string& error) {
  return CreateBenchDatabase(
      h, name, SchemaText(),
      "INSERT INTO `groups` (group_id,company_id,level_limit,traffic_limit,"
      "traffic_limit_alt,traffic_limit_alt2,report_period,temp_limit_lo,temp_limit_hi,"
      "volt_limit_lo,volt_limit_hi,qual_limit_lo,max_fails,max_fails_msg,delay_msg) "
      "VALUES (1,1,-115,0,0,0,300,-20,80,9,30,-30,2,2,0)",
      "INSERT INTO devices (device_id,group_id,hostname,community,mac,period,trap,enabled,"
      "read_location,read_gps,read_temp_volt,product,firmware,name,description) VALUES ",
      n,
      [](int k) {
        // period NULL: the daemon's PeriodMonitor x KoefTime (1 s here).
        return "(" + std::to_string(k + 1) + ",1,'" + Address(k) + "','public','" + MacOf(k) +
               "',NULL,0,1,0,1,1,'" + fleet::kModel + "','" + fleet::kFirmware + "','" +
               fleet::kModel + "','" + fleet::kDescription + "')";
      },
      dayRows, error);
}

// ---- the three statements of an answer --------------------------------

// Builds the statements of a steady-state answer with the worker's own
// statement routines: device i answers on its first address with the values
// the fleet sends, its day row exists, and its day state holds `answers`
// earlier answers of today.
class TAnswerTexts {
 public:
  TAnswerTexts() : slot_(veltrane::TSnmpThread::Create(false)) {}

  void Build(int i, long answers, double seconds) {
    using namespace veltrane;
    TSnmpThread& slot = *slot_;
    slot.Data.Clear();
    slot.Present.Clear();
    // The first request of a device whose model and firmware are known (no
    // identity, position and temperature read), then the second one.
    static constexpr ItemCode kCodes[] = {3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                          17, 19, 20, 22, 40, 41, 42, 32, 33, 1,  2,  18, 30};
    snmp::TVarBind vb;
    for (ItemCode c : kCodes)
      if (fleet::FleetValue(c, static_cast<uint32_t>(i), seconds, vb)) StoreItemValue(c, vb.Value, slot);
    slot.ResponseTime = 3;
    slot.WantGps = true;
    slot.ReadIdentity = false;
    slot.SerialsRead = false;

    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    TAnswerFacts f;
    f.TargetDevice = i + 1;
    f.Time = {static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint16_t>(t.tm_mon + 1),
              static_cast<uint16_t>(t.tm_mday), t.tm_hour, t.tm_min, t.tm_sec};
    f.ReportedSim = 0;
    f.Rx = static_cast<uint32_t>(std::stoull(slot.Data.rx));
    f.Tx = static_cast<uint32_t>(std::stoull(slot.Data.tx));
    f.RxDiff = 300 + i % 700;
    f.TxDiff = 120 + i % 300;
    f.Uptime = static_cast<uint32_t>(std::stoull(slot.Data.uptime) / 100);
    f.Availability = 100.0f;
    f.Loss = 0.0f;
    const int32_t cell = static_cast<int32_t>(std::stoul(slot.Data.cell, nullptr, 16));
    f.CellLiteral = std::to_string(cell);
    f.HasQuality = true;
    f.Quality = std::stoi(slot.Data.signalq);
    f.TempPresent = true;

    const int32_t level = std::stoi(slot.Data.level);
    const int32_t temp = std::stoi(slot.Data.temp);
    const double volt = std::stod(slot.Data.voltage) / 1000.0;
    e_ = THist{};
    e_.device_id = i + 1;
    e_.Health = 0;
    e_.HealthAlt = 255;
    e_.HealthAlt2 = 255;
    e_.DayPolls = e_.DayAnswers = e_.NumSendAvail = static_cast<int32_t>(answers);
    e_.Samples = e_.DayAnswers;
    e_.LevelCount = e_.DayAnswers;
    e_.LevelSum = level * e_.LevelCount;
    e_.LevelMin = level - 4;
    e_.LevelMax = level;
    e_.LatencySum = 3 * e_.DayAnswers;
    e_.TempCount = e_.DayAnswers;
    e_.TempSum = temp * e_.TempCount;
    e_.TempMin = e_.TempMax = temp;
    e_.VoltSum = volt * e_.TempCount;
    e_.VoltMin = e_.VoltMax = volt;
    e_.QualCount = e_.DayAnswers;
    e_.QualSum = f.Quality * e_.QualCount;
    e_.QualMin = e_.QualMax = f.Quality;
    e_.NumConn = 1;
    e_.Rx = int64_t{f.RxDiff} * answers;
    e_.Tx = int64_t{f.TxDiff} * answers;
    e_.RxAccount = e_.Rx * 20;
    e_.TxAccount = e_.Tx * 20;
    e_.CountCell(cell);
    dev_ = TMainDbRec{};
    dev_.device_id = i + 1;

    Stats = StatsInsertSql(f, slot);
    Device = PolledDevicesSql(f, slot, dev_, e_);
    Day = AnswerDayUpdateSql(f, DayFiguresOf(e_), e_, true);
  }

  std::string Stats, Device, Day;

 private:
  std::unique_ptr<veltrane::TSnmpThread> slot_;
  veltrane::THist e_;
  veltrane::TMainDbRec dev_;
};

struct TRawResult {
  bool Ok = false;
  std::string Error;
  double Seconds = 0;
  long Statements = 0;
  std::array<double, 3> MicrosEach{};  // average per statement kind
  std::array<size_t, 3> Bytes{};        // length of each statement
  double ServerCpu = 0;
  TSchedStat Client;  // this thread's time on a CPU and in the run queue
  long Answers = 0;
};

TRawResult RawStatementRate(MYSQL* h, int n, double seconds, pid_t server) {
  TRawResult res;
  std::array<double, 3> total{};
  long answers = 0;
  const pid_t self = static_cast<pid_t>(gettid());
  const TSchedStat sched0 = SchedStat(getpid(), self);
  double cpu0 = CpuSeconds(server);
  auto t0 = Clock::now();
  TAnswerTexts s;
  while (SecondsSince(t0) < seconds && !gInterrupted) {
    s.Build(static_cast<int>(answers % n), answers / n + 1, SecondsSince(t0));
    const std::string* texts[3] = {&s.Stats, &s.Device, &s.Day};
    for (int k = 0; k < 3; ++k) {
      auto q0 = Clock::now();
      if (mysql_real_query(h, texts[k]->data(), static_cast<unsigned long>(texts[k]->size())) != 0) {
        res.Error = std::string(mysql_error(h)) + " in: " + texts[k]->substr(0, 120);
        return res;
      }
      total[static_cast<size_t>(k)] += SecondsSince(q0);
      res.Bytes[static_cast<size_t>(k)] = texts[k]->size();
    }
    ++answers;
  }
  res.Seconds = SecondsSince(t0);
  res.ServerCpu = CpuSeconds(server) - cpu0;
  const TSchedStat sched1 = SchedStat(getpid(), self);
  res.Client = {sched1.RunNs - sched0.RunNs, sched1.WaitNs - sched0.WaitNs};
  res.Answers = answers;
  res.Statements = answers * kStatementsPerAnswer;
  for (size_t k = 0; k < 3; ++k)
    res.MicrosEach[k] = answers ? 1e6 * total[k] / static_cast<double>(answers) : 0;
  res.Ok = true;
  return res;
}

// ---- the run -----------------------------------------------------------

struct TRun {
  std::string Tmp, DbDir, Root;
  pid_t Server = -1, Responder = -1, Daemon = -1;
  bool DbStarted = false;

  ~TRun() {
    Stop(Daemon, 60);
    Stop(Responder, 5);
    if (DbStarted)
      RunToEnd({"/bin/bash", std::string(QUORVEL_SOURCE_DIR) + "/scripts/testdb.sh", "stop", DbDir},
               Tmp + "/testdb.out");
    std::error_code ec;
    if (!Tmp.empty()) fs::remove_all(Tmp, ec);
  }
};

void Fail(const std::string& what) { std::printf("recording_bench: %s\n", what.c_str()); }

}  // namespace

int Run(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const double window = argc > 2 ? std::clamp(std::atof(argv[2]), 2.0, 120.0) : 20.0;
  const double rawSeconds = argc > 3 ? std::clamp(std::atof(argv[3]), 1.0, 60.0) : 5.0;
  if (n > 60000) {
    Fail("at most 60000 devices");
    return 2;
  }
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const fs::path benchDir = fs::canonical("/proc/self/exe").parent_path();
  const std::string responderExe = (benchDir / "fleet_responder").string();
  const std::string daemonExe = (benchDir.parent_path() / "veltrane").string();
  for (const std::string& p : {responderExe, daemonExe})
    if (access(p.c_str(), X_OK) != 0) {
      Fail(p + " not built (make veltrane fleet_responder)");
      return 2;
    }

  TRun run;
  char tmpl[] = "/tmp/qvrecbench.XXXXXX";
  if (!mkdtemp(tmpl)) {
    Fail("mkdtemp failed");
    return 1;
  }
  run.Tmp = tmpl;
  run.DbDir = run.Tmp + "/db";
  run.Root = run.Tmp + "/root";

  std::printf("Recording benchmark: %d devices, period 1 s, window %.0f s\n", n, window);
  std::fflush(stdout);

  // 1. Server and databases.
  run.DbStarted = true;
  if (RunToEnd({"/bin/bash", std::string(QUORVEL_SOURCE_DIR) + "/scripts/testdb.sh", "start",
                run.DbDir, std::string(QUORVEL_SOURCE_DIR) + "/sql/schema.sql"},
               run.Tmp + "/testdb.out") != 0) {
    Fail("testdb.sh start failed:\n" + ReadAll(run.Tmp + "/testdb.out"));
    return 1;
  }
  const std::string socket = ReadLine(run.DbDir + "/socket");
  const std::string dbPort = ReadLine(run.DbDir + "/port");
  run.Server = std::atoi(ReadLine(run.DbDir + "/pid").c_str());
  std::string error;
  MYSQL* h = ConnectRoot(socket, error);
  if (!h) {
    Fail("connect: " + error);
    return 1;
  }
  auto tSetup = Clock::now();
  if (!CreateFleetDatabase(h, "quorvel_raw", n, true, error) ||
      !CreateFleetDatabase(h, "quorvel_bench", n, false, error)) {
    Fail("creating the databases: " + error);
    mysql_close(h);
    return 1;
  }
  std::printf("  databases created in %.1f s\n", SecondsSince(tSetup));

  // 2. Raw statement rate, on a connection of its own; measured again once
  // the daemon has stopped, as other load on the host moves both figures.
  auto measureRaw = [&](TRawResult& rr) {
    MYSQL* raw = mysql_init(nullptr);
    if (!mysql_real_connect(raw, nullptr, "root", "", "quorvel_raw", 0, socket.c_str(), 0))
      rr.Error = std::string("connect: ") + mysql_error(raw);
    else
      rr = RawStatementRate(raw, n, rawSeconds, run.Server);
    mysql_close(raw);
    return rr.Ok;
  };
  const std::string loadBefore = ReadLine("/proc/loadavg");
  TRawResult rawBefore, rawAfter;
  if (!measureRaw(rawBefore)) {
    Fail("raw statements failed: " + rawBefore.Error);
    mysql_close(h);
    return 1;
  }
  RunAll(h, "USE quorvel_bench");

  // 3. Fleet and daemon.
  const int snmpPort = FreePort(SOCK_DGRAM);
  const int trapPort = FreePort(SOCK_DGRAM);
  const int controlPort = FreePort(SOCK_STREAM);
  run.Responder = Spawn({responderExe, std::to_string(snmpPort), std::to_string(n), kFirstAddress},
                        run.Tmp + "/responder.out");
  fs::create_directories(run.Root + "/etc");
  fs::create_directories(run.Root + "/var/log/quorvel");
  fs::create_directories(run.Root + "/usr/bin");
  fs::copy_file(daemonExe, run.Root + "/usr/bin/veltrane");
  std::ofstream(run.Root + "/etc/quorvel.ini")
      << "[Database]\nServer=localhost\nUser=root\nPassword=\nName=quorvel_bench\n\n"
         "[Monitoring]\nStartDelay=1000\nPeriodMonitor=1\nKoefTime=1\nSnmpTimeOut=2000\n"
         "SnmpAttempt=3\n\n[WarningCfg]\nenabled=0\nlog_trap=0\nlog_thread=0\nlog_email_sms=0\n";
  setenv("QUORVEL_ROOT", run.Root.c_str(), 1);
  setenv("MYSQL_UNIX_PORT", socket.c_str(), 1);
  setenv("MYSQL_TCP_PORT", dbPort.c_str(), 1);
  setenv("QUORVEL_SNMP_PORT", std::to_string(snmpPort).c_str(), 1);
  setenv("QUORVEL_TRAP_PORT", std::to_string(trapPort).c_str(), 1);
  setenv("QUORVEL_CONTROL_PORT", std::to_string(controlPort).c_str(), 1);
  Sleep(0.3);
  if (run.Responder < 0 || WaitEnded(run.Responder, 0)) {
    Fail("fleet_responder did not start:\n" + ReadAll(run.Tmp + "/responder.out"));
    run.Responder = -1;
    mysql_close(h);
    return 1;
  }
  const auto tDaemon = Clock::now();
  run.Daemon = Spawn({run.Root + "/usr/bin/veltrane"}, run.Tmp + "/veltrane.out");
  if (run.Daemon < 0) {
    Fail("veltrane did not start");
    mysql_close(h);
    return 1;
  }

  // Warm-up: the first round writes the day rows and reads identities.
  double firstRow = -1;
  bool ok = true;
  for (;;) {
    Sleep(0.25);
    long long rows = CountRows(h, "stats");
    if (firstRow < 0 && rows > 0) firstRow = SecondsSince(tDaemon);
    if (rows >= n) break;
    if (gInterrupted || WaitEnded(run.Daemon, 0) ||
        SecondsSince(tDaemon) > (firstRow < 0 ? 60.0 : kDaemonBudgetSeconds - window - 10)) {
      Fail(firstRow < 0 ? "no answer recorded within 60 s" : "the first round did not finish");
      std::printf("  stats rows: %lld, fails rows: %lld\n", rows, CountRows(h, "fails"));
      ok = false;
      break;
    }
  }
  const double firstRound = SecondsSince(tDaemon);
  if (ok) Sleep(2.0);

  struct TSample {
    long long Stats, Fails;
    double Daemon, Server, Responder;
    TServerCounts Counts;
    TSchedStat Worker;
    Clock::time_point At;
  };
  pid_t worker = -1;
  auto sample = [&]() {
    TSample x{CountRows(h, "stats"), CountRows(h, "fails"), CpuSeconds(run.Daemon),
              CpuSeconds(run.Server),  CpuSeconds(run.Responder), ServerCounts(h),
              SchedStat(run.Daemon, worker), Clock::now()};
    return x;
  };
  TSample a{}, b{};
  long hwmKb = -1, rssKb = -1;
  int threads = -1;
  if (ok) {
    worker = BusiestThread(run.Daemon);
    a = sample();
    auto w0 = Clock::now();
    while (SecondsSince(w0) < window && !gInterrupted && !WaitEnded(run.Daemon, 0)) Sleep(0.2);
    b = sample();
    hwmKb = StatusKb(run.Daemon, "VmHWM:");
    rssKb = StatusKb(run.Daemon, "VmRSS:");
    threads = static_cast<int>(StatusKb(run.Daemon, "Threads:"));
    ok = b.Daemon >= 0 && !gInterrupted;
    if (!ok) Fail("veltrane ended during the window:\n" + ReadAll(run.Tmp + "/veltrane.out"));
  }
  mysql_close(h);

  Stop(run.Daemon, 60);
  Stop(run.Responder, 5);
  if (!measureRaw(rawAfter)) Fail("raw statements failed: " + rawAfter.Error);
  const std::string loadAfter = ReadLine("/proc/loadavg");

  // 4. Figures.
  auto rateOf = [](const TRawResult& r) {
    return r.Ok ? static_cast<double>(r.Statements) / r.Seconds : 0.0;
  };
  const double rawRate = rawAfter.Ok ? (rateOf(rawBefore) + rateOf(rawAfter)) / 2 : rateOf(rawBefore);
  const double ceiling = rawRate / kStatementsPerAnswer;
  // The daemon's own 500 poll threads count in the figure after the run.
  std::printf("\nHost load average over 1 minute: %.5s before the run, %.5s after (%ld CPUs)\n",
              loadBefore.c_str(), loadAfter.c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("\nRaw statements, one connection, back to back (%.1f s before the daemon, "
              "%.1f s after):\n",
              rawBefore.Seconds, rawAfter.Seconds);
  std::printf("  statements/s:               %10.0f   (before %.0f, after %.0f)\n", rawRate,
              rateOf(rawBefore), rateOf(rawAfter));
  std::printf("  mean time per statement:    INSERT stats %.0f us, UPDATE devices %.0f us, "
              "UPDATE day %.0f us\n",
              rawBefore.MicrosEach[0], rawBefore.MicrosEach[1], rawBefore.MicrosEach[2]);
  std::printf("  statement lengths:          %zu, %zu and %zu bytes\n", rawBefore.Bytes[0],
              rawBefore.Bytes[1], rawBefore.Bytes[2]);
  std::printf("  server CPU:                 %.0f %% of one core\n",
              100.0 * rawBefore.ServerCpu / rawBefore.Seconds);
  std::printf("  sending thread:             %.0f %% on a CPU (%.0f us per three statements), "
              "%.0f %% waiting for a CPU\n",
              100.0 * rawBefore.Client.RunNs / 1e9 / rawBefore.Seconds,
              rawBefore.Answers ? rawBefore.Client.RunNs / 1e3 / rawBefore.Answers : 0.0,
              100.0 * rawBefore.Client.WaitNs / 1e9 / rawBefore.Seconds);
  std::printf("  answers/s ceiling (/ %d):    %10.0f\n", kStatementsPerAnswer, ceiling);
  if (ok) {
    const double secs = std::chrono::duration<double>(b.At - a.At).count();
    const double answers = static_cast<double>(b.Stats - a.Stats);
    const double rate = answers / secs;
    const double share = rate / ceiling;
    const double hwmMb = static_cast<double>(hwmKb) / 1024.0;
    std::printf("\nDaemon (veltrane, %d threads; first answer after %.1f s, first round done "
                "after %.1f s):\n",
                threads, firstRow, firstRound);
    std::printf("  recorded answers/s:         %10.0f   (%lld stats rows in %.1f s)\n", rate,
                b.Stats - a.Stats, secs);
    std::printf("  failed polls in window:     %10lld\n", b.Fails - a.Fails);
    if (answers > 0)
      // The second sample's two row counts are selects of the bench's own.
      std::printf("  server statements per answer: %.2f inserts, %.2f updates, %.2f selects, "
                  "%.2f other commands\n",
                  static_cast<double>(b.Counts.Insert - a.Counts.Insert) / answers,
                  static_cast<double>(b.Counts.Update - a.Counts.Update) / answers,
                  static_cast<double>(std::max(0LL, b.Counts.Select - a.Counts.Select - 2)) / answers,
                  static_cast<double>(b.Counts.Admin - a.Counts.Admin) / answers);
    std::printf("  share of the ceiling:       %10.1f %%  (target >= %.0f %%): %s\n", 100.0 * share,
                100.0 * kTargetShare, share >= kTargetShare ? "met" : "MISSED");
    std::printf("  veltrane CPU per 1000 answers: %7.1f ms  (%.0f %% of one core)\n",
                answers > 0 ? 1000.0 * (b.Daemon - a.Daemon) * 1000.0 / answers : 0.0,
                100.0 * (b.Daemon - a.Daemon) / secs);
    // Where the worker's time goes: on a CPU, waiting in the run queue for
    // one, or blocked (database round trips, its 5 ms sleeps).
    const double runShare = (b.Worker.RunNs - a.Worker.RunNs) / 1e9 / secs;
    const double waitShare = (b.Worker.WaitNs - a.Worker.WaitNs) / 1e9 / secs;
    std::printf("  worker thread:              %10.0f %% on a CPU (%.0f us per answer), %.0f %% "
                "waiting for a CPU, %.0f %% blocked\n",
                100.0 * runShare, answers > 0 ? 1e6 * runShare * secs / answers : 0.0,
                100.0 * waitShare, 100.0 * (1 - runShare - waitShare));
    std::printf("  server CPU:                 %10.0f %% of one core\n",
                100.0 * (b.Server - a.Server) / secs);
    std::printf("  responder CPU:              %10.0f %% of one core\n",
                100.0 * (b.Responder - a.Responder) / secs);
    std::printf("  peak memory VmHWM:          %10.1f MB  (VmRSS %.1f MB; target < %.0f MB): %s\n",
                hwmMb, static_cast<double>(rssKb) / 1024.0, kTargetMemoryMb,
                hwmMb < kTargetMemoryMb ? "met" : "MISSED");
  }
  std::printf("\n%s", ReadAll(run.Tmp + "/responder.out").c_str());
  const std::string daemonOut = ReadAll(run.Tmp + "/veltrane.out");
  if (!daemonOut.empty()) std::printf("veltrane output:\n%s", daemonOut.c_str());
  const std::string runningLog = run.Root + "/var/log/quorvel/quorvellin.log";
  if (fs::exists(runningLog)) {
    // The last lines of the running log show statement errors, if any.
    std::string log = ReadAll(runningLog);
    size_t from = log.size();
    for (int lines = 0; lines < 11 && from > 0; ++lines) from = log.rfind('\n', from - 1);
    std::printf("quorvellin.log (last lines):\n%s\n",
                log.substr(from == std::string::npos ? 0 : from + 1).c_str());
  }
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    Fail(e.what());
    return 1;
  }
}
