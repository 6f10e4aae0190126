/*
 * Turns device and system events into alert-log rows, one per subscribed user, from the worker's
 * loaded Users, UserGroups, Groups and Companies tables. A device event finds its group's
 * subscribers, the group's company and the message text. It then passes each user's e-mail and SMS
 * choice through the company's daily limits and writes one row. Limit counters live in MailLimits
 * and SmsLimits until ResetDailyLimits clears them. The two logging entry points catch every
 * exception, so an event cannot end the worker's loop.
 */
#include "monitor/device_events.h"

#include <exception>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/clock.h"
#include "common/data_db.h"
#include "common/database.h"
#include "common/log_safe.h"
#include "common/log_writer.h"
#include "common/sql_literals.h"
#include "monitor/alerting_tables.h"
#include "monitor/main_thread.h"
#include "monitor/row_values.h"
#include "monitor/worker_hooks.h"

namespace veltrane {

namespace {

// Each count is one past the highest column index this file reads from that table, and is passed
// with the table to common::LoadedRows.
constexpr size_t kUserGroupsColumns = ugSpaceSms + 1;
constexpr size_t kCompaniesColumns = ccTimeSend + 1;
constexpr size_t kGroupsCompanyColumns = gcCompanyId + 1;
constexpr size_t kUsersCompanyColumns = ucCompanyId + 1;

// Subscription columns and message column of one event code.
struct TEventKind {
  int emailColumn;
  int smsColumn;
  int messageColumn;
};

// Codes 1 to 10 map to entry code-1; e.g. code 7 gives the temperature subscription with the
// low-temperature message. Any other code gets null and no rows.
const TEventKind* KindOf(int32_t code) {
  static const TEventKind kinds[] = {
      {ugStatusEmail, ugStatusSms, ccMsgStatusOff},      // 1 status off
      {ugLevelEmail, ugLevelSms, ccMsgLevel},            // 2 signal level
      {ugTrafficEmail, ugTrafficSms, ccMsgTraffic},      // 3 traffic
      {ugStatusEmail, ugStatusSms, ccMsgStatusOn},       // 4 status on
      {ugTrapPollEmail, ugTrapPollSms, ccMsgTrapPoll},   // 5 trap from a polled device
      {ugTempEmail, ugTempSms, ccMsgTempHi},             // 6 temperature high
      {ugTempEmail, ugTempSms, ccMsgTempLo},             // 7 temperature low
      {ugVoltEmail, ugVoltSms, ccMsgVoltHi},             // 8 voltage high
      {ugVoltEmail, ugVoltSms, ccMsgVoltLo},             // 9 voltage low
      {ugQualEmail, ugQualSms, ccMsgQualLo},             // 10 signal quality
  };
  if (code < 1 || code > 10) return nullptr;
  return &kinds[code - 1];
}

// struct tm counts years from 1900 and months from 0, hence the shifts.
std::string NowLiteral() {
  std::tm t = common::LocalNow();
  return common::SqlDateTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                             t.tm_sec);
}

// Writes the rows of one event. Once a failed statement has left the
// session without a connection, the event's remaining rows are given up:
// each would wait for its own reconnect and stall the worker.
struct TRowWriter {
  TMainThread& w;
  bool Lost = false;

