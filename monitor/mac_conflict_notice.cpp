// The daily notice that today's MAC-conflict file exists, and the deletion
// of the files from 30 days back.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

#include "common/clock.h"
#include "common/events_cfg.h"
#include "common/log_safe.h"
#include "common/log_writer.h"
#include "monitor/mac_conflict_file.h"
#include "monitor/main_thread.h"
#include "monitor/row_values.h"
#include "monitor/today_stats.h"
#include "monitor/worker_hooks.h"
#include "notify/message_rings.h"

namespace veltrane {

using common::LogSafe;
using common::WriteLog;

namespace {

// Columns of the loaded tables the notice reads.
constexpr size_t kUserEmail = 2, kUserPhone = 3;
// Column positions in Companies; the notice reads the first company's row only.
constexpr size_t kSmsHost = 6, kSmsPort = 7, kSmtpHost = 8, kSmtpPort = 9, kSmtpFrom = 10,
                 kSmtpSub = 11, kSmtpUser = 12, kSmtpPsw = 13, kTimeSend = 28;

// Tables are stored by column: true when there are at least the given number of columns and column
// 0 has a row.
bool HasRows(const TDataDb& t, size_t columns) { return t.size() >= columns && !t[0].empty(); }

// lstat: a link named like the file is not the file.
bool FileExists(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0;
}

// Queues one e-mail and one SMS to the first user, using the first company's SMTP and SMS
// settings; SendMacConflictNotice checks the Companies columns before calling this.
void QueueNotice(const TMainThread& w, const std::string& fileName) {
  const std::string text = "List of conflicts in the MAC address is in the file " + fileName + ".";
  // Without the phone column or without any user, nothing is queued and only the error line is
  // logged.
  if (!HasRows(w.Users, kUserPhone + 1)) {
    WriteLog("Error ObsluhaMacInfo");
    return;
  }
  auto company = [&](size_t col) -> const std::string& { return w.Companies[col][0]; };
  const std::string& email = w.Users[kUserEmail][0];
  const std::string& phone = w.Users[kUserPhone][0];

  common::TMailMessage mail;
  mail.Body = text;
  mail.MailTo = email;
  mail.Host = company(kSmtpHost);
  // The port from SmtpPortNumber is cast to 16 bits.
  mail.Port = static_cast<uint16_t>(common::SmtpPortNumber(company(kSmtpPort)));
  mail.MailFrom = company(kSmtpFrom);
  mail.Subject = company(kSmtpSub);
  mail.User = company(kSmtpUser);
  mail.Password = company(kSmtpPsw);
  AddMail(std::move(mail));
  // The password is never logged.
  WriteLog("E-mail: " + text + "," + LogSafe(email) + "," + LogSafe(company(kSmtpHost)) + "," +
           LogSafe(company(kSmtpPort)) + "," + LogSafe(company(kSmtpFrom)) + "," +
           LogSafe(company(kSmtpSub)) + "," + LogSafe(company(kSmtpUser)));

  // The SMS is queued even though the e-mail went first; neither depends on the other.
  AddSms(text, phone, company(kSmsHost), company(kSmsPort));
  WriteLog("SMS: " + text + "," + LogSafe(phone) + "," + LogSafe(company(kSmsHost)) + "," +
           LogSafe(company(kSmsPort)));
}

}  // namespace

// Example: "7:05" gives 7 and 5; "705" returns false and leaves hour and minute as they were.
bool ParseTimeSend(const std::string& text, int& hour, int& minute) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  hour = IntOr(std::string_view(text).substr(0, colon), 0);
  minute = IntOr(std::string_view(text).substr(colon + 1), 0);
  return true;
}

void SendMacConflictNotice(TMainThread& w) {
  try {
    // Needs every Companies column up to the send time; an empty send time turns the notice off.
    if (!HasRows(w.Companies, kTimeSend + 1)) return;
    const std::string timeSend = w.Companies[kTimeSend][0];
    if (timeSend.empty()) return;
    // One reading of the clock for the file's day and the minute.
    const std::tm now = common::LocalNow();
    const std::string name =
        ErrFileName(static_cast<uint16_t>(now.tm_year + 1900), static_cast<uint16_t>(now.tm_mon + 1),
                    static_cast<uint16_t>(now.tm_mday));
    // No file means no conflict was written today, so nothing is sent.
    if (!FileExists(name)) return;
    int hour = 0, minute = 0;
    if (!ParseTimeSend(timeSend, hour, minute)) return;
    // The notice goes out only while the local hour and minute equal the send time; a call in any
    // other minute sends nothing.
    if (now.tm_hour != hour || now.tm_min != minute) return;
    QueueNotice(w, name);
  } catch (...) {
    WriteLog("Error ObsluhaMacInfo");
  }
}

void DeleteOldErrFiles() {
  try {
    // Walks calendar days, so a change of daylight-saving time cannot make
    // it skip or repeat a day.
    int64_t day = static_cast<int64_t>(common::DayNumber(common::LocalNow())) - 30;
    // Walks back until the first day without a file, for at most 1000 days. With files 30 to 34
    // days old and none 35 days old, five are deleted, and an older file past that gap stays.
    for (int i = 0; i < 1000; ++i, --day) {
      int y = 0, m = 0, d = 0;
      CivilFromDayNumber(day, y, m, d);
      const std::string name = ErrFileName(static_cast<uint16_t>(y), static_cast<uint16_t>(m),
                                           static_cast<uint16_t>(d));
      if (!FileExists(name)) break;
      // A failed unlink is logged and the walk goes on. Because the check uses lstat and unlink, a
      // link at the name is itself removed, not its target.
      if (::unlink(name.c_str()) != 0) WriteLog("Error by delete of file " + name);
    }
  } catch (const std::exception& e) {
    WriteLog(std::string("ERR delete of old conflict files: ") + e.what());
  }
}

}  // namespace veltrane
