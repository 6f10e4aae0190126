// Repeat polls of failed devices: queued again, or given up with the stored
// failure written when a repeat would delay a regular poll.
#include <algorithm>
#include <exception>
#include <string>

#include "common/database.h"
#include "common/events_cfg.h"
#include "common/log_safe.h"
#include "common/log_writer.h"
#include "monitor/main_thread.h"
#include "monitor/poll_scheduler.h"
#include "monitor/worker_hooks.h"
#include "snmp/poll_threads.h"

namespace veltrane {

namespace {

bool ThreadLogOn() { return common::LogThreadEnabled.load(std::memory_order_relaxed); }

bool ValidHist(const TMainThread& w, int32_t h) {
  return h >= 0 && static_cast<size_t>(h) < w.Hist.size();
}

// The first enabled polled device due within `wait` ticks, for the log line;
// -1 when none.
int32_t FirstNearDevice(const TMainThread& w, int64_t wait) {
  for (size_t k = 0; k < w.Devices.size(); ++k) {
    const TMainDbRec& dev = w.Devices[k];
    if (dev.trap || !dev.enabled || !ValidHist(w, dev.IdxHist)) continue;
    if (w.Hist[static_cast<size_t>(dev.IdxHist)].PollCountdown < wait)
      return static_cast<int32_t>(k);
  }
  return -1;
}

}  // namespace

bool NearPollingDue(TMainThread& w) {
  const bool log = ThreadLogOn();
  const int64_t t = SnmpRequestTimeout.load(std::memory_order_relaxed) / 1000;

  const int64_t queued = w.PollQueue.empty() ? 0 : w.PollFigures.QueuedAddresses;
  int64_t wait = queued * t;
  if (log) common::WriteCommunLog("Queue timeouts=" + std::to_string(wait));

  const int32_t slots = PollSlotCount.load(std::memory_order_acquire);
  for (int32_t i = 1; i <= slots; ++i) {
    const TSnmpThread* slot = PollSlot(i);
    if (slot == nullptr || !slot->Busy.load(std::memory_order_acquire)) continue;
    wait += static_cast<int64_t>(AddressCount(w, slot->HistIndex)) * t;
  }
  if (log) common::WriteCommunLog("Timeouts with thread active=" + std::to_string(wait));

  wait /= std::max<int32_t>(slots, 1);

  if (LeastPollCountdown(w) < wait) {
    if (log) {
      const int32_t k = FirstNearDevice(w, wait);
      if (k >= 0) {
        const int32_t h = w.Devices[static_cast<size_t>(k)].IdxHist;
        common::WriteCommunLog("Found near polling : " +
                               std::to_string(w.Hist[static_cast<size_t>(h)].PollCountdown));
      }
    }
    return true;
  }
  if (log) common::WriteCommunLog("Near polling is not found");
  return false;
}

void WriteDeferredFailure(TMainThread& w, int32_t h) {
  if (StopRequested.load(std::memory_order_acquire)) return;
  if (!ValidHist(w, h)) return;
  try {
    THist& e = w.Hist[static_cast<size_t>(h)];
    if (!e.DeferredFailSql.empty()) common::ExecSql(w, e.DeferredFailSql);
    if (!e.DeferredDayInsertSql.empty()) {
      // The day row may exist already: then the update does the work.
      if (common::ExecQuery(w, e.DeferredDayInsertSql, false)) {
        e.DeferredDayUpdateSql.clear();
      } else if (common::ExecQuery(w, e.DeferredDayUpdateSql, true)) {
        e.DeferredDayUpdateSql.clear();
      }
    }
    if (!e.DeferredDayUpdateSql.empty()) common::ExecQuery(w, e.DeferredDayUpdateSql, true);
  } catch (const std::exception&) {
    common::WriteLog("Error by saving of timeout IdxHist=" + std::to_string(h));
  }
}

void RepeatPollPass(TMainThread& w) {
  if (StopRequested.load(std::memory_order_acquire)) return;
  // Swap the list out: nothing below may add to it, but the pass must see
  // exactly the entries of this turn.
  std::vector<int32_t> entries;
  entries.swap(w.RepeatPollList);
  for (int32_t h : entries) {
    if (!ValidHist(w, h)) continue;
    if (!NearPollingDue(w)) {
      // The device stays in its round; its DispatchCount grows at the next
      // dispatch.
      EnqueuePoll(w, h);
      if (ThreadLogOn()) {
        const THist& e = w.Hist[static_cast<size_t>(h)];
        const int32_t d = e.IMainDb;
        const std::string host = d >= 0 && static_cast<size_t>(d) < w.Devices.size()
                                     ? w.Devices[static_cast<size_t>(d)].hostname
                                     : std::string();
        common::WriteCommunLog("Repeat polling : " + common::LogSafe(host) + " (" +
                               std::to_string(e.DispatchCount) + ")");
      }
    } else {
      WriteDeferredFailure(w, h);
      THist& e = w.Hist[static_cast<size_t>(h)];
      e.Queued = false;
      if (w.QueuedCount > 0) --w.QueuedCount;
    }
  }
}

}  // namespace veltrane