  // Once Lost is set, nothing more is written. Each failure is logged, but only a failure that
  // left the session disconnected sets Lost.
  bool Write(const std::string& sql) {
    if (Lost) return false;
    if (common::ExecQuery(w, sql, true)) return true;
    common::WriteLog("ERR " + common::LogSafe(common::StatementForLog(sql)));
    if (!w.Connected) Lost = true;
    return false;
  }
};

int32_t FindLimit(const std::vector<TWatchWarning>& limits, int32_t companyId) {
  for (size_t i = 0; i < limits.size(); ++i)
    if (limits[i].company_id == companyId) return static_cast<int32_t>(i);
  return -1;
}

// One channel of the daily limits.
void LimitChannel(TRowWriter& out, bool& flag, size_t companyRow, int limitColumn,
                  std::vector<TWatchWarning>& limits, std::string_view limitText, bool mail) {
  // flag is the channel's wish for this user and is cleared when the limit stops it. Example with
  // limit 3: the company's first event today creates its entry with Count 1, and events 2 and 3
  // pass. Event 4 raises Count to 4, clears flag, writes one limit row to each user of the company
  // and marks the entry Limited.
  if (!flag) return;
  TMainThread& w = out.w;
  const int32_t limit = IntOr(w.Companies[limitColumn][companyRow], 0);
  if (limit < 1) return;  // no limit: nothing counted
  const int32_t company = IntOr(w.Companies[ccCompanyId][companyRow], 0);
  const int32_t i = FindLimit(limits, company);
  if (i < 0) {
    limits.push_back(TWatchWarning{company, 1, false});
    return;
  }
  TWatchWarning& e = limits[static_cast<size_t>(i)];
  // While Limited, a Count above the limit keeps blocking uncounted. If the limit was raised to at
  // least Count, the mark goes and the event passes uncounted.
  if (e.Limited) {
    if (e.Count > limit)
      flag = false;
    else
      e.Limited = false;  // the limit was raised during the day
    return;
  }
  // Count stops at the int32 maximum instead of overflowing.
  if (e.Count < std::numeric_limits<int32_t>::max()) ++e.Count;
  if (e.Count <= limit) return;
  flag = false;
  const std::string companyText = std::to_string(company);
  const std::string time = NowLiteral();
  const size_t users = common::LoadedRows(w.Users, kUsersCompanyColumns);
  for (size_t r = 0; r < users && !out.Lost; ++r) {
    if (w.Users[ucCompanyId][r] != companyText) continue;
    out.Write(LogRowSql(time, limitText, IntOr(w.Users[ucUserId][r], 0), company, mail, !mail));
  }
  // Set also when a limit row was lost: the rows of the day stay capped.
  limits[static_cast<size_t>(i)].Limited = true;
}

// A company row beyond the loaded rows allows nothing. Each channel still wanted is counted, mail
// first; the result is true when at least one survives.
bool ApplyLimits(TRowWriter& out, bool& email, bool& sms, size_t companyRow) {
  TMainThread& w = out.w;
  if (companyRow >= common::LoadedRows(w.Companies, kCompaniesColumns)) return false;
  LimitChannel(out, email, companyRow, ccEmailLimit, w.MailLimits, "Limit E-mail", true);
  LimitChannel(out, sms, companyRow, ccSmsLimit, w.SmsLimits, "Limit SMS", false);
  return email || sms;
}

std::string Identification(const TMainThread& w, size_t companyRow, const TMainDbRec& d,
                           int32_t addressIndex) {
  // addressIndex 0 picks hostname, 1 hostname_alt, and any other value hostname_alt2.
  const std::string& address =
      addressIndex == 0 ? d.hostname : addressIndex == 1 ? d.hostname_alt : d.hostname_alt2;
  const std::pair<int, const std::string*> items[] = {
      {ccIdentDescr, &d.description},
      {ccIdentLocation, &d.location},
      {ccIdentIp, &address},
      {ccIdentMac, &d.mac},
  };
  // Items join with commas in the order description, location, address, MAC, each only when the
  // company's flag column for it is set.
  std::string ident;
  for (const auto& [column, value] : items) {
    if (!FlagUnlessZero(w.Companies[column][companyRow])) continue;
    if (!ident.empty()) ident += ',';
    ident += *value;  // an empty item is still added
  }
  return ident;
}

void WriteDeviceEvent(TMainThread& w, int32_t code, const std::string& timeLiteral,
                      int32_t deviceIndex, int32_t addressIndex, const std::string& extra) {
  const TEventKind* kind = KindOf(code);
  if (!kind) return;
  if (deviceIndex < 0 || static_cast<size_t>(deviceIndex) >= w.Devices.size()) return;
  const TMainDbRec& d = w.Devices[static_cast<size_t>(deviceIndex)];
  const std::string groupText = std::to_string(d.group_id);

  // The loop below stops at the first row of another group, so it serves only the consecutive rows
  // after the first match.
  const size_t subscriptions = common::LoadedRows(w.UserGroups, kUserGroupsColumns);
  size_t first = 0;
  while (first < subscriptions && w.UserGroups[ugGroupId][first] != groupText) ++first;
  if (first == subscriptions) return;

  // The company is that of the device's group, the same for every
  // subscriber: without it, or with its alerts off, nobody gets a row.
  const size_t groups = common::LoadedRows(w.Groups, kGroupsCompanyColumns);
  size_t g = 0;
  while (g < groups && w.Groups[gcGroupId][g] != groupText) ++g;
  if (g == groups) return;
  const int32_t company = IntOr(w.Groups[gcCompanyId][g], 0);
  const std::string companyText = std::to_string(company);
  const size_t companies = common::LoadedRows(w.Companies, kCompaniesColumns);
  size_t c = 0;
  while (c < companies && w.Companies[ccCompanyId][c] != companyText) ++c;
  if (c == companies) return;
  if (!FlagUnlessZero(w.Companies[ccWarningEnabled][c])) return;

  const std::string text = DeviceEventText(code, w.Companies[kind->messageColumn][c],
                                           Identification(w, c, d, addressIndex), extra);
  const int32_t groupId = d.group_id;
  TRowWriter out{w};
  for (size_t r = first; r < subscriptions && !out.Lost; ++r) {
    if (IntOr(w.UserGroups[ugGroupId][r], 0) != groupId) break;
    bool email = FlagUnlessZero(w.UserGroups[kind->emailColumn][r]);
    bool sms = FlagUnlessZero(w.UserGroups[kind->smsColumn][r]);
    if (!email && !sms) continue;
    const int32_t user = IntOr(w.UserGroups[ugUserId][r], 0);
    // A user is skipped when the limits refuse both channels, though limit rows may already have
    // been written.
    if (!ApplyLimits(out, email, sms, c)) continue;
    out.Write(LogRowSql(timeLiteral, text, user, company, email, sms));
  }
}

// Only code 11 is handled: users with a space subscription on any of their group rows get one row
// per channel.
void WriteSystemEvent(TMainThread& w, int32_t code, const std::string& text) {
  if (code != 11) return;
  const std::string time = NowLiteral();
  // The company of each user, first users row of the user_id.
  std::unordered_map<std::string_view, std::string_view> companyOf;
  const size_t users = common::LoadedRows(w.Users, kUsersCompanyColumns);
  companyOf.reserve(users);
  for (size_t r = 0; r < users; ++r)
    companyOf.emplace(w.Users[ucUserId][r], w.Users[ucCompanyId][r]);

  // A user in several groups gets one row per channel.
  std::unordered_set<std::string> mailed, texted;
  const size_t subscriptions = common::LoadedRows(w.UserGroups, kUserGroupsColumns);
  TRowWriter out{w};
  for (size_t r = 0; r < subscriptions && !out.Lost; ++r) {
    const bool spaceEmail = FlagUnlessZero(w.UserGroups[ugSpaceEmail][r]);
    const bool spaceSms = FlagUnlessZero(w.UserGroups[ugSpaceSms][r]);
    if (!spaceEmail && !spaceSms) continue;
    const std::string& user = w.UserGroups[ugUserId][r];
    auto it = companyOf.find(user);
    const std::string_view company = it == companyOf.end() ? std::string_view() : it->second;
    // insert yields false for a user already served on that channel. E.g. a row with e-mail, then
    // a row with e-mail and SMS, give one e-mail row and one SMS row.
    const bool email = spaceEmail && mailed.insert(user).second;
    const bool sms = spaceSms && texted.insert(user).second;
    // A user without a users row or with an empty company gets nothing, yet stays marked.
    if (company.empty() || (!email && !sms)) continue;
    out.Write(LogRowSql(time, text, IntOr(user, 0), IntOr(company, 0), email, sms));
  }
}

void LogFailure(std::string_view what, const std::exception* e) {
  std::string line = "Error by ";
  line += what;
  if (e) line += ": " + common::LogSafe(e->what());
  common::WriteLog(line);
}

}  // namespace

