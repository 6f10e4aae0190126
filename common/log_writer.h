#pragma once
// Plain-text log files: "D-M-YY hh:nn:ss message", one file per concern,
// opened, appended and closed for every line. Every failure is swallowed.
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

namespace common {

// "5-3-24 07:08:09"; only "1-1-25" at exactly 00:00:00.
std::string FormatLogDateTime(const std::tm& local);

// Appends "<date-time> <msg>\n" to path in one write. Never creates folders.
void AppendLogLine(const std::string& path, std::string_view msg);
// Appends a bare line feed.
void AppendBlankLine(const std::string& path);

// The running log of the program that links this library: "quorvellin.log"
// in the daemon, "WacthKPX.log" in the watchdog and the password tool.
void SetRunningLogName(std::string fileName);
std::string RunningLogPath();
void WriteLog(std::string_view msg);
void WriteLogBlank();

// Runs f. An exception it throws goes no further (a routine of the worker
// must never end it) and is written to the running log as "ERR <what>: <its
// text>", or "ERR <what>" when it is no std::exception.
template <class F>
void RunLoggingErrors(std::string_view what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    WriteLog("ERR " + std::string(what) + ": " + e.what());
  } catch (...) {
    WriteLog("ERR " + std::string(what));
  }
}

// The daemon's other log files.
void WriteMainLog(std::string_view msg);       // quorvel_main.log
void WriteTcpLog(std::string_view msg);        // quorveltcp.log
void WriteTrapLog(std::string_view msg);       // trap.log
void WriteTrapCheckLog(std::string_view msg);  // trap_check.log next to the executable
void WriteCommunLog(std::string_view msg);     // commun.log, under CommunLogLock
void WriteSmsEmailLog(std::string_view msg);   // sms_email.log
void WriteAvailLog(std::string_view msg);      // AvailKPX.log
void WriteAvailLogBlank();

// Serialises the poll debug log (commun.log) across the worker and the poll threads.
extern std::mutex CommunLogLock;

}  // namespace common
