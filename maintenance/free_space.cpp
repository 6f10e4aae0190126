/*
 * Measures free space on the file system holding a path. It climbs to the nearest existing folder
 * and asks statvfs, unless a test reader, installed under a mutex, answers instead.
 */
#include "maintenance/free_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <mutex>

namespace maintenance {
namespace {

std::mutex& ReaderLock() {
  static std::mutex m;
  return m;
}

FreeSpaceReader& Reader() {
  static FreeSpaceReader r;
  return r;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string NearestExistingFolder(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  while (!p.empty()) {
    if (IsFolder(p)) return p;
    auto slash = p.rfind('/');
    if (slash == std::string::npos) break;
    // For "/a/b/c" where only "/a" exists, the checks go "/a/b/c", "/a/b", "/a". For "x/y" with
    // neither existing, "x" has no slash, and "." is returned.
    p = slash == 0 ? "/" : p.substr(0, slash);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
  }
  return ".";
}

int64_t FreeSpaceOf(const std::string& path) {
  std::string folder = NearestExistingFolder(path);
  {
    std::lock_guard<std::mutex> lk(ReaderLock());
    // The lock stays held while the test reader runs, so it cannot be swapped mid-call.
    if (Reader()) return Reader()(folder);
  }
  struct statvfs vs {};
  if (::statvfs(folder.c_str(), &vs) != 0) return -1;
  return static_cast<int64_t>(vs.f_bavail) * static_cast<int64_t>(vs.f_frsize);
}

void SetFreeSpaceReaderForTest(FreeSpaceReader reader) {
  std::lock_guard<std::mutex> lk(ReaderLock());
  Reader() = std::move(reader);
}

}  // namespace maintenance
