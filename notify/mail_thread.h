#pragma once
// The mail sender: one thread that empties the mail ring, one message per
// turn, each tried once through the SMTP client; the outcome goes to
// sms_email.log.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "notify/message_rings.h"
#include "notify/smtp_client.h"

namespace veltrane {

class TMailThread {
 public:
  // Starts the thread at once unless startThread is false (tests then call
  // Step themselves). The ring is not emptied here.
  explicit TMailThread(TMessageRing<TDefVyslZpravaMail>& ring = MailQueue, bool startThread = true,
                       int idleMs = 5);
  ~TMailThread();  // Stop()
  TMailThread(const TMailThread&) = delete;
  TMailThread& operator=(const TMailThread&) = delete;

  // Ends the loop (a transfer in progress is abandoned) and waits for the thread.
  void Stop();

  // One turn of the loop without its pause: takes the oldest message and sends it.
  void Step();

  notify::TSmtpClient Client;

  int32_t State = 0;  // 0 idle, 1 a message was copied and is to be sent
  // Copy of the ring entry being sent, so the entry is not read during the exchange.
  TDefVyslZpravaMail Message;

 private:
  void Execute();
  void DropCurrent();

  TMessageRing<TDefVyslZpravaMail>& ring_;
  int idleMs_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace veltrane
