#pragma once
// Traffic accounts of every address (SIM) of a device: bytes received and
// sent since the address's accounting start day. DayRollover and
// RecomputeTrafficAccounts are declared in worker_hooks.h.
#include <cstdint>
#include <string>

#include "monitor/registry_types.h"

namespace veltrane {

class TMainThread;

// Days of a month (1..12) of a year.
int MonthLength(int year, int month);

// A start day the accounting can use: a day of the month, 1 to 31.
inline bool ValidStartDay(int s) { return s >= 1 && s <= 31; }

// The day (days since 1899-12-30) the accounting period holding `today`
// began for start day s (1..31): the latest date not after today whose day
// of the month is min(s, length of that date's month). So 31 starts on
// 30 April in April, and on 6 April the period began on 31 March.
int64_t PeriodStartDay(int64_t today, int s);

// Sets the received and sent accounts of address a (0..2) of a Hist entry.
void StoreAccount(THist& e, int a, int64_t rx, int64_t tx);

// The start day of address a (0..2) of a device.
int StartDayOf(const TMainDbRec& d, int a);

// The account tail of one address as a single statement would select it:
// "stats WHERE device_id=N AND alt=a AND time BETWEEN <start> AND <today>",
// with the period start computed as PeriodStartDay. Sums over it equal the
// accounts RecomputeTrafficAccounts writes.
std::string AccountSumTail(int32_t deviceId, int a, int64_t today, int startDay);

// "UPDATE devices SET rx_account=..,tx_account=.. WHERE device_id=N" for
// address a, and the update of all six accounts of a Hist entry.
std::string AccountUpdateSql(int a, int32_t deviceId, int64_t rx, int64_t tx);
std::string AllAccountsUpdateSql(const THist& e);

// What the last RecomputeTrafficAccounts of a worker did.
struct TRecomputeFigures {
  bool FullLoad = false;   // the closed days were summed afresh
  int32_t Selects = 0;     // statements that read
  int32_t Updates = 0;     // UPDATEs sent
  int32_t Unchanged = 0;   // addresses whose stored accounts were already right
};
TRecomputeFigures LastRecomputeFigures(const TMainThread& w);

}  // namespace veltrane
