#pragma once
// The watchdog's alert mails: a ring of (body, recipient) entries filled by
// the watch thread and emptied by one sender thread, which takes the server,
// sender, subject and login from the settings at the moment it sends.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "notify/message_rings.h"
#include "watchdog/watch_config.h"

namespace notify {
struct TSmtpMessage;
}

namespace watchkpx {

struct TDefVyslZpravaMail {
  std::string Body;
  std::string MailTo;
};

using TMailRing = veltrane::TMessageRing<TDefVyslZpravaMail>;
// The one ring (MailQueueIn / MailQueueOut are its In and Out).
extern TMailRing MailQueue;

// Queues the mail when the recipient is not empty and the ring has room;
// false otherwise.
bool QueueWatchMail(const std::string& body, const std::string& mailTo);

// The SMTP message of one entry under the given settings.
notify::TSmtpMessage WatchSmtpMessage(const TEventsCfg& cfg, const TDefVyslZpravaMail& mail);

class TMailThread {
 public:
  TMailThread() = default;
  ~TMailThread();
  TMailThread(const TMailThread&) = delete;
  TMailThread& operator=(const TMailThread&) = delete;

  void Start();
  void RequestStop();
  void Join();
  void Execute();

  int32_t State = 0;  // 0 idle, 1 a mail copied and to be sent
  std::string MailTo;
  std::string Body;

  // A refused mail is tried again after a pause and dropped after the last
  // try, so it cannot hold the ring for ever.
  int32_t MaxTries = 5;
  int32_t RetryPauseMs = 30000;
  // Bounds of one SMTP exchange.
  int32_t ConnectTimeoutMs = 10000;
  int32_t TotalTimeoutMs = 60000;

 private:
  bool WaitStop(int ms);  // true when a stop was requested
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Wakes the sender when a mail was queued.
void WakeMailThread();

// Creates the sender thread (emptying the ring) and starts it.
void StartWatchAlerts();
// Stops the sender thread, waits for it and frees it.
void StopSmsMailThreads();

}  // namespace watchkpx
