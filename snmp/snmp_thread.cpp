#include "snmp/snmp_thread.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <exception>
#include <string>

#include "common/log_writer.h"

#include "common/daemon_flags.h"
#include "snmp/poll_job.h"

namespace veltrane {

namespace {

void* ThreadEntry(void* arg) {
  static_cast<TSnmpThread*>(arg)->Execute();
  return nullptr;
}

// The wake counter is waited on with a bare futex: std::atomic::wait spins
// and yields before it sleeps and shares waiter counts between unrelated
// addresses, which costs 500 poll threads a noticeable part of a core.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the futex word must be the atomic's own storage");

uint32_t* FutexWord(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

// Sleeps while the counter still holds `seen`; returns at once when it has
// moved on, and may return early (signal, spurious wake): the caller looks
// at its flags again either way.
void FutexWait(std::atomic<uint32_t>& a, uint32_t seen) {
  ::syscall(SYS_futex, FutexWord(a), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>& a) {
  ::syscall(SYS_futex, FutexWord(a), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

std::unique_ptr<TSnmpThread> TSnmpThread::Create(bool running) {
  std::unique_ptr<TSnmpThread> t(new TSnmpThread());
  if (running && !t->Start()) return nullptr;
  return t;
}

TSnmpThread::~TSnmpThread() {
  Terminate();
  WaitFor();
}

bool TSnmpThread::Start() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kStackBytes);
  started_ = pthread_create(&thread_, &attr, ThreadEntry, this) == 0;
  pthread_attr_destroy(&attr);
  return started_;
}

void TSnmpThread::Wake() {
  wake_.fetch_add(1, std::memory_order_release);
  FutexWakeAll(wake_);
}

void TSnmpThread::StartJob() {
  InUse.store(true, std::memory_order_release);
  Busy.store(true, std::memory_order_release);
  Wake();
}

void TSnmpThread::Terminate() {
  terminated_.store(true, std::memory_order_release);
  Wake();
}

void TSnmpThread::WaitFor() {
  if (!started_) return;
  pthread_join(thread_, nullptr);
  started_ = false;
}

void TSnmpThread::Execute() {
  for (;;) {
    // Read the wake count before looking at the flags, so a job or an end
    // request that arrives after the look still ends the wait below.
    uint32_t seen = wake_.load(std::memory_order_acquire);
    if (Terminated() || StopRequested.load(std::memory_order_acquire)) return;
    if (Busy.load(std::memory_order_acquire)) {
      // A job that throws is a failed poll: the slot is handed back, so the
      // device is recorded and polled again, and the thread stays alive.
      try {
        RunPollJob(*this);
      } catch (const std::exception& e) {
        Failed = true;
        common::WriteCommunLog(std::string("ERR poll job: ") + e.what());
      } catch (...) {
        Failed = true;
        common::WriteCommunLog("ERR poll job");
      }
      Busy.store(false, std::memory_order_release);  // the job's last write
      Busy.notify_all();
      continue;
    }
    FutexWait(wake_, seen);
  }
}

}  // namespace veltrane
