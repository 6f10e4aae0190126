// The root password tool through a pseudo-terminal, against the test server.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include "common/sql_literals.h"
#include "pswsetup/password_rules.h"
#include "support/test_env.h"

namespace {

using testsupport::TempRoot;
using testsupport::TestDb;

TEST(PasswordRules, DigitsAndCapitalsAToZOnlyCount) {
  struct Case {
    const char* password;
    bool valid;
  } cases[] = {
      {"Abcdefghi1", true},         {"Abcdefgh1", false},         {"abcdefghi1", false},
      {"ABCDEFGHIJ", false},        {"\xc3\x81" "bcdefghi1", false},  // accented capital
      {"\xd9\xa1" "Abcdefghi", false},  // an Arabic-Indic digit
      {"A1\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f", true}, {"", false}};
  for (const auto& c : cases)
    EXPECT_EQ(c.valid, pswsetup::IsValidRootPassword(c.password)) << c.password;
}

// Whether pid is off the processor in a read of its standard input. The
// kernel answers /proc/<pid>/syscall only once the process is really off
// the processor, so a program about to sleep does not count yet.
bool WaitsForAKey(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
  std::string nr, fd;
  f >> nr >> fd;
  return nr == std::to_string(SYS_read) && fd == "0x0";
}

// How often pid has gone to sleep so far; -1 when it is gone.
long Sleeps(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = "voluntary_ctxt_switches:";
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

const std::string kHeader =
    "Enter the password for the root user with the highest authority\r\n"
    "Password must contain at least 10 characters,\r\n"
    "at least one number,  at least one capital letter\r\n"
    "\r\n";

// pswsetup on the slave side of a pseudo-terminal; the test types on the
// master side and keeps a slave descriptor to look at the terminal's modes.
//
// As a job (asJob), a small shell stands between: it holds the session and
// runs pswsetup in a foreground process group of its own, as a login shell
// does. Only then does a stop signal really stop it (the kernel discards
// Ctrl-Z's stop in an orphaned process group), and the shell reports every
// stop, continue and end of pswsetup, as waitpid gives them, on a pipe.
class PtyRun {
 public:
  explicit PtyRun(const std::map<std::string, std::string>& env = {}, bool asJob = false) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    std::string name = ptsname(master_);
    slave_ = open(name.c_str(), O_RDWR | O_NOCTTY);
    shellModes_ = Modes();
    int events[2] = {-1, -1};
    if (asJob && pipe(events) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      int fd = open(name.c_str(), O_RDWR);  // becomes the controlling terminal
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::string exe = std::string(QUORVEL_BINARY_DIR) + "/pswsetup";
      if (asJob) RunAsJob(exe, events[1]);
      execl(exe.c_str(), "pswsetup", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (asJob) {
      close(events[1]);
      events_ = events[0];
      if (!ReadEvent(&job_)) job_ = -1;
    }
  }
  ~PtyRun() {
    if (job_ > 0) kill(job_, SIGKILL);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (events_ >= 0) close(events_);
    close(master_);
    close(slave_);
  }
  // As a job: pswsetup's process, and the next wait status the shell saw
  // (-1 when none came in time).
  pid_t Job() const { return job_; }
  int NextStatus() {
    int status = -1;
    return ReadEvent(&status) ? status : -1;
  }
  // pswsetup's process: the job, or the session leader itself.
  pid_t Program() const { return job_ > 0 ? job_ : pid_; }
  // Types a key that raises a signal (Ctrl-Z, say) while pswsetup waits for
  // a key, and waits until its handler has run: the signal wakes pswsetup,
  // and it sleeps again (in the handler or back in the read) before it waits
  // for a key once more. False when that did not happen in time.
  bool TypeSignalKey(const std::string& key, int ms = 10000) {
    auto until = [ms](auto ok) {
      for (int i = 0; i < ms / 10 && !ok(); ++i) usleep(10000);
      return ok();
    };
    if (!until([&] { return WaitsForAKey(Program()); })) return false;
    const long before = Sleeps(Program());
    Type(key);
    return until([&] { return Sleeps(Program()) > before && WaitsForAKey(Program()); });
  }
  // Waits until the terminal's modes satisfy ok.
  template <class F>
  bool ModesBecome(F ok, int ms = 10000) {
    for (int i = 0; i < ms / 10; ++i) {
      if (ok(Modes())) return true;
      usleep(10000);
    }
    return ok(Modes());
  }
  // The modes the terminal had before pswsetup: what a shell sets when it
  // takes the terminal back.
  void SetShellModes() { tcsetattr(slave_, TCSANOW, &shellModes_); }
  void Type(const std::string& keys) { ASSERT_EQ(ssize_t(keys.size()), write(master_, keys.data(), keys.size())); }
  // Reads until the output from the current position on holds text.
  bool ReadUntil(const std::string& text, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto at = out_.find(text, pos_);
      if (at != std::string::npos) {
        pos_ = at + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[512];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) out_.append(buf, static_cast<size_t>(n));
    }
  }
  // Exit code (128 + signal for a signal), reading what it still writes.
  int Wait() {
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        job_ = -1;  // a job ends before its shell
        ReadUntil("\x01never", 100);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ReadUntil("\x01never", 20);
    }
    return -1;
  }
  const std::string& Output() const { return out_; }
  termios Modes() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }

