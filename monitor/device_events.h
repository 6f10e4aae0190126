#pragma once
// Rows of table log for device events (codes 1 to 10) and system events
// (code 11), one per interested user, and the daily e-mail and SMS limits of
// each company. LogDeviceEvent and LogSystemEvent are declared in
// worker_hooks.h. Everything here runs on the worker thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane {

class TMainThread;

// Every row of table log starts with this text, the blank before the comma
// included.
inline constexpr std::string_view kLogInsertPrefix =
    "INSERT INTO log (time,event,user_id,company_id ,posted_email,posted_sms) VALUES (";

// The whole statement of one row; the text is escaped here.
std::string LogRowSql(const std::string& timeLiteral, std::string_view text, int32_t userId,
                      int32_t companyId, bool postedEmail, bool postedSms);

// The text of a device event row: message ":" identification, and for codes
// other than 1 and 4 " (" extra ")".
std::string DeviceEventText(int32_t code, std::string_view message, std::string_view ident,
                            std::string_view extra);

// Counts one row about to be written for the company of Companies row
// companyRow and may turn either flag off; writes the "Limit E-mail" and
// "Limit SMS" rows when a limit is passed. True when a flag is still on.
bool ApplyDailyLimits(TMainThread& w, bool& email, bool& sms, size_t companyRow);

// Index of the company's entry in MailLimits (SmsLimits), or -1.
int32_t FindMailLimit(const TMainThread& w, int32_t companyId);
int32_t FindSmsLimit(const TMainThread& w, int32_t companyId);

// company_id text of the first users row with this user_id text; empty when
// there is none.
std::string CompanyOfUser(const TMainThread& w, std::string_view userId);

// The day change: every count back to 0, every Limited cleared; the entries
// stay.
void ResetDailyLimits(TMainThread& w);

}  // namespace veltrane
