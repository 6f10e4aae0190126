/*
 * Receives SNMP traps on a UDP socket in a thread of its own and hands each usable trap to the
 * worker through a trap slot. Execute polls the socket and an eventfd, and ReadWaiting drains the
 * waiting datagrams into TakeTrapDatagram. TakeTrapDatagram decodes a trap, fills the first slot
 * whose InUse is false, and sets InUse last so the worker sees a complete result. CreateTrapSlots
 * must run before any trap can be taken. FreeTrapThread must end the thread before FreeTrapSlots
 * frees the slots that the thread writes.
 */
#include "snmp/trap_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "common/events_cfg.h"
#include "common/ini_file.h"
#include "common/log_writer.h"
#include "common/paths.h"
#include "common/daemon_flags.h"
#include "common/log_safe.h"
#include "snmp/trap_decode.h"
#include "snmp/value_decoding.h"

namespace veltrane {

using common::WriteTrapCheckLog;
using common::WriteTrapLog;

// Index 0 is never used. Slots are numbered 1 to kTrapSlotsMax, and SlotNumber uses 0 to mean no
// slot.
std::array<std::unique_ptr<TSnmpThread>, kTrapSlotsMax + 1> TrapSlots;
std::unique_ptr<TSnmpThread> SpareSlot;
std::string TrapFilterMac;
std::unique_ptr<TSnmpTrap> TrapThread;

using common::LogSafe;

namespace {

// Size of the receive buffer. Because reads use MSG_TRUNC, a longer datagram is detected and
// dropped rather than cut short.
constexpr size_t kDatagramMax = 65536;
// Datagrams read in one go before the loop looks at its flags again.
constexpr int kDrainMax = 4096;

bool TrapLogOn() { return common::LogTrapEnabled.load(std::memory_order_relaxed); }
bool ThreadLogOn() { return common::LogThreadEnabled.load(std::memory_order_relaxed); }

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TSnmpThread* FirstFreeTrapSlot() {
  // Only InUse is checked, because trap slots run no job and TakeTrapDatagram keeps Busy false.
  // The cap at kTrapSlotsMax keeps a larger setting from indexing past the array. Null entries are
  // skipped.
  int32_t count = std::min(TrapSlotCount.load(std::memory_order_acquire), kTrapSlotsMax);
  for (int32_t i = 1; i <= count; ++i) {
    TSnmpThread* s = TrapSlots[static_cast<size_t>(i)].get();
    if (s != nullptr && !s->InUse.load(std::memory_order_acquire)) return s;
  }
  return nullptr;
}

int32_t SlotNumber(const TSnmpThread* s) {
  for (int32_t i = 1; i <= kTrapSlotsMax; ++i)
    if (TrapSlots[static_cast<size_t>(i)].get() == s) return i;
  return 0;
}

void LogRestart() {
  if (ThreadLogOn()) WriteTrapLog("Udp socket restart");
  if (!TrapFilterMac.empty()) WriteTrapCheckLog("Udp socket restart");
}

// Pushes the re-bind countdown back to ShortestTrapPeriod plus 60. The starting value set in
// CreateTrapSlots lacks that margin.
void ResetSocketCountdown() {
  TrapSocketCountdown.store(ShortestTrapPeriod.load(std::memory_order_relaxed) + 60,
                            std::memory_order_release);
}

void* TrapThreadEntry(void* arg) {
  static_cast<TSnmpTrap*>(arg)->Execute();
  return nullptr;
}

}  // namespace

TSnmpThread* TrapSlot(int32_t i) {
  if (i < 1 || i > kTrapSlotsMax) return nullptr;
  return TrapSlots[static_cast<size_t>(i)].get();
}

std::string TestIniName() { return common::ExeDir() + "TestSNMP.INI"; }

TTrapOutcome TakeTrapDatagram(std::string_view datagram, const std::string& senderIp,
                              int32_t* slotIndex, std::string* error) {
  snmp::TTrapMessage trap;
  std::string decodeError;
  if (!snmp::DecodeTrap(datagram, trap, decodeError)) {
    if (error != nullptr) *error = std::move(decodeError);
    return TTrapOutcome::Malformed;
  }
  // A trap without bindings is refused before it is logged, before it resets the socket countdown
  // and before it takes a slot.
  if (trap.VarBinds.empty()) return TTrapOutcome::NoBindings;
  if (TrapLogOn()) WriteTrapLog(senderIp);
  ResetSocketCountdown();

  TSnmpThread* slot = FirstFreeTrapSlot();
  if (slot == nullptr) {
    WriteTrapCheckLog("Free thread not found");
    return TTrapOutcome::NoFreeSlot;
  }

  // The slot is free: only this thread writes it until InUse is set.
  slot->Community = trap.Community;
  slot->TrapSpecific = trap.SpecificTrap;
  slot->TrapSender = senderIp;
  slot->TrapAgent = trap.AgentAddress;
  slot->Present.Clear();
  slot->Data.Clear();
  slot->WantSwitch = false;
  // A trap without items 28 or 30 must not carry the previous trap's values.
  slot->ResponseTime = 0;
  slot->SimIndex = 0;
  slot->Data.uni_oid = trap.Enterprise;
  slot->Data.model = ModelNameOfObjectId(trap.Enterprise);

  std::string line;
  // Bindings are stored in arrival order through the item-code table. The log line gathers one
  // field per binding, separated by commas.
  for (const snmp::TVarBind& vb : trap.VarBinds) {
    ItemCode code = ItemCodeOfOid(vb.Oid);
    StoreItemValue(code, vb.Value, *slot);
    if (!line.empty()) line += ',';
    line += ItemLogField(code, vb.Value);
  }
  if (TrapLogOn()) WriteTrapLog(LogSafe(line));

  // The model from the enterprise OID is preferred, and otherwise it is split from the
  // description. If the upper-cased model equals ModelWithoutSimIndex, its num_sim text is
  // dropped.
  std::string model = slot->Data.model;
  if (model.empty()) model = SplitModelVersion(slot->Data.description).model;
  if (Upper(model) == ModelWithoutSimIndex) slot->Data.num_sim.clear();

  // An empty MAC value is no MAC: the worker matches traps by MAC alone.
  if (slot->Data.mac.empty()) slot->Present.mac = false;
  // A trap without a usable MAC leaves the slot free, since InUse is still false.
  if (!slot->Present.mac) return TTrapOutcome::NoMac;

  std::string checkLine;
  // The check line is built only for the filtered MAC, and it is written only after the slot has
  // been handed over.
  if (!TrapFilterMac.empty()) {
    std::string mac = FormatMac(slot->Data.mac);
    if (mac == TrapFilterMac)
      checkLine = "mac: " + mac + " RemoteSinIP:" + slot->TrapSender + " TrapHost: " +
                  slot->TrapAgent + " count:" + std::to_string(trap.VarBinds.size());
  }
  if (slotIndex != nullptr) *slotIndex = SlotNumber(slot);
  slot->Failed = false;
  // Every slot field is written before the InUse store, and its release order makes those writes
  // visible to a worker that reads InUse with acquire. Busy is set false first so the slot reads
  // as HasResult, not as a job.
  slot->Busy.store(false, std::memory_order_relaxed);
  slot->InUse.store(true, std::memory_order_release);  // the slot now belongs to the worker
  if (!checkLine.empty()) WriteTrapCheckLog(LogSafe(checkLine));
  return TTrapOutcome::Taken;
}

TSnmpTrap::TSnmpTrap() {
  // The eventfd lets Terminate wake a thread blocked in poll. If eventfd fails, event_ is negative
  // and the polls run without it.
  event_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  Bind();
  TrapFilterMac.clear();
  try {
    // TestSNMP.INI in the program's directory is optional. Its filter_trap_mac turns on the
    // selective check log for that one MAC.
    if (::access(TestIniName().c_str(), F_OK) == 0) {
      common::TIniFile ini(TestIniName());
      TrapFilterMac = ini.ReadString("setting", "filter_trap_mac", "");
      if (!TrapFilterMac.empty()) WriteTrapCheckLog("Start selective log trap");
    }
  } catch (...) {
    // A broken TestSNMP.INI only means no selective log.
  }
}

TSnmpTrap::~TSnmpTrap() {
  // Order matters: the thread is joined before the socket and the eventfd it polls are closed.
  Terminate();
  WaitFor();
  CloseSocket();
  if (event_ >= 0) ::close(event_);
}

bool TSnmpTrap::Start() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, 4u << 20);
  started_ = pthread_create(&thread_, &attr, TrapThreadEntry, this) == 0;
  pthread_attr_destroy(&attr);
  if (!started_) common::WriteLog("ERR create trap thread");
  return started_;
}

