#include "common/ini_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/ini_file.h"
#include "common/log_writer.h"
#include "common/paths.h"

namespace common {
namespace {

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool CopyFileKeepMode(const std::string& source, const std::string& destPath, bool stripWriteBits,
                      size_t blockBytes) {
  // A link at the destination is written through, never replaced.
  const std::string dest = WriteTargetOf(destPath);
  bool result = true;
  bool placed = false;  // renamed into place with its mode and owner
  // Without blocking: a FIFO must fail here rather than hang the caller.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat src {};
  if (in >= 0 && (::fstat(in, &src) != 0 || !S_ISREG(src.st_mode))) {
    ::close(in);
    in = -1;
  }
  if (in < 0) {
    WriteLog("ERR reset " + source);
    result = false;
  } else {
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
    std::string tmp = DirOf(dest) + "/.copy_tmpXXXXXX";
    int out = ::mkstemp(tmp.data());
    if (out < 0) {
      WriteLog("ERR AssignFile,rewrite " + dest);
      ::close(in);
      result = false;
    } else {
      ::fcntl(out, F_SETFD, FD_CLOEXEC);
      bool ioError = false;
      int64_t remaining = src.st_size;
      std::vector<char> block(blockBytes > 0 ? blockBytes : 4097);
      while (remaining > 0) {
        ssize_t n = ::read(in, block.data(), block.size());
        if (n < 0) {
          ioError = true;
          break;
        }
        if (n == 0) break;
        remaining -= n;
        if (!WriteAll(out, block.data(), static_cast<size_t>(n))) {
          // A full disk fails every further block too: one line per file.
          WriteLog("ERR BlockWrite");
          result = false;
          break;
        }
      }
      if (result && !ioError) {
        // Mode and owner go onto the open file, so the name never shows the
        // content with other rights than the source's.
        mode_t mode = src.st_mode & 07777;
        if (stripWriteBits) mode &= ~static_cast<mode_t>(0222);
        if (::fchmod(out, mode) != 0) WriteLog("Error Chmod(" + dest + ")");
        if (::fchown(out, src.st_uid, src.st_gid) != 0) WriteLog("Chown failed : " + dest);
        if (::fsync(out) != 0) ioError = true;
      }
      if (::close(in) != 0) ioError = true;
      if (::close(out) != 0) ioError = true;
      if (ioError) {
        WriteLog("ERR FileSize(FromF),BlockRead");
        result = false;
      }
      if (result && ::rename(tmp.c_str(), dest.c_str()) != 0) {
        WriteLog("ERR AssignFile,rewrite " + dest);
        result = false;
      }
      // A failed copy leaves no partial file behind; the old destination,
      // if any, stays as it was.
      if (!result)
        ::unlink(tmp.c_str());
      else
        placed = true;
    }
  }

  if (!placed) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
      WriteLog("Fstat failed. Errno : " + std::to_string(errno));
    } else {
      mode_t mode = st.st_mode & 07777;
      if (stripWriteBits) mode &= ~static_cast<mode_t>(0222);
      if (::chmod(dest.c_str(), mode) != 0) WriteLog("Error Chmod(" + dest + ")");
      if (::chown(dest.c_str(), st.st_uid, st.st_gid) != 0) WriteLog("Chown failed : " + dest);
    }
  }
  return result;
}

bool IniFileUsable(const std::string& path) {
  TIniFile ini(path);
  return ini.SectionExists("Monitoring") && ini.SectionExists("Database");
}

void BackupIniFile(bool startingUp) {
  if (startingUp) WriteLog("Create backup file quorvel_ini.bak...");
  // The copy is built beside the backup and renamed over it, so the old copy
  // never has to be made writable first.
  bool ok = CopyFileKeepMode(GetIniFileName(), GetIniBakFileName(), /*stripWriteBits=*/true);
  if (!ok)
    WriteLog("Copy ERROR");
  else if (startingUp)
    WriteLog("Copy OK");
}

void RecoverIniFile() {
  const std::string bak = GetIniBakFileName();
  struct stat st {};
  if (::stat(bak.c_str(), &st) != 0) return;
  if (IniFileUsable(bak)) {
    WriteLog("QUORVEL.INI file recovery from quorvel_ini.bak...");
    WriteLog(CopyFileKeepMode(bak, GetIniFileName()) ? "..OK" : "..ERROR");
  } else {
    WriteLog("Bak file " + bak + " not found");
  }
}

}  // namespace common
