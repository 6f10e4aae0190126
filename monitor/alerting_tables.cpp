/*
 * Loads the four alerting tables into the worker's column tables, keeping the previous rows
 * whenever a select fails. Also keeps GroupsPar, one accumulator entry per group, together with an
 * index from group_id to position. SyncGroups extends that index from GroupsCovered onward.
 * GroupParIndex checks each hit and rebuilds the index once when the hit is stale.
 * ApplyReportPeriods takes each group's report_period from the groups table, then raises it to a
 * floor built from the SNMP time-out, the retries and each device's period.
 */
#include "monitor/alerting_tables.h"

#include <limits>
#include <string_view>
#include <unordered_map>

#include "common/data_db.h"
#include "common/database.h"
#include "monitor/main_thread.h"
#include "monitor/row_values.h"
#include "monitor/worker_hooks.h"

namespace veltrane {

namespace {

// Selects into a scratch table and takes its rows only when the select ran
// and gave its result set, so a refused select, or one whose result set
// went missing, keeps the rows of the previous load: an empty companies
// table read that way would open trap registration into group 1.
void LoadTable(TMainThread& w, std::string_view tail, const std::vector<std::string>& columns,
               TDataDb& table) {
  if (!w.Connected) common::ConnectDatabase(w);
  if (!w.Connected) return;
  TDataDb scratch;
  bool noResult = false;
  // For example, a select that ran but left no result set sets noResult, and the table keeps its
  // previous rows.
  if (common::SelectColumns(w, tail, columns, scratch, &noResult) && !noResult)
    table.swap(scratch);
}

void SyncGroups(const TMainThread& w) {
  const TRegistryIndex& ix = w.RegistryIndex;
  // GroupsPar has shrunk, so indexed positions may lie past its end; the index starts over from
  // the first entry.
  if (w.GroupsPar.size() < ix.GroupsCovered) {
    ix.GroupByGroupId.clear();
    ix.GroupsCovered = 0;
  }
  // Only entries added since the last sync are indexed. emplace keeps the first position of a
  // duplicate group_id, which gives the first entry.
  for (size_t i = ix.GroupsCovered; i < w.GroupsPar.size(); ++i)
    ix.GroupByGroupId.emplace(w.GroupsPar[i].group_id, static_cast<int32_t>(i));
  ix.GroupsCovered = w.GroupsPar.size();
}

}  // namespace

const std::vector<std::string>& UsersColumns() {
  static const std::vector<std::string> c = {"user_id ", "company_id", "email", "phone"};
  return c;
}

const std::vector<std::string>& UserGroupsColumns() {
  static const std::vector<std::string> c = {
      "group_id",     "user_id",         "status_email",  "status_sms", "traffic_email",
      "traffic_sms",  "level_email",     "level_sms",     "trap_poll_email",
      "trap_poll_sms", "temp_email",     "temp_sms",      "volt_email", "volt_sms",
      "qual_email",   "qual_sms ",       "space_email",   "space_sms"};
  return c;
}

const std::vector<std::string>& GroupsColumns() {
  static const std::vector<std::string> c = {
      "group_id",      "company_id",    "level_limit",   "traffic_limit",
      "traffic_limit_alt", "traffic_limit_alt2", "report_period", "temp_limit_lo",
      "temp_limit_hi", "volt_limit_lo", "volt_limit_hi", "qual_limit_lo",
      "max_fails",     "max_fails_msg", "delay_msg"};
  return c;
}

const std::vector<std::string>& CompaniesColumns() {
  static const std::vector<std::string> c = {
      "company_id ",   "warning_enabled", "ident_descr",   "ident_location ", "ident_ip",
      "ident_mac",     "sms_hostname",    "sms_port",      "smtp_hostname",   "smtp_port",
      "smtp_from",     "smtp_sub",        "smtp_user",     "smtp_psw",        "msg_status_off",
      "msg_status_on", "msg_traffic",     "msg_level",     "msg_trap_poll",   "sms_limit",
      "email_limit",   "default_group",   "addtrap_en",    "msg_temp_lo",     "msg_temp_hi",
      "msg_volt_lo",   "msg_volt_hi",     "msg_qual_lo",   "time_send"};
  return c;
}

void LoadUsers(TMainThread& w) { LoadTable(w, "users", UsersColumns(), w.Users); }

void LoadUserGroups(TMainThread& w) {
  LoadTable(w, "user_group order by group_id", UserGroupsColumns(), w.UserGroups);
}

void LoadGroups(TMainThread& w) {
  // groups is a reserved word in newer MySQL servers.
  LoadTable(w, "`groups`", GroupsColumns(), w.Groups);
  // Also without a connection: groups met since the last load get their
  // floor instead of a report period of 0.
  ApplyReportPeriods(w);
}

void LoadCompanies(TMainThread& w) { LoadTable(w, "companies", CompaniesColumns(), w.Companies); }

void AddGroupPar(TMainThread& w, int32_t groupId) {
  // A group already present is not added again, so each group_id has one entry.
  if (GroupParIndex(w, groupId) >= 0) return;
  TGroupsPar g;
  g.group_id = groupId;
  w.GroupsPar.push_back(std::move(g));
  SyncGroups(w);
}

int32_t GroupParIndex(const TMainThread& w, int32_t groupId) {
  // A hit counts only when it is in range and the entry there still has that group_id. Otherwise
  // the index is cleared and rebuilt in the second pass. This covers entries that were replaced
  // without the vector shrinking.
  for (int pass = 0; pass < 2; ++pass) {
    SyncGroups(w);
    const auto& m = w.RegistryIndex.GroupByGroupId;
    auto it = m.find(groupId);
    if (it == m.end()) return -1;
    int32_t g = it->second;
    if (g >= 0 && static_cast<size_t>(g) < w.GroupsPar.size() &&
        w.GroupsPar[g].group_id == groupId)
      return g;
    w.RegistryIndex.GroupByGroupId.clear();
    w.RegistryIndex.GroupsCovered = 0;
  }
  return -1;
}

int32_t GroupRowIndex(const TMainThread& w, int32_t groupId) {
  // The ids are compared as text, so a stored "07" does not match group 7.
  if (w.Groups.empty()) return -1;
  const std::string key = std::to_string(groupId);
  const auto& ids = w.Groups[gcGroupId];
  for (size_t r = 0; r < ids.size(); ++r)
    if (ids[r] == key) return static_cast<int32_t>(r);
  return -1;
}

void ApplyReportPeriods(TMainThread& w) {
  // First rows of the table by group_id text.
  std::unordered_map<std::string_view, size_t> rowOf;
  // rowOf is filled only when the table reaches the report_period column. Otherwise every entry
  // keeps its current period, and only the floors below apply.
  if (w.Groups.size() > gcReportPeriod) {
    const auto& ids = w.Groups[gcGroupId];
    rowOf.reserve(ids.size());
    for (size_t r = 0; r < ids.size(); ++r) rowOf.emplace(ids[r], r);
  }
  for (TGroupsPar& g : w.GroupsPar) {
    auto it = rowOf.find(std::to_string(g.group_id));
    if (it == rowOf.end()) continue;
    const auto& periods = w.Groups[gcReportPeriod];
    // A row that is too short in that column gives 0.
    g.ReportPeriod = it->second < periods.size() ? IntOr(periods[it->second], 0) : 0;
  }
  // For example, SnmpTimeOut 5500 gives 5 by integer division. With SnmpAttempt 2 and a device
  // period of 60, the floor is 5*3+60 = 75, and a group period below 75 is raised to it.
  const int64_t perAttempt = static_cast<int64_t>(w.SnmpTimeOut / 1000);
  const int64_t attempts = static_cast<int64_t>(w.SnmpAttempt) + 1;
  for (const TMainDbRec& d : w.Devices) {
    int32_t g = GroupParIndex(w, d.group_id);
    if (g < 0) continue;
    int64_t floor = perAttempt * attempts + d.period;
    // The floor is clamped to the int32 range before the narrowing cast.
    if (floor > std::numeric_limits<int32_t>::max()) floor = std::numeric_limits<int32_t>::max();
    if (floor < std::numeric_limits<int32_t>::min()) floor = std::numeric_limits<int32_t>::min();
    if (w.GroupsPar[g].ReportPeriod < floor)
      w.GroupsPar[g].ReportPeriod = static_cast<int32_t>(floor);
  }
}

}  // namespace veltrane
