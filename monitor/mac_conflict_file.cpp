// One line per MAC conflict in the day's file, appended whole; the first
// conflict of a day creates the file with its header.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/clock.h"
#include "common/log_writer.h"
#include "common/paths.h"
#include "common/sql_literals.h"
#include "monitor/mac_conflict_file.h"
#include "monitor/worker_hooks.h"

namespace veltrane {

namespace {

constexpr char kHeader[] = "Time;SrcHostname;SrcMAC;DestHostname;DestMac\n";

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string ErrFileName(uint16_t year, uint16_t month, uint16_t day) {
  return common::LogDir() + "Err" + std::to_string(year) + common::PadTwoDigits(month) +
         common::PadTwoDigits(day) + ".CSV";
}

std::string TodayErrFileName() {
  const std::tm lt = common::LocalNow();
  return ErrFileName(static_cast<uint16_t>(lt.tm_year + 1900), static_cast<uint16_t>(lt.tm_mon + 1),
                     static_cast<uint16_t>(lt.tm_mday));
}

void WriteMacConflict(const std::string& srcHostname, const std::string& srcMac,
                      const std::string& destHostname, const std::string& destMac) {
  // One reading of the clock names the file and stamps the line.
  const std::tm lt = common::LocalNow();
  const std::string name =
      ErrFileName(static_cast<uint16_t>(lt.tm_year + 1900), static_cast<uint16_t>(lt.tm_mon + 1),
                  static_cast<uint16_t>(lt.tm_mday));
  std::string text;
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    text = kHeader;
  } else if (errno == EEXIST) {
    // Whatever stands at the name: a FIFO without a reader must not block
    // the worker (O_NONBLOCK makes its open fail at once), and only a
    // regular file is written to.
    fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      fd = -1;
    }
  }
  bool ok = fd >= 0;
  if (ok) {
    text += common::FormatLogDateTime(lt) + ";" + srcHostname + ";" + srcMac + ";" +
            destHostname + ";" + destMac + "\n";
    ok = WriteAll(fd, text);
    if (::close(fd) != 0) ok = false;
  }
  if (!ok) common::WriteLog("Error by writenig MAC conflict into file " + name);
}

}  // namespace veltrane
