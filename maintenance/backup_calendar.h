#pragma once
// Dates of the nightly backup: its daily due time, the dated folder names
// and the monthly retention limits. Days are counted on the calendar (local
// time through mktime with tm_isdst=-1), never as 86,400 s, so a change to
// or from summer time moves nothing.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

namespace maintenance {

// The time of day of "h:mm": the hour is the text before the first ":"
// (2 when it is not a whole number), the minute the text after it (0 when
// not a whole number); without ":" the hour is 2 and the minute is the
// whole text. Both are kept as unsigned 16-bit numbers, so "25:30" is 01:30
// of the following day.
struct TBackupClock {
  uint16_t Hour = 2;
  uint16_t Minute = 0;
};
TBackupClock ParseBackupTime(std::string_view text);

// The due time of the schedule on the local date of day: that date at
// midnight plus hour and minute (which may run into later days).
std::time_t DueOnDay(std::time_t day, TBackupClock clock);
// The due time one calendar day after the due time due.
std::time_t NextDue(std::time_t due, TBackupClock clock);
// The first due time after now that follows due (one day later, or more
// after a gap of several days).
std::time_t FirstDueAfter(std::time_t due, std::time_t now, TBackupClock clock);

// The local date days calendar days away from t, at noon.
std::tm LocalDateShifted(std::time_t t, int days);

// Folder names: year + TwoDigits(month) + TwoDigits(day), and year +
// TwoDigits(month).
std::string DayFolderName(const std::tm& date);
std::string MonthFolderName(const std::tm& date);

// The retention limits of a job started in (year, month): rows of stats and
// fails before the first day of the previous month ("2025-2-01 00:00:00"),
// rows of day before the same month one year earlier ("2024-3-01"). Year and
// month without leading zeros.
std::pair<std::string, std::string> MonthlyLimits(int year, int month);

}  // namespace maintenance