// Values follow kLogInsertPrefix as time, quoted text, user, company, e-mail flag, SMS flag. The
// time goes in unquoted, so it must already be a literal like NowLiteral's.
std::string LogRowSql(const std::string& timeLiteral, std::string_view text, int32_t userId,
                      int32_t companyId, bool postedEmail, bool postedSms) {
  std::string sql(kLogInsertPrefix);
  sql += timeLiteral;
  sql += ',';
  sql += common::QuoteSql(text);
  sql += ',';
  sql += std::to_string(userId);
  sql += ',';
  sql += std::to_string(companyId);
  sql += postedEmail ? ",1" : ",0";
  sql += postedSms ? ",1)" : ",0)";
  return sql;
}

std::string DeviceEventText(int32_t code, std::string_view message, std::string_view ident,
                            std::string_view extra) {
  std::string text(message);
  text += ':';
  text += ident;
  // Codes 1 and 4, status off and on, carry no extra. Every other code appends it in parentheses,
  // giving "message:ident (extra)".
  if (code != 1 && code != 4) {
    text += " (";
    text += extra;
    text += ')';
  }
  return text;
}

// A fresh writer, so Lost here affects no other writes.
bool ApplyDailyLimits(TMainThread& w, bool& email, bool& sms, size_t companyRow) {
  TRowWriter out{w};
  return ApplyLimits(out, email, sms, companyRow);
}

