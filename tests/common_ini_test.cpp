// Configuration file: reading, the copy that keeps mode and owner, the
// read-only backup and the recovery from it.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ini_backup.h"
#include "common/ini_file.h"
#include "common/paths.h"
#include "support/test_env.h"

namespace {

using testsupport::HasLine;
using testsupport::ReadFile;
using testsupport::TempRoot;
using testsupport::WriteFile;

// EXPECT is used rather than ASSERT because ASSERT only works in void functions; a failed stat
// leaves the struct zeroed, so later checks fail rather than read garbage.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits.
mode_t ModeOf(const std::string& path) { return StatOf(path).st_mode & 07777; }

// Byte i is (i*131+7) mod 256, e.g. 7, 138 and 13 for i = 0, 1 and 2; the values change with
// position and include zero, so a dropped, repeated or shifted block, or a stop at a NUL, shows up
// as a mismatch.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

// Has both the Database and the Monitoring section; the recovery tests show that a copy lacking
// either one, or an empty copy, is not restored.
const char* kUsableIni =
    "[Database]\nServer=localhost\nName=QUORVEL\n"
    "[Monitoring]\nPeriodMonitor=15\n";

// One file covers a CRLF header, blanks around key and value, a non-number, a value too big for
// int, a negative one and an empty one; names must match in any case.
TEST(IniFile, ReadsWithDefaultsAndCaseInsensitiveNames) {
  TempRoot root;
  root.WriteIni(
      "; comment\n"
      "[Monitoring]\r\n"
      "SnmpAttempt = 4\n"
      "KoefTime=abc\n"
      "Big=99999999999\n"
      "Neg=-7\n"
      "Empty=\n"
      "[WarningCfg]\n"
      "SmtpHostname= mail.example.test \n");
  common::TIniFile ini(common::GetIniFileName());
  EXPECT_TRUE(ini.FileExists());
  EXPECT_TRUE(ini.SectionExists("monitoring"));
  EXPECT_FALSE(ini.SectionExists("Database"));
  EXPECT_EQ(ini.ReadInteger("MONITORING", "snmpattempt", 3), 4);
  EXPECT_EQ(ini.ReadInteger("Monitoring", "KoefTime", 60), 60);   // not a number
  EXPECT_EQ(ini.ReadInteger("Monitoring", "Big", 5), 5);          // does not fit
  EXPECT_EQ(ini.ReadInteger("Monitoring", "Neg", 5), -7);
  EXPECT_EQ(ini.ReadInteger("Monitoring", "Empty", 5), 5);
  EXPECT_EQ(ini.ReadInteger("Monitoring", "Missing", 5), 5);
  EXPECT_EQ(ini.ReadString("Monitoring", "Empty", "def"), "");    // present but empty
  EXPECT_EQ(ini.ReadString("WarningCfg", "SmtpHostname", ""), "mail.example.test");
  EXPECT_EQ(ini.ReadString("Nowhere", "Key", "def"), "def");

  // With no file behind the path, every read falls back to its default.
  common::TIniFile missing(root.Path() + "/etc/none.ini");
  EXPECT_FALSE(missing.FileExists());
  EXPECT_EQ(missing.ReadInteger("Monitoring", "SnmpAttempt", 3), 3);
}

TEST(IniFile, WriteKeepsOtherLinesModeAndOwner) {
  TempRoot root;
  root.WriteIni("[Database]\nName=Q\n\n[Monitoring]\nKoefTime=60\n");
  ASSERT_EQ(::chmod(root.IniPath().c_str(), 0640), 0);
  ASSERT_EQ(::chown(root.IniPath().c_str(), 1234, 2345), 0);
  common::TIniFile ini(common::GetIniFileName());
  // Lower-case names must update the existing KoefTime line; StartDelay and WarningCfg are new and
  // must be added, while Name=Q stays as it was.
  ASSERT_TRUE(ini.WriteString("monitoring", "koeftime", "30"));
  ASSERT_TRUE(ini.WriteString("Monitoring", "StartDelay", "30000"));
  ASSERT_TRUE(ini.WriteInteger("WarningCfg", "enabled", 1));
  common::TIniFile again(common::GetIniFileName());
  EXPECT_EQ(again.ReadString("Database", "Name", ""), "Q");
  EXPECT_EQ(again.ReadInteger("Monitoring", "KoefTime", 0), 30);
  EXPECT_EQ(again.ReadInteger("Monitoring", "StartDelay", 0), 30000);
  EXPECT_EQ(again.ReadInteger("WarningCfg", "enabled", 0), 1);
  // Mode 0640 and owner 1234:2345, set before the writes, must still be on the file after all
  // three.
  auto st = StatOf(root.IniPath());
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
}

TEST(CopyFileKeepMode, CopiesContentModeAndOwner) {
  // 4097 bytes is one block of the copy, 4098 two; the rest are around them.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{4097}, size_t{4098},
                      size_t{3 * 4097 + 5}}) {
    TempRoot root;
    std::string src = root.Path() + "/etc/src";
    std::string dst = root.Path() + "/etc/dst";
    WriteFile(src, Bytes(size));
    // These 44 bytes outlast the 0- and 1-byte sources, so a copy that does not shorten the
    // destination fails the content check.
    WriteFile(dst, "old content that is longer than some sources");
    ASSERT_EQ(::chmod(src.c_str(), 0751), 0);
    ASSERT_EQ(::chown(src.c_str(), 4321, 5432), 0);
    EXPECT_TRUE(common::CopyFileKeepMode(src, dst)) << size;
    EXPECT_EQ(ReadFile(dst), Bytes(size)) << size;
    auto st = StatOf(dst);
    EXPECT_EQ(st.st_mode & 07777, 0751u) << size;
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 5432u);
    EXPECT_EQ(root.ReadLog("quorvellin.log"), "") << size;
  }
}

