#include "maintenance/backup_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "common/ini_backup.h"
#include "common/log_safe.h"
#include "common/log_writer.h"
#include "common/paths.h"
#include "maintenance/file_listing.h"

namespace maintenance {
namespace {

using common::LogSafe;
using common::WriteLog;

// The kernel copies the files itself where it can; when it cannot (another
// file system), database files of gigabytes go through in 1 MiB blocks.
constexpr size_t kCopyBlockBytes = 1 << 20;

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates one level of folder when it is missing; false when it cannot.
bool EnsureFolder(const std::string& folder) {
  if (IsFolder(folder)) return true;
  if (::mkdir(folder.c_str(), 0777) == 0) {
    WriteLog("MkDir " + LogSafe(folder));
    return true;
  }
  WriteLog("ERR MkDir" + LogSafe(folder));
  return false;
}

bool SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void DeleteEntries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> files, subfolders;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = folder + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (name[0] != '.' && MatchesPattern(name, "*.*")) subfolders.push_back(path + "/");
    } else if (MatchesPattern(name, "*.*")) {
      files.push_back(path);
    }
  }
  ::closedir(dir);
  for (const auto& f : files)
    if (::unlink(f.c_str()) != 0) WriteLog("Error by delete of file " + LogSafe(f));
  for (const auto& s : subfolders) DeleteEntries(s);
}

}  // namespace

std::string BackupBase(const std::string& dest) {
  return dest.empty() ? common::ExeDir() : dest;
}

bool CopyIntoFolder(const std::vector<std::string>& list, const std::string& base,
                    const std::string& name) {
  bool result = EnsureFolder(base);
  const std::string folder = base + name + "/";
  if (!EnsureFolder(folder)) result = false;
  auto failed = [&](const std::string& source, const std::string& target) {
    WriteLog("ERR Copy " + LogSafe(source) + " " + LogSafe(target));
    result = false;
  };
  // The files are written one after the other while the disk writes them
  // back, and synced together at the end instead of one wait per file.
  common::TCopyBatch batch(kCopyBlockBytes);
  std::vector<std::pair<std::string, std::string>> copies;  // source, target
  for (const auto& source : list) {
    auto slash = source.rfind('/');
    std::string target = folder + (slash == std::string::npos ? source : source.substr(slash + 1));
    WriteLog("Copy start " + LogSafe(source));
    if (batch.Add(source, target))
      copies.emplace_back(source, target);
    else
      failed(source, target);
  }
  std::vector<std::string> notPlaced = batch.Place();
  for (const auto& [source, target] : copies)
    if (std::find(notPlaced.begin(), notPlaced.end(), source) != notPlaced.end())
      failed(source, target);
  // The copies and their names reach the disk before anything relies on
  // them (the deletion of the previous day's folder).
  if (result && !SyncFolder(folder)) {
    WriteLog("ERR Sync " + LogSafe(folder));
    result = false;
  }
  return result;
}

void DeleteDirectory(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    WriteLog("Directory " + LogSafe(folder) + " (for delete) not exitst.");
    return;
  }
  std::string f = folder;
  if (!f.empty() && f.back() != '/') f += '/';
  DeleteEntries(f);
  if (::rmdir(folder.c_str()) != 0)
    WriteLog("Error by delete of directory " + LogSafe(folder));
}

bool IsInsideFolder(const std::string& path, const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec1, ec2;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec1), ec1);
  fs::path f = fs::weakly_canonical(fs::absolute(folder, ec2), ec2);
  if (ec1 || ec2) return false;
  std::string ps = p.lexically_normal().string(), fsx = f.lexically_normal().string();
  while (ps.size() > 1 && ps.back() == '/') ps.pop_back();
  while (fsx.size() > 1 && fsx.back() == '/') fsx.pop_back();
  if (ps == fsx) return true;
  if (fsx == "/") return true;
  return ps.size() > fsx.size() && ps.compare(0, fsx.size(), fsx) == 0 && ps[fsx.size()] == '/';
}

}  // namespace maintenance
