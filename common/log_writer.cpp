/*
 * Builds each log line from a date stamp, a space and the message, and appends it in one write to
 * a file under LogDir, or under ExeDir for trap_check.log. Each call opens and closes the file.
 * The running log's name is shared state behind its own mutex, and commun.log writers also take
 * CommunLogLock.
 */
#include "common/log_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "common/clock.h"
#include "common/paths.h"

namespace common {

std::mutex CommunLogLock;

namespace {

// Function-local statics are built on first use, so a log written during another file's static
// initialisation still finds them.
std::mutex& RunningNameLock() {
  static std::mutex m;
  return m;
}
std::string& RunningName() {
  static std::string name = "quorvellin.log";
  return name;
}

void AppendRaw(const std::string& path, const std::string& data) {
  // O_APPEND with a single write keeps lines of concurrent writers whole.
  // O_NONBLOCK: a FIFO at a log's name must not hold the writer (often the
  // worker); without a reader the open fails and the line is dropped.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                  0644);
  if (fd < 0) return;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // A failed or zero-length write ends the attempt and drops the rest of the line.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::string FormatLogDateTime(const std::tm& t) {
  char buf[64];
  // Two-digit year: tm_year 124 is 2024, giving 24, and 2005 prints as "05".
  int yy = (t.tm_year + 1900) % 100;
  if (t.tm_hour == 0 && t.tm_min == 0 && t.tm_sec == 0)
    std::snprintf(buf, sizeof buf, "%d-%d-%02d", t.tm_mday, t.tm_mon + 1, yy);
  else
    std::snprintf(buf, sizeof buf, "%d-%d-%02d %02d:%02d:%02d", t.tm_mday, t.tm_mon + 1, yy,
                  t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

void AppendLogLine(const std::string& path, std::string_view msg) {
  std::string line = FormatLogDateTime(LocalNow());
  // Two more bytes for the space and the line feed.
  line.reserve(line.size() + msg.size() + 2);
  line += ' ';
  line.append(msg.data(), msg.size());
  line += '\n';
  AppendRaw(path, line);
}

void AppendBlankLine(const std::string& path) { AppendRaw(path, "\n"); }

void SetRunningLogName(std::string fileName) {
  std::lock_guard<std::mutex> g(RunningNameLock());
  RunningName() = std::move(fileName);
}

std::string RunningLogPath() {
  std::lock_guard<std::mutex> g(RunningNameLock());
  // Returns a copy made under the lock, so a concurrent change of the log name cannot tear it.
  return LogDir() + RunningName();
}

void WriteLog(std::string_view msg) { AppendLogLine(RunningLogPath(), msg); }
void WriteLogBlank() { AppendBlankLine(RunningLogPath()); }

void WriteMainLog(std::string_view msg) { AppendLogLine(LogDir() + "quorvel_main.log", msg); }
void WriteTcpLog(std::string_view msg) { AppendLogLine(LogDir() + "quorveltcp.log", msg); }
void WriteTrapLog(std::string_view msg) { AppendLogLine(LogDir() + "trap.log", msg); }
void WriteTrapCheckLog(std::string_view msg) { AppendLogLine(ExeDir() + "trap_check.log", msg); }
void WriteSmsEmailLog(std::string_view msg) { AppendLogLine(LogDir() + "sms_email.log", msg); }
void WriteAvailLog(std::string_view msg) { AppendLogLine(LogDir() + "AvailKPX.log", msg); }
void WriteAvailLogBlank() { AppendBlankLine(LogDir() + "AvailKPX.log"); }

void WriteCommunLog(std::string_view msg) {
  std::lock_guard<std::mutex> g(CommunLogLock);
  AppendLogLine(LogDir() + "commun.log", msg);
}

}  // namespace common