 private:
  // The shell's side (in the forked child): runs pswsetup in the foreground,
  // reports its pid and then each of its wait statuses, and ends as it ended.
  [[noreturn]] static void RunAsJob(const std::string& exe, int events) {
    pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      signal(SIGTTOU, SIG_IGN);
      tcsetpgrp(0, getpid());
      signal(SIGTTOU, SIG_DFL);
      execl(exe.c_str(), "pswsetup", static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(job, job);
    if (write(events, &job, sizeof job) != sizeof job) _exit(126);
    for (;;) {
      int status = 0;
      pid_t w = waitpid(job, &status, WUNTRACED | WCONTINUED);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) _exit(126);
      if (write(events, &status, sizeof status) != sizeof status) _exit(126);
      if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
      if (WIFSIGNALED(status)) _exit(128 + WTERMSIG(status));
    }
  }
  bool ReadEvent(int* value, int ms = 10000) {
    pollfd p{events_, POLLIN, 0};
    if (events_ < 0 || poll(&p, 1, ms) <= 0) return false;
    return read(events_, value, sizeof *value) == sizeof *value;
  }

  int master_ = -1, slave_ = -1, events_ = -1;
  pid_t pid_ = -1, job_ = -1;
  termios shellModes_{};
  std::string out_;
  size_t pos_ = 0;
};

class PswSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVEL_REQUIRE_TEST_DB();
    db_ = TestDb::CreateDatabaseForTest();
    root_.WriteIni(TestDb::IniDatabaseSection(db_));
  }
  std::string Users() { return TestDb::Value(db_, "SELECT count(*) FROM users"); }
  TempRoot root_;
  std::string db_;
};

