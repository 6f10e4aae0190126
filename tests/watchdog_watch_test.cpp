// The watchdog's watch loop driven in-process with the settable clock, and
// the watchkpx program as a process. The daemon is a stand-in: this test
// program itself, started as "veltrane" from the path seam; pidof, kill and
// killall are stub scripts first in PATH that act only on the stand-in's pid
// file, so no real daemon is ever looked up or killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/database.h"
#include "common/log_writer.h"
#include "support/smtp_recorder.h"
#include "support/test_env.h"
#include "watchdog/run_process.h"
#include "watchdog/watch_config.h"
#include "watchdog/watch_mail.h"
#include "watchdog/watch_thread.h"

namespace {

using testsupport::HasLine;
using testsupport::TempRoot;
using testsupport::TestDb;

// ---------------------------------------------------------------------------
// The stand-in daemon. Requests are files in QUORVEL_STANDIN_DIR: "hang"
// stops its heartbeats, "ignore_term" makes it ignore SIGTERM. It writes its
// pid to standin.pid and ends with 0 on SIGTERM.

bool FileThere(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

volatile sig_atomic_t g_standInTerm = 0;
extern "C" void StandInTerm(int) { g_standInTerm = 1; }

bool StartedAsStandIn() {
  if (!std::getenv("QUORVEL_STANDIN_DIR")) return false;
  std::ifstream f("/proc/self/cmdline");
  std::string argv0;
  std::getline(f, argv0, '\0');
  auto slash = argv0.rfind('/');
  return (slash == std::string::npos ? argv0 : argv0.substr(slash + 1)) == "veltrane";
}

int StandInMain() {
  std::string dir = std::getenv("QUORVEL_STANDIN_DIR");
  if (FileThere(dir + "/ignore_term"))
    signal(SIGTERM, SIG_IGN);
  else
    signal(SIGTERM, StandInTerm);
  {
    std::string tmp = dir + "/standin.pid.tmp";
    std::ofstream(tmp) << getpid() << "\n";
    std::rename(tmp.c_str(), (dir + "/standin.pid").c_str());
  }
  common::SetRunningLogName("standin.log");
  common::TDbSession s;
  s.DbOptions.MaintainIniBackup = false;
  s.DbOptions.RepairTables = false;
  while (!g_standInTerm) {
    if (!FileThere(dir + "/hang")) {
      if (common::ExecSql(s, "UPDATE wd_info SET time=NOW(), num_poll=num_poll+1") &&
          common::AffectedRows(s) == 0)
        common::ExecSql(s, "INSERT INTO wd_info (time,num_poll,num_trap,backup) "
                           "VALUES (NOW(),1,0,0)");
    }
    usleep(200 * 1000);
  }
  return 0;
}

struct StandInHook {
  StandInHook() {
    if (StartedAsStandIn()) _exit(StandInMain());
  }
} g_standInHook;

// ---------------------------------------------------------------------------

std::string SelfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void WriteScript(const std::string& path, const std::string& text) {
  testsupport::WriteFile(path, text);
  chmod(path.c_str(), 0755);
}

// Polls cond every 20 ms for at most ms.
template <typename F>
bool WaitFor(F cond, int ms = 15000) {
  for (int i = 0; i < ms / 20; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

std::string ProcState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("State:", 0) == 0) return line;
  return {};
}

bool IsZombieOrGone(pid_t pid) {
  std::string s = ProcState(pid);
  return s.empty() || s.find('Z') != std::string::npos;
}

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVEL_REQUIRE_TEST_DB();
    db_ = TestDb::CreateDatabaseForTest();
    dir_ = root_.Path() + "/standin";
    mkdir(dir_.c_str(), 0755);
    std::string stubs = root_.Path() + "/stubs";
    stubs_ = stubs;
    mkdir(stubs.c_str(), 0755);
    const std::string pidOf = "p=$(cat \"$QUORVEL_STANDIN_DIR/standin.pid\" 2>/dev/null)\n";
    pidofScript_ = "#!/bin/sh\necho \"pidof $*\" >> \"$QUORVEL_STANDIN_DIR/calls.log\"\n" + pidOf +
                   "[ \"$1\" = veltrane ] && [ -n \"$p\" ] && [ -e /proc/$p ] && "
                   "! grep -q '^State:[[:space:]]*Z' /proc/$p/status && echo \"$p\" && exit 0\n"
                   "exit 1\n";
    WriteScript(stubs + "/pidof", pidofScript_);
    WriteScript(stubs + "/kill",
                "#!/bin/sh\necho \"kill $*\" >> \"$QUORVEL_STANDIN_DIR/calls.log\"\n" + pidOf +
                    "[ -n \"$p\" ] && [ \"$1\" = \"$p\" ] && kill \"$p\"\nexit 0\n");
    WriteScript(stubs + "/killall",
                "#!/bin/sh\necho \"killall $*\" >> \"$QUORVEL_STANDIN_DIR/calls.log\"\n" + pidOf +
                    "[ -n \"$p\" ] && [ \"$1\" = -9 ] && [ \"$2\" = veltrane ] && kill -9 \"$p\"\n"
                    "exit 0\n");
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (stubs + ":" + oldPath_).c_str(), 1);
    setenv("QUORVEL_STANDIN_DIR", dir_.c_str(), 1);
    unsetenv("QUORVEL_WATCH_FIRST_CHECK");
    ASSERT_EQ(0, symlink(SelfExe().c_str(), (root_.BinDir() + "veltrane").c_str()));