void TSnmpTrap::Terminate() {
  terminated_.store(true, std::memory_order_release);
  if (event_ >= 0) {
    uint64_t one = 1;
    // Writing one makes the eventfd readable, which ends a poll in Execute or SleepMs at once.
    ssize_t n = ::write(event_, &one, sizeof one);
    (void)n;
  }
}

void TSnmpTrap::WaitFor() {
  if (!started_) return;
  pthread_join(thread_, nullptr);
  started_ = false;
}

void TSnmpTrap::CloseSocket() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  bound_.store(false, std::memory_order_release);
}

void TSnmpTrap::Bind() {
  CloseSocket();
  const int port = common::TrapPortNumber();
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    common::WriteLog(std::string("ERR trap socket: ") + std::strerror(errno));
    return;
  }
  // A large buffer holds a burst of traps while the loop is busy.
  int size = kReceiveBufferBytes;
  // SO_RCVBUFFORCE can go past the system limit but needs privilege. When it is refused, SO_RCVBUF
  // asks for the same size within the limit.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    common::WriteLog("ERR trap port " + std::to_string(port) + " bind: " + std::strerror(errno));
    return;  // keeps the unbound socket; the next re-bind tries again
  }
  bound_.store(true, std::memory_order_release);
}

// Pauses for up to ms milliseconds. It returns false only when the eventfd woke it and termination
// was asked, and true on a timeout or a poll error.
bool TSnmpTrap::SleepMs(int ms) {
  pollfd p{event_, POLLIN, 0};
  int r = ::poll(&p, event_ >= 0 ? 1 : 0, ms);
  return !(r > 0 && Terminated());
}

