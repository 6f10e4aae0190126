// Trap intake of the daemon against a private MariaDB.
//
//   trap_intake_bench [devices] [window-seconds] [raw-seconds] [rate]
//                     (default 10000, 15, 5, and 1.3 times the raw ceiling)
//
// 1. Starts a private MariaDB (scripts/testdb.sh) and creates three
//    databases from sql/schema.sql: `devices` trap-mode devices (period 60
//    minutes) with today's day rows for the raw run, the same devices for
//    the daemon, and an empty fresh install.
// 2. Raw rate: the three statements of a recorded trap (INSERT INTO stats,
//    the trap's UPDATE devices, UPDATE day), built by the worker's own
//    statement routines, back to back on one connection; measured before and
//    after the daemon's run, the ceiling is their mean divided by three.
// 3. Recording: the real veltrane with the devices loaded; one trap per
//    device first (their day rows), then traps sent round-robin at `rate`
//    per second for window-seconds (a little more than the worker can
//    record, so it never waits for traps; a flood far beyond that measures
//    the receiver's "Free thread not found" lines instead). Recorded traps/s
//    are the stats rows added in the window.
// 4. Registration burst: the daemon on the fresh install; 10,000 traps from
//    new MACs sent at once. Prints the devices registered by the first burst,
//    the traps the receiver dropped for want of a free slot ("Free thread
//    not found" in trap_check.log) and any other loss, then resends the
//    missing MACs (as routers resend at their next period) until every MAC is
//    registered, and prints the time from the first trap to the last row.
//
// Everything it starts it stops again; all traffic stays on 127.0.0.1.
#include <mysql.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_db.h"
#include "bench/bench_process.h"
#include "bench/fleet_values.h"
#include "bench/trap_datagram.h"
#include "common/sql_literals.h"
#include "monitor/poll_recording.h"
#include "monitor/registry_types.h"
#include "snmp/snmp_thread.h"
#include "snmp/value_decoding.h"

using namespace bench;

namespace {

constexpr int kStatementsPerTrap = 3;
constexpr double kTargetShare = 0.75;
constexpr double kTargetBurstSeconds = 60.0;
constexpr int kBurst = 10000;
constexpr uint32_t kFreshMacBase = 0x800000;  // MACs of the burst: none of the loaded ones
constexpr const char* kPeriodOid = "1.3.6.1.4.1.58127.4.22.0";

std::string MacOf(uint32_t i) { return common::MacText(fleet::MacBytes(i)); }

std::string Datagram(uint32_t i, int32_t seq) {
  return TrapDatagram(seq, fleet::MacBytes(i), {{kPeriodOid, snmp::tag::Integer, "60"}});
}

bool CreateDatabase(MYSQL* h, const std::string& name, int n, bool dayRows, std::string& error) {
  return CreateBenchDatabase(
      h, name, SchemaText(),
      "INSERT INTO `groups` (group_id,company_id,report_period,max_fails,max_fails_msg,delay_msg) "
      "VALUES (1,1,300,2,2,0)",
      "INSERT INTO devices (device_id,group_id,mac,period,trap,enabled) VALUES ", n,
      [](int k) {
        return "(" + std::to_string(k + 1) + ",1,'" + MacOf(static_cast<uint32_t>(k)) + "',60,1,1)";
      },
      dayRows, error);
}

// The statements of a recorded trap of device i, built by the worker's
// routines from the values the datagram carries.
class TTrapTexts {
 public:
  TTrapTexts() : slot_(veltrane::TSnmpThread::Create(false)) {}

