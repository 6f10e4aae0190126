/*
 * Schedules and ends the availability conversion that runs on its own thread.
 * CheckNullAvailability sets the worker's pending flag when stats rows lack availability, and
 * ReadConvAvailTime loads the hour and minute at which StartAvailConversion may start the thread.
 * The thread gets AvailConversionBusy, which is raised just before it is created. StopAvailThread
 * later destroys it, and StopAvailThreadAtShutdown asks it to stop and waits with a bound.
 */
#include "monitor/avail_conversion_job.h"

#include <exception>

#include "common/clock.h"
#include "common/data_db.h"
#include "common/ini_file.h"
#include "common/log_safe.h"
#include "common/log_writer.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"

namespace veltrane {

using common::WriteLog;

// Raised only in StartAvailConversion; lowered there again when no thread could be made.
std::atomic<bool> AvailConversionBusy{false};
std::unique_ptr<maintenance::TAvailThread> AvailThread;

void CheckNullAvailability(TMainThread& w) {
  common::RunLoggingErrors("CheckNullAvailability", [&] {
    if (!w.Connected) common::ConnectDatabase(w);
    if (!w.Connected) return;
    common::TDataDb t;
    if (common::SelectColumns(w, "stats where availability is NULL", {"count(*)"}, t) &&
        !t.empty() && t[0].size() == 1) {
      WriteLog("Stats availability NULL :" + common::LogSafe(t[0][0]));
      // The count comes back as text, so "0" means nothing to convert; this only ever sets the
      // flag, never clears it.
      if (t[0][0] != "0") w.AvailConversionPending = true;
    }
    common::FreeDataDb(t);
  });
}

void ParseConvAvailTime(const std::string& text, uint16_t& hour, uint16_t& minute) {
  auto number = [](std::string_view s, int32_t def) {
    int32_t v = 0;
    return common::ParseInt32(s, v) ? v : def;
  };
  auto p = text.find(':');
  // Defaults: "30" gives 4:30, and "7:x" gives 7:00.
  int32_t h = 4, m;
  if (p == std::string::npos) {
    m = number(text, 0);
  } else {
    h = number(std::string_view(text).substr(0, p), 4);
    m = number(std::string_view(text).substr(p + 1), 0);
  }
  hour = static_cast<uint16_t>(h);
  minute = static_cast<uint16_t>(m);
}

void ReadConvAvailTime(TMainThread& w) {
  try {
    common::TIniFile ini(common::GetIniFileName());
    ParseConvAvailTime(ini.ReadString("Database", "ConvAvailTime", "4:00"), w.ConvAvailHour,
                       w.ConvAvailMinute);
  } catch (...) {
    // 99 matches no tm_hour or tm_min, so after a bad read the conversion never starts.
    w.ConvAvailHour = 99;
    w.ConvAvailMinute = 99;
    WriteLog("Err by reading Time ConvAvailabilty");
  }
}

void StartAvailConversion(TMainThread& w) {
  try {
    if (!w.AvailConversionPending) return;
    std::tm now = common::LocalNow();
    // Starts only within the configured minute, so the check must run at least once a minute to
    // catch it.
    if (now.tm_hour != w.ConvAvailHour || now.tm_min != w.ConvAvailMinute) return;
    WriteLog("Start availability conversion..");
    // Cleared before the thread is made, so a failed start is not retried until
    // CheckNullAvailability finds NULL rows again.
    w.AvailConversionPending = false;
    AvailConversionBusy.store(true, std::memory_order_release);
    w.AvailConversionRunning = true;
    AvailThread = std::make_unique<maintenance::TAvailThread>(AvailConversionBusy);
  } catch (const std::exception& e) {
    // No thread: nothing will clear the flag, so clear it here.
    AvailConversionBusy.store(false, std::memory_order_release);
    WriteLog(std::string("ERR StartAvailConversion: ") + e.what());
  } catch (...) {
    AvailConversionBusy.store(false, std::memory_order_release);
    WriteLog("ERR StartAvailConversion");
  }
}

void StopAvailThread(TMainThread&) {
  try {
    // The thread has cleared AvailConversionBusy: its work, connection
    // included, is over, so the join does not wait.
    AvailThread.reset();
  } catch (...) {
    WriteLog("ERR StopAvailThread");
  }
}

void StopAvailThreadAtShutdown(uint32_t timeoutMs) {
  if (!AvailThread) return;
  // Terminate comes first so the wait covers at most the current row's statement.
  AvailThread->Terminate();
  if (AvailThread->WaitFor(timeoutMs)) {
    AvailThread.reset();
  } else {
    // Still inside a statement: the thread ends with the process.
    WriteLog("Availability conversion still running at stop");
    (void)AvailThread.release();
  }
}

}  // namespace veltrane
