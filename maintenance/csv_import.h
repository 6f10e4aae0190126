#pragma once
// Bulk changes of table devices from semicolon-separated files: every
// lower-case *.csv of the import folder, header line of column names, one
// UPDATE per data line, matched by the first column.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/database.h"

namespace maintenance {

// Files above this size are skipped (a file is held in memory whole).
inline constexpr uint64_t kMaxImportFileBytes = 64ull << 20;

// Splits a line at ";" after trimming bytes 0 to 32 from both ends: "a;;b"
// gives three fields, "a;b;" two, ";" one empty field, "" none.
void SplitSemicolons(std::string_view line, std::vector<std::string>& list);

// Columns whose values never reach a log line, compared without case:
// community, v3_authpsw, v3_privpsw.
bool IsSecretColumn(std::string_view name);

// "UPDATE devices SET `h1`="v1",... WHERE " + (device_id=N when deviceId is
// not -1, else `h0`="v0"). With redacted, the values of secret columns are
// shown as "***" (the text for a log line).
std::string ImportUpdateSql(const std::vector<std::string>& header,
                            const std::vector<std::string>& values, int32_t deviceId,
                            bool redacted = false);

// The nightly job's heartbeat: "update wd_info set time=Now(),num_trap=...,
// num_poll=...,backup=1".
std::string BackupHeartbeatSql();

// [Database] DirImportCSV, default the executable's folder + "import".
std::string ImportFolder();

// Lists the lower-case *.csv files of folder and of its subfolders with a
// dot in their names; logs "Directory not exists:" + folder when it is none.
bool ListImportFiles(const std::string& folder, std::vector<std::string>& list, int64_t& total);

struct TImportContext {
  common::TDbSession& Session;
  // Device number for a key column and value, or -1.
  std::function<int32_t(std::string_view key, std::string_view value)> FindDevice;
  // The import folder: files whose links lead outside it are refused.
  std::string Folder;
  // Asked between lines: an orderly stop ends the file early.
  std::function<bool()> StopRequested;
};

// Applies one file. Every line goes to the session's log.
void ImportCsvFile(TImportContext& ctx, const std::string& path);

// Lists the folder and applies every file, with the start and stop lines.
void ImportAllFiles(TImportContext& ctx);

}  // namespace maintenance
