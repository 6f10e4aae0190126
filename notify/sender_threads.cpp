#include <memory>

#include "notify/mail_thread.h"
#include "notify/message_rings.h"
#include "notify/smtp_client.h"
#include "notify/sms_thread.h"

namespace veltrane {

namespace {
std::unique_ptr<TSmsMailThread> SmsThread;
std::unique_ptr<TMailThread> MailThread;
}  // namespace

void StartSmsMailThreads() {
  // Before any producer or consumer runs: emptying a ring later would race
  // with the worker's first messages.
  SmsQueue.Reset();
  MailQueue.Reset();
  notify::GlobalCurlInit();
  SmsThread = std::make_unique<TSmsMailThread>(SmsQueue);
  MailThread = std::make_unique<TMailThread>(MailQueue);
}

void StopSmsMailThreads() {
  if (SmsThread) SmsThread->Stop();
  SmsThread.reset();
  if (MailThread) MailThread->Stop();
  MailThread.reset();
}

}  // namespace veltrane
