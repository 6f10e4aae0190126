// scripts/install.sh staged into a folder (DESTDIR): the programs, the log
// folder, the configuration kept when present, logrotate and systemd files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/test_env.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempRoot;

// Runs the script under bash, with DESTDIR as the staging root and the build folder as its
// argument, and discards its output. Returns the exit status, or -1 when the shell did not exit
// normally, such as when a signal killed it.
int RunInstall(const std::string& dest) {
  std::string cmd = "DESTDIR='" + dest + "' bash '" + std::string(QUORVEL_SOURCE_DIR) +
                    "/scripts/install.sh' '" + std::string(QUORVEL_BINARY_DIR) + "' >/dev/null";
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Keeps the setuid, setgid and sticky bits along with the permissions, so a stray special bit
// fails the comparison; a path that cannot be stat'ed gives 0.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(InstallScript, PlacesTheProgramsAndKeepsAnExistingConfiguration) {
  TempRoot tmp;
  const std::string dest = tmp.Path() + "/stage";
  ASSERT_EQ(0, RunInstall(dest));
  for (const char* prog : {"veltrane", "watchkpx", "pswsetup"})
    EXPECT_EQ(0755u, Mode(dest + "/usr/bin/" + prog)) << prog;
  EXPECT_EQ(0755u, Mode(dest + "/var/log/quorvel"));
  EXPECT_EQ(0600u, Mode(dest + "/etc/quorvel.ini"));
  EXPECT_NE(std::string::npos, ReadFile(dest + "/etc/quorvel.ini").find("[Database]"));

  std::string rotate = ReadFile(dest + "/etc/logrotate.d/quorvel");
  EXPECT_NE(std::string::npos, rotate.find("/var/log/quorvel/*.log"));
  EXPECT_NE(std::string::npos, rotate.find("nocreate"));
  // Rotation must not truncate the logs in place.
  EXPECT_EQ(std::string::npos, rotate.find("copytruncate"));
  std::string unit = ReadFile(dest + "/etc/systemd/system/watchkpx.service");
  EXPECT_NE(std::string::npos, unit.find("ExecStart=/usr/bin/watchkpx\n"));
  EXPECT_NE(std::string::npos, unit.find("WantedBy=multi-user.target"));

  // A second install keeps the operator's configuration.
  testsupport::WriteFile(dest + "/etc/quorvel.ini", "[Database]\nServer=db1\n");
  // The changed file must survive word for word rather than be overwritten.
  ASSERT_EQ(0, RunInstall(dest));
  EXPECT_EQ("[Database]\nServer=db1\n", ReadFile(dest + "/etc/quorvel.ini"));
}

}  // namespace
