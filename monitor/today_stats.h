#pragma once
// The start-up rebuild of today's device state from table stats, the cell
// list of a day, and the traffic accounts loaded at the first start.
// LoadTodayStats and LoadTrafficAccounts are declared in worker_hooks.h.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

class TMainThread;

// One row of today's statistics as the rebuild reads it. An SQL NULL in
// cell, temp or signal_quality is an absent value, as it was when the row
// was written (the answer carried none).
struct TStatsRow {
  int32_t device_id = 0;
  int32_t latency = 0;
  uint32_t rx_diff = 0;
  uint32_t tx_diff = 0;
  bool cellPresent = false;
  int32_t cell = 0;
  int32_t level = 0;  // 0: no level
  uint32_t connect = 0;
  uint32_t disconnect = 0;
  double time = 0;  // local date-time, days since 1899-12-30
  int32_t alt = 0;  // address index: 0, 1, or 2 for any other stored value
  int32_t status = 0;
  bool tempPresent = false;  // temperature and voltage travel together
  int32_t temp = 0;
  double voltage = 0;  // volts
  bool qualityPresent = false;  // only -31..-1 is a quality sample
  int32_t quality = 0;
};

// Columns of the statement, in order:
// device_id,latency,rx_diff,tx_diff,cell,level,connect,disconnect,time,
// uptime,alt,status,temp,voltage,signal_quality.
constexpr size_t kStatsRowColumns = 15;
TStatsRow ParseStatsRow(const std::vector<std::string_view>& row);

// Today's rows of table stats, device by device and in time order within a
// device, selected by a time range the index on time serves.
std::string TodayStatsSql(int year, int month, int day);

// The device whose rows are being folded.
struct TStatsRebuild {
  int32_t device_id = 0;
  int32_t hist = -1;  // none yet
};

// Folds one row into the Hist entry of its device; the first row of a device
// creates the entry (or, should the device already have one, folds into it).
void AddStatsRow(TMainThread& w, TStatsRebuild& current, const TStatsRow& row);

// Counts one answer from cell c in the cell list of Hist entry h.
void CountCell(TMainThread& w, int32_t h, int32_t c);

// Days since 1899-12-30 of a civil date, and back.
double DateTimeValue(int year, int month, int day, int32_t secondsOfDay);
void CivilFromDayNumber(int64_t dayNumber, int& year, int& month, int& day);

}  // namespace veltrane