int32_t FindMailLimit(const TMainThread& w, int32_t companyId) {
  return FindLimit(w.MailLimits, companyId);
}

int32_t FindSmsLimit(const TMainThread& w, int32_t companyId) {
  return FindLimit(w.SmsLimits, companyId);
}

std::string CompanyOfUser(const TMainThread& w, std::string_view userId) {
  const size_t users = common::LoadedRows(w.Users, kUsersCompanyColumns);
  for (size_t r = 0; r < users; ++r)
    if (w.Users[ucUserId][r] == userId) return w.Users[ucCompanyId][r];
  return {};
}

// Counts and marks are cleared but the entries stay, so the Find functions still find them.
void ResetDailyLimits(TMainThread& w) {
  for (auto* limits : {&w.MailLimits, &w.SmsLimits})
    for (TWatchWarning& e : *limits) {
      e.Count = 0;
      e.Limited = false;
    }
}

// Rows already written before an exception stay written; the exception is logged with the event
// code.
void LogDeviceEvent(TMainThread& w, int32_t code, const std::string& timeLiteral,
                    int32_t deviceIndex, int32_t addressIndex, const std::string& extra) {
  try {
    WriteDeviceEvent(w, code, timeLiteral, deviceIndex, addressIndex, extra);
  } catch (const std::exception& e) {
    LogFailure("device event " + std::to_string(code), &e);
  } catch (...) {
    LogFailure("device event " + std::to_string(code), nullptr);
  }
}

void LogSystemEvent(TMainThread& w, int32_t code, const std::string& text) {
  try {
    WriteSystemEvent(w, code, text);
  } catch (const std::exception& e) {
    LogFailure("system event " + std::to_string(code), &e);
  } catch (...) {
    LogFailure("system event " + std::to_string(code), nullptr);
  }
}

}  // namespace veltrane
