// The one-time load of the demo file at the end of the start delay,
// requested by [Monitoring] WriteDemoData (any value but 0).
#include <exception>

#include "common/database.h"
#include "common/ini_file.h"
#include "common/log_safe.h"
#include "common/log_writer.h"
#include "common/paths.h"
#include "maintenance/demo_file.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"

namespace veltrane {

using common::WriteLog;

void LoadDemoData(TMainThread& w) {
  common::RunLoggingErrors("LoadDemoData", [&] {
    common::TIniFile ini(common::GetIniFileName());
    if (ini.ReadInteger("Monitoring", "WriteDemoData", 0) == 0) return;
    WriteLog("Start writing demo data");
    if (!common::ConnectDatabase(w)) {
      WriteLog("ERR connection to MySql server");
      return;
    }
    const std::string path = maintenance::DemoFilePath();
    std::vector<std::string> statements;
    switch (maintenance::ReadDemoStatements(path, statements)) {
      case maintenance::TReadFile::Ok:
        break;
      case maintenance::TReadFile::Missing:
        WriteLog("file " + common::LogSafe(path) + " not exists.");
        return;
      default:
        // The key stays set: the load is tried again at the next start.
        WriteLog("ERR reading file " + common::LogSafe(path));
        return;
    }
    size_t failed = 0;
    for (const auto& sql : statements) {
      if (!w.MySql) WriteLog("ERR - SELECT ExecQuery");
      if (!common::ExecQuery(w, sql, true)) ++failed;
    }
    if (failed == 0)
      WriteLog("Demo data OK");
    else
      WriteLog("Demo data: " + std::to_string(failed) + " of " +
               std::to_string(statements.size()) + " failed");
    // Cleared also after failures: the statements that succeeded must not
    // be sent again at every start.
    if (!ini.WriteInteger("Monitoring", "WriteDemoData", 0))
      WriteLog("ERR writing WriteDemoData=0 to " + common::LogSafe(ini.Path()));
  });
}

}  // namespace veltrane