    common::SetRunningLogName("WacthKPX.log");
    watchkpx::DaemonPid = 0;
    // The program's first start counts as made; the tests of the start make
    // it themselves.
    watchkpx::DaemonStarted = true;
    watchkpx::WatchRunning = true;
    watchkpx::MailQueue.Reset();
    now_ = testsupport::FixedNoon();
    common::SetWallClockForTest([this] { return now_.load(); });
  }

  void TearDown() override {
    common::SetWallClockForTest({});
    // Whatever stand-ins are left: killed and collected.
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid_t p = StandInPid();
    if (p > 0) kill(p, SIGKILL);
    watchkpx::ReapStartedCommands();
    if (!oldPath_.empty()) setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("QUORVEL_STANDIN_DIR");
  }

  void Ini(const std::string& warning) {
    root_.WriteIni(TestDb::IniDatabaseSection(db_) + "\n[WarningCfg]\n" + warning);
  }
  void Heartbeat(const std::string& timeExpr, int backup) {
    TestDb::Exec(db_, "DELETE FROM wd_info");
    TestDb::Exec(db_, "INSERT INTO wd_info (time,num_poll,num_trap,backup) VALUES (" +
                          timeExpr + ",1520,12," + std::to_string(backup) + ")");
  }
  // One turn per change of the clock's seconds.
  void Seconds(watchkpx::TMainThread& t, int n) {
    for (int i = 0; i < n; ++i) {
      now_ += 1;
      watchkpx::WatchTurn(t);
    }
  }
  std::vector<std::string> Log() { return root_.LogLines("WacthKPX.log"); }
  std::string Calls() { return testsupport::ReadFile(dir_ + "/calls.log"); }
  pid_t StandInPid() {
    std::string s = testsupport::ReadFile(dir_ + "/standin.pid");
    return s.empty() ? 0 : static_cast<pid_t>(std::atoi(s.c_str()));
  }
  void Request(const std::string& name, bool on) {
    std::string p = dir_ + "/" + name;
    if (on)
      testsupport::WriteFile(p, "1");
    else
      unlink(p.c_str());
  }
  // Starts the stand-in through the watchdog's first start and waits until
  // it has written its pid.
  pid_t StartStandIn(watchkpx::TMainThread& t) {
    unlink((dir_ + "/standin.pid").c_str());
    t.StartPauseMs = 0;
    watchkpx::StartDaemonOnce(t);
    pid_t pid = watchkpx::DaemonPid.load();
    if (pid > 0) started_.push_back(pid);
    EXPECT_TRUE(WaitFor([&] { return StandInPid() == pid; }));
    return pid;
  }
  // Replaces the pidof stub by one with the given body; an empty body puts
  // the answering stub back.
  void FakePidof(const std::string& body) {
    std::string tmp = stubs_ + "/pidof.tmp";
    WriteScript(tmp, body.empty() ? pidofScript_ : "#!/bin/sh\n" + body + "\n");
    std::rename(tmp.c_str(), (stubs_ + "/pidof").c_str());
  }
  // A stand-in that stopped beating and ignores SIGTERM, through its check:
  // it was sent SIGTERM (in vain) and the restart step is 61 changes away.
  pid_t StuckStandInAfterItsCheck(watchkpx::TMainThread& t) {
    Request("hang", true);
    Request("ignore_term", true);
    t.KillWaitMs = 300;
    pid_t first = StartStandIn(t);
    if (first <= 0) return first;
    TestDb::Exec(db_, "DELETE FROM wd_info");
    t.WatchState = watchkpx::kStateCheck;
    watchkpx::WatchTurn(t);
    return first;
  }
  std::vector<std::string> QueuedMails() {
    std::vector<std::string> out;
    while (!watchkpx::MailQueue.Empty()) {
      out.push_back(watchkpx::MailQueue.Front().Body);
      watchkpx::MailQueue.Pop();
    }
    return out;
  }

  TempRoot root_;
  std::string db_, dir_, oldPath_, stubs_, pidofScript_;
  std::atomic<std::time_t> now_{0};
  std::vector<pid_t> started_;
};

TEST_F(WatchTest, FirstCheckAfter900ChangesThenPeriodPlusOne) {
  Ini("enabled=0\nWatchDogPeriod=5\nSmtpDest=ops@example.org\n");
  Heartbeat("NOW()", 0);
  watchkpx::TMainThread t;
  EXPECT_EQ(900, t.Countdown);

  // Turns without a change of the seconds value count nothing.
  for (int i = 0; i < 50; ++i) watchkpx::WatchTurn(t);
  EXPECT_EQ(899, t.Countdown);  // the very first turn counts (LastSecond starts at 99)

  Seconds(t, 899);
  EXPECT_EQ(0, t.Countdown);
  EXPECT_EQ(watchkpx::kStateCounting, t.WatchState);
  Seconds(t, 1);  // the 901st change
  EXPECT_EQ(watchkpx::kStateCheck, t.WatchState);
  watchkpx::WatchTurn(t);
  EXPECT_EQ(watchkpx::kStateCounting, t.WatchState);
  EXPECT_EQ(5, t.Countdown);
  auto log = Log();
  bool found = false;
  for (const auto& l : log) found |= l.rfind("time_diff=", 0) == 0 && l.find(",num_poll=1520,num_trap=12") != std::string::npos;
  EXPECT_TRUE(found);
  EXPECT_FALSE(HasLine(log, "DB connect OK"));
  EXPECT_EQ(std::vector<std::string>{"Start watchkpx, 1.sqlsel OK"}, QueuedMails());

  Seconds(t, 5);
  EXPECT_EQ(watchkpx::kStateCounting, t.WatchState);
  Seconds(t, 1);
  EXPECT_EQ(watchkpx::kStateCheck, t.WatchState);
  watchkpx::WatchTurn(t);
  EXPECT_TRUE(QueuedMails().empty());  // the start mail goes once per watch thread
  EXPECT_FALSE(testsupport::FileExists(root_.IniBakPath()));  // never writes the copy
}

