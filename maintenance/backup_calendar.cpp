#include "maintenance/backup_calendar.h"

#include "common/clock.h"
#include "common/numbers.h"
#include "common/sql_literals.h"

namespace maintenance {
namespace {

uint16_t WholeOr(std::string_view text, uint16_t def) {
  int32_t v = 0;
  return common::ParseInt32(text, v) ? static_cast<uint16_t>(v) : def;
}

// Minutes of the schedule split into whole days and the time of day, so the
// clock reading of every due time is the same.
struct TSplit {
  int days;
  int hour;
  int minute;
};
TSplit Split(TBackupClock c) {
  int total = c.Hour * 60 + c.Minute;
  return {total / 1440, (total % 1440) / 60, total % 60};
}

std::time_t At(std::tm date, int addDays, int hour, int minute) {
  date.tm_mday += addDays;
  date.tm_hour = hour;
  date.tm_min = minute;
  date.tm_sec = 0;
  date.tm_isdst = -1;
  return std::mktime(&date);
}

}  // namespace

TBackupClock ParseBackupTime(std::string_view text) {
  TBackupClock c;
  auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    c.Hour = 2;
    c.Minute = WholeOr(text, 0);
  } else {
    c.Hour = WholeOr(text.substr(0, colon), 2);
    c.Minute = WholeOr(text.substr(colon + 1), 0);
  }
  return c;
}

std::time_t DueOnDay(std::time_t day, TBackupClock clock) {
  TSplit s = Split(clock);
  return At(common::LocalTime(day), s.days, s.hour, s.minute);
}

std::time_t NextDue(std::time_t due, TBackupClock clock) {
  // The date the due time fell on; a time that did not exist that day (the
  // hour skipped in spring) still falls on the same date.
  TSplit s = Split(clock);
  return At(common::LocalTime(due), 1, s.hour, s.minute);
}

std::time_t FirstDueAfter(std::time_t due, std::time_t now, TBackupClock clock) {
  std::time_t next = NextDue(due, clock);
  if (next > now) return next;
  // After a gap: the first due time after now, counted from today.
  TSplit s = Split(clock);
  next = At(common::LocalTime(now), -1, s.hour, s.minute);
  while (next <= now) next = NextDue(next, clock);
  return next;
}

std::tm LocalDateShifted(std::time_t t, int days) {
  std::tm d = common::LocalTime(t);
  return common::LocalTime(At(d, days, 12, 0));
}

std::string DayFolderName(const std::tm& date) {
  return MonthFolderName(date) + common::TwoDigits(static_cast<uint32_t>(date.tm_mday));
}

std::string MonthFolderName(const std::tm& date) {
  return std::to_string(date.tm_year + 1900) +
         common::TwoDigits(static_cast<uint32_t>(date.tm_mon + 1));
}

std::pair<std::string, std::string> MonthlyLimits(int year, int month) {
  int y = month == 1 ? year - 1 : year;
  int m = month == 1 ? 12 : month - 1;
  return {std::to_string(y) + "-" + std::to_string(m) + "-01 00:00:00",
          std::to_string(year - 1) + "-" + std::to_string(month) + "-01"};
}

}  // namespace maintenance