  void Build(int i, long traps) {
    using namespace veltrane;
    TSnmpThread& slot = *slot_;
    slot.Data.Clear();
    slot.Present.Clear();
    slot.IsTrapSlot = true;
    const std::pair<ItemCode, std::string> values[] = {
        {22, fleet::MacBytes(static_cast<uint32_t>(i))}, {1, "1200"}, {2, "560"}, {28, "250"},
        {30, "1"}, {6, "-71"}, {23, "Router 3.0.7 (2019-05-01)"}, {29, "60"}};
    for (const auto& [code, value] : values) StoreItemValue(code, value, slot);
    slot.TrapAgent = "10.1.2.3";
    slot.TrapSender = "127.0.0.1";

    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    TAnswerFacts f;
    f.TargetDevice = i + 1;
    f.Time = {static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint16_t>(t.tm_mon + 1),
              static_cast<uint16_t>(t.tm_mday), t.tm_hour, t.tm_min, t.tm_sec};
    f.ReportedSim = 1;
    f.Rx = 1200;
    f.Tx = 560;
    f.Availability = 100.0f;
    f.Loss = 50.0f;
    THist e;
    e.device_id = i + 1;
    e.Health = 255;
    e.HealthAlt = 0;
    e.HealthAlt2 = 255;
    e.DayAnswers = e.NumSendAvail = e.SamplesAlt = static_cast<int32_t>(traps);
    e.DayPolls = e.DayAnswers + 1;
    e.LevelCount = e.DayAnswers;
    e.LevelSum = -71 * e.LevelCount;
    e.LevelMin = e.LevelMax = -71;
    e.LatencySum = 250 * e.DayAnswers;
    Stats = StatsInsertSql(f, slot);
    Device = TrapDevicesSql(f, slot, nullptr, e);
    Day = AnswerDayUpdateSql(f, DayFiguresOf(e), e, true);
  }

  std::string Stats, Device, Day;

 private:
  std::unique_ptr<veltrane::TSnmpThread> slot_;
};

struct TRaw {
  bool Ok = false;
  std::string Error;
  double Rate = 0;  // statements per second
};

TRaw RawRate(const std::string& socket, int n, double seconds) {
  TRaw r;
  MYSQL* h = mysql_init(nullptr);
  if (!mysql_real_connect(h, nullptr, "root", "", "quorvel_raw", 0, socket.c_str(), 0)) {
    r.Error = mysql_error(h);
    mysql_close(h);
    return r;
  }
  TTrapTexts texts;
  long traps = 0;
  const auto t0 = Clock::now();
  while (SecondsSince(t0) < seconds) {
    texts.Build(static_cast<int>(traps % n), traps / n + 1);
    for (const std::string* s : {&texts.Stats, &texts.Device, &texts.Day}) {
      if (mysql_real_query(h, s->data(), static_cast<unsigned long>(s->size())) != 0) {
        r.Error = std::string(mysql_error(h)) + " in: " + s->substr(0, 120);
        mysql_close(h);
        return r;
      }
    }
    ++traps;
  }
  r.Rate = static_cast<double>(traps * kStatementsPerTrap) / SecondsSince(t0);
  r.Ok = true;
  mysql_close(h);
  return r;
}

struct TSender {
  int Fd = -1;
  sockaddr_in To{};
  explicit TSender(int port) {
    Fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 8 << 20;
    setsockopt(Fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    To.sin_family = AF_INET;
    To.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &To.sin_addr);
  }
  ~TSender() { close(Fd); }
  void Send(const std::string& d) const {
    sendto(Fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&To), sizeof To);
  }
};

// Waits until count() stops growing for `quiet` seconds (or reaches `goal`).
long long WaitStall(const std::function<long long()>& count, long long goal, double quiet) {
  long long last = count();
  auto progress = Clock::now();
  while (last < goal && SecondsSince(progress) < quiet) {
    Sleep(0.1);
    const long long now = count();
    if (now != last) progress = Clock::now();
    last = now;
  }
  return last;
}

struct TDaemon {
  std::string Root, Tmp;
  pid_t Pid = -1;
  ~TDaemon() { Stop(Pid, 60); }
  bool Start(const std::string& exe, const std::string& db) {
    fs::remove_all(Root);
    fs::create_directories(Root + "/etc");
    fs::create_directories(Root + "/var/log/quorvel");
    fs::create_directories(Root + "/usr/bin");
    fs::copy_file(exe, Root + "/usr/bin/veltrane");
    std::ofstream(Root + "/etc/quorvel.ini")
        << "[Database]\nServer=localhost\nUser=root\nPassword=\nName=" << db
        << "\n\n[Monitoring]\nStartDelay=1000\nPeriodMonitor=60\n\n"
           "[WarningCfg]\nenabled=0\nlog_trap=0\nlog_thread=0\nlog_email_sms=0\n";
    setenv("QUORVEL_ROOT", Root.c_str(), 1);
    Pid = Spawn({Root + "/usr/bin/veltrane"}, Tmp + "/veltrane.out");
    const auto t0 = Clock::now();
    while (SecondsSince(t0) < 60) {
      if (ReadAll(Root + "/var/log/quorvel/quorvellin.log").find("Scaning start") !=
          std::string::npos)
        return true;
      if (Pid < 0 || WaitEnded(Pid, 0)) return false;
      Sleep(0.1);
    }
    return false;
  }
  long FreeSlotLines() const {
    const std::string log = ReadAll(Root + "/usr/bin/trap_check.log");
    long n = 0;
    for (size_t p = 0; (p = log.find("Free thread not found", p)) != std::string::npos; ++p) ++n;
    return n;
  }
};

