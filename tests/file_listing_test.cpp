/*
 * Checks the maintenance listing helpers. MatchesPattern is tried on a table of name and wildcard
 * pairs. ListFilesWithSize walks a temporary tree that holds files, subfolders, a FIFO, a link to
 * a device and a link looping back to the root. It must return the matching regular files with
 * their summed size, or false and one log line for a folder that does not exist.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "maintenance/file_listing.h"
#include "support/test_env.h"

namespace {

using maintenance::ListFilesWithSize;
using maintenance::MatchesPattern;

// A pattern must cover the whole name and case counts: "*" may match nothing, so ".csv" and ""
// match, while "?" needs exactly one character.
TEST(FileListing, PatternsMatchTheWholeName) {
  struct Case { const char* name; const char* pattern; bool match; };
  const Case cases[] = {
      {"a.csv", "*.csv", true},   {"a.CSV", "*.csv", false}, {"a.csv.bak", "*.csv", false},
      {".csv", "*.csv", true},    {"dir", "*.*", false},     {"d.1", "*.*", true},
      {"ab", "a?", true},         {"a", "a?", false},        {"x.y.z", "*.*", true},
      {"", "*", true},            {"abc", "*b*", true},      {"abc", "a*d", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesPattern(c.name, c.pattern), c.match) << c.name << " " << c.pattern;
}

TEST(FileListing, OwnFilesFirstOnlyRegularFilesAndLinkCyclesWalkedOnce) {
  char tmpl[] = "/tmp/qvlist.XXXXXX";
  std::string d = ::mkdtemp(tmpl);
  testsupport::WriteFile(d + "/a.MYD", "12345");
  testsupport::WriteFile(d + "/noext", "1");
  ASSERT_EQ(::mkdir((d + "/db.1").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/.hidden.d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/nodot").c_str(), 0755), 0);
  testsupport::WriteFile(d + "/db.1/b.frm", "123");
  testsupport::WriteFile(d + "/.hidden.d/c.x", "1");
  testsupport::WriteFile(d + "/nodot/c.x", "1");
  ASSERT_EQ(::mkfifo((d + "/pipe.fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (d + "/zero.dev").c_str()), 0);
  // Points back at the root, so a walk that followed it without care would list b.frm again or
  // never end.
  ASSERT_EQ(::symlink(d.c_str(), (d + "/db.1/loop.d").c_str()), 0);

  std::vector<std::string> list;
  std::vector<std::string> logged;
  int64_t total = 0;
  EXPECT_TRUE(ListFilesWithSize(list, d, "*.*", total,
                                [&](const std::string& l) { logged.push_back(l); }));
  EXPECT_EQ(list, (std::vector<std::string>{d + "/a.MYD", d + "/db.1/b.frm"}));
  // 5 bytes of a.MYD plus 3 of b.frm.
  EXPECT_EQ(total, 8);
  EXPECT_TRUE(logged.empty());

  list.clear();
  total = 0;
  EXPECT_FALSE(ListFilesWithSize(list, d + "/missing", "*.*", total,
                                 [&](const std::string& l) { logged.push_back(l); }));
  EXPECT_TRUE(list.empty());
  ASSERT_EQ(logged.size(), 1u);
  // The logged folder carries a trailing slash.
  EXPECT_EQ(logged[0], "Can not read folder " + d + "/missing/");
  std::system(("rm -rf " + d).c_str());
}

}  // namespace