TEST_F(WatchTest, ShortenedFirstCheckFromTheEnvironment) {
  Ini("");
  setenv("QUORVEL_WATCH_FIRST_CHECK", "3", 1);
  watchkpx::TMainThread t;
  unsetenv("QUORVEL_WATCH_FIRST_CHECK");
  EXPECT_EQ(3, t.Countdown);
  setenv("QUORVEL_WATCH_FIRST_CHECK", "0", 1);
  watchkpx::TMainThread u;
  unsetenv("QUORVEL_WATCH_FIRST_CHECK");
  EXPECT_EQ(900, u.Countdown);
}

// The interval after a check comes from the period read before it: at the
// thread's creation for the first check, at the previous check's connection
// afterwards. A period below 1 counts as 300.
TEST_F(WatchTest, PeriodSettingTakesEffectOneCheckLater) {
  Heartbeat("NOW()", 0);
  Ini("enabled=0\nWatchDogPeriod=7\n");
  watchkpx::TMainThread t;
  Ini("enabled=0\nWatchDogPeriod=60\n");
  t.WatchState = watchkpx::kStateCheck;
  watchkpx::WatchTurn(t);
  EXPECT_EQ(7, t.Countdown);
  t.WatchState = watchkpx::kStateCheck;
  watchkpx::WatchTurn(t);
  EXPECT_EQ(60, t.Countdown);

  for (const char* period : {"0", "-5", "x"}) {
    Ini(std::string("enabled=0\nWatchDogPeriod=") + period + "\n");
    t.WatchState = watchkpx::kStateCheck;
    watchkpx::WatchTurn(t);  // reads the new value
    t.WatchState = watchkpx::kStateCheck;
    watchkpx::WatchTurn(t);
    EXPECT_EQ(300, t.Countdown) << period;
  }
}

// The heartbeat's age is the server's own; a check within the same second
// as the row's write sees exactly the age written, so a check that lands on
// the next second is tried again.
TEST_F(WatchTest, StuckRuleAtItsBoundaries) {
  Ini("SmtpDest=ops@example.org\n");  // enabled by default
  struct Case {
    int age;
    int backup;
    bool stuck;
    int nextCountdown;
  } cases[] = {{120, 0, false, 300}, {121, 0, true, 60}, {900, 1, false, 900},
               {901, 1, true, 60},   {-30, 0, false, 300}};
  for (const auto& c : cases) {
    bool measured = false;
    for (int attempt = 0; attempt < 5 && !measured; ++attempt) {
      watchkpx::TMainThread t;
      Heartbeat("NOW() - INTERVAL " + std::to_string(c.age) + " SECOND", c.backup);
      t.WatchState = watchkpx::kStateCheck;
      watchkpx::WatchTurn(t);
      ASSERT_EQ(4u, t.Data.size());
      ASSERT_EQ(1u, t.Data[0].size());
      if (t.Data[0][0] != std::to_string(c.age)) continue;
      measured = true;
      EXPECT_EQ(c.stuck ? watchkpx::kStateAfterKill : watchkpx::kStateCounting, t.WatchState)
          << c.age;
      EXPECT_EQ(c.nextCountdown, t.Countdown) << c.age;
    }
    EXPECT_TRUE(measured) << c.age;
  }
  auto log = Log();
  EXPECT_TRUE(HasLine(log, "time_diff=121,num_poll=1520,num_trap=12"));
  EXPECT_TRUE(HasLine(log, "veltrane is not running"));
  EXPECT_EQ(std::string::npos, Calls().find("kill "));  // no daemon pid: nothing to kill
}

TEST_F(WatchTest, MissingOrTimelessHeartbeatIsStuck) {
  Ini("SmtpDest=ops@example.org\n");
  {
    TestDb::Exec(db_, "DELETE FROM wd_info");
    watchkpx::TMainThread t;
    t.WatchState = watchkpx::kStateCheck;
    watchkpx::WatchTurn(t);
    EXPECT_EQ(watchkpx::kStateAfterKill, t.WatchState);
    EXPECT_EQ(60, t.Countdown);
    auto mails = QueuedMails();
    ASSERT_EQ(2u, mails.size());
    EXPECT_EQ("count_wd=0", mails[1]);
  }
  {
    Heartbeat("NULL", 0);
    watchkpx::TMainThread t;
    t.WatchState = watchkpx::kStateCheck;
    watchkpx::WatchTurn(t);
    EXPECT_EQ(watchkpx::kStateAfterKill, t.WatchState);
    auto mails = QueuedMails();
    ASSERT_EQ(2u, mails.size());
    EXPECT_EQ("time_diff=0,num_poll=1520,num_trap=12", mails[1]);
  }
  EXPECT_TRUE(HasLine(Log(), "time_diff=0,num_poll=0,num_trap=0"));
}

