#pragma once
// One poll slot: the poll thread and, in the same object, the job that the
// worker hands to it and the result that the thread hands back. Objects that
// are never started serve as trap slots and as the spare slot.
//
// The hand-off uses two flags and no lock:
//   free    Busy false, InUse false   the dispatcher may take the slot
//   job     Busy true,  InUse true    the poll thread runs the job
//   result  Busy false, InUse true    the worker records it, then frees it
// Worker side:
//   if (slot->IsFree()) { ...write every job field...; slot->StartJob(); }
//   if (slot->HasResult()) { ...read the result...; slot->Release(); }
// StartJob sets InUse, then Busy with release ordering, and wakes the thread,
// which blocks while it has nothing to do. Setting Busy by hand would leave
// the thread asleep: always go through StartJob.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "snmp/item_codes.h"
#include "snmp/toid.h"

namespace veltrane {

// SNMPv3 credentials of one device. The passwords never reach a log.
struct TV3par {
  std::string UserName;
  uint8_t AuthKind = 0;  // 0 none, 1 MD5, 2 SHA1
  std::string AuthPassword;
  uint8_t PrivKind = 0;  // 0 none, 1 DES, 2 AES
  std::string PrivPassword;
};

// Data, Present, ResponseTime and SimIndex come from TItemResult, which is
// what StoreItemValue fills.
class TSnmpThread : public TItemResult {
 public:
  // A slot object; Running starts its poll thread once the object is
  // complete. A slot whose thread could not be created comes back null.
  static std::unique_ptr<TSnmpThread> Create(bool running);
  ~TSnmpThread();
  TSnmpThread(const TSnmpThread&) = delete;
  TSnmpThread& operator=(const TSnmpThread&) = delete;

  // --- job and result fields ---
  std::vector<std::string> Values;  // values of the last request, one per Items entry
  std::string SimIp1, SimIp2, SimIp3;
  // SimIndex (TItemResult): 0 SimIp1, 1 SimIp2, other SimIp3; after the job
  // the address last used, or the device's own SIM index from item 30.
  int32_t HistIndex = 0;
  std::atomic<bool> Busy{false};
  std::atomic<bool> InUse{false};
  bool Failed = false;
  std::string Community;
  bool UseV3 = false;
  TV3par V3;
  std::vector<std::string> Items;  // item codes as decimal texts
  bool ReadIdentity = false;
  bool ReadSerials = false;
  bool SerialsRead = false;
  bool WantSwitch = false;
  bool NumSimSupported = false;
  bool WantGps = false;
  bool WantSignal = false;
  bool WantTempVoltage = false;
  TTypProduct Product = prodUnknown;
  bool IsTrapSlot = false;
  int32_t TrapSpecific = 0;
  std::string TrapSender;
  std::string TrapAgent;

  // --- hand-off ---
  bool IsFree() const {
    return !Busy.load(std::memory_order_acquire) && !InUse.load(std::memory_order_acquire);
  }
  bool HasResult() const {
    return !Busy.load(std::memory_order_acquire) && InUse.load(std::memory_order_acquire);
  }
  // Hands the written job to the thread: InUse, then Busy (release), wake.
  void StartJob();
  // The worker has read the result: the slot is free again.
  void Release() { InUse.store(false, std::memory_order_release); }

  // --- thread control ---
  bool Running() const { return started_; }
  // Asks the thread to end and wakes it; a job in progress ends after its
  // current request.
  void Terminate();
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  // Waits until the thread body has returned (nothing when never started).
  void WaitFor();

  // The thread body: blocks until a job or an end request arrives.
  void Execute();

  // Stack of a poll thread: a job needs little, and 500 of them must be cheap.
  static constexpr size_t kStackBytes = 256u << 10;

 private:
  TSnmpThread() = default;
  bool Start();
  void Wake();

  std::atomic<uint32_t> wake_{0};
  std::atomic<bool> terminated_{false};
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace veltrane