void TSnmpTrap::ReadWaiting() {
  // Made once and never zeroed: recvfrom writes every byte that is read.
  if (!datagram_) datagram_.reset(new char[kDatagramMax]);
  char* buf = datagram_.get();
  std::string error;
  for (int i = 0; i < kDrainMax && !Terminated(); ++i) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, kDatagramMax, MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      // An interrupted read is retried, but it still counts toward kDrainMax.
      if (errno == EINTR) continue;
      return;  // EAGAIN: nothing more waiting
    }
    char ip[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    // A dropped datagram is only counted unless its line is due: junk at
    // the port must not turn into file work.
    if (static_cast<size_t>(n) > kDatagramMax) {
      if (drops_.Admit(clock_.NowMs()))
        drops_.Write(std::string("Err trap from ") + ip + " dropped: datagram too long");
      continue;
    }
    // Exceptions are caught per datagram, so one bad trap costs only itself and the loop goes on
    // to the next. The error text is read only on Malformed, the one outcome that sets it.
    try {
      if (TakeTrapDatagram(std::string_view(buf, static_cast<size_t>(n)), ip, nullptr, &error) ==
              TTrapOutcome::Malformed &&
          drops_.Admit(clock_.NowMs()))
        drops_.Write("Err trap from " + std::string(ip) + " dropped: " + error);
    } catch (const std::exception& e) {
      if (drops_.Admit(clock_.NowMs()))
        drops_.Write(std::string("Err trap from ") + ip + ": " + e.what());
    }
  }
}

void TSnmpTrap::Execute() {
  while (!Terminated() && !StopRequested.load(std::memory_order_acquire)) {
    if (!SleepMs(3)) break;
    TrapAliveCountdown.store(100, std::memory_order_release);
    // Once the countdown is at zero or below, the socket is closed and bound again, and the
    // countdown starts over.
    if (TrapSocketCountdown.load(std::memory_order_acquire) <= 0) {
      Bind();
      ResetSocketCountdown();
      LogRestart();
    }
    // Drops without a line of their own are counted in a line once a second
    // has passed, also when no further datagram comes.
    drops_.Flush(clock_.NowMs());
    const int32_t flushIn = drops_.MsUntilFlush(clock_.NowMs());
    // A flush due in 250 ms, when that is under kReceiveWaitMs, gives a wait of 251 ms so the poll
    // wakes just after the flush is due. A negative value, or one at or above kReceiveWaitMs,
    // keeps the full wait.
    const int wait = flushIn >= 0 && flushIn < kReceiveWaitMs ? flushIn + 1 : kReceiveWaitMs;
    pollfd p[2] = {{fd_, POLLIN, 0}, {event_, POLLIN, 0}};
    int r = ::poll(p, 2, wait);
    // A timeout, an EINTR or a poll error simply starts the next pass.
    if (r <= 0) continue;
    if (Terminated()) break;
    if (p[0].revents & POLLIN) ReadWaiting();
  }
}

// --- the worker's hooks ---

void CreateTrapSlots() {
  // The count is clamped to 0..kTrapSlotsMax. Slots that already exist are kept across calls, and
  // only missing ones are created. The spare slot is made only once.
  int32_t n = std::clamp(TrapSlotCount.load(std::memory_order_acquire), 0, kTrapSlotsMax);
  for (int32_t i = 1; i <= n; ++i) {
    auto& slot = TrapSlots[static_cast<size_t>(i)];
    if (!slot) slot = TSnmpThread::Create(false);
    slot->IsTrapSlot = true;
  }
  if (!SpareSlot) SpareSlot = TSnmpThread::Create(false);
  TrapSocketCountdown.store(ShortestTrapPeriod.load(std::memory_order_relaxed),
                            std::memory_order_release);
}

void CreateTrapThread() {
  // There is only one trap thread: a second call does nothing while one exists. A failed Start
  // leaves the object in place with no thread running.
  if (TrapThread) return;
  TrapThread = std::make_unique<TSnmpTrap>();
  TrapThread->Start();
}

void FreeTrapThread() {
  if (!TrapThread) return;
  // The socket is closed only once the thread that waits on it has ended.
  TrapThread->Terminate();
  TrapThread->WaitFor();
  TrapThread.reset();
}

void FreeTrapSlots() {
  for (auto& slot : TrapSlots) slot.reset();
  SpareSlot.reset();
}

}  // namespace veltrane