TEST_F(WatchTest, AlertsOffOnlyLogTheState) {
  Ini("enabled=0\nSmtpDest=ops@example.org\n");
  Heartbeat("NOW() - INTERVAL 600 SECOND", 0);
  watchkpx::TMainThread t;
  t.WatchState = watchkpx::kStateCheck;
  watchkpx::WatchTurn(t);
  EXPECT_EQ(watchkpx::kStateCounting, t.WatchState);
  EXPECT_EQ(300, t.Countdown);
  EXPECT_EQ(std::vector<std::string>{"Start watchkpx, 1.sqlsel OK"}, QueuedMails());
  EXPECT_EQ("", Calls());
  EXPECT_FALSE(t.Db.Connected);  // closed after every check
}

TEST_F(WatchTest, FailedSelectEndsTheWatchThread) {
  // The copy the daemon keeps holds the same: both attempts fail.
  std::string ini = TestDb::IniDatabaseSection("no_such_database_wd") +
                    "\n[WarningCfg]\nSmtpDest=ops@example.org\n";
  root_.WriteIni(ini);
  testsupport::WriteFile(root_.IniBakPath(), ini);
  watchkpx::TMainThread t;
  t.WatchState = watchkpx::kStateCheck;
  watchkpx::WatchTurn(t);
  EXPECT_FALSE(watchkpx::WatchRunning.load());
  auto log = Log();
  EXPECT_TRUE(HasLine(log, "DB connect error"));
  EXPECT_TRUE(HasLine(log, "Try reading from file quorvel_ini.bak"));
  EXPECT_TRUE(HasLine(log, "Error SqlSel  MySql server may be down!"));
  EXPECT_TRUE(HasLine(log, "Close DB"));
  EXPECT_EQ(std::vector<std::string>{"Error SqlSel  MySql server may be down!"}, QueuedMails());
}

// The daemon starts with nothing blocked and nothing ignored, although the
// thread that starts it blocks the handled signals.
TEST_F(WatchTest, DaemonStartsWithACleanSignalState) {
  Ini("");
  Request("hang", true);
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);
  int leak = open("/dev/null", O_RDONLY);
  watchkpx::TMainThread t;
  pid_t pid = StartStandIn(t);
  close(leak);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  signal(SIGPIPE, oldPipe);
  ASSERT_GT(pid, 0);

  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line, blocked, ignored;
  while (std::getline(f, line)) {
    if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(7);
    if (line.rfind("SigIgn:", 0) == 0) ignored = line.substr(7);
  }
  // Bits of signals 1 to 31 (the C library keeps its own two real-time
  // signals above them for itself).
  const unsigned long long kClassic = 0x7fffffffULL;
  EXPECT_EQ(0u, std::strtoull(blocked.c_str(), nullptr, 16)) << blocked;
  EXPECT_EQ(0u, std::strtoull(ignored.c_str(), nullptr, 16) & kClassic) << ignored;

  // Its descriptors: the standard three only, although the starter held
  // one open without close-on-exec.
  std::vector<int> fds;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
    closedir(d);
  }
  for (int fd : fds) EXPECT_LT(fd, 3);

  // A second first start while it runs starts nothing.
  watchkpx::DaemonStarted = false;
  watchkpx::DaemonPid = 0;
  watchkpx::StartDaemonOnce(t);
  EXPECT_EQ(pid, watchkpx::DaemonPid.load());
  EXPECT_EQ(pid, StandInPid());
  EXPECT_TRUE(HasLine(Log(), "veltrane is already running"));
}

TEST_F(WatchTest, StuckDaemonIsKilledAndStartedAgain) {
  Ini("SmtpDest=ops@example.org\n");
  Request("hang", true);
  watchkpx::TMainThread t;
  pid_t first = StartStandIn(t);
  ASSERT_GT(first, 0);
  EXPECT_TRUE(HasLine(Log(), root_.Path() + "/usr/bin/veltrane &"));
  EXPECT_TRUE(HasLine(Log(), "ThreadID=" + std::to_string(first)));

  Heartbeat("NOW() - INTERVAL 200 SECOND", 0);
  t.WatchState = watchkpx::kStateCheck;
  watchkpx::WatchTurn(t);
  EXPECT_EQ(watchkpx::kStateAfterKill, t.WatchState);
  EXPECT_TRUE(HasLine(Log(), "Kill " + std::to_string(first)));
  EXPECT_TRUE(WaitFor([&] { return Calls().find("kill " + std::to_string(first)) != std::string::npos; }));
  auto mails = QueuedMails();
  ASSERT_EQ(2u, mails.size());
  EXPECT_EQ(0u, mails[1].rfind("time_diff=", 0));

  // The restart step comes at the 61st change after the kill.
  Seconds(t, 60);
  EXPECT_EQ(watchkpx::kStateAfterKill, t.WatchState);
  EXPECT_EQ(first, watchkpx::DaemonPid.load());
  Seconds(t, 1);
  auto log = Log();
  EXPECT_TRUE(HasLine(log, "WaitProcess ..." + std::to_string(first)));
  EXPECT_TRUE(HasLine(log, "ExitCode=0"));  // its orderly stop after SIGTERM
  EXPECT_TRUE(HasLine(log, root_.Path() + "/usr/bin/veltrane"));
  pid_t second = watchkpx::DaemonPid.load();
  EXPECT_GT(second, 0);
  EXPECT_NE(first, second);
  started_.push_back(second);
  EXPECT_EQ(watchkpx::kStateCounting, t.WatchState);
  EXPECT_EQ(900, t.Countdown);
  EXPECT_TRUE(WaitFor([&] { return StandInPid() == second; }));
}

