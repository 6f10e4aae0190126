// The control command interpreter over the real control port on loopback,
// with a temporary configuration file. A thread plays the daemon's main
// thread and worker: it steps the port and runs each received line through
// ExecuteControlCommand, whose replies go back through SendControlLine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ini_file.h"
#include "monitor/alerting_tables.h"
#include "monitor/control_commands.h"
#include "monitor/control_port.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"
#include "notify/message_rings.h"
#include "support/daemon_process.h"
#include "support/test_env.h"

namespace veltrane {
namespace {

using testsupport::TempRoot;

const char* const kIni =
    "[Database]\nServer=localhost\nUser=root\nPassword=dbsecret\nName=quorvel\n\n"
    "[Monitoring]\nSnmpAttempt=3\ndaily_report_from=6:00\n\n"
    "[WarningCfg]\nSmtpHostname=mail.example.org\nSmtpPsw=mailsecret\nSmtpSub=Alarm\n";

// Sets or clears the immutable flag: even root cannot replace such a file.
bool SetImmutable(const std::string& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

class ControlCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.WriteIni(kIni);
    ::setenv("QUORVEL_CONTROL_PORT", std::to_string(testsupport::FreeTcpPort()).c_str(), 1);
    PollSlotCount.store(0);
    SmsQueue.Reset();
    w_.Status = stStartDelay;
    ASSERT_TRUE(OpenControlPort());
    server_ = std::thread([this] {
      while (!stop_.load()) {
        std::string line;
        ControlPortStep(line);
        if (line.empty()) continue;
        std::lock_guard<std::mutex> g(workerLock_);
        ExecuteControlCommand(w_, line);
      }
    });
    client_ = testsupport::ConnectLoopback(DaemonControlPort().Port());
    ASSERT_GE(client_, 0);
    ASSERT_NE(testsupport::ReadUntil(client_, "Veltrane connect\r\n").find("Veltrane connect"),
              std::string::npos);
  }
  void TearDown() override {
    stop_.store(true);
    if (client_ >= 0) ::close(client_);  // ends the port's receive wait
    if (server_.joinable()) server_.join();
    CloseControlPort();
    SmsQueue.Reset();
    ::unsetenv("QUORVEL_CONTROL_PORT");
  }

  // The reply to one line, "" when there is none: a marker line follows it,
  // and whatever arrives before the marker's reply belongs to the line.
  std::string Ask(const std::string& line) {
    testsupport::SendLine(client_, line);
    testsupport::SendLine(client_, "get marker");
    std::string text = pending_ + testsupport::ReadUntil(client_, "marker \r\n");
    const size_t end = text.find("marker \r\n");
    EXPECT_NE(end, std::string::npos) << "no answer to the marker after: " << line;
    if (end == std::string::npos) return "?";
    pending_ = text.substr(end + 9);
    std::string reply = text.substr(0, end);
    if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\r\n") == 0)
      reply.resize(reply.size() - 2);
    return reply;
  }

  std::string Ini() const { return root_.ReadIni(); }
  std::string Key(const std::string& section, const std::string& key) const {
    return common::TIniFile(root_.IniPath()).ReadString(section, key, "<none>");
  }

