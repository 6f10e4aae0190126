#include "common/database.h"

#include <errmsg.h>

#include <cctype>
#include <chrono>

#include "common/ini_backup.h"
#include "common/ini_file.h"
#include "common/log_safe.h"
#include "common/log_writer.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/sql_literals.h"

namespace common {
namespace {

// The statements are written for the server's lenient defaults: double
// quotes around texts, backslash escapes, a quoted number accepted into a
// numeric column. Set that mode on every connection whatever the server's
// own default.
constexpr const char* kSessionMode = "SET SESSION sql_mode='NO_ENGINE_SUBSTITUTION'";
constexpr unsigned kConnectTimeoutSeconds = 5;
// How long statements fail at once after a failed reconnect.
constexpr int64_t kReconnectPauseMs = 1000;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool ReconnectBlocked(const TDbSession& s) {
  return s.ReconnectBlockedUntilMs != 0 && SteadyMs() < s.ReconnectBlockedUntilMs;
}

void BlockReconnect(TDbSession& s) { s.ReconnectBlockedUntilMs = SteadyMs() + kReconnectPauseMs; }

void ReleasePending(TDbSession& s) {
  if (!s.ResultPending || !s.MySql) return;
  s.ResultPending = false;
  if (MYSQL_RES* r = mysql_store_result(s.MySql)) mysql_free_result(r);
  while (mysql_more_results(s.MySql) && mysql_next_result(s.MySql) == 0)
    if (MYSQL_RES* r = mysql_store_result(s.MySql)) mysql_free_result(r);
}

bool Send(TDbSession& s, std::string_view sql) {
  ReleasePending(s);
  if (!s.MySql) return false;
  if (mysql_real_query(s.MySql, sql.data(), static_cast<unsigned long>(sql.size())) != 0)
    return false;
  s.ResultPending = mysql_field_count(s.MySql) > 0;
  return true;
}

// The [Database] keys a connection is made with.
struct TConnectSettings {
  std::string Server, User, Password, Name;
  bool operator==(const TConnectSettings&) const = default;
};

TConnectSettings ReadConnectSettings(const TIniFile& ini) {
  TConnectSettings c;
  // The default server names no real host.
  c.Server = ini.ReadString("Database", "Server", "dbserver.invalid");
  c.User = ini.ReadString("Database", "User", "linux");
  c.Password = ini.ReadString("Database", "Password", "");
  c.Name = ini.ReadString("Database", "Name", "QUORVEL");
  return c;
}

// True when the statement is longer than the session's max_allowed_packet
// (then in limit), so the server refuses it on any connection. Asked only
// after a lost connection; a limit that cannot be read answers False, and
// the statement is sent again as before.
bool BeyondPacketLimit(TDbSession& s, std::string_view sql, int64_t& limit) {
  // The smallest limit the server accepts is 1024 bytes.
  if (sql.size() <= 1024 || !Send(s, "SELECT @@max_allowed_packet")) return false;
  MYSQL_RES* r = TakeResult(s);
  if (!r) return false;
  bool beyond = false;
  if (MYSQL_ROW row = mysql_fetch_row(r))
    beyond = row[0] && ParseInt64(row[0], limit) && limit > 0 &&
             sql.size() > static_cast<uint64_t>(limit);
  mysql_free_result(r);
  return beyond;
}

void Mail(TDbSession& s, const TEventsCfg& cfg, std::string body) {
  if (s.DbOptions.AddMail) s.DbOptions.AddMail(MailFromEventsCfg(cfg, std::move(body)));
}

}  // namespace

TDbOptions DaemonDbOptions(std::function<void(TMailMessage)> addMail) {
  TDbOptions o;
  o.ReadSettings = ReadWarningCfg;
  o.AddMail = std::move(addMail);
  return o;
}

void ReadWarningCfg(const TIniFile& ini) {
  TEventsCfg c;
  c.Enabled = ini.ReadString("WarningCfg", "enabled", "0") != "0";
  ReadSmtpSettings(ini, c);
  SetEventsCfg(std::move(c));
  LogTrapEnabled.store(ini.ReadString("WarningCfg", "log_trap", "0") != "0",
                       std::memory_order_release);
  LogThreadEnabled.store(ini.ReadString("WarningCfg", "log_thread", "0") != "0",
                         std::memory_order_release);
  LogEmailSmsEnabled.store(ini.ReadString("WarningCfg", "log_email_sms", "0") != "0",
                           std::memory_order_release);
}

std::string Redact(std::string_view text, TSecrets secrets) {
  std::string out(text);
  auto replaceAll = [&out](std::string_view sec) {
    if (sec.empty()) return;
    size_t pos = 0;
    while ((pos = out.find(sec, pos)) != std::string::npos) {
      out.replace(pos, sec.size(), "***");
      pos += 3;
    }
  };
  for (std::string_view sec : secrets) {
    // The escaped form first: it is the longer one when the two differ, and
    // the raw form may be part of it.
    std::string escaped = EscapeSql(sec);
    if (escaped != sec) replaceAll(escaped);
    replaceAll(sec);
  }
  return out;
}

TDbSession::~TDbSession() {
  if (MySql) {
    ReleasePending(*this);
    mysql_close(MySql);
    MySql = nullptr;
  }
  Connected = false;
}

bool IsLostConnectionError(unsigned err) {
  return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST;
}

bool IsCrashedTableError(unsigned err) {
  return err == 1194 || err == 1195 || err == 1034 || err == 1035 || err == 144 || err == 145;
}

void SessionLog(const TDbSession& s, std::string_view msg) {
  // Statements and the server's error texts carry values from devices,
  // files and users: their control bytes must not split the line.
  const std::string line = LogSafe(msg);
  if (s.DbOptions.Log)
    s.DbOptions.Log(line);
  else
    WriteLog(line);
}

bool ConnectDatabase(TDbSession& s) {
  const int attempts = s.DbOptions.TryBackupFile ? 2 : 1;
  TConnectSettings fileSettings;  // those of the file itself (attempt 1)
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt == 2) SessionLog(s, "Try reading from file quorvel_ini.bak");
    TIniFile ini(attempt == 1 ? GetIniFileName() : GetIniBakFileName());
    const TConnectSettings settings = ReadConnectSettings(ini);
    const std::string& server = settings.Server;
    const std::string& user = settings.User;
    const std::string& password = settings.Password;
    const std::string& name = settings.Name;
    if (s.DbOptions.ReadSettings) s.DbOptions.ReadSettings(ini);
    if (attempt == 1) fileSettings = settings;