// A daemon that ignores SIGTERM is killed hard at the restart step: by
// "killall -9 veltrane", and directly by the watchdog when it is its own
// child, so it dies also where killall is missing or misses it.
TEST_F(WatchTest, DaemonThatIgnoresSigtermIsKilledHard) {
  struct Case {
    const char* what;
    bool killallKills;
  } cases[] = {{"killall kills", true}, {"killall misses", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.killallKills)
      WriteScript(stubs_ + "/killall",
                  "#!/bin/sh\necho \"killall $*\" >> \"$QUORVEL_STANDIN_DIR/calls.log\"\nexit 0\n");
    unlink((dir_ + "/calls.log").c_str());
    unlink((root_.LogDir() + "WacthKPX.log").c_str());
    Ini("SmtpDest=ops@example.org\n");
    watchkpx::TMainThread t;
    pid_t first = StuckStandInAfterItsCheck(t);
    ASSERT_GT(first, 0);
    ASSERT_EQ(watchkpx::kStateAfterKill, t.WatchState);
    Seconds(t, 61);
    auto log = Log();
    EXPECT_TRUE(HasLine(log, "ExitCode=-1"));  // the bounded wait ran out
    EXPECT_TRUE(HasLine(log, "Running process: " + std::to_string(first)));
    EXPECT_TRUE(WaitFor([&] { return Calls().find("killall -9 veltrane") != std::string::npos; }));
    EXPECT_EQ(watchkpx::kStateAfterKill, t.WatchState);
    EXPECT_EQ(60, t.Countdown);

    Request("ignore_term", false);
    ASSERT_TRUE(WaitFor([&] { return IsZombieOrGone(first); }));
    Seconds(t, 61);
    log = Log();
    EXPECT_TRUE(HasLine(log, "ExitCode=-9"));
    pid_t second = watchkpx::DaemonPid.load();
    EXPECT_GT(second, 0);
    EXPECT_NE(first, second);
    started_.push_back(second);
    EXPECT_EQ(watchkpx::kStateCounting, t.WatchState);
    // The first stand-in was collected: nothing of it is left.
    EXPECT_TRUE(ProcState(first).empty());
    kill(second, SIGKILL);  // collected in TearDown
  }
}

TEST_F(WatchTest, RestartWithoutAKnownDaemonStartsOne) {
  Ini("");
  watchkpx::TMainThread t;
  t.WatchState = watchkpx::kStateAfterKill;
  t.Countdown = 0;
  Request("hang", true);
  Seconds(t, 1);
  auto log = Log();
  EXPECT_TRUE(HasLine(log, "WaitProcess ...0"));
  EXPECT_TRUE(HasLine(log, "ExitCode=-1"));
  pid_t pid = watchkpx::DaemonPid.load();
  ASSERT_GT(pid, 0);
  started_.push_back(pid);
  EXPECT_EQ(900, t.Countdown);
}

// pidof answers only by ending on its own: code 0 with a pid line is
// "running", code 1 without output is "none"; anything else tells nothing.
TEST(PidofAnswerTest, OnlyAPidofThatEndedOnItsOwnAnswers) {
  using watchkpx::TPresence;
  struct Case {
    bool started, exited;
    int code;
    std::vector<std::string> out;
    TPresence want;
  } cases[] = {
      {true, true, 0, {"4242"}, TPresence::Running},
      {true, true, 0, {"", "4242 4243"}, TPresence::Running},
      {true, true, 1, {}, TPresence::NotRunning},
      {true, true, 1, {""}, TPresence::NotRunning},
      {false, false, -1, {}, TPresence::Unknown},  // could not be started
      {true, false, -1, {}, TPresence::Unknown},   // killed at its bound, or by a signal
      {true, true, 127, {}, TPresence::Unknown},
      {true, true, 2, {}, TPresence::Unknown},
      {true, true, 0, {}, TPresence::Unknown},
      {true, true, 0, {"pidof: error"}, TPresence::Unknown},
      {true, true, 1, {"4242"}, TPresence::Unknown},
  };
  for (const auto& c : cases) {
    watchkpx::TCommandResult r;
    r.Started = c.started;
    r.Exited = c.exited;
    r.Code = c.code;
    auto a = watchkpx::ReadPidofAnswer(r, c.out);
    std::string where = std::to_string(c.code) + (c.out.empty() ? "" : " " + c.out.back());
    EXPECT_EQ(c.want, a.Presence) << where;
    EXPECT_EQ(c.want == TPresence::Running ? c.out.back() : "", a.Line) << where;
  }
  // Our own child that lives runs, whatever pidof said.
  for (auto p : {TPresence::Running, TPresence::NotRunning, TPresence::Unknown}) {
    EXPECT_EQ(TPresence::Running, watchkpx::DaemonPresence(p, true));
    EXPECT_EQ(p, watchkpx::DaemonPresence(p, false));
  }
}