void Fail(const std::string& what) { std::printf("trap_intake_bench: %s\n", what.c_str()); }

int Run(int argc, char** argv) {
  const int n = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 60000) : 10000;
  const double window = argc > 2 ? std::clamp(std::atof(argv[2]), 2.0, 120.0) : 15.0;
  const double rawSeconds = argc > 3 ? std::clamp(std::atof(argv[3]), 1.0, 60.0) : 5.0;
  double rate = argc > 4 ? std::max(100.0, std::atof(argv[4])) : 0.0;

  const fs::path benchDir = fs::canonical("/proc/self/exe").parent_path();
  const std::string daemonExe = (benchDir.parent_path() / "veltrane").string();
  if (access(daemonExe.c_str(), X_OK) != 0) {
    Fail(daemonExe + " not built");
    return 2;
  }
  char tmpl[] = "/tmp/qvtrapbench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string tmp = tmpl;
  const std::string dbDir = tmp + "/db";
  struct TCleanup {
    std::string Tmp, DbDir;
    ~TCleanup() {
      RunToEnd({"/bin/bash", std::string(QUORVEL_SOURCE_DIR) + "/scripts/testdb.sh", "stop", DbDir},
               Tmp + "/testdb.out");
      std::error_code ec;
      fs::remove_all(Tmp, ec);
    }
  } cleanup{tmp, dbDir};

  std::printf("Trap intake benchmark: %d trap-mode devices, window %.0f s\n", n, window);
  std::fflush(stdout);
  if (RunToEnd({"/bin/bash", std::string(QUORVEL_SOURCE_DIR) + "/scripts/testdb.sh", "start",
                dbDir, std::string(QUORVEL_SOURCE_DIR) + "/sql/schema.sql"},
               tmp + "/testdb.out") != 0) {
    Fail("testdb.sh start failed:\n" + ReadAll(tmp + "/testdb.out"));
    return 1;
  }
  const std::string socket = ReadLine(dbDir + "/socket");
  setenv("MYSQL_UNIX_PORT", socket.c_str(), 1);
  setenv("MYSQL_TCP_PORT", ReadLine(dbDir + "/port").c_str(), 1);
  std::string error;
  MYSQL* h = ConnectRoot(socket, error);
  if (!h) {
    Fail("connect: " + error);
    return 1;
  }
  if (!CreateDatabase(h, "quorvel_raw", n, true, error) ||
      !CreateDatabase(h, "quorvel_traps", n, false, error) ||
      !CreateDatabase(h, "quorvel_fresh", 0, false, error)) {
    Fail("creating the databases: " + error);
    mysql_close(h);
    return 1;
  }

  const TRaw rawBefore = RawRate(socket, n, rawSeconds);
  if (!rawBefore.Ok) {
    Fail("raw statements failed: " + rawBefore.Error);
    mysql_close(h);
    return 1;
  }

  if (rate <= 0) rate = 1.3 * rawBefore.Rate / kStatementsPerTrap;
  std::printf("  sending %.0f traps/s in the window\n", rate);
  std::fflush(stdout);
  const int trapPort = FreePort(SOCK_DGRAM);
  setenv("QUORVEL_TRAP_PORT", std::to_string(trapPort).c_str(), 1);
  setenv("QUORVEL_CONTROL_PORT", std::to_string(FreePort(SOCK_STREAM)).c_str(), 1);
  const TSender sender(trapPort);
  auto rows = [&](const char* table) { return CountRows(h, table); };

  // Recording of known trap-mode devices.
  double recorded = 0, recordedSeconds = 0;
  long long windowRows = 0;
  {
    TDaemon d{tmp + "/root", tmp};
    if (!d.Start(daemonExe, "quorvel_traps")) {
      Fail("veltrane did not reach its running state:\n" + ReadAll(tmp + "/veltrane.out"));
      mysql_close(h);
      return 1;
    }
    RunAll(h, "USE quorvel_traps");
    // One trap per device first: each inserts the device's day row.
    int32_t seq = 0;
    for (int i = 0; i < n; ++i) {
      sender.Send(Datagram(static_cast<uint32_t>(i), seq++));
      if (i % 500 == 499) Sleep(0.05);
    }
    WaitStall([&] { return rows("stats"); }, n, 2.0);

    std::atomic<bool> stop{false};
    std::vector<std::string> grams;
    grams.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) grams.push_back(Datagram(static_cast<uint32_t>(i), 0));
    std::thread send([&] {
      const auto t0 = Clock::now();
      for (long k = 0; !stop.load(); ++k) {
        const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(static_cast<double>(k) / rate));
        if (Clock::now() < due) std::this_thread::sleep_until(due);
        sender.Send(grams[static_cast<size_t>(k % n)]);
      }
    });
    Sleep(1.0);
    const long long a = rows("stats");
    const auto w0 = Clock::now();
    Sleep(window);
    const long long b = rows("stats");
    recordedSeconds = SecondsSince(w0);
    stop.store(true);
    send.join();
    windowRows = b - a;
    recorded = static_cast<double>(windowRows) / recordedSeconds;
  }
  const TRaw rawAfter = RawRate(socket, n, rawSeconds);
  const double rawRate = rawAfter.Ok ? (rawBefore.Rate + rawAfter.Rate) / 2 : rawBefore.Rate;
  const double ceiling = rawRate / kStatementsPerTrap;

  // Registration burst on a fresh install.
  long long firstBurst = 0, registered = 0;
  long dropped = 0;
  int rounds = 0;
  double burstSeconds = 0;
  {
    TDaemon d{tmp + "/root2", tmp};
    if (!d.Start(daemonExe, "quorvel_fresh")) {
      Fail("veltrane did not reach its running state on the fresh install");
      mysql_close(h);
      return 1;
    }
    RunAll(h, "USE quorvel_fresh");
    const auto t0 = Clock::now();
    std::set<std::string> missing;
    for (int i = 0; i < kBurst; ++i) missing.insert(MacOf(kFreshMacBase + static_cast<uint32_t>(i)));
    while (!missing.empty() && SecondsSince(t0) < 300) {
      ++rounds;
      for (int i = 0; i < kBurst; ++i) {
        const uint32_t m = kFreshMacBase + static_cast<uint32_t>(i);
        if (missing.count(MacOf(m))) sender.Send(Datagram(m, i));
      }
      registered = WaitStall([&] { return rows("devices"); }, kBurst, 1.0);
      if (rounds == 1) {
        firstBurst = registered;
        dropped = d.FreeSlotLines();
      }
      burstSeconds = SecondsSince(t0);
      MYSQL_RES* r = nullptr;
      if (mysql_query(h, "SELECT mac FROM devices") == 0 && (r = mysql_store_result(h))) {
        while (MYSQL_ROW row = mysql_fetch_row(r))
          if (row[0]) missing.erase(row[0]);
        mysql_free_result(r);
      }
    }
  }
  mysql_close(h);

  std::printf("\nRaw statements of a recorded trap, one connection: %.0f statements/s "
              "(before %.0f, after %.0f); ceiling %.0f traps/s\n",
              rawRate, rawBefore.Rate, rawAfter.Ok ? rawAfter.Rate : 0.0, ceiling);
  const double share = ceiling > 0 ? recorded / ceiling : 0;
  std::printf("Recorded traps:  %.0f traps/s (%lld stats rows in %.1f s) = %.1f %% of the "
              "ceiling (target >= %.0f %%): %s\n",
              recorded, windowRows, recordedSeconds, 100.0 * share, 100.0 * kTargetShare,
              share >= kTargetShare ? "met" : "MISSED");
  const long long lostFirst = kBurst - firstBurst;
  std::printf("Registration burst of %d new MACs: %lld registered by the first burst, %lld "
              "not: %ld dropped for want of a free slot, %lld otherwise lost\n",
              kBurst, firstBurst, lostFirst, dropped, std::max(0LL, lostFirst - dropped));
  std::printf("All %lld registered after %d round(s) in %.1f s (target < %.0f s): %s\n",
              registered, rounds, burstSeconds, kTargetBurstSeconds,
              registered == kBurst && burstSeconds < kTargetBurstSeconds ? "met" : "MISSED");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    Fail(e.what());
    return 1;
  }
}
