/*
 * Reads a regular file whole up to a byte cap, splits text into lines and tests whether a resolved
 * path lies inside a folder. ReadRegularFile checks the file type on the already open descriptor
 * with fstat, then reads it in 64 KiB pieces. Any result other than Ok leaves content empty.
 * SplitLines returns views into the caller's text, so that text must outlive the returned vector.
 * PathInsideFolder compares the two realpath results by prefix.
 */
#include "maintenance/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace maintenance {

TReadFile ReadRegularFile(const std::string& path, uint64_t maxBytes, std::string& content,
                          uint64_t& size) {
  content.clear();
  // size stays 0 when the open or fstat fails or the path is not a regular file; a TooLarge result
  // keeps the size from stat.
  size = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? TReadFile::Missing : TReadFile::Error;
  struct stat st {};
  TReadFile result = TReadFile::Ok;
  if (::fstat(fd, &st) != 0) {
    result = TReadFile::Error;
  } else if (!S_ISREG(st.st_mode)) {
    result = TReadFile::NotRegular;
  } else {
    size = static_cast<uint64_t>(st.st_size);
    if (size > maxBytes) {
      result = TReadFile::TooLarge;
    } else {
      content.reserve(static_cast<size_t>(size));
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          result = TReadFile::Error;
          break;
        }
        if (n == 0) break;
        // A file that grows while it is read is cut at the cap.
        if (content.size() + static_cast<size_t>(n) > maxBytes) {
          result = TReadFile::TooLarge;
          break;
        }
        content.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  // Callers never see partial content: after TooLarge or Error the text read so far is dropped.
  if (result != TReadFile::Ok) content.clear();
  return result;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\n' && c != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    // CR LF counts as one end because i skips the LF. For example, "a\r\nb" gives "a" and "b",
    // while "a\n\nb" gives "a", "" and "b".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool PathInsideFolder(const std::string& path, const std::string& folder) {
  char rp[PATH_MAX];
  char rf[PATH_MAX];
  if (!::realpath(path.c_str(), rp) || !::realpath(folder.c_str(), rf)) return false;
  std::string p(rp), f(rf);
  // With the added slash, "/data/xy" does not match the folder "/data/x". Root already ends in a
  // slash. The strict size test keeps the folder itself from counting as inside itself.
  if (f != "/") f += '/';
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0;
}

}  // namespace maintenance
