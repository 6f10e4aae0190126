#pragma once
// The device registry: loading table devices into Devices, linking every
// loaded device to its Hist entry, and the lookups by MAC, hostname and id.
//
// Devices is refilled at every load and Hist grows while the daemon runs:
// hold indices into them, never references or pointers, across anything that
// can add a device (a load, a trap registration, MergeDeviceHist).
//
// Code that appends to Devices between loads should use RegisterDevice; a
// plain push_back is picked up by the next lookup as well, but replacing or
// editing entries in place is not seen by the lookups until the next load.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/registry_types.h"

namespace veltrane {

class TMainThread;

// The statement of the load, as the server sees it.
extern const std::string_view kSelectDevicesSql;

// Fills a record from one row of that statement (40 columns, NULL as the
// empty text) and applies the period rule. True when the stored period was
// empty, 0 or not a number, so that the table's fix-up is due.
bool DeviceFromRow(const std::vector<std::string_view>& row, int32_t periodMonitor,
                   int32_t koefTime, TMainDbRec& rec);

// Period rule: the table holds minutes, the registry seconds. An empty, 0 or
// unreadable value (fixUpDue set), and a negative one or one whose seconds do
// not fit (fixUpDue clear, the table's fix-up cannot repair it), give the
// default periodMonitor * koefTime seconds.
int32_t PeriodSeconds(std::string_view stored, int32_t periodMonitor, int32_t koefTime,
                      bool& fixUpDue);

// Empties Devices and fills it from the rows that next() yields (40 columns
// in the order of the statement; it returns false after the last row),
// linking each device to its Hist entry and its group. True when a row had
// an empty period, so that the table's fix-up is due.
using TDeviceRowSource = std::function<bool(std::vector<std::string_view>& row)>;
bool ReplaceDevices(TMainThread& w, size_t expectedRows, const TDeviceRowSource& next);

// Loads table devices (see LoadDevices in worker_hooks.h). False when no
// connection could be had, and while the worker is starting up also when the
// statement was refused or gave no result, so that the retry state runs; the
// registry then keeps its devices.

// Links the loaded record at Devices index devIndex to the Hist entry of its
// device_id, creating the entry when there is none; returns the Hist index.
// Does not touch Devices.
int32_t MergeDeviceHist(TMainThread& w, const TMainDbRec& rec, int32_t devIndex);

// Appends a record to Devices between loads (trap registration), indexes it
// and links it to its Hist entry. Returns its Devices index.
int32_t RegisterDevice(TMainThread& w, TMainDbRec rec);

// First Devices index whose mac equals the text without regard to letter
// case and to trailing blanks (as the column compares in the database, so
// that a row the server finds by its MAC is found here too); -1 when none
// does, and for the empty text, which is no MAC.
int32_t DeviceIndexByMac(const TMainThread& w, std::string_view mac);
// First Devices index whose primary hostname equals the text exactly; -1.
int32_t DeviceIndexByHostname(const TMainThread& w, std::string_view hostname);
// First Devices index with this device_id; -1.
int32_t DeviceIndexById(const TMainThread& w, int32_t deviceId);
// First Hist index with this device_id; -1.
int32_t HistIndexByDeviceId(const TMainThread& w, int32_t deviceId);

// Appends a Hist entry and indexes it; returns its index.
int32_t AppendHist(TMainThread& w, THist entry);

// Adds today's rows of table fails to THist.DayPolls (first load only).
void CountTodayFailures(TMainThread& w);

// "YYYY-MM-DD" of a local date.
std::string DateText(int year, int month, int day);

}  // namespace veltrane
