#pragma once
// The two fixed rings of 200 entries between the worker (the only producer)
// and the SMS and mail sender threads (each the only consumer of its ring).
// A ring is empty when In = Out, so it holds at most 199 waiting messages.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/events_cfg.h"

namespace veltrane {

struct TDefVyslZprava {
  std::string Text;
  std::string Number;
  std::string ModemIp;
  std::string ModemPort;
};

using TDefVyslZpravaMail = common::TMailMessage;

constexpr int32_t kRingSize = 200;

template <typename T>
class TMessageRing {
 public:
  // Producer side.
  bool Full() const {
    return Next(In.load(std::memory_order_relaxed)) == Out.load(std::memory_order_acquire);
  }
  bool Push(T msg) {
    int32_t in = In.load(std::memory_order_relaxed);
    if (Next(in) == Out.load(std::memory_order_acquire)) return false;
    Entries[static_cast<size_t>(in)] = std::move(msg);
    In.store(Next(in), std::memory_order_release);
    return true;
  }
  // Consumer side: the oldest entry, valid until Pop().
  bool Empty() const {
    return In.load(std::memory_order_acquire) == Out.load(std::memory_order_relaxed);
  }
  T& Front() { return Entries[static_cast<size_t>(Out.load(std::memory_order_relaxed))]; }
  const T& Front() const {
    return Entries[static_cast<size_t>(Out.load(std::memory_order_relaxed))];
  }
  int32_t OutIndex() const { return Out.load(std::memory_order_relaxed); }
  void Pop() { Out.store(Next(Out.load(std::memory_order_relaxed)), std::memory_order_release); }
  int32_t Waiting() const {
    int32_t n = In.load(std::memory_order_acquire) - Out.load(std::memory_order_acquire);
    return n < 0 ? n + kRingSize : n;
  }
  void Reset() {
    In.store(0, std::memory_order_relaxed);
    Out.store(0, std::memory_order_relaxed);
  }

  static int32_t Next(int32_t i) { return i >= kRingSize - 1 ? 0 : i + 1; }

  std::array<T, kRingSize> Entries{};
  std::atomic<int32_t> In{0};
  std::atomic<int32_t> Out{0};
};

extern TMessageRing<TDefVyslZprava> SmsQueue;
extern TMessageRing<TDefVyslZpravaMail> MailQueue;

// A phone number as the modem takes it in "AT+CMGS=": an optional leading
// "+", then 1 to 20 characters, each a digit, "*" or "#". The one rule for
// every SMS, whether an alert or a "send_sms" of the control port.
bool IsDialableNumber(std::string_view number);

// False only when the ring is full. An SMS whose number is not dialable
// (IsDialableNumber) is dropped with a log line and counts as done
// (true). Backslashes in an SMS text become "/". A mail without body, recipient or server
// (or with the word NULL in one of them) is dropped and counts as done.
bool AddSms(std::string text, std::string number, std::string modemIp, std::string modemPort);
bool AddMail(TDefVyslZpravaMail mail);

// Sender threads: SMS first, then mail; stopped in the same order.
void StartSmsMailThreads();
void StopSmsMailThreads();

}  // namespace veltrane