TEST(CopyFileKeepMode, MissingSourceLogsResetAndErrno) {
  TempRoot root;
  std::string src = root.Path() + "/etc/nothing";
  std::string dst = root.Path() + "/etc/dst";
  WriteFile(dst, "keep");
  EXPECT_FALSE(common::CopyFileKeepMode(src, dst));
  // Errno 2 is ENOENT; the destination must keep its old content.
  EXPECT_EQ(root.RunningLog(),
            (std::vector<std::string>{"ERR reset " + src, "Fstat failed. Errno : 2"}));
  EXPECT_EQ(ReadFile(dst), "keep");
}

TEST(CopyFileKeepMode, UncreatableDestinationLogsItsThreeLines) {
  TempRoot root;
  std::string src = root.Path() + "/etc/src";
  std::string dst = root.Path() + "/etc/no/such/folder/dst";
  WriteFile(src, "content");
  // An unopenable destination still leads to the chmod and chown steps, and each of them logs its
  // own failure after the open error.
  EXPECT_FALSE(common::CopyFileKeepMode(src, dst));
  EXPECT_EQ(root.RunningLog(),
            (std::vector<std::string>{"ERR AssignFile,rewrite " + dst, "Error Chmod(" + dst + ")",
                                      "Chown failed : " + dst}));
  // Nothing is left behind beside the source either.
  int entries = 0;
  // Only src may be left in etc: a failed copy leaves no partial or temporary file behind.
  for (auto& e : std::filesystem::directory_iterator(root.Path() + "/etc")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(BackupIniFile, CreatesReadOnlyCopyWithOwner) {
  TempRoot root;
  root.WriteIni(kUsableIni);
  ASSERT_EQ(::chmod(root.IniPath().c_str(), 0644), 0);
  ASSERT_EQ(::chown(root.IniPath().c_str(), 1111, 2222), 0);
  common::BackupIniFile(/*startingUp=*/true);
  EXPECT_EQ(ReadFile(root.IniBakPath()), kUsableIni);
  auto st = StatOf(root.IniBakPath());
  // 0644 gives 0444: the write bits go, while the read bits and the owner's ids are kept.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(st.st_uid, 1111u);
  EXPECT_EQ(st.st_gid, 2222u);
  EXPECT_EQ(root.RunningLog(),
            (std::vector<std::string>{"Create backup file quorvel_ini.bak...", "Copy OK"}));
}

TEST(BackupIniFile, RefreshesExistingCopyQuietlyAfterStartUp) {
  TempRoot root;
  root.WriteIni(kUsableIni);
  common::BackupIniFile(false);
  root.WriteIni(std::string(kUsableIni) + "KoefTime=30\n");
  // The second call must replace a copy that is already 0444.
  common::BackupIniFile(false);
  EXPECT_EQ(ReadFile(root.IniBakPath()), std::string(kUsableIni) + "KoefTime=30\n");
  EXPECT_EQ(ModeOf(root.IniBakPath()), 0444u);
  EXPECT_EQ(root.ReadLog("quorvellin.log"), "");
}

TEST(BackupIniFile, PrivateFileGivesCopyNoOneElseCanRead) {
  // A file with the database password that only its owner can read must not
  // leave a world-readable copy.
  TempRoot root;
  root.WriteIni(kUsableIni);
  ASSERT_EQ(::chmod(root.IniPath().c_str(), 0600), 0);
  common::BackupIniFile(false);
  // By the same rule 0600 gives 0400: only the read bits the source had survive.
  EXPECT_EQ(ModeOf(root.IniBakPath()), 0400u);
  EXPECT_EQ(ReadFile(root.IniBakPath()), kUsableIni);
}

TEST(BackupIniFile, MissingFileLogsCopyError) {
  TempRoot root;
  common::BackupIniFile(false);
  auto lines = root.RunningLog();
  EXPECT_TRUE(HasLine(lines, "ERR reset " + root.IniPath()));
  EXPECT_TRUE(HasLine(lines, "Copy ERROR"));
}

TEST(RecoverIniFile, RestoresFileFromUsableCopy) {
  TempRoot root;
  root.WriteIni(kUsableIni);
  ASSERT_EQ(::chown(root.IniPath().c_str(), 3333, 4444), 0);
  // The copy is taken while the file is good and owned by 3333:4444; the file is then damaged and
  // given to uid 0, so the owner and content checked below can only come from the copy.
  common::BackupIniFile(false);
  root.WriteIni("[Database]\nServer=broken\n");  // lost its Monitoring section
  ASSERT_EQ(::chown(root.IniPath().c_str(), 0, 0), 0);
  common::RecoverIniFile();
  EXPECT_EQ(root.ReadIni(), kUsableIni);
  auto st = StatOf(root.IniPath());
  EXPECT_EQ(st.st_mode & 07777, 0444u);  // the copy's mode
  EXPECT_EQ(st.st_uid, 3333u);           // and its owner
  EXPECT_EQ(st.st_gid, 4444u);
  EXPECT_EQ(root.RunningLog(), (std::vector<std::string>{
                                   "QUORVEL.INI file recovery from quorvel_ini.bak...", "..OK"}));
  EXPECT_TRUE(common::IniFileUsable(root.IniPath()));
}

TEST(RecoverIniFile, WithoutCopyDoesNothingAndLogsNothing) {
  TempRoot root;
  root.WriteIni("[Database]\n");
  common::RecoverIniFile();
  EXPECT_EQ(root.ReadIni(), "[Database]\n");
  EXPECT_EQ(root.ReadLog("quorvellin.log"), "");
}

TEST(RecoverIniFile, CopyLackingASectionIsNotCopiedBack) {
  // Each copy here is missing Database, missing Monitoring, or empty; each one leaves the ini
  // untouched and logs a single line naming the copy.
  for (const char* bak : {"[Monitoring]\nKoefTime=60\n", "[Database]\nName=Q\n", ""}) {
    TempRoot root;
    root.WriteIni("[Monitoring]\n");
    WriteFile(root.IniBakPath(), bak);
    common::RecoverIniFile();
    EXPECT_EQ(root.ReadIni(), "[Monitoring]\n") << bak;
    EXPECT_EQ(root.RunningLog(),
              std::vector<std::string>{"Bak file " + root.IniBakPath() + " not found"})
        << bak;
  }
}

}  // namespace

// A folder on another file system than the test's root (the kernel refuses
// copy_file_range between them, so the block copy takes over); empty when
// there is none.
class OtherFileSystemFolder {
 public:
  // When either stat fails or /dev/shm shares the path's device, path_ stays empty and nothing is
  // created.
  explicit OtherFileSystemFolder(const std::string& besides) {
    struct stat shm {}, here {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(besides.c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev)
      return;
    // mkdtemp fills in the X characters in place; on failure it returns null and path_ stays
    // empty.
    char tmpl[] = "/dev/shm/qvcopy.XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~OtherFileSystemFolder() {
    // The error_code overload keeps remove_all from throwing inside a destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Same file system: the kernel copies; another one: the copy falls back to
// blocks through the process, which must give the same result and the same
// failures.
TEST(CopyFileKeepMode, KernelAndBlockCopiesGiveTheSameResultAndFullDiskHandling) {
  for (bool otherFileSystem : {false, true}) {
    SCOPED_TRACE(otherFileSystem ? "across file systems" : "same file system");
    TempRoot root;
    OtherFileSystemFolder other(root.Path());
    // GTEST_SKIP ends the whole test, so it can only fire on the second pass, after the
    // same-file-system pass has run its checks.
    if (otherFileSystem && other.Path().empty()) {
      GTEST_SKIP() << "no tmpfs beside the test folder";
    }
    std::string src = (otherFileSystem ? other.Path() : root.Path() + "/etc") + "/big.MYD";
    std::string dst = root.Path() + "/var/big.MYD";
    WriteFile(src, Bytes(10 * 4097 + 3));
    ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
    ASSERT_TRUE(common::CopyFileKeepMode(src, dst));
    EXPECT_EQ(ReadFile(dst), Bytes(10 * 4097 + 3));
    EXPECT_EQ(ModeOf(dst), 0640u);
    // The limited copy below must create the destination afresh.
    ASSERT_EQ(::unlink(dst.c_str()), 0);

    // The file size limit fails writes like a full disk (EFBIG instead of
    // ENOSPC); the log line stays far below it.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // With SIGXFSZ ignored, a write beyond RLIMIT_FSIZE fails with EFBIG instead of killing the
    // process.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // 3 * 4097 = 12291 bytes, well below the 40973-byte source, so the copy fails partway through.
    small.rlim_cur = 3 * 4097;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool ok = common::CopyFileKeepMode(src, dst);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(ok);
    auto log = root.RunningLog();
    // One ERR BlockWrite line in either pass means the copy stops at its first failed write.
    EXPECT_EQ(testsupport::CountLines(log, "ERR BlockWrite"), 1);
    EXPECT_FALSE(testsupport::FileExists(dst));
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(root.Path() + "/var")) {
      // The log folder sits under var and is not counted.
      if (e.path().filename() != "log") ++entries;
    }
    EXPECT_EQ(entries, 0);  // no temporary file left
  }
}

TEST(CopyFileKeepMode, AFifoFailsAtOnceInsteadOfBlocking) {
  TempRoot root;
  std::string src = root.Path() + "/etc/pipe.fifo";
  ASSERT_EQ(::mkfifo(src.c_str(), 0600), 0);
  // Opening a FIFO for reading waits for a writer; the copy must instead fail at once and log the
  // reset line.
  EXPECT_FALSE(common::CopyFileKeepMode(src, root.Path() + "/etc/copy"));
  EXPECT_TRUE(testsupport::HasLine(root.RunningLog(), "ERR reset " + src));
}

TEST(IniFile, LinkedFileIsWrittenThroughTheLink) {
  TempRoot root;
  const std::string real = root.Path() + "/real.ini";
  WriteFile(real, "[Monitoring]\nPeriodMonitor=15\n[Database]\nServer=a\n");
  // The relative target is resolved from the link's folder, etc, so it names root/real.ini.
  ASSERT_EQ(::symlink("../real.ini", root.IniPath().c_str()), 0);  // relative link
  {
    common::TIniFile ini(root.IniPath());
    ASSERT_TRUE(ini.WriteString("Database", "Server", "b"));
  }
  struct stat st {};
  // lstat looks at the link itself, which must remain a symlink rather than become a regular file.
  ASSERT_EQ(::lstat(root.IniPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(ReadFile(real).find("Server=b"), std::string::npos) << ReadFile(real);

  // A recovery from the copy lands on the real file too.
  WriteFile(root.IniBakPath(), "[Monitoring]\nPeriodMonitor=20\n[Database]\nServer=c\n");
  common::RecoverIniFile();
  ASSERT_EQ(::lstat(root.IniPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(ReadFile(real).find("Server=c"), std::string::npos) << ReadFile(real);
}

