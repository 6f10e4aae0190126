/*
 * Applies semicolon-separated files to table devices. ImportAllFiles lists the folder's *.csv
 * files and hands each one to ImportCsvFile. ImportCsvFile checks the path against the import
 * folder, reads the file whole and takes its first line as column names. Each later line becomes
 * one UPDATE from ImportUpdateSql, matched by device number when FindDevice yields one and
 * otherwise by the key column's value. When any column is secret, RunUpdate logs only a redacted
 * copy on failure, and every 1000th line run also sends the heartbeat.
 */
#include "maintenance/csv_import.h"

#include <strings.h>
#include <sys/stat.h>

#include <exception>

#include "common/daemon_flags.h"
#include "common/ini_file.h"
#include "common/log_safe.h"
#include "common/log_writer.h"
#include "common/paths.h"
#include "common/sql_literals.h"
#include "maintenance/file_listing.h"
#include "maintenance/text_file.h"

namespace maintenance {
namespace {

// Put in place of a secret value in the copy of a statement meant for the log.
constexpr const char* kRedacted = "\"***\"";

// The sizes are compared first, so strncasecmp compares exactly a.size() bytes of both views,
// which need no terminating zero.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string Assignment(std::string_view column, std::string_view value, bool redacted) {
  return common::QuoteIdentifier(column) + "=" +
         (redacted && IsSecretColumn(column) ? std::string(kRedacted) : common::QuoteSql(value));
}

// The texts of a file are escaped for utf8mb4; make sure the connection
// speaks it (a reconnect may have brought the library's default back).
void EnsureUtf8mb4(common::TDbSession& s) {
  if (!s.MySql) return;
  const char* cs = mysql_character_set_name(s.MySql);
  if (cs && std::string_view(cs) == "utf8mb4") return;
  if (mysql_set_character_set(s.MySql, "utf8mb4") != 0)
    common::SessionLog(s, "ERR character set utf8mb4");
}

// Runs one line's UPDATE. A statement that sets or matches a password or a
// community is logged without those values, and the server's error only by
// its number, since its text may quote part of the statement.
void RunUpdate(common::TDbSession& s, const std::vector<std::string>& header,
               const std::vector<std::string>& values, int32_t deviceId, bool secret) {
  std::string sql = ImportUpdateSql(header, values, deviceId);
  if (!secret) {
    common::ExecSql(s, sql);
    return;
  }
  // On failure only the error number and a redacted copy of the statement reach the log.
  if (common::ExecQuery(s, sql, false)) return;
  common::SessionLog(s, "MySQL error " + std::to_string(s.LastErrno));
  common::SessionLog(s, "ERR " + common::StatementForLog(
                               ImportUpdateSql(header, values, deviceId, true)));
}

}  // namespace

// Trimming treats bytes as unsigned, so UTF-8 bytes above 127 are never taken for blanks. For
// example, " a;b; " trims to "a;b;", splits into "a" and "b", and the empty rest after the last
// ";" is dropped.
void SplitSemicolons(std::string_view line, std::vector<std::string>& list) {
  while (!line.empty() && static_cast<unsigned char>(line.front()) <= 32) line.remove_prefix(1);
  while (!line.empty() && static_cast<unsigned char>(line.back()) <= 32) line.remove_suffix(1);
  list.clear();
  size_t p;
  while ((p = line.find(';')) != std::string_view::npos) {
    list.emplace_back(line.substr(0, p));
    line.remove_prefix(p + 1);
  }
  if (!line.empty()) list.emplace_back(line);
}

bool IsSecretColumn(std::string_view name) {
  return EqualsNoCase(name, "community") || EqualsNoCase(name, "v3_authpsw") ||
         EqualsNoCase(name, "v3_privpsw");
}

// Column 0 is the key and is never set. Assignments start at index 1 and stop at the shorter of
// header and values, so header {name, ip} with values {r1, x} and deviceId -1 sets only ip, where
// name is r1.
std::string ImportUpdateSql(const std::vector<std::string>& header,
                            const std::vector<std::string>& values, int32_t deviceId,
                            bool redacted) {
  std::string sql = "UPDATE devices SET ";
  for (size_t j = 1; j < header.size() && j < values.size(); ++j) {
    if (j > 1) sql += ',';
    sql += Assignment(header[j], values[j], redacted);
  }
  sql += " WHERE ";
  // With deviceId -1 and no header or values, no condition follows " WHERE "; ImportCsvFile only
  // calls this with at least two columns.
  if (deviceId != -1)
    sql += "device_id=" + std::to_string(deviceId);
  else if (!header.empty() && !values.empty())
    sql += Assignment(header[0], values[0], redacted);
  return sql;
}