    if (s.Connected) return true;
    // A handle left in a session marked as not connected is closed, not
    // overwritten: it would keep its memory and its server connection.
    if (s.MySql) {
      ReleasePending(s);
      mysql_close(s.MySql);
      s.MySql = nullptr;
    }

    MYSQL* h = mysql_init(nullptr);
    if (!h) SessionLog(s, "mysql_init: alloc=nil");
    bool connected = false;
    if (h) {
      unsigned timeout = kConnectTimeoutSeconds;
      mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
      unsigned rw = s.DbOptions.ReadWriteTimeoutSeconds;
      if (rw > 0) {
        mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &rw);
        mysql_options(h, MYSQL_OPT_WRITE_TIMEOUT, &rw);
      }
      mysql_options(h, MYSQL_INIT_COMMAND, kSessionMode);
      if (unsigned rw = s.DbOptions.ReadWriteTimeoutSeconds) {
        mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &rw);
        mysql_options(h, MYSQL_OPT_WRITE_TIMEOUT, &rw);
      }
      connected = mysql_real_connect(h, server.c_str(), user.c_str(), password.c_str(), nullptr,
                                     0, nullptr, 0) != nullptr;
    }
    if (!connected) {
      // The operator needs the server's reason (wrong password, unknown
      // host, refused port) to mend the settings; it can quote the user or
      // host but must never show the password.
      std::string why = h ? Redact(mysql_error(h), {password}) : std::string();
      if (h) mysql_close(h);
      s.MySql = nullptr;
      SessionLog(s, "ERR connect mysql - Sock=NIL");
      if (!why.empty()) SessionLog(s, why);
      continue;
    }
    if (mysql_select_db(h, name.c_str()) != 0) {
      SessionLog(s, "DB connect error");
      mysql_close(h);
      s.MySql = nullptr;
      continue;
    }
    s.MySql = h;
    s.ResultPending = false;
    s.Connected = true;
    if (s.DbOptions.LogConnectOk) SessionLog(s, "DB connect OK");
    if (s.DbOptions.MaintainIniBackup) {
      if (attempt == 1) {
        BackupIniFile(s.StartingUp);
      } else if (settings != fileSettings) {
        // Only the copy's settings made this connection possible. With the
        // same settings attempt 1 met a passing fault (a frozen or
        // restarting server), and the file may hold edits made since the
        // last backup: it stays.
        RecoverIniFile();
      }
    }
    return true;
  }
  return false;
}