TEST_F(PswSetupTest, AsksUntilBothEntriesAreEqualAndValidThenStoresTheHash) {
  const std::string password = "Pa\"ss\\word12";
  PtyRun run;
  ASSERT_TRUE(run.ReadUntil(kHeader + "Password: "));
  // Backspace does not delete: it is one more character of the entry.
  run.Type("Abcdefghi12\x7f\r");
  ASSERT_TRUE(run.ReadUntil("*************\r\nRepeat password: "));
  run.Type("Abcdefghi12\r");
  ASSERT_TRUE(run.ReadUntil("************ \r\nBoth fields must be the same.\r\nPassword: "));
  // As long, both valid, but different.
  run.Type("Abcdefghi12\r");
  ASSERT_TRUE(run.ReadUntil("Repeat password: "));
  run.Type("Abcdefghi21\r");
  ASSERT_TRUE(run.ReadUntil("************ \r\nBoth fields must be the same.\r\nPassword: "));
  // Equal, but nine characters; then equal and empty.
  run.Type("Abcdefgh1\r");
  ASSERT_TRUE(run.ReadUntil("Repeat password: "));
  run.Type("Abcdefgh1\r");
  ASSERT_TRUE(run.ReadUntil(" \r\nInvalid password.\r\nPassword: "));
  run.Type("\r");
  ASSERT_TRUE(run.ReadUntil("*\r\nRepeat password: "));
  run.Type("\n");  // line feed ends an entry too
  ASSERT_TRUE(run.ReadUntil("* \r\nInvalid password.\r\nPassword: "));
  run.Type(password + "\r");
  ASSERT_TRUE(run.ReadUntil("Repeat password: "));
  run.Type(password + "\r");
  EXPECT_EQ(0, run.Wait());
  EXPECT_EQ(std::string::npos, run.Output().find(password));

  auto rows = TestDb::Query(db_, "SELECT user_id, company_id, username, password, rights, "
                                 "password = PASSWORD(" + common::QuoteSql(password) +
                                 ") FROM users");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ((std::vector<std::string>{"2", "0", "root"}),
            std::vector<std::string>(rows[0].begin(), rows[0].begin() + 3));
  EXPECT_EQ("0", rows[0][4]);
  EXPECT_EQ("1", rows[0][5]);
  // The terminal is back in its modes.
  termios t = run.Modes();
  EXPECT_TRUE(t.c_lflag & ECHO);
  EXPECT_TRUE(t.c_lflag & ICANON);
  EXPECT_EQ(std::string::npos, root_.ReadLog("WacthKPX.log").find("word12"));
}

TEST_F(PswSetupTest, EntriesKeepTheirFirst254Characters) {
  std::string longer = "A1" + std::string(300, 'x');
  PtyRun run;
  ASSERT_TRUE(run.ReadUntil("Password: "));
  run.Type(longer + "\r");
  ASSERT_TRUE(run.ReadUntil(std::string(301, '*') + "*\r\nRepeat password: "));
  // Equal in their first 254 characters: accepted.
  run.Type(longer.substr(0, 254) + "yyy\r");
  EXPECT_EQ(0, run.Wait());
  EXPECT_EQ("1", TestDb::Value(db_, "SELECT password = PASSWORD(" +
                                        common::QuoteSql(longer.substr(0, 254)) + ") FROM users"));
}

TEST_F(PswSetupTest, ExistingRootUserEndsAtOnceAndSilently) {
  ASSERT_TRUE(TestDb::Exec(db_, "INSERT INTO users (user_id, username, password) "
                                "VALUES (7, 'root', 'x')"));
  PtyRun run;
  EXPECT_EQ(0, run.Wait());
  EXPECT_EQ("", run.Output());
  EXPECT_EQ("1", Users());
}

TEST_F(PswSetupTest, InterruptAndQuitRestoreTheTerminal) {
  struct Case {
    const char* key;
    int signal;
  } cases[] = {{"\x03", SIGINT}, {"\x1c", SIGQUIT}};  // Ctrl-C, Ctrl-backslash
  for (const auto& c : cases) {
    PtyRun run;
    ASSERT_TRUE(run.ReadUntil("Password: ")) << c.signal;
    EXPECT_FALSE(run.Modes().c_lflag & ECHO);
    EXPECT_FALSE(run.Modes().c_iflag & ICRNL);
    run.Type(std::string("Abc") + c.key);
    EXPECT_EQ(128 + c.signal, run.Wait());
    termios t = run.Modes();
    EXPECT_TRUE(t.c_lflag & ECHO) << c.signal;
    EXPECT_TRUE(t.c_lflag & ICANON) << c.signal;
    EXPECT_TRUE(t.c_iflag & ICRNL) << c.signal;
  }
  EXPECT_EQ("0", Users());
}

