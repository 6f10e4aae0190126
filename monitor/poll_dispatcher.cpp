// Hands queued devices to free poll slots and records the finished ones.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "monitor/main_thread.h"
#include "monitor/poll_recording.h"
#include "monitor/poll_scheduler.h"
#include "monitor/worker_hooks.h"
#include "snmp/poll_threads.h"
#include "snmp/value_decoding.h"

namespace veltrane {

namespace {

std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

bool ValidHist(const TMainThread& w, int32_t h) {
  return h >= 0 && static_cast<size_t>(h) < w.Hist.size();
}

bool Loaded(const TMainThread& w, int32_t d) {
  return d >= 0 && static_cast<size_t>(d) < w.Devices.size();
}

void EndRound(TMainThread& w, THist& e) {
  e.Queued = false;
  if (w.QueuedCount > 0) --w.QueuedCount;
}

// Takes the queue head, keeping the queue's figures.
int32_t TakeQueueHead(TMainThread& w) {
  const int32_t h = w.PollQueue.front();
  w.PollQueue.pop_front();
  int64_t& sum = w.PollFigures.QueuedAddresses;
  sum = w.PollQueue.empty() ? 0 : std::max<int64_t>(0, sum - AddressCount(w, h));
  return h;
}

void PutBackAtHead(TMainThread& w, const std::vector<int32_t>& held) {
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    w.PollQueue.push_front(*it);
    w.PollFigures.QueuedAddresses += AddressCount(w, *it);
  }
}

// Round bookkeeping of one dispatch (the device is loaded).
void CountDispatch(TMainThread& w, THist& e, const TMainDbRec& dev, double now) {
  if (e.DispatchCount == 0) ++e.DayPolls;  // the round's first dispatch is the day's poll
  if (e.FirstPollPending) {
    e.PollCountdown = dev.period;
    e.FirstPollPending = false;
    e.IdentityPending = true;
    w.PollFigures.LeastCountdownKnown = false;
  }
  // The identity is read once a day.
  if (std::floor(e.IdentityDate) != std::floor(now)) {
    e.IdentityPending = true;
    e.IdentityDate = now;
  }
  ++e.DispatchCount;
}

}  // namespace

void WritePollJob(TSnmpThread& slot, TMainDbRec& dev, const THist& e, int32_t h) {
  slot.SimIp1 = dev.hostname;
  slot.SimIp2 = dev.hostname_alt;
  slot.SimIp3 = dev.hostname_alt2;
  slot.SimIndex = e.ActiveAlt;
  slot.Failed = false;
  slot.HistIndex = h;
  slot.Items.clear();
  slot.Community = dev.community;
  slot.UseV3 = dev.snmp_prot != 0;
  // Credentials of the slot's previous device never stay behind.
  slot.V3 = TV3par{};
  if (slot.UseV3)
    slot.V3 = TV3par{dev.v3_username, dev.v3_authentication, dev.v3_authpsw, dev.v3_privacy,
                     dev.v3_privpsw};

  std::vector<std::string>& items = slot.Items;
  for (const char* code : {"3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14",
                           "15", "16", "17", "19", "20"})
    items.emplace_back(code);  // 18 comes with the second request

  const bool alt = e.ProductUni == ModelAltFamily;
  if (e.ProductUni.empty()) {
    slot.Product = prodUnknown;
  } else {
    items.emplace_back("22");
    slot.Product = alt ? prodAlt : prodNormal;
  }

  const std::string product = Upper(dev.product);
  slot.WantSwitch = product.size() >= 3 && (product.find("V2") != std::string::npos ||
                                            product.find("V3") != std::string::npos);
  if (slot.WantSwitch) items.emplace_back("21");

  const int32_t firmware = FirmwareNumber(dev.firmware);
  slot.WantSignal = firmware >= 307 || alt;
  if (slot.WantSignal) items.emplace_back("40");

  slot.WantTempVoltage = dev.read_temp_volt && (firmware >= 304 || alt);
  if (slot.WantTempVoltage) {
    items.emplace_back("41");
    items.emplace_back("42");
  }

  slot.NumSimSupported = (firmware >= 305 && product != ModelWithoutSimIndex) || alt;

  slot.WantGps = dev.read_gps;
  if (slot.WantGps) {
    items.emplace_back("32");
    items.emplace_back("33");
  }

  if (dev.product.size() < 2 || e.IdentityPending) {
    slot.ReadIdentity = true;
    dev.ReadSerialsPending = true;
    items.emplace_back("23");
    items.emplace_back("43");
    if (dev.read_location) items.emplace_back("24");
  } else {
    slot.ReadIdentity = false;
    slot.ReadSerials = false;
  }
  if (dev.ReadSerialsPending) {
    slot.ReadSerials = true;
    slot.SerialsRead = false;
  }
}

void DispatchPollJobs(TMainThread& w) {
  if (w.PollQueue.empty()) return;
  const double now = LocalDateTimeOf(common::NowTime());
  const int32_t slots = PollSlotCount.load(std::memory_order_acquire);
  // Entries of devices that a slot holds already: a device is never polled
  // in two slots at once. They keep their place at the head of the queue.
  std::vector<int32_t> held;

  for (int32_t i = 1; i <= slots && !w.PollQueue.empty(); ++i) {
    TSnmpThread* slot = PollSlot(i);
    if (slot == nullptr || !slot->IsFree()) continue;
    while (!w.PollQueue.empty()) {
      const int32_t h = TakeQueueHead(w);
      if (!ValidHist(w, h)) continue;
      THist& e = w.Hist[static_cast<size_t>(h)];
      if (e.InPollSlot) {
        held.push_back(h);
        continue;
      }
      const int32_t d = e.IMainDb;
      if (!Loaded(w, d)) {
        // A reload removed the device while it was queued.
        EndRound(w, e);
        break;
      }
      TMainDbRec& dev = w.Devices[static_cast<size_t>(d)];
      CountDispatch(w, e, dev, now);
      WritePollJob(*slot, dev, e, h);
      e.InPollSlot = true;
      slot->StartJob();  // InUse, then Busy (release): the thread sees the whole job
      break;
    }
  }
  PutBackAtHead(w, held);
}

void CollectPollResults(TMainThread& w) {
  const std::time_t now = common::NowTime();
  const std::tm t = common::LocalTime(now);
  const auto year = static_cast<uint16_t>(t.tm_year + 1900);
  const auto month = static_cast<uint16_t>(t.tm_mon + 1);
  const auto day = static_cast<uint16_t>(t.tm_mday);
  const int32_t slots = PollSlotCount.load(std::memory_order_acquire);

  for (int32_t i = 1; i <= slots; ++i) {
    TSnmpThread* slot = PollSlot(i);
    if (slot == nullptr || !slot->HasResult()) continue;
    const int32_t h = slot->HistIndex;
    if (!ValidHist(w, h)) {
      slot->Release();
      continue;
    }
    if (!Loaded(w, w.Hist[static_cast<size_t>(h)].IMainDb)) {
      // The device was removed by a reload while it was polled: the result
      // is dropped, and its round ends here, or the device would stay queued
      // for good and never be polled again once it is back.
      THist& e = w.Hist[static_cast<size_t>(h)];
      EndRound(w, e);
      e.InPollSlot = false;
      slot->Release();
      continue;
    }
    RecordPollResult(w, year, month, day, *slot, now);
    if (!slot->InUse.load(std::memory_order_acquire))
      w.Hist[static_cast<size_t>(h)].InPollSlot = false;
  }
}

}  // namespace veltrane