void CloseDatabase(TDbSession& s) {
  if (!s.Connected && !s.MySql) return;
  if (s.MySql) {
    ReleasePending(s);
    mysql_close(s.MySql);
  }
  s.MySql = nullptr;
  bool wasConnected = s.Connected;
  s.Connected = false;
  if (wasConnected && s.DbOptions.LogClose) SessionLog(s, "MySQL Close");
}

MYSQL_RES* TakeResult(TDbSession& s) {
  if (!s.MySql || !s.ResultPending) return nullptr;
  s.ResultPending = false;
  return mysql_store_result(s.MySql);
}

uint64_t AffectedRows(TDbSession& s) {
  if (!s.MySql) return 0;
  my_ulonglong n = mysql_affected_rows(s.MySql);
  return n == static_cast<my_ulonglong>(-1) ? 0 : static_cast<uint64_t>(n);
}

bool ExecQuery(TDbSession& s, std::string_view sql, bool logErrors, TSecrets secrets) {
  s.LastErrno = CR_SERVER_GONE_ERROR;  // until the statement is sent or refused
  try {
    if (!s.MySql) {
      if (ReconnectBlocked(s)) return false;
      if (!ConnectDatabase(s) || !s.MySql) {
        BlockReconnect(s);
        return false;
      }
    }
    auto serverError = [&]() { return Redact(mysql_error(s.MySql), secrets); };
    // Every sending of the statement itself, keeping its error.
    auto SendSql = [&s, sql] {
      bool sent = Send(s, sql);
      s.LastErrno = sent ? 0 : (s.MySql ? mysql_errno(s.MySql) : CR_SERVER_GONE_ERROR);
      return sent;
    };
    auto cfg = EventsCfg();
    bool repairTried = false;
    bool ok = false;
    for (int pass = 1; pass <= 2; ++pass) {
      ok = SendSql();
      if (ok && pass == 2) {
        s.RepairMailCount = 0;
        if (cfg->Enabled)
          Mail(s, *cfg, "Table " + TableNameOfQuery(sql) + " has been repaired");
      }
      if (ok) break;

      unsigned err = s.MySql ? mysql_errno(s.MySql) : CR_SERVER_GONE_ERROR;
      bool lost = IsLostConnectionError(err);
      if (lost) {
        for (int i = 0; i < 5 && !ok; ++i) {
          SessionLog(s, "MySQL Ping sending");
          if (s.MySql && mysql_ping(s.MySql) == 0) ok = SendSql();
        }
      } else if (s.DbOptions.RepairTables && IsCrashedTableError(err)) {
        std::string table = TableNameOfQuery(sql);
        repairTried = true;
        std::string e = serverError();
        if (cfg->Enabled) {
          ++s.RepairMailCount;
          if (s.RepairMailCount < 11)
            Mail(s, *cfg,
                 (pass == 1 ? "Error table : " : "I can not fix table ") + table + ", " + e);
        }
        if (!table.empty()) {
          std::string repair = "repair table " + table;
          SessionLog(s, repair);
          if (!Send(s, repair)) {
            SessionLog(s, serverError());
          } else {
            MYSQL_RES* r = TakeResult(s);
            if (!r) {
              SessionLog(s, "Query returned nil result.");
              return false;
            }
            unsigned nf = mysql_num_fields(r);
            while (MYSQL_ROW row = mysql_fetch_row(r)) {
              std::string line;
              for (unsigned j = 0; j < 4; ++j) {
                if (j) line += " | ";
                if (j < nf && row[j]) line += row[j];
              }
              SessionLog(s, line);
            }
            mysql_free_result(r);
          }
        }
      } else if (logErrors) {
        SessionLog(s, sql.empty() ? std::string("SockThread<>nil") : serverError());
      }

      if (!ok && lost) {
        CloseDatabase(s);
        if (ReconnectBlocked(s)) return false;
        SessionLog(s, "MySql reconnect...");
        if (ConnectDatabase(s)) {
          int64_t limit = 0;
          const unsigned sendErr = s.LastErrno;
          if (BeyondPacketLimit(s, sql, limit)) {
            // The server drops the connection at every sending of it: a
            // resend would only cost the fresh connection. The line holds
            // no part of the statement, so also a caller that logs its
            // failures itself (and keeps its secrets out) gets it.
            s.LastErrno = sendErr;
            SessionLog(s, "Statement of " + std::to_string(sql.size()) +
                              " bytes is beyond the server's max_allowed_packet of " +
                              std::to_string(limit) + ": not sent again");
          } else {
            ok = SendSql();
            if (!ok && logErrors) SessionLog(s, serverError());
          }
        } else {
          BlockReconnect(s);
          return false;
        }
      }
      if (ok || pass == 2 || !repairTried) break;
    }
    return ok;
  } catch (...) {
    return false;
  }
}

