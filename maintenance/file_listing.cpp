/*
 * Glob matching and a recursive listing of matching regular files with their total size. Walk
 * lists a folder's own files first and then recurses into the subfolders it collected. One set of
 * (device, inode) pairs is shared across the whole walk, so a folder reached again through a link
 * is skipped rather than looped.
 */
#include "maintenance/file_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>

#include "common/log_safe.h"

namespace maintenance {

// On a mismatch after a "*", that star absorbs one more name character and matching resumes after
// it. For "ab.csv" against "*.csv", the star takes nothing, fails on 'a', then retries from n=1
// and n=2 until ".csv" lines up.
bool MatchesPattern(std::string_view name, std::string_view pattern) {
  // Iterative glob with one back-track point for the last "*".
  size_t n = 0, p = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++n, ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

using Visited = std::set<std::pair<dev_t, ino_t>>;

bool Walk(std::vector<std::string>& list, std::string folder, std::string_view pattern,
          int64_t& total, const LogSink& log, Visited& visited) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  struct stat fs {};
  DIR* dir = nullptr;
  if (::stat(folder.c_str(), &fs) != 0 || !S_ISDIR(fs.st_mode) ||
      (dir = ::opendir(folder.c_str())) == nullptr) {
    if (log) log("Can not read folder " + common::LogSafe(folder));
    return false;
  }
  // The folder is marked only once it has been opened; a repeat visit closes the handle before
  // returning.
  if (!visited.insert({fs.st_dev, fs.st_ino}).second) {
    ::closedir(dir);
    return true;  // a link led back to a folder already walked
  }
  std::vector<std::string> subfolders;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = folder + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // A dangling link or a file removed meanwhile: nothing to list.
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // A subfolder needs a dot in its name and no leading dot, so "2024" and ".cache" are never
      // walked.
      if (name[0] != '.' && MatchesPattern(name, "*.*")) subfolders.push_back(path);
      continue;
    }
    if (!S_ISREG(st.st_mode) || !MatchesPattern(name, pattern)) continue;
    list.push_back(path);
    // Opened once, without blocking, so the size is that of what a copy
    // would read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat os {};
    if (fd < 0 || ::fstat(fd, &os) != 0) {
      if (log) log("Can not determine size of file " + common::LogSafe(path));
    } else {
      total += static_cast<int64_t>(os.st_size);
    }
    if (fd >= 0) ::close(fd);
  }
  ::closedir(dir);
  // One unreadable subfolder makes the result false, but the remaining subfolders are still
  // walked.
  bool complete = true;
  for (auto& sub : subfolders)
    if (!Walk(list, sub, pattern, total, log, visited)) complete = false;
  return complete;
}

}  // namespace

bool ListFilesWithSize(std::vector<std::string>& list, std::string folder,
                       std::string_view pattern, int64_t& total, const LogSink& log) {
  Visited visited;
  return Walk(list, std::move(folder), pattern, total, log, visited);
}

}  // namespace maintenance
