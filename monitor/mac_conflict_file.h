#pragma once
// The daily MAC-conflict files: Err<YYYYMMDD>.CSV in the log folder, a header
// line and one semicolon-separated line per conflict. WriteMacConflict is
// declared in worker_hooks.h.
#include <cstdint>
#include <string>

namespace veltrane {

// The file of a date, and of today's local date.
std::string ErrFileName(uint16_t year, uint16_t month, uint16_t day);
std::string TodayErrFileName();

// The companies' "h:mm" of the daily notice: false without a ":"; a part
// that is not a number reads as 0 (so "x:y" is 0:00).
bool ParseTimeSend(const std::string& text, int& hour, int& minute);

// SendMacConflictNotice (the daily notice) and DeleteOldErrFiles are
// declared in worker_hooks.h.

}  // namespace veltrane