// The ways a real pidof fails to answer, through the command runner.
TEST_F(WatchTest, PidofThatCannotRunIsUnknown) {
  Ini("");
  using watchkpx::TPresence;
  EXPECT_EQ(TPresence::NotRunning, watchkpx::PidofDaemon().Presence);
  for (const char* body : {"exit 127", "kill -9 $$", "echo 4242; exit 3"}) {
    FakePidof(body);
    EXPECT_EQ(TPresence::Unknown, watchkpx::PidofDaemon().Presence) << body;
  }
  std::string empty = root_.Path() + "/empty";
  mkdir(empty.c_str(), 0755);
  setenv("PATH", empty.c_str(), 1);  // no pidof at all
  EXPECT_EQ(TPresence::Unknown, watchkpx::PidofDaemon().Presence);
  EXPECT_TRUE(HasLine(Log(), "Error run pidof: No such file or directory"));
}

// At the check: with no answer from pidof, the watchdog's own daemon, alive,
// is still killed; with no daemon of its own nothing is killed and the next
// check, not the restart step, decides again.
TEST_F(WatchTest, CheckWithoutAPidofAnswer) {
  Ini("SmtpDest=ops@example.org\nWatchDogPeriod=30\n");
  Request("hang", true);
  TestDb::Exec(db_, "DELETE FROM wd_info");
  {
    FakePidof("exit 127");
    watchkpx::TMainThread t;
    t.WatchState = watchkpx::kStateCheck;
    watchkpx::WatchTurn(t);
    EXPECT_EQ(watchkpx::kStateCounting, t.WatchState);
    EXPECT_EQ(30, t.Countdown);
    auto log = Log();
    EXPECT_TRUE(HasLine(log, "pidof veltrane gave no answer: kill skipped until the next check"));
    EXPECT_FALSE(HasLine(log, "veltrane is not running"));
    EXPECT_EQ(std::string::npos, Calls().find("kill "));
  }
  {
    FakePidof("");
    watchkpx::TMainThread t;
    pid_t own = StartStandIn(t);
    ASSERT_GT(own, 0);
    FakePidof("exit 127");
    t.WatchState = watchkpx::kStateCheck;
    watchkpx::WatchTurn(t);
    EXPECT_EQ(watchkpx::kStateAfterKill, t.WatchState);
    EXPECT_EQ(60, t.Countdown);
    EXPECT_TRUE(HasLine(Log(), "Kill " + std::to_string(own)));
    EXPECT_TRUE(WaitFor([&] { return IsZombieOrGone(own); }));  // its orderly stop on SIGTERM
  }
}

// The restart step with a daemon that ignores SIGTERM and a pidof that
// cannot run: the watchdog's own child still lives, so it is killed hard and
// no second daemon starts. Once it is collected, a pidof without an answer
// still starts nothing; the start waits for pidof's "none".
TEST_F(WatchTest, RestartWithoutAPidofAnswerStartsNoSecondDaemon) {
  Ini("SmtpDest=ops@example.org\n");
  watchkpx::TMainThread t;
  pid_t first = StuckStandInAfterItsCheck(t);
  ASSERT_GT(first, 0);
  ASSERT_EQ(watchkpx::kStateAfterKill, t.WatchState);  // SIGTERM sent, and ignored

  FakePidof("exit 127");
  Seconds(t, 61);
  pid_t now = watchkpx::DaemonPid.load();
  if (now > 0 && now != first) started_.push_back(now);
  EXPECT_EQ(first, now);
  EXPECT_EQ(0, kill(first, 0));
  EXPECT_TRUE(HasLine(Log(), "Running process: " + std::to_string(first)));
  EXPECT_EQ(watchkpx::kStateAfterKill, t.WatchState);
  EXPECT_EQ(60, t.Countdown);
  ASSERT_TRUE(WaitFor([&] { return IsZombieOrGone(first); }));

  for (const char* body : {"exit 127", "kill -9 $$"}) {
    FakePidof(body);
    Seconds(t, 61);
    now = watchkpx::DaemonPid.load();
    if (now > 0) started_.push_back(now);
    EXPECT_EQ(0, now) << body;
    EXPECT_EQ(watchkpx::kStateAfterKill, t.WatchState) << body;
    EXPECT_EQ(60, t.Countdown) << body;
  }
  auto log = Log();
  EXPECT_TRUE(HasLine(log, "ExitCode=-9"));
  EXPECT_TRUE(HasLine(log, "pidof veltrane gave no answer: start skipped, tried again in 60 s"));
  EXPECT_FALSE(HasLine(log, root_.Path() + "/usr/bin/veltrane"));

  FakePidof("");
  Seconds(t, 61);
  pid_t second = watchkpx::DaemonPid.load();
  ASSERT_GT(second, 0);
  started_.push_back(second);
  EXPECT_NE(first, second);
  EXPECT_EQ(watchkpx::kStateCounting, t.WatchState);
  EXPECT_EQ(900, t.Countdown);
}

