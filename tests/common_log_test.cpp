// Log writer: line form, date-time text, missing folder, concurrent writers.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <future>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/log_writer.h"
#include "support/test_env.h"

namespace {

using testsupport::LocalTimeT;
using testsupport::TempRoot;


// Points the log writers' wall clock at a fixed time for the guard's lifetime, and clears it again
// on destruction by passing an empty function.
class ClockGuard {
 public:
  explicit ClockGuard(std::time_t t) {
    common::SetWallClockForTest([t] { return t; });
  }
  ~ClockGuard() { common::SetWallClockForTest({}); }
};

struct DateCase {
  int y, mo, d, h, mi, s;
  const char* line;  // whole line for the message "DB connect OK"
};

// Day and month carry no leading zero, the year has two digits and each time field has two;
// exactly 00:00:00 leaves the time out, while one second later shows it.
TEST(LogWriter, LineCarriesLocalDateTimeInShortForm) {
  const DateCase cases[] = {
      {2024, 3, 5, 7, 8, 9, "5-3-24 07:08:09 DB connect OK\n"},
      {2025, 1, 1, 0, 0, 0, "1-1-25 DB connect OK\n"},  // midnight: date only
      {2025, 1, 1, 0, 0, 1, "1-1-25 00:00:01 DB connect OK\n"},
      {2025, 1, 1, 0, 1, 0, "1-1-25 00:01:00 DB connect OK\n"},
      {2025, 1, 1, 1, 0, 0, "1-1-25 01:00:00 DB connect OK\n"},
      {2005, 9, 3, 12, 0, 0, "3-9-05 12:00:00 DB connect OK\n"},
      {2024, 12, 31, 23, 59, 59, "31-12-24 23:59:59 DB connect OK\n"},
      {2000, 10, 13, 10, 10, 10, "13-10-00 10:10:10 DB connect OK\n"},
  };
  for (const auto& c : cases) {
    TempRoot root;
    ClockGuard clock(LocalTimeT(c.y, c.mo, c.d, c.h, c.mi, c.s));
    common::WriteLog("DB connect OK");
    EXPECT_EQ(root.ReadLog("quorvellin.log"), c.line)
        << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
  }
}

// The message is written as given: quotes, backslashes, tabs and a printf-style %s are neither
// escaped nor expanded.
TEST(LogWriter, AppendsCreatesAndWritesMessageUnchanged) {
  TempRoot root;
  ClockGuard clock(LocalTimeT(2024, 3, 5, 7, 8, 9));
  common::WriteMainLog("first");
  common::WriteMainLog("");  // empty message: date-time and one blank
  common::WriteMainLog("quote \" back \\ tab\tpercent %s");
  EXPECT_EQ(root.ReadLog("quorvel_main.log"),
            "5-3-24 07:08:09 first\n"
            "5-3-24 07:08:09 \n"
            "5-3-24 07:08:09 quote \" back \\ tab\tpercent %s\n");
}

// The blank writers add just a line feed, with no date-time.
TEST(LogWriter, BlankLineWriterAppendsOneLineFeed) {
  TempRoot root;
  ClockGuard clock(LocalTimeT(2024, 3, 5, 7, 8, 9));
  common::WriteAvailLog("a");
  common::WriteAvailLogBlank();
  common::WriteAvailLog("b");
  common::WriteLogBlank();
  EXPECT_EQ(root.ReadLog("AvailKPX.log"), "5-3-24 07:08:09 a\n\n5-3-24 07:08:09 b\n");
  EXPECT_EQ(root.ReadLog("quorvellin.log"), "\n");
}

TEST(LogWriter, EachWriterHasItsFile) {
  TempRoot root;
  common::WriteTcpLog("tcp");
  common::WriteTrapLog("trap");
  common::WriteCommunLog("commun");
  common::WriteSmsEmailLog("sms");
  common::WriteTrapCheckLog("check");
  EXPECT_EQ(root.LogLines("quorveltcp.log"), std::vector<std::string>{"tcp"});
  EXPECT_EQ(root.LogLines("trap.log"), std::vector<std::string>{"trap"});
  EXPECT_EQ(root.LogLines("commun.log"), std::vector<std::string>{"commun"});
  EXPECT_EQ(root.LogLines("sms_email.log"), std::vector<std::string>{"sms"});
  // trap_check.log sits beside the executable (usr/bin under the root).
  EXPECT_NE(testsupport::ReadFile(root.BinDir() + "trap_check.log").find(" check\n"),
            std::string::npos);
}

TEST(LogWriter, RunningLogNameFollowsTheProgram) {
  TempRoot root;
  // The running log name is shared state: WriteLog follows the latest SetRunningLogName, and the
  // test ends on quorvellin.log, the name the other tests read.
  common::SetRunningLogName("WacthKPX.log");
  common::WriteLog("watch");
  common::SetRunningLogName("quorvellin.log");
  common::WriteLog("daemon");
  EXPECT_EQ(root.LogLines("WacthKPX.log"), std::vector<std::string>{"watch"});
  EXPECT_EQ(root.LogLines("quorvellin.log"), std::vector<std::string>{"daemon"});
}

TEST(LogWriter, MissingFolderIsSwallowedAndNotCreated) {
  TempRoot root;
  std::filesystem::remove_all(root.Path() + "/var/log/quorvel");
  // With the log folder gone, every writer returns quietly and none of them recreates the folder.
  common::WriteLog("lost");
  common::WriteMainLog("lost");
  common::WriteCommunLog("lost");
  common::WriteLogBlank();
  EXPECT_FALSE(testsupport::FileExists(root.Path() + "/var/log/quorvel"));
  // The next line after the folder is back creates the file again.
  std::filesystem::create_directories(root.Path() + "/var/log/quorvel");
  common::WriteLog("back");
  EXPECT_EQ(root.RunningLog(), std::vector<std::string>{"back"});
}

TEST(LogWriter, FileRemovedBetweenLinesIsCreatedAgain) {
  TempRoot root;
  common::WriteLog("one");
  std::filesystem::remove(root.LogDir() + "quorvellin.log");
  // After the file is removed, the next line creates it afresh, so only two is read back.
  common::WriteLog("two");
  EXPECT_EQ(root.RunningLog(), std::vector<std::string>{"two"});
}

TEST(LogWriter, AFifoAtTheLogsNameDoesNotHoldTheWriter) {
  TempRoot root;
  const std::string fifo = root.LogDir() + "quorvellin.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing can wait for a reader; the write runs in its own thread so that a
  // hang shows as a timeout rather than a stuck test.
  auto done = std::async(std::launch::async, [] { common::WriteLog("into a fifo"); });
  const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!returned) {
    // Release the blocked writer so the test ends.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The std::async future would block in its destructor anyway, so the writer is awaited here
    // before the reader is closed.
    done.wait();
    if (reader >= 0) ::close(reader);
  }
  EXPECT_TRUE(returned) << "the log writer blocked on the FIFO";
}

