#pragma once
// The password tool's database work: is there a user "root", and insert it.
#include <string>

#include "common/data_db.h"
#include "common/database.h"

namespace pswsetup {

// The tool's connection: the four [Database] keys only, no "DB connect OK"
// or "MySQL Close" line, no table repair, and the configuration file is
// never backed up or restored.
common::TDbOptions PswDbOptions();

struct TPswDb {
  TPswDb() { Session.DbOptions = PswDbOptions(); }
  common::TDbSession Session;
  common::TDataDb Data;
};

// True when counting the users named root gave a value other than "0"; a
// failed statement or no row counts as no root user.
bool RootUserExists(TPswDb& db);

// Inserts the root user with the server's PASSWORD() of the password. True
// only when the row was really inserted (one row affected). The statement
// is never logged, and a server error is logged with the password cut out.
bool InsertRootUser(TPswDb& db, const std::string& password);

// The statement of InsertRootUser.
std::string InsertRootUserSql(const std::string& password);

void ClosePswDatabase(TPswDb& db);

}  // namespace pswsetup
