// The daily notice of the MAC-conflict file (into the message rings) and the
// deletion of old conflict files, with the wall clock set by hand.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "common/clock.h"
#include "monitor/mac_conflict_file.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"
#include "notify/message_rings.h"
#include "support/test_env.h"

namespace veltrane {
namespace {

using testsupport::FileExists;
using testsupport::HasLine;
using testsupport::ReadFile;
using testsupport::TempRoot;
using testsupport::WriteFile;

constexpr auto At = testsupport::LocalTimeT;

void SetClock(std::time_t t) {
  common::SetWallClockForTest([t] { return t; });
}

class MacConflictNoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SmsQueue.Reset();
    MailQueue.Reset();
    // One company and one user, as LoadCompanies and LoadUsers leave them.
    w_.Companies.assign(29, std::vector<std::string>{""});
    Company(6) = "10.9.9.9";         // sms_hostname
    Company(7) = "2101";             // sms_port
    Company(8) = "smtp.example";     // smtp_hostname
    Company(9) = "";                 // smtp_port
    Company(10) = "noc@example";     // smtp_from
    Company(11) = "MAC conflicts";   // smtp_sub
    Company(12) = "mailer";          // smtp_user
    Company(13) = "s3cr3t-pass";     // smtp_psw
    Company(28) = "7:05";            // time_send
    w_.Users = {{"1"}, {"1"}, {"ops@example"}, {"+420123456789"}};
  }
  void TearDown() override {
    common::SetWallClockForTest({});
    SmsQueue.Reset();
    MailQueue.Reset();
  }
  std::string& Company(size_t col) { return w_.Companies[col][0]; }
  void ConflictToday() { WriteMacConflict("10.0.0.1", "AA", "-", "BB"); }

  TempRoot root_;
  TMainThread w_;
};

TEST_F(MacConflictNoticeTest, AtTheMinuteBothMessagesAreQueued) {
  SetClock(At(2024, 3, 5, 7, 5, 40));
  ConflictToday();
  SendMacConflictNotice(w_);

  const std::string file = root_.LogDir() + "Err20240305.CSV";
  const std::string text = "List of conflicts in the MAC address is in the file " + file + ".";
  ASSERT_EQ(MailQueue.Waiting(), 1);
  const TDefVyslZpravaMail& m = MailQueue.Entries[0];
  EXPECT_EQ(m.Body, text);
  EXPECT_EQ(m.MailTo, "ops@example");
  EXPECT_EQ(m.Host, "smtp.example");
  EXPECT_EQ(m.Port, 25);  // smtp_port empty
  EXPECT_EQ(m.MailFrom, "noc@example");
  EXPECT_EQ(m.Subject, "MAC conflicts");
  EXPECT_EQ(m.User, "mailer");
  EXPECT_EQ(m.Password, "s3cr3t-pass");
  ASSERT_EQ(SmsQueue.Waiting(), 1);
  const TDefVyslZprava& s = SmsQueue.Entries[0];
  EXPECT_EQ(s.Text, text);
  EXPECT_EQ(s.Number, "+420123456789");
  EXPECT_EQ(s.ModemIp, "10.9.9.9");
  EXPECT_EQ(s.ModemPort, "2101");

  const auto log = root_.RunningLog();
  EXPECT_TRUE(HasLine(log, "E-mail: " + text + ",ops@example,smtp.example,,noc@example,MAC conflicts,mailer"));
  EXPECT_TRUE(HasLine(log, "SMS: " + text + ",+420123456789,10.9.9.9,2101"));
  EXPECT_EQ(root_.ReadLog("quorvellin.log").find("s3cr3t"), std::string::npos);
}

TEST_F(MacConflictNoticeTest, OnlyAtItsMinuteAndOnlyWithTodaysFile) {
  struct Case {
    const char* timeSend;
    int hour, minute;
    bool file;
    bool queued;
  } const cases[] = {
      {"7:05", 7, 5, true, true},   {"07:05", 7, 5, true, true},
      {"7:05", 7, 6, true, false},  {"7:05", 8, 5, true, false},
      {"7", 7, 0, true, false},     {"x:y", 0, 0, true, true},  // reads as 0:00
      {"", 0, 0, true, false},      {"7:05", 7, 5, false, false},
  };
  for (const Case& c : cases) {
    SmsQueue.Reset();
    MailQueue.Reset();
    ::unlink((root_.LogDir() + "Err20240305.CSV").c_str());
    Company(28) = c.timeSend;
    if (c.file) {
      SetClock(At(2024, 3, 5, 0, 0, 0));
      ConflictToday();
    }
    SetClock(At(2024, 3, 5, c.hour, c.minute, 59));
    SendMacConflictNotice(w_);
    const std::string what = std::string("\"") + c.timeSend + "\" at " + std::to_string(c.hour) +
                             ":" + std::to_string(c.minute);
    EXPECT_EQ(MailQueue.Waiting(), c.queued ? 1 : 0) << what;
    EXPECT_EQ(SmsQueue.Waiting(), c.queued ? 1 : 0) << what;
  }
  // Yesterday's file does not count today.
  SmsQueue.Reset();
  Company(28) = "7:05";
  SetClock(At(2024, 3, 6, 7, 5, 0));
  SendMacConflictNotice(w_);
  EXPECT_EQ(SmsQueue.Waiting(), 0);
}