// A first start that pidof cannot clear is put off: the next check tries
// it again and starts the daemon once pidof answers "none", giving it a
// full first interval before its heartbeat is judged.
TEST_F(WatchTest, FirstStartWaitsForAPidofAnswer) {
  Ini("SmtpDest=ops@example.org\n");
  Request("hang", true);
  TestDb::Exec(db_, "DELETE FROM wd_info");
  watchkpx::DaemonStarted = false;
  FakePidof("exit 127");
  watchkpx::TMainThread t;
  t.StartPauseMs = 0;
  watchkpx::StartDaemonOnce(t);
  pid_t pid = watchkpx::DaemonPid.load();
  if (pid > 0) started_.push_back(pid);
  EXPECT_EQ(0, pid);
  EXPECT_FALSE(watchkpx::DaemonStarted.load());
  EXPECT_TRUE(HasLine(Log(), "pidof veltrane gave no answer: start skipped until the next check"));

  // Still no answer at the check: nothing started, the check goes on.
  t.WatchState = watchkpx::kStateCheck;
  watchkpx::WatchTurn(t);
  EXPECT_EQ(0, watchkpx::DaemonPid.load());
  EXPECT_EQ(watchkpx::kStateCounting, t.WatchState);

  FakePidof("");
  t.WatchState = watchkpx::kStateCheck;
  watchkpx::WatchTurn(t);
  pid = watchkpx::DaemonPid.load();
  ASSERT_GT(pid, 0);
  started_.push_back(pid);
  EXPECT_TRUE(watchkpx::DaemonStarted.load());
  EXPECT_EQ(watchkpx::kStateCounting, t.WatchState);
  EXPECT_EQ(900, t.Countdown);
  EXPECT_TRUE(HasLine(Log(), "ThreadID=" + std::to_string(pid)));
}

// ---------------------------------------------------------------------------
// The watch loop on the real clock.

// The loop sleeps to the next second of the precise clock and then reads
// the seconds: a reading that can still show the previous second loses a
// count. Around several second boundaries, the wall clock is never behind
// the precise clock.
TEST(WatchClock, WallClockSecondsNeverLagThePreciseClock) {
  using namespace std::chrono;
  common::SetWallClockForTest({});
  for (int boundary = 0; boundary < 3; ++boundary) {
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() % 1000;
    if (ms < 990) std::this_thread::sleep_for(milliseconds(990 - ms));
    const auto end = steady_clock::now() + milliseconds(30);
    while (steady_clock::now() < end) {
      const std::time_t precise = system_clock::to_time_t(system_clock::now());
      const std::time_t wall = common::NowTime();
      ASSERT_GE(wall, precise) << "boundary " << boundary;
    }
  }
}

// A countdown of N seconds reaches its step N to N + 1 seconds after it
// was set, on the real clock: one lost second shows as a late check.
TEST_F(WatchTest, CountdownOnTheRealClockLosesNoSecond) {
  using namespace std::chrono;
  Heartbeat("NOW()", 0);
  Ini("enabled=0\nWatchDogPeriod=300\n");
  common::SetWallClockForTest({});
  watchkpx::TMainThread t;
  constexpr int kSeconds = 20;
  t.Countdown = kSeconds;
  const auto set = steady_clock::now();
  t.Start();
  auto checked = [&] {
    for (const auto& l : Log())
      if (l.rfind("time_diff=", 0) == 0) return true;
    return false;
  };
  // Polled often enough that the moment of the check is seen within 20 ms.
  ASSERT_TRUE(WaitFor(checked, (kSeconds + 15) * 1000));
  const double took = duration<double>(steady_clock::now() - set).count();
  t.RequestStop();
  t.Join();
  EXPECT_GE(took, kSeconds);
  EXPECT_LE(took, kSeconds + 2);
}

// ---------------------------------------------------------------------------
// watchkpx as a process, with a real SMTP server.

