/*
 * Holds the SMS and mail rings and the checks that decide whether a message enters one. AddSms
 * logs and drops an undialable number, turns backslashes into "/" and pushes; AddMail drops a mail
 * whose body, recipient or host is blank or "NULL". A dropped message returns true, so only a full
 * ring's failed Push returns false.
 */
#include "notify/message_rings.h"

#include <algorithm>
#include <cctype>

#include "common/log_safe.h"
#include "common/log_writer.h"

namespace veltrane {

TMessageRing<TDefVyslZprava> SmsQueue;
TMessageRing<TDefVyslZpravaMail> MailQueue;

namespace {

bool HasContent(const std::string& s) {
  // Any byte above space counts, so "" or " \t" is empty; the unsigned cast makes bytes from 0x80
  // up count as content.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) > ' '; });
}

// Case-insensitive and exact length, so "null" matches but "NULL " does not.
bool IsNullWord(const std::string& s) {
  if (s.size() != 4) return false;
  std::string u(s);
  for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u == "NULL";
}

}  // namespace

bool IsDialableNumber(std::string_view number) {
  // The "+" goes before the length check, so "+" alone is empty and refused, and "+" plus 20
  // digits passes.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty() || number.size() > 20) return false;
  for (char c : number)
    if (!((c >= '0' && c <= '9') || c == '*' || c == '#')) return false;
  return true;
}

bool AddSms(std::string text, std::string number, std::string modemIp, std::string modemPort) {
  if (!IsDialableNumber(number)) {
    // Never offered to a modem, and done with: the caller must not offer it again.
    common::WriteSmsEmailLog("Error by sending of SMS(bad number) : IP=" + common::LogSafe(modemIp) +
                             " Port=" + common::LogSafe(modemPort) +
                             " Num=" + common::LogSafe(number));
    return true;
  }
  std::replace(text.begin(), text.end(), '\\', '/');
  return SmsQueue.Push(TDefVyslZprava{std::move(text), std::move(number), std::move(modemIp),
                                      std::move(modemPort)});
}

bool AddMail(TDefVyslZpravaMail mail) {
  for (const std::string* f : {&mail.Body, &mail.MailTo, &mail.Host})
    if (!HasContent(*f) || IsNullWord(*f)) return true;
  return MailQueue.Push(std::move(mail));
}

}  // namespace veltrane