// Stopped and continued in the middle of an entry, the password stays
// hidden: stopped from the keyboard, the terminal is in its own modes while
// the shell has it; stopped by SIGSTOP, the shell sets its modes itself. In
// both, the keys typed after the continue are read raw and shown as "*".
TEST_F(PswSetupTest, StopAndContinueKeepThePasswordHidden) {
  struct Case {
    const char* what;
    bool ctrlZ;
  } cases[] = {{"Ctrl-Z", true}, {"SIGSTOP", false}};
  for (const auto& c : cases) {
    PtyRun run({}, true);
    ASSERT_GT(run.Job(), 0) << c.what;
    ASSERT_TRUE(run.ReadUntil("Password: ")) << c.what;
    run.Type("Abc");
    ASSERT_TRUE(run.ReadUntil("***")) << c.what;
    if (c.ctrlZ) {
      run.Type("\x1a");
    } else {
      kill(run.Job(), SIGSTOP);
    }
    int status = run.NextStatus();
    ASSERT_TRUE(status != -1 && WIFSTOPPED(status)) << c.what;
    if (c.ctrlZ) {
      termios t = run.Modes();
      EXPECT_TRUE(t.c_lflag & ECHO) << c.what;
      EXPECT_TRUE(t.c_lflag & ICANON) << c.what;
      EXPECT_TRUE(t.c_iflag & ICRNL) << c.what;
    } else {
      run.SetShellModes();
    }
    kill(run.Job(), SIGCONT);  // as "fg" does
    status = run.NextStatus();
    ASSERT_TRUE(status != -1 && WIFCONTINUED(status)) << c.what;
    ASSERT_TRUE(run.ModesBecome([](const termios& t) {
      return !(t.c_lflag & (ECHO | ICANON)) && !(t.c_iflag & ICRNL);
    })) << c.what;
    run.Type("Defgh12\r");
    ASSERT_TRUE(run.ReadUntil("********\r\nRepeat password: ")) << c.what;
    run.Type("AbcDefgh12\r");
    EXPECT_EQ(0, run.Wait()) << c.what;
    EXPECT_EQ(std::string::npos, run.Output().find("Defgh")) << c.what;
    EXPECT_EQ("1", TestDb::Value(db_, "SELECT count(*) FROM users WHERE password = "
                                      "PASSWORD('AbcDefgh12')")) << c.what;
    termios t = run.Modes();
    EXPECT_TRUE(t.c_lflag & ECHO) << c.what;
    ASSERT_TRUE(TestDb::Exec(db_, "DELETE FROM users"));
  }
}

// As the leader of its session (ssh -t, docker exec -it, exec) nothing can
// stop pswsetup: its process group is orphaned and the kernel discards the
// stop of Ctrl-Z. The dialogue goes on at once, and still raw: the keys
// typed after Ctrl-Z and the whole repeat entry show as "*" only.
TEST_F(PswSetupTest, CtrlZWithoutAJobShellKeepsThePasswordHidden) {
  PtyRun run;
  ASSERT_TRUE(run.ReadUntil("Password: "));
  run.Type("Abc");
  ASSERT_TRUE(run.ReadUntil("***"));
  ASSERT_TRUE(run.TypeSignalKey("\x1a"));
  termios t = run.Modes();
  EXPECT_FALSE(t.c_lflag & (ECHO | ICANON));
  EXPECT_FALSE(t.c_iflag & ICRNL);
  run.Type("Defgh12\r");
  ASSERT_TRUE(run.ReadUntil("********\r\nRepeat password: "));
  run.Type("AbcDefgh12\r");
  EXPECT_EQ(0, run.Wait());
  EXPECT_EQ(std::string::npos, run.Output().find("Defgh")) << run.Output();
  EXPECT_EQ("1", TestDb::Value(db_, "SELECT count(*) FROM users WHERE username = 'root' "
                                    "AND password = PASSWORD('AbcDefgh12')"));
  t = run.Modes();
  EXPECT_TRUE(t.c_lflag & ECHO);
  EXPECT_TRUE(t.c_lflag & ICANON);
}