  TempRoot root_;
  TMainThread w_;
  std::mutex workerLock_;
  std::atomic<bool> stop_{false};
  std::thread server_;
  int client_ = -1;
  std::string pending_;
};

TEST_F(ControlCommands, GetAndSetLinesIncludingHostileSpellings) {
  const std::string nul("\0", 1);
  struct Case {
    std::string line;
    std::string reply;    // "" for none
    const char* section;  // a key whose value is checked afterwards (null: the file unchanged)
    const char* key;
    const char* value;
  } cases[] = {
      {"get stat_mon;num_mon_station;num_thread", "stat_mon 1;num_mon_station 0;num_thread 0"},
      {"get WarningCfg.SmtpHostname;Database.Password",
       "WarningCfg.SmtpHostname mail.example.org;Database.Password "},
      {"get Monitoring.daily_report_from", "Monitoring.daily_report_from 6:00"},
      {"get Monitoring.SnmpAttempt", "Monitoring.SnmpAttempt "},
      {"get Monitoring.Daily_Report_From", "Monitoring.Daily_Report_From "},
      {"get WarningCfg.smtppsw;WarningCfg.SMTPPSW", "WarningCfg.smtppsw ;WarningCfg.SMTPPSW "},
      {"get database.Server", "database.Server "},
      {"get foo", "foo "},
      {"get ", ""},
      {"get a;;b", "a ; ;b "},
      {"get \tWarningCfg.SmtpHostname\t;", "WarningCfg.SmtpHostname mail.example.org"},
      {"get WarningCfg .SmtpHostname", "WarningCfg .SmtpHostname mail.example.org"},
      {"get Warning\tCfg.SmtpHostname", "Warning\tCfg.SmtpHostname "},
      {"get WarningCfg.SmtpPsw" + nul, "WarningCfg.SmtpPsw "},
      // Writes the filter allows; the echo keeps the client's spelling.
      {"set WarningCfg.log_trap 1", "WarningCfg.log_trap 1", "WarningCfg", "log_trap", "1"},
      {"set WarningCfg.SmtpSub Alarm from site 7", "WarningCfg.SmtpSub Alarm from site 7",
       "WarningCfg", "SmtpSub", "Alarm from site 7"},
      {"set Monitoring.daily_report_to 22:00", "Monitoring.daily_report_to 22:00", "Monitoring",
       "daily_report_to", "22:00"},
      {"set Report.v1.2 x", "Report.v1.2 x", "Report", "v1.2", "x"},
      // A password is written but never echoed, however the key is spelt.
      {"set WarningCfg.SmtpPsw\t secret", "WarningCfg.SmtpPsw\t ", "WarningCfg", "SmtpPsw",
       "secret"},
      {"set WarningCfg.SMTPPSW other", "WarningCfg.SMTPPSW ", "WarningCfg", "SmtpPsw", "other"},
      // Refused by the filter: echoed, nothing written.
      {"set Database.Server x", "Database.Server x"},
      {"set \tDatabase.Server x", "\tDatabase.Server x"},
      {"set database.Server x", "database.Server x"},
      {"set Database" + nul + ".Server x", "Database" + nul + ".Server x"},
      {"set Monitoring.Daily_Report_From 7:00", "Monitoring.Daily_Report_From 7:00"},
      {"set Monitoring.SnmpAttempt 9", "Monitoring.SnmpAttempt 9"},
      // A name the file cannot hold: echoed without its value (it may be a
      // password key in disguise), nothing written.
      {"set WarningCfg.SmtpPsw" + nul + "x NewPw", "WarningCfg.SmtpPsw" + nul + "x "},
      {"set WarningCfg.Smtp\x01Psw NewPw", "WarningCfg.Smtp\x01Psw "},
      {"set WarningCfg.SmtpPsw=x NewPw", "WarningCfg.SmtpPsw=x "},
      {"set WarningCfg.log=trap 1", "WarningCfg.log=trap "},
      {"set [WarningCfg].x 1", "[WarningCfg].x "},
      {"set Warning\x01" "Cfg.x 1", "Warning\x01" "Cfg.x "},
      {"set .x 1", ".x "},
      {"set WarningCfg. 1", "WarningCfg. "},
      // Other verbs and shapes.
      {"set word value", "error"},
      {"set word", ""},
      {"set start_mon 2", ""},
      {"a", ""},
      {"frob x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    const std::string before = Ini();
    EXPECT_EQ(Ask(c.line), c.reply);
    if (c.section)
      EXPECT_EQ(Key(c.section, c.key), c.value);
    else
      EXPECT_EQ(Ini(), before);
  }
  EXPECT_EQ(Key("Database", "Server"), "localhost");
  EXPECT_EQ(Key("Monitoring", "daily_report_from"), "6:00");
  EXPECT_FALSE(w_.ForceStart);
  EXPECT_EQ(Ask("set start_mon 1"), "start_mon 1");
  {
    std::lock_guard<std::mutex> g(workerLock_);
    EXPECT_TRUE(w_.ForceStart);
  }
  // Neither password value ever reached the wire log.
  const std::string tcpLog = root_.ReadLog("quorveltcp.log");
  for (const char* secret : {"secret", "other", "mailsecret", "dbsecret", "NewPw"})
    EXPECT_EQ(tcpLog.find(secret), std::string::npos) << secret;
}

TEST_F(ControlCommands, FileThatCannotBeWrittenGetsNoReply) {
  const bool immutable = ::geteuid() == 0;
  if (immutable) {
    if (!SetImmutable(root_.IniPath(), true)) GTEST_SKIP() << "no immutable files here";
  } else {
    ::chmod((root_.Path() + "/etc").c_str(), 0555);
    ::chmod(root_.IniPath().c_str(), 0444);
  }
  EXPECT_EQ(Ask("set WarningCfg.log_trap 1"), "");
  EXPECT_EQ(Ask("set WarningCfg.SmtpPsw x"), "");
  EXPECT_EQ(Ask("get WarningCfg.SmtpHostname"), "WarningCfg.SmtpHostname mail.example.org");
  if (immutable)
    SetImmutable(root_.IniPath(), false);
  else
    ::chmod((root_.Path() + "/etc").c_str(), 0755);
  EXPECT_EQ(Ini(), kIni);
  EXPECT_EQ(testsupport::CountLines(root_.RunningLog(),
                                    "ERR write " + root_.IniPath() + " key WarningCfg.log_trap"),
            1);
}

TEST_F(ControlCommands, SendSmsReachesTheRing) {
  // Before the companies are loaded nothing is queued.
  EXPECT_EQ(Ask("set send_sms 600111222 7 Hello"), "");
  EXPECT_EQ(SmsQueue.Waiting(), 0);
  {
    std::lock_guard<std::mutex> g(workerLock_);
    w_.Companies.assign(CompaniesColumns().size(), {});
    for (auto [id, host, port] : {std::tuple{"7", "10.0.0.9", "6000"}, {"0", "10.0.0.10", "7000"}}) {
      w_.Companies[ccCompanyId].push_back(id);
      w_.Companies[ccSmsHostname].push_back(host);
      w_.Companies[ccSmsPort].push_back(port);
    }
  }
  struct Case {
    const char* line;
    const char* reply;
    const char* text;  // the entry queued, when one is
    const char* number;
    const char* modem;
  } cases[] = {
      {"set send_sms +420600111222 007 Link down at C:\\site 4", "OK", "Link down at C:/site 4",
       "+420600111222", "10.0.0.9"},
      {"set send_sms 600111222 abc Hi", "OK", "Hi", "600111222", "10.0.0.10"},  // company 0
      {"set send_sms 600111222 8 Hi", ""},     // no such company
      {"set send_sms *100#*2 7 Credit", "OK", "Credit", "*100#*2", "10.0.0.9"},  // as the SMS sender takes it
      {"set send_sms 6001\"11 7 Hi", ""},      // not a phone number
      {"set send_sms 42+1 7 Hi", ""},          // "+" only in front, for every SMS
      {"set send_sms 600111222 7 ", ""},       // empty text
      {"set send_sms 600111222 7", ""},        // no text at all
      {"set send_sms 600111222", ""},
  };
  int queued = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Ask(c.line), c.reply);
    if (!*c.reply) {
      EXPECT_EQ(SmsQueue.Waiting(), queued);
      continue;
    }
    ASSERT_EQ(SmsQueue.Waiting(), queued + 1);
    const TDefVyslZprava& m = SmsQueue.Entries[static_cast<size_t>(queued)];
    EXPECT_EQ(m.Text, c.text);
    EXPECT_EQ(m.Number, c.number);
    EXPECT_EQ(m.ModemIp, c.modem);
    ++queued;
  }
  EXPECT_EQ(SmsQueue.Entries[0].ModemPort, "6000");
  // A full ring takes nothing more and no "OK" is sent.
  while (AddSms("x", "1", "h", "1")) {
  }
  EXPECT_EQ(Ask("set send_sms 600111222 7 One more"), "");
  EXPECT_EQ(SmsQueue.Waiting(), kRingSize - 1);
  EXPECT_TRUE(testsupport::HasLine(root_.RunningLog(), "send_sms not queued: SMS queue full"));
}

