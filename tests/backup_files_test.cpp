// The nightly backup's mechanisms that need no worker: its calendar, the
// dated folders, their deletion and the free-space measurement.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/clock.h"
#include "maintenance/backup_calendar.h"
#include "maintenance/backup_folders.h"
#include "maintenance/free_space.h"
#include "support/test_env.h"

namespace {

using namespace maintenance;
using testsupport::LocalTimeT;
using testsupport::ReadFile;
using testsupport::TempRoot;
using testsupport::WriteFile;

// Local renders a time_t as "YYYY-MM-DD HH:MM" in the local zone so due times compare as text.
constexpr auto Local = testsupport::LocalMinuteText;

TEST(BackupCalendar, BackupTimeTexts) {
  struct Case { const char* text; uint16_t hour, minute; };
  // The default is 2:00, and a part that does not parse keeps its default. A lone number is read
  // as the minute. The hour is not range-checked, so 25 stays 25, and a leading space is
  // tolerated.
  const Case cases[] = {{"2:00", 2, 0}, {"3", 2, 3},    {"x:y", 2, 0}, {"25:30", 25, 30},
                        {"", 2, 0},     {"4:5", 4, 5}, {"7:", 7, 0},  {" 1:15", 1, 15}};
  for (const auto& c : cases) {
    TBackupClock k = ParseBackupTime(c.text);
    EXPECT_EQ(k.Hour, c.hour) << c.text;
    EXPECT_EQ(k.Minute, c.minute) << c.text;
  }
  std::time_t noon = LocalTimeT(2025, 3, 1, 12, 0, 0);
  // An hour of 25 rolls into the next day, so noon on 1 March gives 01:30 on 2 March. NextDue then
  // moves one calendar day, to 3 March.
  EXPECT_EQ(Local(DueOnDay(noon, ParseBackupTime("25:30"))), "2025-03-02 01:30");
  EXPECT_EQ(Local(NextDue(DueOnDay(noon, ParseBackupTime("25:30")), ParseBackupTime("25:30"))),
            "2025-03-03 01:30");
}

TEST(BackupCalendar, DaysFollowTheCalendarAcrossSummerTime) {
  if (!testsupport::FileExists("/usr/share/zoneinfo/Europe/Berlin"))
    GTEST_SKIP() << "no time zone data";
  // ScopedTz sets the time zone for this test's scope only.
  testsupport::ScopedTz zone("Europe/Berlin");
  TBackupClock two{2, 0};
  // 30 March 2025 has no 02:00; the day after is 02:00 again, not 03:00.
  std::time_t due = DueOnDay(LocalTimeT(2025, 3, 29, 12, 0, 0), two);
  EXPECT_EQ(Local(due), "2025-03-29 02:00");
  // NextDue rebuilds the wanted local clock on the next calendar day instead of adding 24 h. 02:00
  // does not exist on 30 March, so it becomes 03:00, and the following day returns to 02:00.
  due = NextDue(due, two);
  EXPECT_EQ(Local(due), "2025-03-30 03:00");
  EXPECT_EQ(Local(NextDue(due, two)), "2025-03-31 02:00");
  // 26 October 2025 lasts 25 hours.
  TBackupClock half{23, 30};
  std::time_t oct = DueOnDay(LocalTimeT(2025, 10, 25, 12, 0, 0), half);
  // Adding 24 h to 23:30 on 25 October would land at 22:30 on the 26th, because that day lasts 25
  // hours, but the expected time stays 23:30.
  EXPECT_EQ(Local(NextDue(oct, half)), "2025-10-26 23:30");
  // Yesterday of a day after the change, at any hour.
  std::tm y = LocalDateShifted(LocalTimeT(2025, 3, 31, 0, 30, 0), -1);
  EXPECT_EQ(DayFolderName(y), "20250330");
}

TEST(BackupCalendar, AfterAGapTheNextDueTimeIsTheFirstAfterNow) {
  TBackupClock two{2, 0};
  std::time_t due = LocalTimeT(2025, 3, 1, 2, 0, 0);
  // On time (a check up to five minutes late): one day later.
  EXPECT_EQ(Local(FirstDueAfter(due, LocalTimeT(2025, 3, 1, 2, 4, 0), two)), "2025-03-02 02:00");
  // Three days without a check.
  EXPECT_EQ(Local(FirstDueAfter(due, LocalTimeT(2025, 3, 4, 1, 0, 0), two)), "2025-03-04 02:00");
  // FirstDueAfter returns the first due time strictly after now. After three missed days it skips
  // them all, and a now of exactly 02:00 on 4 March counts as passed, giving 5 March.
  EXPECT_EQ(Local(FirstDueAfter(due, LocalTimeT(2025, 3, 4, 2, 0, 0), two)), "2025-03-05 02:00");
}

TEST(BackupCalendar, FolderNamesAndMonthlyLimits) {
  std::tm march1 = common::LocalTime(LocalTimeT(2025, 3, 1, 2, 0, 0));
  EXPECT_EQ(DayFolderName(march1), "20250301");
  EXPECT_EQ(MonthFolderName(march1), "202503");
  // Shifting back one day crosses a month end, a leap day and a year end.
  EXPECT_EQ(DayFolderName(LocalDateShifted(LocalTimeT(2025, 3, 1, 2, 0, 0), -1)), "20250228");
  EXPECT_EQ(DayFolderName(LocalDateShifted(LocalTimeT(2024, 3, 1, 2, 0, 0), -1)), "20240229");
  EXPECT_EQ(DayFolderName(LocalDateShifted(LocalTimeT(2025, 1, 1, 2, 0, 0), -1)), "20241231");
  struct Case { int year, month; const char* stats; const char* day; };
  // The stats limit is the first of the previous month, and the day limit is the first of the same
  // month a year earlier. Both use unpadded months, and January's previous month is December of
  // the year before.
  const Case cases[] = {{2025, 3, "2025-2-01 00:00:00", "2024-3-01"},
                        {2025, 1, "2024-12-01 00:00:00", "2024-1-01"},
                        {2025, 10, "2025-9-01 00:00:00", "2024-10-01"}};
  for (const auto& c : cases) {
    auto [stats, day] = MonthlyLimits(c.year, c.month);
    EXPECT_EQ(stats, c.stats);
    EXPECT_EQ(day, c.day);
  }
}

TEST(BackupFolders, CopiesIntoTheDayFolderKeepingModeAndLeavingNoTemporaryFiles) {
  TempRoot root;
  std::string src = root.Path() + "/db/";
  std::filesystem::create_directories(src + "sub.d");
  WriteFile(src + "a.MYD", std::string(10000, 'a'));
  WriteFile(src + "sub.d/b.frm", "bbb");
  ASSERT_EQ(::chmod((src + "a.MYD").c_str(), 0660), 0);
  std::string base = root.Path() + "/back/";
  // Files from subfolders land flat in the day folder, so b.frm from sub.d ends up beside a.MYD.
  EXPECT_TRUE(CopyIntoFolder({src + "a.MYD", src + "sub.d/b.frm"}, base, "20250301"));
  EXPECT_EQ(ReadFile(base + "20250301/a.MYD"), std::string(10000, 'a'));
  EXPECT_EQ(ReadFile(base + "20250301/b.frm"), "bbb");
  struct stat st {};
  ASSERT_EQ(::stat((base + "20250301/a.MYD").c_str(), &st), 0);
  // The permission bits 0660 are carried over to the copy.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(base + "20250301")) (void)e, ++entries;
  // Exactly two entries show that copying leaves no temporary files behind.
  EXPECT_EQ(entries, 2);
  auto log = root.RunningLog();
  EXPECT_EQ(log, (std::vector<std::string>{"MkDir " + base, "MkDir " + base + "20250301/",
                                           "Copy start " + src + "a.MYD",
                                           "Copy start " + src + "sub.d/b.frm"}));
}

TEST(BackupFolders, AFileInPlaceOfTheBaseFailsEveryCopy) {
  TempRoot root;
  std::string src = root.Path() + "/a.MYD";
  WriteFile(src, "x");
  std::string base = root.Path() + "/blocked/";
  WriteFile(root.Path() + "/blocked", "a file, not a folder");
  // A file at the base path makes both MkDir steps and the copy fail, so CopyIntoFolder returns
  // false. The logged "ERR MkDir" text runs straight into the path.
  EXPECT_FALSE(CopyIntoFolder({src}, base, "20250301"));
  auto log = root.RunningLog();
  EXPECT_TRUE(testsupport::HasLine(log, "ERR MkDir" + base));
  EXPECT_TRUE(testsupport::HasLine(log, "ERR MkDir" + base + "20250301/"));
  EXPECT_TRUE(testsupport::HasLine(log, "ERR Copy " + src + " " + base + "20250301/a.MYD"));
}

TEST(BackupFolders, DeletingAFolderRemovesLinksNeverTheirTargets) {
  TempRoot root;
  std::string keep = root.Path() + "/keep.d/";
  std::filesystem::create_directories(keep);
  WriteFile(keep + "precious.MYD", "data");
  std::string old = root.Path() + "/back20250228";
  std::filesystem::create_directories(old);
  WriteFile(old + "/a.MYD", "x");
  ASSERT_EQ(::symlink((keep + "precious.MYD").c_str(), (old + "/link.MYD").c_str()), 0);
  ASSERT_EQ(::symlink(keep.c_str(), (old + "/folder.d").c_str()), 0);
  // DeleteDirectory removes symlinks themselves, both to a file and to a folder, and leaves their
  // targets intact.
  DeleteDirectory(old);
  EXPECT_FALSE(testsupport::FileExists(old));
  EXPECT_EQ(ReadFile(keep + "precious.MYD"), "data");

  // A link in place of the folder is not followed either.
  std::string linked = root.Path() + "/back20250227";
  ASSERT_EQ(::symlink(keep.c_str(), linked.c_str()), 0);
  // A link in place of the folder is reported like a path that does not exist, and its target
  // stays.
  DeleteDirectory(linked);
  EXPECT_EQ(ReadFile(keep + "precious.MYD"), "data");
  DeleteDirectory(root.Path() + "/back20250226");
  auto log = root.RunningLog();
  EXPECT_TRUE(testsupport::HasLine(log, "Directory " + linked + " (for delete) not exitst."));
  EXPECT_TRUE(testsupport::HasLine(
      log, "Directory " + root.Path() + "/back20250226 (for delete) not exitst."));
}

TEST(BackupFolders, InsideFolderResolvesLinksAndDots) {
  TempRoot root;
  std::string db = root.Path() + "/data/quorvel";
  std::filesystem::create_directories(db);
  ASSERT_EQ(::symlink(db.c_str(), (root.Path() + "/alias").c_str()), 0);
  // IsInsideFolder compares resolved paths: a symlink alias and a path through ".." count as
  // inside. A trailing slash on the parent makes no difference, but a name that only shares the
  // prefix is outside.
  EXPECT_TRUE(IsInsideFolder(db + "/back/20250301", db));
  EXPECT_TRUE(IsInsideFolder(root.Path() + "/alias/20250301", db));
  EXPECT_TRUE(IsInsideFolder(root.Path() + "/data/x/../quorvel/20250301", db));
  EXPECT_TRUE(IsInsideFolder(db, db + "/"));
  EXPECT_FALSE(IsInsideFolder(db + "20250301", db));  // beside it: "quorvel20250301"
  EXPECT_FALSE(IsInsideFolder(root.Path() + "/back/20250301", db));
}

TEST(FreeSpace, MeasuresTheNearestExistingFolder) {
  TempRoot root;
  // NearestExistingFolder walks up to the closest existing folder and drops the trailing slash. A
  // file is not a folder, so its parent is returned.
  EXPECT_EQ(NearestExistingFolder(root.Path() + "/not/yet/there/"), root.Path());
  EXPECT_EQ(NearestExistingFolder(root.Path() + "/etc/"), root.Path() + "/etc");
  WriteFile(root.Path() + "/file", "x");
  EXPECT_EQ(NearestExistingFolder(root.Path() + "/file/sub"), root.Path());
  // A path with no slash yields "." and a missing top-level folder yields "/".
  EXPECT_EQ(NearestExistingFolder("C:\\xampp\\mysql\\data\\quorvel"), ".");
  EXPECT_EQ(NearestExistingFolder("/no-such-top-folder/x"), "/");
  EXPECT_GT(FreeSpaceOf(root.Path() + "/not/yet/there/"), 0);

  std::vector<std::string> asked;
  // The injected reader replaces the real measurement and records which folder it was asked about.
  // Passing an empty function restores the real reader.
  SetFreeSpaceReaderForTest([&](const std::string& f) {
    asked.push_back(f);
    return int64_t{42};
  });
  EXPECT_EQ(FreeSpaceOf(root.Path() + "/not/yet/"), 42);
  SetFreeSpaceReaderForTest({});
  // The reader was asked once, about the nearest existing folder rather than the path given.
  EXPECT_EQ(asked, std::vector<std::string>{root.Path()});
}

}  // namespace