class WatchProgramTest : public WatchTest {
 protected:
  pid_t StartWatchkpx() {
    setenv("QUORVEL_WATCH_FIRST_CHECK", "1", 1);
    pid_t pid = fork();
    if (pid == 0) {
      std::string exe = std::string(QUORVEL_BINARY_DIR) + "/watchkpx";
      execl(exe.c_str(), "watchkpx", static_cast<char*>(nullptr));
      _exit(127);
    }
    unsetenv("QUORVEL_WATCH_FIRST_CHECK");
    return pid;
  }
  int WaitExit(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  int CountPrefix(const std::string& prefix) {
    int n = 0;
    for (const auto& l : Log()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

TEST_F(WatchProgramTest, WatchesTheDaemonMailsAndStopsItOnSigterm) {
  testsupport::SmtpRecorder smtp;
  Ini("WatchDogPeriod=1\nSmtpHostname=127.0.0.1\nSmtpPort=" + std::to_string(smtp.Port()) +
      "\nSmtpFrom=watch@example.org\nSmtpDest=ops@example.org\nSmtpSub=Watchdog\n");
  pid_t wd = StartWatchkpx();
  ASSERT_TRUE(WaitFor([&] { return StandInPid() > 0; }));
  pid_t daemon = StandInPid();
  kill(wd, SIGHUP);  // both ignored
  kill(wd, SIGINT);
  ASSERT_TRUE(WaitFor([&] { return CountPrefix("time_diff=") >= 2; }, 30000));
  ASSERT_TRUE(WaitFor([&] { return !smtp.Messages().empty(); }, 30000));
  auto mail = smtp.Messages()[0].Data;
  EXPECT_NE(std::string::npos, mail.find("Subject: Watchdog"));
  EXPECT_NE(std::string::npos, mail.find("Start watchkpx, 1.sqlsel OK"));
  EXPECT_EQ(0, kill(daemon, 0));  // fresh heartbeats: left alone

  kill(wd, SIGTERM);
  EXPECT_EQ(0, WaitExit(wd));
  auto log = Log();
  EXPECT_TRUE(HasLine(log, "End program"));
  EXPECT_TRUE(HasLine(log, "Kill " + std::to_string(daemon)));
  EXPECT_TRUE(HasLine(log, "ThreadID=" + std::to_string(daemon)));
  EXPECT_TRUE(HasLine(log, "PID : " + std::to_string(daemon)));
  // The stand-in ends on the SIGTERM the kill stub passes on.
  EXPECT_TRUE(WaitFor([&] { return IsZombieOrGone(daemon); }));
}

TEST_F(WatchProgramTest, DatabaseDownReplacesTheWatchButStartsTheDaemonOnce) {
  root_.WriteIni(TestDb::IniDatabaseSection("no_such_database_wd") + "\n");
  pid_t wd = StartWatchkpx();
  ASSERT_TRUE(WaitFor([&] { return CountPrefix("Watch KPX Start") >= 3; }, 30000));
  pid_t daemon = StandInPid();
  EXPECT_EQ(1, CountPrefix("ThreadID="));
  EXPECT_GE(CountPrefix("Error SqlSel  MySql server may be down!"), 2);
  kill(wd, SIGTERM);
  EXPECT_EQ(0, WaitExit(wd));
  EXPECT_TRUE(HasLine(Log(), "Kill " + std::to_string(daemon)));
  EXPECT_TRUE(WaitFor([&] { return IsZombieOrGone(daemon); }));
}

// A refused login: the server's reason follows the connect error, the
// password does not show.
TEST_F(WatchProgramTest, RefusedLoginSaysWhyWithoutThePassword) {
  const std::string user = TestDb::CreateLoginUser(db_, "w_");
  ASSERT_FALSE(user.empty()) << TestDb::LastError();
  const std::string pw = "Wrong-pw-7";
  root_.WriteIni("[Database]\nServer=localhost\nUser=" + user + "\nPassword=" + pw +
                 "\nName=" + db_ + "\n");
  pid_t wd = StartWatchkpx();
  EXPECT_TRUE(WaitFor([&] { return CountPrefix("ERR connect mysql - Sock=NIL") >= 1; }, 30000));
  kill(wd, SIGTERM);
  EXPECT_EQ(0, WaitExit(wd));
  TestDb::Exec(db_, "DROP USER '" + user + "'@'localhost'");
  auto log = Log();
  auto at = std::find(log.begin(), log.end(), "ERR connect mysql - Sock=NIL");
  ASSERT_TRUE(at != log.end() && at + 1 != log.end());
  EXPECT_EQ(at[1], "Access denied for user '" + user + "'@'localhost' (using password: YES)");
  EXPECT_EQ(std::string::npos, root_.ReadLog("WacthKPX.log").find(pw));
}

TEST_F(WatchProgramTest, SigtermBeforeAnyDaemonKillsNothing) {
  Ini("");
  // A daemon path that cannot be run: nothing is started.
  unlink((root_.BinDir() + "veltrane").c_str());
  pid_t wd = StartWatchkpx();
  ASSERT_TRUE(WaitFor([&] { return CountPrefix("ThreadID=") >= 1; }));
  kill(wd, SIGTERM);
  EXPECT_EQ(0, WaitExit(wd));
  auto log = Log();
  EXPECT_TRUE(HasLine(log, "ThreadID=0"));
  EXPECT_TRUE(HasLine(log, "End program"));
  EXPECT_EQ(0, CountPrefix("Kill "));
}

// A daemon already runs (not the watchdog's child) and PATH holds no pidof:
// the watchdog starts no second one.
TEST_F(WatchProgramTest, NoPidofOnPathStartsNoSecondDaemon) {
  Ini("");
  std::string bin = root_.Path() + "/nopidof";
  mkdir(bin.c_str(), 0755);
  for (const char* name : {"kill", "killall"})
    ASSERT_EQ(0, symlink((stubs_ + "/" + name).c_str(), (bin + "/" + name).c_str()));
  for (const char* name : {"cat", "grep"})
    ASSERT_EQ(0, symlink((std::string("/bin/") + name).c_str(), (bin + "/" + name).c_str()));
  setenv("PATH", bin.c_str(), 1);

  pid_t outside = fork();
  if (outside == 0) {
    std::string exe = root_.BinDir() + "veltrane";
    execl(exe.c_str(), "veltrane", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(outside, 0);
  started_.push_back(outside);
  ASSERT_TRUE(WaitFor([&] { return StandInPid() == outside; }));

  pid_t wd = StartWatchkpx();
  // The first check comes a second after the start.
  ASSERT_TRUE(WaitFor([&] { return CountPrefix("time_diff=") >= 1; }, 30000));
  kill(wd, SIGTERM);
  EXPECT_EQ(0, WaitExit(wd));
  EXPECT_EQ(0, CountPrefix("ThreadID="));
  EXPECT_GE(CountPrefix("pidof veltrane gave no answer: start skipped until the next check"), 1);
  EXPECT_EQ(outside, StandInPid());
  EXPECT_EQ(0, kill(outside, 0));  // not the watchdog's to kill
}

}  // namespace