TEST_F(PswSetupTest, EndOfInputEndsWithAMessage) {
  int out[2];
  ASSERT_EQ(0, pipe(out));
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    std::string exe = std::string(QUORVEL_BINARY_DIR) + "/pswsetup";
    execl(exe.c_str(), "pswsetup", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(1, WEXITSTATUS(status));
  EXPECT_NE(std::string::npos, text.find("Input ended, the root user was not created."));
  EXPECT_EQ("0", Users());
}

// A refused login: the log gives the server's reason after the connect
// error, and neither the database password nor the typed one.
TEST_F(PswSetupTest, RefusedLoginSaysWhyInTheLog) {
  const std::string user = TestDb::CreateLoginUser(db_, "p_");
  ASSERT_FALSE(user.empty()) << TestDb::LastError();
  const std::string pw = "Wrong-pw-7";
  root_.WriteIni("[Database]\nServer=localhost\nUser=" + user + "\nPassword=" + pw +
                 "\nName=" + db_ + "\n");
  PtyRun run;
  ASSERT_TRUE(run.ReadUntil("Password: "));
  run.Type("Abcdefghi1\r");
  ASSERT_TRUE(run.ReadUntil("Repeat password: "));
  run.Type("Abcdefghi1\r");
  EXPECT_EQ(1, run.Wait());
  TestDb::Exec(db_, "DROP USER '" + user + "'@'localhost'");
  EXPECT_NE(std::string::npos, run.Output().find("The root user was not created"));
  auto lines = root_.LogLines("WacthKPX.log");
  auto at = std::find(lines.begin(), lines.end(), "ERR connect mysql - Sock=NIL");
  ASSERT_TRUE(at != lines.end() && at + 1 != lines.end());
  EXPECT_EQ(at[1], "Access denied for user '" + user + "'@'localhost' (using password: YES)");
  std::string log = root_.ReadLog("WacthKPX.log");
  EXPECT_EQ(std::string::npos, log.find(pw));
  EXPECT_EQ(std::string::npos, log.find("Abcdefghi1"));
}

// The dialogue runs, but nothing could be stored: a message and a nonzero
// exit instead of the silent success the insert would otherwise report.
TEST_F(PswSetupTest, NotStoredIsAFailure) {
  struct Case {
    const char* what;
    bool serverDown;
  } cases[] = {{"server stopped", true}, {"user id 2 taken", false}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.serverDown) {
      env["MYSQL_UNIX_PORT"] = root_.Path() + "/no.sock";
      env["MYSQL_TCP_PORT"] = "1";
    } else {
      ASSERT_TRUE(TestDb::Exec(db_, "INSERT INTO users (user_id, username) VALUES (2, 'admin')"));
    }
    PtyRun run(env);
    ASSERT_TRUE(run.ReadUntil("Password: ")) << c.what;
    run.Type("Abcdefghi1\r");
    ASSERT_TRUE(run.ReadUntil("Repeat password: ")) << c.what;
    run.Type("Abcdefghi1\r");
    EXPECT_EQ(1, run.Wait()) << c.what;
    EXPECT_NE(std::string::npos, run.Output().find("The root user was not created")) << c.what;
    EXPECT_EQ("0", TestDb::Value(db_, "SELECT count(*) FROM users WHERE username='root'"));
  }
  std::string log = root_.ReadLog("WacthKPX.log");
  EXPECT_NE(std::string::npos, log.find("ERR connect mysql - Sock=NIL"));
  EXPECT_NE(std::string::npos, log.find("ERR insert root user"));
  EXPECT_EQ(std::string::npos, log.find("Abcdefghi1"));
  EXPECT_EQ(std::string::npos, log.find("DB connect OK"));
  EXPECT_FALSE(testsupport::FileExists(root_.IniBakPath()));
}

}  // namespace