TEST(LogWriter, ConcurrentWritersNeverMixLines) {
  TempRoot root;
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  // 8 threads write 300 lines each, even ones to the running log and odd ones to commun.log; the
  // 200-byte pad makes each line long enough that interleaved writes would split it.
  const std::string pad(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &pad] {
      for (int i = 0; i < kLines; ++i) {
        std::string msg = "t" + std::to_string(t) + " " + pad + " " + std::to_string(i);
        if (t % 2)
          common::WriteCommunLog(msg);
        else
          common::WriteLog(msg);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto check = [&](const std::string& file, int parity) {
    auto lines = root.LogLines(file);
    // kThreads / 2 * kLines = 4 * 300 = 1200 lines per file.
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads / 2 * kLines)) << file;
    for (const auto& l : lines) {
      ASSERT_GE(l.size(), 2u) << file;
      EXPECT_EQ(l[0], 't');
      // One digit is enough, since thread ids run from 0 to 7.
      int t = l[1] - '0';
      EXPECT_EQ(t % 2, parity) << l;
      std::string prefix = "t" + std::to_string(t) + " " + pad + " ";
      // A full prefix from the line's own thread proves that no other writer's bytes landed inside
      // it.
      ASSERT_EQ(l.compare(0, prefix.size(), prefix), 0) << l;
    }
  };
  check("quorvellin.log", 0);
  check("commun.log", 1);
}

}  // namespace
