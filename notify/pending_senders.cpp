// Not built yet: the SMS sender and the mail sender threads. Until they are,
// messages wait in their rings.
#include "notify/message_rings.h"

namespace veltrane {
void StartSmsMailThreads() {
  SmsQueue.Reset();
  MailQueue.Reset();
}
void StopSmsMailThreads() {}
}  // namespace veltrane