TEST(ControlCommandsDaemon, StateDuringTheStartDelay) {
  TempRoot root;
  root.WriteIni("[Monitoring]\nStartDelay=30000\n");
  testsupport::Daemon d(testsupport::FreeTcpPort());
  int s = d.Connect();
  ASSERT_GE(s, 0);
  testsupport::ReadUntil(s, "Veltrane connect");
  // The control port answers from the start; the worker enters its start
  // delay on its first turn, which a loaded host may not have run yet.
  for (int i = 0; i < 500 && !testsupport::HasLine(root.RunningLog(), "End status=0 (Next=1)"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  testsupport::SendLine(s, "get stat_mon;num_mon_station;num_thread");
  std::string reply = testsupport::ReadUntil(s, "num_thread 0\r\n");
  EXPECT_NE(reply.find("stat_mon 1;num_mon_station 0;num_thread 0\r\n"), std::string::npos)
      << reply;
  ::close(s);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(10), 0);
}

TEST(SplitItemsTest, CutsAtSemicolonsAndTrimsEachPiece) {
  const struct {
    const char* text;
    std::vector<std::string> items;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a;", {"a"}},
      {";", {""}},
      {"a;;b", {"a", "", "b"}},
      {" a\t; b ;", {"a", "b"}},
      {"a;\x01;", {"a", ""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> items = {"stale"};
    SplitItems(c.text, items);
    EXPECT_EQ(items, c.items) << testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace veltrane
