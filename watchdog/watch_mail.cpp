/*
 * Queues alert mails in a ring and sends them from one background thread. QueueWatchMail pushes an
 * entry and wakes the sender through a condition variable guarded by g_wakeLock. Execute copies
 * the front entry into State, MailTo and Body, sends it with the settings current at that moment,
 * and pops it after a success or after MaxTries failures, pausing RetryPauseMs between tries.
 * StartWatchAlerts stops any earlier sender and resets the ring before it starts a new one.
 */
#include "watchdog/watch_mail.h"

#include <chrono>
#include <memory>

#include "common/events_cfg.h"
#include "notify/smtp_client.h"

namespace watchkpx {

TMailRing MailQueue;

namespace {

std::mutex g_wakeLock;
std::condition_variable g_wakeCv;
std::unique_ptr<TMailThread> g_mailThread;

}  // namespace

void WakeMailThread() {
  { std::lock_guard<std::mutex> g(g_wakeLock); }
  g_wakeCv.notify_all();
}

bool QueueWatchMail(const std::string& body, const std::string& mailTo) {
  if (mailTo.empty()) return false;
  // A full ring refuses the entry and the mail is dropped.
  if (!MailQueue.Push(TDefVyslZpravaMail{body, mailTo})) return false;
  WakeMailThread();
  return true;
}

notify::TSmtpMessage WatchSmtpMessage(const TEventsCfg& cfg, const TDefVyslZpravaMail& mail) {
  // The recipient is the entry's own; an empty port text means 25.
  common::TMailMessage m = common::MailFromEventsCfg(cfg, mail.Body);
  // The entry's recipient replaces the one taken from the settings.
  m.MailTo = mail.MailTo;
  return notify::SmtpMessageOf(m);
}

TMailThread::~TMailThread() {
  // Stops and joins first, so the thread never outlives the object it runs on.
  RequestStop();
  Join();
}

void TMailThread::Start() {
  // Clears an earlier stop, so the same object can run again.
  stop_.store(false, std::memory_order_release);
  thread_ = std::thread([this] { Execute(); });
}

void TMailThread::RequestStop() {
  {
    std::lock_guard<std::mutex> g(g_wakeLock);
    // Stored under the wait lock so a waiter between its check and its sleep cannot miss the stop.
    stop_.store(true, std::memory_order_release);
  }
  g_wakeCv.notify_all();
}

void TMailThread::Join() {
  if (thread_.joinable()) thread_.join();
}

bool TMailThread::WaitStop(int ms) {
  std::unique_lock<std::mutex> lk(g_wakeLock);
  // True when stop was requested, false when the pause ran out.
  return g_wakeCv.wait_for(lk, std::chrono::milliseconds(ms),
                           [this] { return stop_.load(std::memory_order_acquire); });
}

void TMailThread::Execute() {
  notify::TSmtpClient client;
  client.SetTimeouts(ConnectTimeoutMs, TotalTimeoutMs);
  // The stop flag lets a stop cut a running SMTP exchange short.
  client.SetAbortFlag(&stop_);
  // Failed sends of the current front entry; cleared whenever an entry is popped.
  int32_t tries = 0;
  while (!stop_.load(std::memory_order_acquire)) {
    try {
      if (State == 0) {
        std::unique_lock<std::mutex> lk(g_wakeLock);
        g_wakeCv.wait(lk, [this] {
          return stop_.load(std::memory_order_acquire) || !MailQueue.Empty();
        });
        if (stop_.load(std::memory_order_acquire)) break;
        // Copied but not popped, so a failed send leaves the entry at the front for the next try.
        const TDefVyslZpravaMail& head = MailQueue.Front();
        MailTo = head.MailTo;
        Body = head.Body;
        State = 1;
        // Goes back through the loop, so a stop requested now is seen before sending.
        continue;
      }
      auto cfg = EventsCfg();
      std::string error;
      bool sent = client.Send(WatchSmtpMessage(*cfg, TDefVyslZpravaMail{Body, MailTo}), error);
      State = 0;
      // With MaxTries 5, four failures each bring a 30 s pause, and the fifth failure drops the
      // entry.
      if (sent || ++tries >= MaxTries) {
        tries = 0;
        MailQueue.Pop();
      } else if (WaitStop(RetryPauseMs)) {
        break;
      }
    } catch (...) {
      // State goes back to idle, the entry stays queued and tries keeps its count.
      State = 0;
      if (WaitStop(RetryPauseMs)) break;
    }
  }
}

void StartWatchAlerts() {
  // The old sender is stopped before the reset, so it never works on the ring while it is cleared.
  StopSmsMailThreads();
  MailQueue.Reset();
  g_mailThread = std::make_unique<TMailThread>();
  g_mailThread->Start();
}

void StopSmsMailThreads() {
  if (!g_mailThread) return;
  g_mailThread->RequestStop();
  g_mailThread->Join();
  g_mailThread.reset();
}

}  // namespace watchkpx
