/*
 * Reads the rows of table log that wait for an e-mail or an SMS and turns each into a message for
 * the mail or SMS ring. Company and user data come from the first matching row of the worker's
 * tables. The ids each ring accepted are then marked 2 with batched UPDATEs. The two try blocks
 * are separate so that marking still runs after the handover throws. Rows not handed over stay at
 * 1 and are read again on the next call.
 */
#include "monitor/alert_buffer.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "common/data_db.h"
#include "common/database.h"
#include "common/log_writer.h"
#include "common/numbers.h"
#include "monitor/alerting_tables.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"
#include "notify/message_rings.h"

namespace veltrane {

namespace {

// Columns of TMainThread.LogRows.
enum TLogRowsColumn : int { lrLogId, lrEvent, lrCompanyId, lrUserId, lrPostedEmail, lrPostedSms };

// The order must match TLogRowsColumn, because HandOver reads columns by those positions.
const std::vector<std::string>& LogRowsColumns() {
  static const std::vector<std::string> c = {"log_id",  "event",        "company_id",
                                             "user_id", "posted_email", "posted_sms"};
  return c;
}

constexpr size_t kCompaniesColumns = ccTimeSend + 1;
constexpr size_t kUsersColumns = ucPhone + 1;

// Falls back to 25 when the text is not a number or lies outside 1..65535; for example "0",
// "70000" or "" all give 25.
uint16_t SmtpPort(const std::string& text) {
  int32_t v = 0;
  if (!common::ParseInt32(text, v) || v < 1 || v > 65535) return 25;
  return static_cast<uint16_t>(v);
}

// First row of each key: the lookups of one call, built once instead of a
// walk through the table for every pending row.
std::unordered_map<std::string_view, size_t> FirstRows(const std::vector<std::string>& keys,
                                                       size_t rows) {
  std::unordered_map<std::string_view, size_t> m;
  m.reserve(rows);
  // emplace keeps the first row of a duplicate key. The keys are views into the table's strings,
  // so the table must not change while the map is in use.
  for (size_t r = 0; r < rows; ++r) m.emplace(keys[r], r);
  return m;
}

// Hands the pending rows of LogRows to the rings and lists the ids of the
// rows each ring took.
void HandOver(TMainThread& w, std::vector<int64_t>& mailIds, std::vector<int64_t>& smsIds) {
  const TDataDb& log = w.LogRows;
  const size_t pending = common::LoadedRows(log, LogRowsColumns().size());
  if (pending == 0) return;
  const size_t companyRows = common::LoadedRows(w.Companies, kCompaniesColumns);
  const size_t userRows = common::LoadedRows(w.Users, kUsersColumns);
  if (companyRows == 0 || userRows == 0) return;  // every row waits for the tables
  const auto companyOf = FirstRows(w.Companies[ccCompanyId], companyRows);
  const auto userOf = FirstRows(w.Users[ucUserId], userRows);

  for (size_t r = 0; r < pending; ++r) {
    auto ci = companyOf.find(log[lrCompanyId][r]);
    auto ui = userOf.find(log[lrUserId][r]);
    // Unknown company or user: the row waits until the tables know both.
    if (ci == companyOf.end() || ui == userOf.end()) continue;
    int64_t id = 0;
    // A row whose id does not parse is skipped, so its flags stay at 1.
    if (!common::ParseInt64(log[lrLogId][r], id)) continue;  // could never be marked
    const size_t c = ci->second;
    const size_t u = ui->second;
    // A row with both flags set goes to both rings, and its id can land in both lists. Each
    // channel is marked on its own.
    if (log[lrPostedEmail][r] == "1") {
      TDefVyslZpravaMail m;
      m.Body = log[lrEvent][r];
      m.MailTo = w.Users[ucEmail][u];
      m.Host = w.Companies[ccSmtpHostname][c];
      m.Port = SmtpPort(w.Companies[ccSmtpPort][c]);
      m.MailFrom = w.Companies[ccSmtpFrom][c];
      m.Subject = w.Companies[ccSmtpSub][c];
      m.User = w.Companies[ccSmtpUser][c];
      m.Password = w.Companies[ccSmtpPsw][c];
      // Only an accepted mail lists the id. A refused one stays at 1 and is offered again on the
      // next call.
      if (AddMail(std::move(m))) mailIds.push_back(id);
    }
    if (log[lrPostedSms][r] == "1") {
      if (AddSms(log[lrEvent][r], w.Users[ucPhone][u], w.Companies[ccSmsHostname][c],
                 w.Companies[ccSmsPort][c]))
        smsIds.push_back(id);
    }
  }
}

}  // namespace

std::vector<std::string> MarkHandedOverSql(std::string_view column,
                                           const std::vector<int64_t>& ids) {
  std::vector<std::string> out;
  // The ids are cut into pieces; for example, 2500 ids give statements of 1000, 1000 and 500 ids.
  for (size_t from = 0; from < ids.size(); from += kMarkIdsPerStatement) {
    std::string sql = "UPDATE log SET ";
    sql += column;
    // Only rows still at 1 change, so a row whose flag was set otherwise since the select keeps
    // its value.
    sql += "=2 WHERE ";
    sql += column;
    sql += "=1 AND log_id IN (";
    const size_t to = std::min(ids.size(), from + kMarkIdsPerStatement);
    for (size_t i = from; i < to; ++i) {
      if (i > from) sql += ',';
      sql += std::to_string(ids[i]);
    }
    sql += ')';
    out.push_back(std::move(sql));
  }
  return out;
}

void MarkHandedOver(TMainThread& w, std::string_view column, const std::vector<int64_t>& ids) {
  // A failed statement on a live connection does not stop the remaining ones; only a lost
  // connection ends the loop.
  for (const std::string& sql : MarkHandedOverSql(column, ids))
    if (!common::ExecSql(w, sql) && !w.Connected) return;
}

void ServeAlertBuffer(TMainThread& w) {
  std::vector<int64_t> mailIds, smsIds;
  try {
    // Reconnects at most once per call. Without a connection the id lists stay empty, so the
    // marking below runs no statement.
    if (!w.Connected) common::ConnectDatabase(w);
    if (!w.Connected) return;
    if (!common::SelectColumns(w, "log where posted_email=1 or posted_sms=1", LogRowsColumns(),
                               w.LogRows))
      return;
    HandOver(w, mailIds, smsIds);
  } catch (...) {
    // What was handed over before the failure is still marked below.
    common::WriteLog("Error by service of BufSmsMail");
  }
  try {
    MarkHandedOver(w, "posted_email", mailIds);
    MarkHandedOver(w, "posted_sms", smsIds);
  } catch (...) {
    common::WriteLog("Error by service of BufSmsMail");
  }
}

}  // namespace veltrane
