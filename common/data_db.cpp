/*
 * Loads SELECT results either whole into column-wise tables or row by row through a callback.
 * SelectColumns builds the statement and hands it to SelectQuery, which runs it through ExecSql
 * and stores the result with TakeResult. SelectEachRow runs it through ExecQuery and streams rows
 * with mysql_use_result.
 */
#include "common/data_db.h"

#include "common/log_safe.h"
#include "common/log_writer.h"

namespace common {

bool SelectQuery(TDbSession& s, std::string_view sql, size_t n, TDataDb& table,
                 bool* noResult) {
  bool result = false;
  if (noResult != nullptr) *noResult = false;
  try {
    // Only grows the table; lists beyond n are left as they are.
    if (table.size() < n) table.resize(n);
    if (!ExecSql(s, sql)) return false;
    // Cleared only once the statement ran, so a failed statement leaves the previous load in
    // place.
    for (size_t j = 0; j < n; ++j) table[j].clear();
    result = true;
    MYSQL_RES* r = TakeResult(s);
    // The statement ran but gave no result set: the lists stay empty and the connection is closed.
    if (!r) {
      if (noResult != nullptr) *noResult = true;
      CloseDatabase(s);
      return true;
    }
    const size_t nf = mysql_num_fields(r);
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      unsigned long* lens = mysql_fetch_lengths(r);
      for (size_t j = 0; j < n; ++j) {
        // A missing field or NULL still adds an item, so all n lists keep one item per row.
        if (j < nf && row[j])
          table[j].emplace_back(row[j], lens[j]);
        else
          table[j].emplace_back();
      }
    }
    mysql_free_result(r);
  } catch (...) {
    SessionLog(s, "ERR " + StatementForLog(sql));
  }
  return result;
}

bool SelectColumns(TDbSession& s, std::string_view tail, const std::vector<std::string>& columns,
                   TDataDb& table, bool* noResult) {
  std::string sql = "select ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) sql += ',';
    sql += columns[i];
  }
  sql += " from ";
  sql.append(tail.data(), tail.size());
  return SelectQuery(s, sql, columns.size(), table, noResult);
}

void FreeDataDb(TDataDb& table) {
  table.clear();
  table.shrink_to_fit();
}

bool SelectEachRow(TDbSession& s, std::string_view sql, size_t n, const TRowFn& fn,
                   bool* broken) {
  if (broken != nullptr) *broken = false;
  // The server's error text is logged; the caller reports the refusal in its
  // own words, so the statement itself is not logged again.
  if (!ExecQuery(s, sql, true)) return false;
  // A statement without a result set succeeds without calling fn.
  if (!s.MySql || !s.ResultPending) return true;
  s.ResultPending = false;
  // Rows are streamed, so every row must be fetched before the connection can take another
  // statement; this is why the catch drains them.
  MYSQL_RES* r = mysql_use_result(s.MySql);
  if (!r) {
    CloseDatabase(s);
    return true;
  }
  const size_t nf = mysql_num_fields(r);
  // The views point into the current row's buffer and are valid only until the next fetch, so fn
  // must copy what it keeps.
  std::vector<std::string_view> cells(n);
  bool ok = true;
  try {
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      unsigned long* lens = mysql_fetch_lengths(r);
      for (size_t j = 0; j < n; ++j)
        cells[j] = (j < nf && row[j]) ? std::string_view(row[j], lens[j]) : std::string_view();
      fn(cells);
    }
  } catch (...) {
    ok = false;
    // Drain what is left so the connection stays usable.
    while (mysql_fetch_row(r)) {
    }
  }
  // mysql_fetch_row gives null both at the end and on a read error; the error number tells the two
  // apart.
  if (mysql_errno(s.MySql) != 0) {
    SessionLog(s, mysql_error(s.MySql));
    ok = false;
  }
  mysql_free_result(r);
  if (!ok && broken != nullptr) *broken = true;
  return ok;
}

}  // namespace common
