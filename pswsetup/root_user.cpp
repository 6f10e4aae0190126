/*
 * Checks for and inserts the user root for the password tool, on a session whose options
 * PswDbOptions sets. RootUserExists counts the matching rows into db.Data. InsertRootUser runs the
 * statement that InsertRootUserSql builds and logs any failure with the password taken out.
 */
#include "pswsetup/root_user.h"

#include "common/log_safe.h"
#include "common/log_writer.h"
#include "common/sql_literals.h"

namespace pswsetup {

common::TDbOptions PswDbOptions() {
  common::TDbOptions o;
  o.LogConnectOk = false;
  o.LogClose = false;
  o.RepairTables = false;
  o.MaintainIniBackup = false;
  return o;
}

bool RootUserExists(TPswDb& db) {
  if (!common::SelectColumns(db.Session, "users where username=\"root\"", {"count(*)"}, db.Data))
    return false;
  // The count comes back as text in the first cell; an empty result counts as no root user.
  return !db.Data.empty() && !db.Data[0].empty() && db.Data[0][0] != "0";
}

std::string InsertRootUserSql(const std::string& password) {
  // With ON DUPLICATE KEY UPDATE, a clash on the key changes nothing and inserts no row, so the
  // affected-rows check below fails.
  return "INSERT INTO users (user_id, company_id, username, password, rights) VALUES (2,0,"
         "\"root\",PASSWORD(" +
         common::QuoteSql(password) + "),0) ON DUPLICATE KEY UPDATE user_id = user_id";
}

bool InsertRootUser(TPswDb& db, const std::string& password) {
  // The escaped form is cut out of the error text too, since the server quotes the statement as it
  // was sent.
  const std::string escaped = common::EscapeSql(password);
  if (!common::ExecQuery(db.Session, InsertRootUserSql(password), false)) {
    if (db.Session.MySql) {
      // The server may quote the statement in its text ("... near '...'"),
      // possibly cut inside the password: keep only what comes before any
      // quote of it, and cut the password out of the rest as well.
      std::string text = mysql_error(db.Session.MySql);
      auto near = text.find(" near '");
      if (near != std::string::npos) text.erase(near);
      text = common::Redact(text, {password, escaped});
      common::WriteLog("ERR insert root user: " + std::to_string(mysql_errno(db.Session.MySql)) +
                       " " + common::LogSafe(text));
    } else {
      common::WriteLog("ERR insert root user: no connection");
    }
    return false;
  }
  uint64_t rows = common::AffectedRows(db.Session);
  if (rows != 1) {
    common::WriteLog("ERR insert root user: " + std::to_string(rows) + " rows inserted");
    return false;
  }
  return true;
}

void ClosePswDatabase(TPswDb& db) {
  common::CloseDatabase(db.Session);
  common::FreeDataDb(db.Data);
}

}  // namespace pswsetup
