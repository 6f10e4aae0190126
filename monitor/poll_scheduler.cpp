// The per-device countdowns of the one-second tick and the poll queue.
#include "monitor/poll_scheduler.h"

#include <algorithm>
#include <limits>

#include "common/clock.h"
#include "common/sql_literals.h"
#include "monitor/main_thread.h"
#include "monitor/poll_recording.h"
#include "monitor/today_stats.h"
#include "monitor/worker_hooks.h"
#include "snmp/trap_receiver.h"

namespace veltrane {

namespace {

bool ValidHist(const TMainThread& w, int32_t h) {
  return h >= 0 && static_cast<size_t>(h) < w.Hist.size();
}

bool IsEnabledPolled(const TMainDbRec& dev) { return !dev.trap && dev.enabled; }

// Counts the least countdown of the enabled polled devices afresh.
void CountLeastCountdown(TMainThread& w) {
  int32_t least = std::numeric_limits<int32_t>::max();
  for (const TMainDbRec& dev : w.Devices) {
    if (!IsEnabledPolled(dev) || !ValidHist(w, dev.IdxHist)) continue;
    least = std::min(least, w.Hist[static_cast<size_t>(dev.IdxHist)].PollCountdown);
  }
  TPollFigures& f = w.PollFigures;
  f.LeastCountdown = least;
  f.LeastCountdownKnown = true;
  f.DevicesCounted = w.Devices.size();
  f.HistCounted = w.Hist.size();
}

// Counts the addresses of the queued devices afresh.
void CountQueuedAddresses(TMainThread& w) {
  int64_t sum = 0;
  for (int32_t h : w.PollQueue) sum += AddressCount(w, h);
  w.PollFigures.QueuedAddresses = sum;
}

// The status-off event waits for its delay; then it is written once.
void StatusOffStep(TMainThread& w, int32_t i, int32_t h, const std::string& timeLiteral) {
  THist& e = w.Hist[static_cast<size_t>(h)];
  if (e.StatusMsgDelay > 0) {
    --e.StatusMsgDelay;
  } else if (e.StatusOffPending) {
    const int32_t sim = e.ActiveSim;
    LogDeviceEvent(w, 1, timeLiteral, i, sim, "");
    w.Hist[static_cast<size_t>(h)].StatusOffPending = false;
  }
}

void SchedulePolled(TMainThread& w, int32_t i, int32_t h) {
  THist& e = w.Hist[static_cast<size_t>(h)];
  if (e.PollCountdown > 1) {
    --e.PollCountdown;
    return;
  }
  const TMainDbRec& dev = w.Devices[static_cast<size_t>(i)];
  // A disabled device keeps its countdown at 1 or below and is queued on the
  // first tick after it is enabled again.
  if (!dev.enabled) return;
  e.PollCountdown = dev.period;
  if (!e.Queued) {
    e.DispatchCount = 0;
    e.DeferredFailSql.clear();
    e.Queued = true;
    ++w.QueuedCount;
    EnqueuePoll(w, h);
  } else if (e.DispatchCount > 1) {
    // The round of the last period is still open after a failed repeat: its
    // failure is written, and this period's round starts at once (the device
    // is counted in QueuedCount already).
    WriteDeferredFailure(w, h);
    THist& again = w.Hist[static_cast<size_t>(h)];
    again.DispatchCount = 0;
    again.DeferredFailSql.clear();
    again.Queued = true;
    EnqueuePoll(w, h);
  }
  // Otherwise the poll of the last period still waits or runs, and this
  // period is not polled a second time.
}

// A trap-mode device whose trap is overdue gets a failure through the spare
// slot, recorded at once.
void ScheduleTrapMode(TMainThread& w, int32_t h, int32_t period) {
  THist& e = w.Hist[static_cast<size_t>(h)];
  if (e.PollCountdown > 0) {
    --e.PollCountdown;
    return;
  }
  e.PollCountdown = period;
  if (!SpareSlot) return;  // only before the trap slots exist; nothing to record with
  TSnmpThread& spare = *SpareSlot;
  spare.HistIndex = h;
  spare.Busy.store(false, std::memory_order_relaxed);
  spare.InUse.store(true, std::memory_order_relaxed);
  spare.Failed = true;
  const std::time_t now = common::NowTime();
  const std::tm t = common::LocalTime(now);
  RecordPollResult(w, static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint16_t>(t.tm_mon + 1),
                   static_cast<uint16_t>(t.tm_mday), spare, now);
}

}  // namespace

double LocalDateTimeOf(std::time_t t) {
  const std::tm tm = common::LocalTime(t);
  return DateTimeValue(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
}

int32_t AddressCount(const TMainThread& w, int32_t h) {
  if (!ValidHist(w, h)) return 0;
  const int32_t d = w.Hist[static_cast<size_t>(h)].IMainDb;
  if (d < 0 || static_cast<size_t>(d) >= w.Devices.size()) return 0;
  const TMainDbRec& dev = w.Devices[static_cast<size_t>(d)];
  return static_cast<int32_t>(!dev.hostname.empty()) + !dev.hostname_alt.empty() +
         !dev.hostname_alt2.empty();
}

void EnqueuePoll(TMainThread& w, int32_t h) {
  // The queue may have been emptied by the loading state behind our back.
  if (w.PollQueue.empty()) w.PollFigures.QueuedAddresses = 0;
  w.PollQueue.push_back(h);
  w.PollFigures.QueuedAddresses += AddressCount(w, h);
}

int32_t LeastPollCountdown(TMainThread& w) {
  const TPollFigures& f = w.PollFigures;
  if (!f.LeastCountdownKnown || f.DevicesCounted != w.Devices.size() ||
      f.HistCounted != w.Hist.size())
    CountLeastCountdown(w);
  return w.PollFigures.LeastCountdown;
}

void ArmFirstPolls(TMainThread& w) {
  for (const TMainDbRec& dev : w.Devices) {
    if (dev.trap || !ValidHist(w, dev.IdxHist)) continue;
    THist& e = w.Hist[static_cast<size_t>(dev.IdxHist)];
    e.PollCountdown = 1;
    e.Queued = false;
  }
  CountLeastCountdown(w);
  CountQueuedAddresses(w);
}

void SchedulePolls(TMainThread& w) {
  const std::tm now = common::LocalNow();
  const std::string timeLiteral =
      common::SqlDateTime(now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour,
                          now.tm_min, now.tm_sec);
  bool trapSeen = false;
  int32_t leastTrapPeriod = std::numeric_limits<int32_t>::max();

  // Indices, not references: recording a trap-mode failure runs statements
  // and events, and the arrays must be re-read after every call out.
  for (size_t k = 0; k < w.Devices.size(); ++k) {
    const int32_t i = static_cast<int32_t>(k);
    const int32_t h = w.Devices[k].IdxHist;
    if (!ValidHist(w, h)) continue;
    if (!w.Devices[k].trap) {
      StatusOffStep(w, i, h, timeLiteral);
      SchedulePolled(w, i, h);
    } else if (w.Devices[k].enabled) {
      StatusOffStep(w, i, h, timeLiteral);
      const int32_t period = w.Devices[k].period;
      trapSeen = true;
      leastTrapPeriod = std::min(leastTrapPeriod, period);
      ScheduleTrapMode(w, h, period);
    }
  }

  if (trapSeen) ShortestTrapPeriod.store(leastTrapPeriod, std::memory_order_release);
  CountLeastCountdown(w);
  CountQueuedAddresses(w);
}

}  // namespace veltrane