std::string BackupHeartbeatSql() {
  return "update wd_info set time=Now(),num_trap=" +
         std::to_string(veltrane::NumTrap.load(std::memory_order_relaxed)) +
         ",num_poll=" + std::to_string(veltrane::NumPoll.load(std::memory_order_relaxed)) +
         ",backup=1";
}

std::string ImportFolder() {
  common::TIniFile ini(common::GetIniFileName());
  return ini.ReadString("Database", "DirImportCSV", common::ExeDir() + "import");
}

// A missing folder counts as success with an empty list; false only when the listing throws, and
// an unreadable subfolder does not change the result.
bool ListImportFiles(const std::string& folder, std::vector<std::string>& list, int64_t& total) {
  total = 0;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    common::WriteLog("Directory not exists:" + common::LogSafe(folder));
    return true;
  }
  try {
    ListFilesWithSize(list, folder, "*.csv", total,
                      [](const std::string& line) { common::WriteLog(line); });
  } catch (...) {
    return false;
  }
  return true;
}

void ImportCsvFile(TImportContext& ctx, const std::string& path) {
  common::TDbSession& s = ctx.Session;
  const std::string shown = common::LogSafe(path);
  const std::string failed = "Error by import from file : " + shown;

  // An empty Folder skips the containment check.
  if (!ctx.Folder.empty() && !PathInsideFolder(path, ctx.Folder)) {
    common::SessionLog(s, "Import file outside the import folder: " + shown);
    return;
  }
  std::string content;
  uint64_t size = 0;
  switch (ReadRegularFile(path, kMaxImportFileBytes, content, size)) {
    case TReadFile::Ok:
      break;
    case TReadFile::TooLarge:
      common::SessionLog(s, "Import file too large (" + std::to_string(size) +
                                " bytes): " + shown);
      return;
    default:
      common::SessionLog(s, failed);
      return;
  }

  try {
    std::vector<std::string_view> lines = SplitLines(content);
    // A file with just a header, or an empty one, changes nothing.
    if (lines.size() < 2) return;
    std::vector<std::string> header, values;
    SplitSemicolons(lines[0], header);
    const size_t n = header.size();
    bool secret = false;
    // One secret column sends every line of the file through the redacting path.
    for (const auto& h : header) secret = secret || IsSecretColumn(h);

    uint64_t applied = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
      if (ctx.StopRequested && ctx.StopRequested()) {
        common::SessionLog(s, "Import stopped: " + shown);
        return;
      }
      SplitSemicolons(lines[i], values);
      // Lines are skipped silently when their field count differs from the header, when the header
      // has only the key, or when the session is not connected. For example, "r1;x;y" under
      // "name;ip" has three fields and is skipped.
      if (values.size() != n || n <= 1 || !s.Connected) continue;
      if (values[0].empty()) {
        // An empty key would match every device without that value.
        common::SessionLog(s, "Empty key in line " + std::to_string(i) + " of " + shown);
        continue;
      }
      int32_t deviceId = ctx.FindDevice ? ctx.FindDevice(header[0], values[0]) : -1;
      EnsureUtf8mb4(s);
      RunUpdate(s, header, values, deviceId, secret);
      // applied counts lines run, not rows changed.
      if (++applied % 1000 == 0) common::ExecSql(s, BackupHeartbeatSql());
    }
  } catch (...) {
    common::SessionLog(s, failed);
  }
}

void ImportAllFiles(TImportContext& ctx) {
  std::vector<std::string> list;
  int64_t total = 0;
  ListImportFiles(ctx.Folder, list, total);
  for (const auto& path : list) {
    common::SessionLog(ctx.Session, "Import file start: " + common::LogSafe(path));
    ImportCsvFile(ctx, path);
    common::SessionLog(ctx.Session, "Import file stop: ");
  }
}

}  // namespace maintenance
