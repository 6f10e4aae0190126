#include "common/ini_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Errors of copy_file_range that only say the kernel cannot copy between
// these two files (other file systems, an old kernel): the copy goes on
// through this process from where the kernel stopped.
bool KernelCopyRefused(int err) {
  return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL;
}

// What the copy of the content met: the destination's disk refused data,
// or the source could not be read.
enum class TContent { Copied, WriteFailed, ReadFailed };

TContent CopyContent(int in, int out, int64_t size, size_t blockBytes) {
  int64_t remaining = size;
  // The kernel copies without passing the data through this process (and
  // shares blocks where the file system can); file offsets advance, so the
  // block loop below takes over at any point.
  bool kernelCopy = true;
  while (remaining > 0 && kernelCopy) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(remaining, int64_t{1} << 30));
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
    if (n > 0) {
      remaining -= n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n == 0 || KernelCopyRefused(errno)) {
      // 0 before the size: a file system that copies nothing this way, or
      // a source that shrank; the block loop tells the two apart.
      kernelCopy = false;
    } else if (errno == ENOSPC || errno == EFBIG || errno == EDQUOT) {
      return TContent::WriteFailed;
    } else {
      return TContent::ReadFailed;
    }
  }
  std::vector<char> block;
  while (remaining > 0) {
    if (block.empty()) block.resize(blockBytes > 0 ? blockBytes : 4097);
    ssize_t n = ::read(in, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return TContent::ReadFailed;
    if (n == 0) break;
    remaining -= n;
    if (!WriteAll(out, block.data(), static_cast<size_t>(n))) return TContent::WriteFailed;
  }
  return TContent::Copied;
}

// Writes source's content, mode and owner into a new temporary file beside
// dest and names it in temp. With syncNow the file is synced before it is
// closed; otherwise its write-back is only started. On failure (logged)
// no temporary file is left.
bool WriteTemporary(const std::string& source, const std::string& dest, bool stripWriteBits,
                    size_t blockBytes, bool syncNow, std::string& temp) {
  // Without blocking: a FIFO must fail here rather than hang the caller.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat src {};
  if (in >= 0 && (::fstat(in, &src) != 0 || !S_ISREG(src.st_mode))) {
    ::close(in);
    in = -1;
  }
  if (in < 0) {
    WriteLog("ERR reset " + source);
    return false;
  }
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
  std::string tmp = DirOf(dest) + "/.copy_tmpXXXXXX";
  int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    WriteLog("ERR AssignFile,rewrite " + dest);
    ::close(in);
    return false;
  }
  bool result = true;
  bool ioError = false;
  switch (CopyContent(in, out, src.st_size, blockBytes)) {
    case TContent::Copied:
      break;
    case TContent::WriteFailed:
      // A full disk fails every further block too: one line per file.
      WriteLog("ERR BlockWrite");
      result = false;
      break;
    case TContent::ReadFailed:
      ioError = true;
      break;
  }
  if (result && !ioError) {
    // Mode and owner go onto the open file, so the name never shows the
    // content with other rights than the source's.
    mode_t mode = src.st_mode & 07777;
    if (stripWriteBits) mode &= ~static_cast<mode_t>(0222);
    if (::fchmod(out, mode) != 0) WriteLog("Error Chmod(" + dest + ")");
    if (::fchown(out, src.st_uid, src.st_gid) != 0) WriteLog("Chown failed : " + dest);
    if (syncNow) {
      if (::fsync(out) != 0) ioError = true;
    } else {
      // The disk starts writing now, while the next files are copied, so
      // the batch's sync waits only for the last of them.
      ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
  }
  if (::close(in) != 0) ioError = true;
  if (::close(out) != 0) ioError = true;
  if (ioError) {
    WriteLog("ERR FileSize(FromF),BlockRead");
    result = false;
  }
  // A failed copy leaves no partial file behind; the old destination, if
  // any, stays as it was.
  if (!result) {
    ::unlink(tmp.c_str());
    return false;
  }
  temp = std::move(tmp);
  return true;
}

// Syncs a closed temporary copy by its name. A write-back error not yet
// reported reaches this new descriptor too.
bool SyncByName(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool RenameIntoPlace(const std::string& temp, const std::string& dest) {
  if (::rename(temp.c_str(), dest.c_str()) == 0) return true;
  WriteLog("ERR AssignFile,rewrite " + dest);
  ::unlink(temp.c_str());
  return false;
}

// A copy that did not reach its destination still gives an existing
// destination the source's mode and owner.
void KeepModeOfFailedCopy(const std::string& source, const std::string& dest,
                          bool stripWriteBits) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    WriteLog("Fstat failed. Errno : " + std::to_string(errno));
    return;
  }
  mode_t mode = st.st_mode & 07777;
  if (stripWriteBits) mode &= ~static_cast<mode_t>(0222);
  if (::chmod(dest.c_str(), mode) != 0) WriteLog("Error Chmod(" + dest + ")");
  if (::chown(dest.c_str(), st.st_uid, st.st_gid) != 0) WriteLog("Chown failed : " + dest);
}

}  // namespace

bool CopyFileKeepMode(const std::string& source, const std::string& destPath, bool stripWriteBits,
                      size_t blockBytes) {
  // A link at the destination is written through, never replaced.
  const std::string dest = WriteTargetOf(destPath);
  std::string temp;
  bool placed = WriteTemporary(source, dest, stripWriteBits, blockBytes, /*syncNow=*/true, temp) &&
                RenameIntoPlace(temp, dest);
  if (!placed) KeepModeOfFailedCopy(source, dest, stripWriteBits);
  return placed;
}

TCopyBatch::~TCopyBatch() {
  for (const auto& p : pending_) ::unlink(p.Temp.c_str());
}

bool TCopyBatch::Add(const std::string& source, const std::string& destPath,
                     bool stripWriteBits) {
  const std::string dest = WriteTargetOf(destPath);
  std::string temp;
  if (!WriteTemporary(source, dest, stripWriteBits, blockBytes_, /*syncNow=*/false, temp)) {
    KeepModeOfFailedCopy(source, dest, stripWriteBits);
    return false;
  }
  pending_.push_back({source, std::move(temp), dest, stripWriteBits});
  return true;
}

std::vector<std::string> TCopyBatch::Place() {
  std::vector<TPending> pending = std::move(pending_);
  pending_.clear();
  std::vector<bool> ok(pending.size(), true);
  // Every content reaches the disk before any name does: a crash leaves
  // temporary files, never a destination with unwritten content.
  for (size_t i = 0; i < pending.size(); ++i) {
    if (SyncByName(pending[i].Temp)) continue;
    WriteLog("ERR FileSize(FromF),BlockRead");
    ::unlink(pending[i].Temp.c_str());
    ok[i] = false;
  }
  std::vector<std::string> failed;
  for (size_t i = 0; i < pending.size(); ++i) {
    const auto& p = pending[i];
    if (ok[i] && !RenameIntoPlace(p.Temp, p.Dest)) ok[i] = false;
    if (!ok[i]) {
      KeepModeOfFailedCopy(p.Source, p.Dest, p.StripWriteBits);
      failed.push_back(p.Source);
    }
  }
  return failed;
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
