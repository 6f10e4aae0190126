#include "notify/mail_thread.h"

#include <exception>

#include "common/events_cfg.h"
#include "common/log_safe.h"
#include "common/log_writer.h"

namespace veltrane {

TMailThread::TMailThread(TMessageRing<TDefVyslZpravaMail>& ring, bool startThread, int idleMs)
    : ring_(ring), idleMs_(idleMs) {
  Client.SetAbortFlag(&stop_);
  if (startThread) thread_ = std::thread([this] { Execute(); });
}

TMailThread::~TMailThread() { Stop(); }

void TMailThread::Stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TMailThread::Execute() {
  while (!stop_.load(std::memory_order_acquire)) {
    {
      std::unique_lock<std::mutex> g(lock_);
      wake_.wait_for(g, std::chrono::milliseconds(idleMs_),
                     [this] { return stop_.load(std::memory_order_acquire); });
    }
    if (stop_.load(std::memory_order_acquire)) break;
    try {
      Step();
    } catch (const std::exception& e) {
      common::WriteSmsEmailLog(std::string("Error in mail thread: ") + e.what());
      DropCurrent();
    } catch (...) {
      common::WriteSmsEmailLog("Error in mail thread");
      DropCurrent();
    }
  }
}

// A message whose turn threw is dropped like a refused one, not retried forever.
void TMailThread::DropCurrent() {
  if (State == 1) ring_.Pop();
  State = 0;
}

void TMailThread::Step() {
  if (State == 0 && !ring_.Empty()) {
    Message = ring_.Front();
    State = 1;
  }
  if (State != 1) return;

  std::string error;
  bool sent = Client.Send(notify::SmtpMessageOf(Message), error);
  ring_.Pop();
  State = 0;
  std::string what = common::LogSafe(Message.MailTo) + ", " + common::LogSafe(Message.Body);
  // The relay's lookup failed and its last known address stood in: said
  // whatever the outcome, so a name server outage shows before it costs mail.
  if (!Client.Note().empty()) common::WriteSmsEmailLog("SMTP: " + common::LogSafe(Client.Note()));
  if (sent) {
    if (common::LogEmailSmsEnabled.load(std::memory_order_relaxed))
      common::WriteSmsEmailLog("Sending e-mail " + what);
  } else {
    common::WriteSmsEmailLog("Error by sending e-mail " + what);
    common::WriteSmsEmailLog("SMTP: " + common::LogSafe(error));
  }
}

}  // namespace veltrane