bool ExecSql(TDbSession& s, std::string_view sql, TSecrets secrets) {
  bool ok = ExecQuery(s, sql, true, secrets);
  if (!ok) SessionLog(s, "ERR " + StatementForLog(Redact(sql, secrets)));
  return ok;
}

std::string StatementForLog(std::string_view sql) {
  if (sql.size() <= kLoggedStatementBytes) return std::string(sql);
  size_t n = kLoggedStatementBytes;
  // Back off the continuation bytes of a character cut at the limit.
  while (n > 0 && (static_cast<unsigned char>(sql[n]) & 0xC0) == 0x80) --n;
  return std::string(sql.substr(0, n)) + "... (" + std::to_string(sql.size()) + " bytes)";
}

std::string TableNameOfQuery(std::string_view sql) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && static_cast<unsigned char>(v.front()) <= 32) v.remove_prefix(1);
    while (!v.empty() && static_cast<unsigned char>(v.back()) <= 32) v.remove_suffix(1);
    return v;
  };
  std::string_view s = trim(sql);
  std::string u(s);
  for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  bool insert = false;
  if (u.rfind("UPDATE ", 0) == 0) {
    s.remove_prefix(6);
  } else if (u.rfind("INSERT INTO ", 0) == 0) {
    s.remove_prefix(11);
    insert = true;
  } else if (u.rfind("SELECT ", 0) == 0) {
    auto p = u.find(" FROM ");
    if (p == std::string::npos) return {};
    s.remove_prefix(p + 5);
  } else {
    return {};
  }
  s = trim(s);
  auto end = s.find(insert ? '(' : ' ');
  if (end == std::string_view::npos) return {};
  return std::string(s.substr(0, end));
}

}  // namespace common
