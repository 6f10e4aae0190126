#pragma once
// The four alerting tables (users, user_group, groups, companies) as column
// tables of the worker, read by column position, and the group accumulators
// with their report periods. LoadUsers, LoadUserGroups, LoadGroups and
// LoadCompanies are declared in worker_hooks.h.
#include <cstdint>
#include <string>
#include <vector>

namespace veltrane {

class TMainThread;

// Column positions of TMainThread.Users.
enum TUsersColumn : int { ucUserId, ucCompanyId, ucEmail, ucPhone };

// Column positions of TMainThread.UserGroups: each pair is the e-mail and SMS
// subscription for one kind of event.
enum TUserGroupsColumn : int {
  ugGroupId,
  ugUserId,
  ugStatusEmail,
  ugStatusSms,
  ugTrafficEmail,
  ugTrafficSms,
  ugLevelEmail,
  ugLevelSms,
  ugTrapPollEmail,
  ugTrapPollSms,
  ugTempEmail,
  ugTempSms,
  ugVoltEmail,
  ugVoltSms,
  ugQualEmail,
  ugQualSms,
  ugSpaceEmail,
  ugSpaceSms,
};

// Column positions of TMainThread.Groups.
enum TGroupsColumn : int {
  gcGroupId,
  gcCompanyId,
  gcLevelLimit,
  gcTrafficLimit,
  gcTrafficLimitAlt,
  gcTrafficLimitAlt2,
  gcReportPeriod,
  gcTempLimitLo,
  gcTempLimitHi,
  gcVoltLimitLo,
  gcVoltLimitHi,
  gcQualLimitLo,
  gcMaxFails,
  gcMaxFailsMsg,
  gcDelayMsg,
};

// Column positions of TMainThread.Companies.
enum TCompaniesColumn : int {
  ccCompanyId,
  ccWarningEnabled,
  ccIdentDescr,
  ccIdentLocation,
  ccIdentIp,
  ccIdentMac,
  ccSmsHostname,
  ccSmsPort,
  ccSmtpHostname,
  ccSmtpPort,
  ccSmtpFrom,
  ccSmtpSub,
  ccSmtpUser,
  ccSmtpPsw,  // handed to the mail ring only, never logged
  ccMsgStatusOff,
  ccMsgStatusOn,
  ccMsgTraffic,
  ccMsgLevel,
  ccMsgTrapPoll,
  ccSmsLimit,
  ccEmailLimit,
  ccDefaultGroup,
  ccAddtrapEn,
  ccMsgTempLo,
  ccMsgTempHi,
  ccMsgVoltLo,
  ccMsgVoltHi,
  ccMsgQualLo,
  ccTimeSend,
};

// The column lists as passed to the select, in order (some names carry a
// trailing blank, which the statements keep).
const std::vector<std::string>& UsersColumns();
const std::vector<std::string>& UserGroupsColumns();
const std::vector<std::string>& GroupsColumns();
const std::vector<std::string>& CompaniesColumns();

// Makes sure GroupsPar has an entry for the group; a new one starts empty
// with report period 0 until the report periods are computed.
void AddGroupPar(TMainThread& w, int32_t groupId);
// Index of the first GroupsPar entry of the group, or -1.
int32_t GroupParIndex(const TMainThread& w, int32_t groupId);

// Index of the first row of TMainThread.Groups whose group_id text is the
// group's decimal text, or -1.
int32_t GroupRowIndex(const TMainThread& w, int32_t groupId);

// Report periods: the table's report_period of every group that has a row,
// then raised to the floor of each loaded device's group,
// (SnmpTimeOut div 1000) * (SnmpAttempt + 1) + period.
void ApplyReportPeriods(TMainThread& w);

}  // namespace veltrane
