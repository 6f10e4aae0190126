#pragma once
// The trap receiver: one thread listening on UDP port 162 (TrapPortNumber())
// of every local address. Each datagram is decoded and copied into the first
// free trap slot, which the worker's trap intake records and frees again.
// Also the trap debug logs: trap.log, and trap_check.log for the one MAC
// named in TestSNMP.INI ([setting] filter_trap_mac) next to the executable.
//
// A trap slot is free (InUse false) or holds a trap for the worker (InUse
// true); Busy is never set on it. The receiver takes a slot only when it reads
// InUse false (acquire) and sets InUse last (release); the worker clears it
// with Release() when it has finished reading.
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "snmp/drop_log.h"
#include "snmp/snmp_thread.h"

namespace veltrane {

inline constexpr int32_t kTrapSlotsMax = 500;

// Index 1..500, entry 0 unused; never-started TSnmpThread objects.
extern std::array<std::unique_ptr<TSnmpThread>, kTrapSlotsMax + 1> TrapSlots;
// One more never-started slot for the scheduler's synthetic failures.
extern std::unique_ptr<TSnmpThread> SpareSlot;
// The MAC (as FormatMac writes it) whose traps go to trap_check.log; empty
// for none. Set before the receiver's thread starts, read only by it.
extern std::string TrapFilterMac;

// Trap slot i, or null when out of range or not created.
TSnmpThread* TrapSlot(int32_t i);

// The executable's folder followed by "TestSNMP.INI".
std::string TestIniName();

// What became of one datagram.
enum class TTrapOutcome : uint8_t {
  Taken,        // copied into a slot and handed to the worker
  Malformed,    // not a trap the decoder accepts; dropped
  NoBindings,   // a trap without variable bindings; ignored
  NoFreeSlot,   // every slot in use: "Free thread not found"; dropped
  NoMac,        // no MAC among the bindings; dropped after its log lines
};

// Decodes one datagram from senderIp and copies it into the first free trap
// slot from 1 to TrapSlotCount (at most 500). `slotIndex` receives the slot
// number when the trap was taken, `error` the decoder's reason for a
// Malformed one (the receiver logs it, at most once a second). Runs on the
// receiver's thread; tests call it directly.
TTrapOutcome TakeTrapDatagram(std::string_view datagram, const std::string& senderIp,
                              int32_t* slotIndex = nullptr, std::string* error = nullptr);

class TSnmpTrap {
 public:
  // Binds the socket and reads TestSNMP.INI; Start runs the thread.
  TSnmpTrap();
  ~TSnmpTrap();
  TSnmpTrap(const TSnmpTrap&) = delete;
  TSnmpTrap& operator=(const TSnmpTrap&) = delete;

  bool Start();
  // Asks the thread to end and wakes it out of its receive wait.
  void Terminate();
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  // Waits until the thread body has returned.
  void WaitFor();
  bool Bound() const { return bound_.load(std::memory_order_acquire); }

  // The receive loop.
  void Execute();

  static constexpr int kReceiveWaitMs = 10000;
  static constexpr int kReceiveBufferBytes = 8 << 20;

 private:
  void Bind();            // (re)creates the socket and binds it; logs a failure
  void CloseSocket();
  void ReadWaiting();     // every datagram waiting in the socket
  bool SleepMs(int ms);   // false when woken by Terminate

  int fd_ = -1;
  int event_ = -1;
  std::unique_ptr<char[]> datagram_;  // receive buffer, made on first use
  common::TStopwatch clock_;
  TDropLog drops_;
  std::atomic<bool> bound_{false};
  std::atomic<bool> terminated_{false};
  pthread_t thread_{};
  bool started_ = false;
};

extern std::unique_ptr<TSnmpTrap> TrapThread;

// Creates the trap slots 1..TrapSlotCount and the spare slot.
void CreateTrapSlots();
// Starts the trap receiver (once).
void CreateTrapThread();
// Stops the receiver and waits for it; its socket closes after that.
void FreeTrapThread();
void FreeTrapSlots();

}  // namespace veltrane
