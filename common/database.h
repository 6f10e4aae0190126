#pragma once
// One MySQL/MariaDB connection with lazy connect, ping and reconnect after a
// lost server, and (in the daemon) repair of crashed tables with alert mails.
// Every thread that talks to the database owns one TDbSession.
#include <mysql.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/events_cfg.h"

namespace common {

class TIniFile;

// What differs between the three programs' use of the connection.
struct TDbOptions {
  bool LogConnectOk = true;       // "DB connect OK"
  bool LogClose = true;           // "MySQL Close"
  bool RepairTables = true;       // crashed-table repair and its mails
  bool MaintainIniBackup = true;  // back the file up / recover it after a connect
  // Read and write time-out of every statement: a frozen server or a lost
  // network then ends the statement like a lost connection, so no thread
  // blocks for ever inside the client library.
  unsigned ReadWriteTimeoutSeconds = 30;
  // Reads the program's own settings from the file of each attempt (the
  // daemon: [WarningCfg] into EventsCfg and the log switches).
  std::function<void(const TIniFile&)> ReadSettings;
  // Hands an alert mail to the mail ring.
  std::function<void(TMailMessage)> AddMail;
  // A second connect attempt with the backup copy's settings.
  bool TryBackupFile = true;
  // Where the session's log lines go; empty: the running log (WriteLog).
  std::function<void(std::string_view)> Log;
};

// The daemon's options: everything on, [WarningCfg] read into EventsCfg.
TDbOptions DaemonDbOptions(std::function<void(TMailMessage)> addMail);
// Reads [WarningCfg] into EventsCfg and the three log switches.
void ReadWarningCfg(const TIniFile& ini);

// Values that must never reach a log line (passwords, communities). Both
// the raw value and its escaped form inside a statement are replaced.
using TSecrets = std::initializer_list<std::string_view>;
std::string Redact(std::string_view text, TSecrets secrets);

class TDbSession {
 public:
  TDbSession() = default;
  TDbSession(const TDbSession&) = delete;
  TDbSession& operator=(const TDbSession&) = delete;
  virtual ~TDbSession();

  bool Connected = false;
  MYSQL* MySql = nullptr;
  int32_t RepairMailCount = 0;
  bool StartingUp = false;
  TDbOptions DbOptions;

  // The server's error number for the last statement ExecQuery could not
  // run (0 after one it ran). The connection's own error state may by then
  // belong to a later statement of the recovery (a reconnect, a look at the
  // packet limit), so a caller that reports the failure reads it here.
  unsigned LastErrno = 0;

  // A statement that produced a result set no caller has taken yet; it is
  // released before the next statement so the connection never blocks.
  bool ResultPending = false;

  // After a reconnect failed, statements fail at once until this moment (a
  // steady-clock time in ms): an outage costs one reconnect attempt per
  // second (the worker's tick) instead of one per statement. The worker
  // clears it at the start of each tick.
  int64_t ReconnectBlockedUntilMs = 0;
};

// Lets the next statement try a reconnect again at once.
inline void AllowReconnect(TDbSession& s) { s.ReconnectBlockedUntilMs = 0; }

// Writes a line to the session's log (DbOptions.Log, else the running log).
void SessionLog(const TDbSession& s, std::string_view msg);

bool ConnectDatabase(TDbSession& s);
void CloseDatabase(TDbSession& s);
// Sends the statement with recovery; True when the server accepted it.
bool ExecQuery(TDbSession& s, std::string_view sql, bool logErrors, TSecrets secrets = {});
// ExecQuery with error logging, plus "ERR " + the statement on failure.
bool ExecSql(TDbSession& s, std::string_view sql, TSecrets secrets = {});
// A statement as an "ERR " line shows it: up to kLoggedStatementBytes of it
// (cut before a partial UTF-8 character), and for a longer one "... (" +
// its length + " bytes)" after them. A statement of many megabytes (a CSV
// line) would otherwise fill the running log.
inline constexpr size_t kLoggedStatementBytes = 1000;
std::string StatementForLog(std::string_view sql);
// Takes the result set of the last statement (nullptr when it has none).
MYSQL_RES* TakeResult(TDbSession& s);
// Rows touched by the last statement.
uint64_t AffectedRows(TDbSession& s);

std::string TableNameOfQuery(std::string_view sql);

// Server error numbers treated specially.
bool IsLostConnectionError(unsigned err);  // 2006, 2013
bool IsCrashedTableError(unsigned err);    // 1194 1195 1034 1035 144 145

}  // namespace common