TEST_F(MacConflictNoticeTest, EmptyTablesAreNeverIndexed) {
  SetClock(At(2024, 3, 5, 7, 5, 0));
  ConflictToday();
  // No user: logged, nothing queued.
  for (auto& col : w_.Users) col.clear();
  SendMacConflictNotice(w_);
  EXPECT_TRUE(HasLine(root_.RunningLog(), "Error ObsluhaMacInfo"));
  EXPECT_EQ(MailQueue.Waiting() + SmsQueue.Waiting(), 0);
  w_.Users.clear();  // never loaded
  SendMacConflictNotice(w_);
  EXPECT_EQ(MailQueue.Waiting() + SmsQueue.Waiting(), 0);
  // No company: the minute is unknown, nothing happens.
  w_.Users = {{"1"}, {"1"}, {"ops@example"}, {"+420"}};
  for (auto& col : w_.Companies) col.clear();
  SendMacConflictNotice(w_);
  w_.Companies.clear();
  SendMacConflictNotice(w_);
  EXPECT_EQ(MailQueue.Waiting() + SmsQueue.Waiting(), 0);
  // A port that is a number is taken.
  w_.Companies.assign(29, std::vector<std::string>{"x"});
  Company(9) = "2525";
  Company(28) = "7:05";
  SendMacConflictNotice(w_);
  ASSERT_EQ(MailQueue.Waiting(), 1);
  EXPECT_EQ(MailQueue.Entries[0].Port, 2525);
}

class OldErrFilesTest : public ::testing::Test {
 protected:
  void TearDown() override { common::SetWallClockForTest({}); }
  std::string File(int y, int m, int d) {
    return ErrFileName(static_cast<uint16_t>(y), static_cast<uint16_t>(m), static_cast<uint16_t>(d));
  }
  // The files of `back` days before 2024-03-05.
  std::string Back(int back) {
    const std::time_t t = At(2024, 3, 5 - back, 12, 0, 0);  // mktime normalises the day
    const std::tm lt = common::LocalTime(t);
    return File(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
  }
  TempRoot root_;
};

TEST_F(OldErrFilesTest, FromThirtyDaysBackUntilTheFirstGap) {
  SetClock(At(2024, 3, 5, 3, 0, 0));
  for (int back = 0; back < 40; ++back) WriteFile(Back(back), "x\n");
  ::unlink(Back(35).c_str());
  // A file that cannot be deleted is logged and the walk goes on.
  ::unlink(Back(32).c_str());
  ASSERT_EQ(::mkdir(Back(32).c_str(), 0755), 0);
  DeleteOldErrFiles();
  for (int back = 0; back < 40; ++back) {
    const bool kept = back < 30 || back == 32 || back > 35;
    EXPECT_EQ(FileExists(Back(back)), kept) << back << " days back";
  }
  EXPECT_TRUE(HasLine(root_.RunningLog(), "Error by delete of file " + Back(32)));
}

TEST_F(OldErrFilesTest, CalendarDaysAcrossAChangeOfDaylightSavingTime) {
  testsupport::ScopedTz tz("Europe/Prague");
  // 30 days of 86,400 s before 00:30 on 28 April land on 28 March, 23:30
  // (clocks went forward on 30 March); 30 calendar days back is 29 March.
  SetClock(At(2025, 4, 28, 0, 30, 0));
  WriteFile(File(2025, 3, 29), "x\n");
  WriteFile(File(2025, 3, 28), "x\n");
  WriteFile(File(2025, 3, 30), "x\n");
  DeleteOldErrFiles();
  EXPECT_FALSE(FileExists(File(2025, 3, 29)));
  EXPECT_FALSE(FileExists(File(2025, 3, 28)));
  EXPECT_TRUE(FileExists(File(2025, 3, 30)));
}

TEST(MacConflictFileLink, ALinkInPlaceOfTheFileIsNotFollowed) {
  TempRoot root;
  SetClock(At(2024, 3, 5, 12, 0, 0));
  const std::string target = root.Path() + "/elsewhere.txt";
  WriteFile(target, "keep\n");
  ASSERT_EQ(::symlink(target.c_str(), (root.LogDir() + "Err20240305.CSV").c_str()), 0);
  WriteMacConflict("10.0.0.1", "AA", "-", "BB");
  EXPECT_EQ(ReadFile(target), "keep\n");
  EXPECT_TRUE(HasLine(root.RunningLog(),
                      "Error by writenig MAC conflict into file " + root.LogDir() + "Err20240305.CSV"));
  common::SetWallClockForTest({});
}

// A FIFO at the day file's name takes no conflict line: without a reader
// the write must not block, and with one the lines must not vanish into the
// pipe. Either way the failure is logged.
TEST(MacConflictFileLink, AFifoInPlaceOfTheFileTakesNothing) {
  for (bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "with a reader" : "without a reader");
    TempRoot root;
    SetClock(At(2024, 3, 5, 12, 0, 0));
    const std::string fifo = root.LogDir() + "Err20240305.CSV";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int in = reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (reader) ASSERT_GE(in, 0);
    auto done = std::async(std::launch::async, [] { WriteMacConflict("10.0.0.1", "AA", "-", "BB"); });
    const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!returned) {
      // Release the blocked writer so the test ends: a reader lets its open
      // return, and the short line fits into the pipe.
      in = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      done.wait();
    }
    EXPECT_TRUE(returned) << "the write blocked on the FIFO";
    EXPECT_TRUE(HasLine(root.RunningLog(), "Error by writenig MAC conflict into file " + fifo));
    if (in >= 0) {
      char buf[256];
      EXPECT_LE(::read(in, buf, sizeof buf), 0) << "a conflict line went into the pipe";
      ::close(in);
    }
    common::SetWallClockForTest({});
  }
}

}  // namespace
}  // namespace veltrane
