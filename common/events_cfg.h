#pragma once
// The daemon's alert e-mail settings ([WarningCfg]) and verbose-log switches,
// refreshed at every database connection attempt and read by other threads.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace common {

class TIniFile;

// The server, login, sender, recipient and subject of alert mails: the part
// of [WarningCfg] that the daemon and the watchdog both read.
struct TSmtpSettings {
  std::string SmtpHostname;
  std::string SmtpPort;
  std::string SmtpDest;
  std::string SmtpFrom;
  std::string SmtpSub;
  std::string SmtpUser;  // key "SmptUser"
  std::string SmtpPsw;
};

// Reads those keys of [WarningCfg]; a missing key gives "".
void ReadSmtpSettings(const TIniFile& ini, TSmtpSettings& s);

struct TEventsCfg : TSmtpSettings {
  bool Enabled = false;
};

// Readers take an immutable snapshot; the worker swaps in a new one whole.
std::shared_ptr<const TEventsCfg> EventsCfg();
void SetEventsCfg(TEventsCfg cfg);

extern std::atomic<bool> LogTrapEnabled;
extern std::atomic<bool> LogThreadEnabled;
extern std::atomic<bool> LogEmailSmsEnabled;

// 25 when the text is not a port number from 1 to 65535.
int SmtpPortNumber(const std::string& text);

// One queued e-mail: the entry of the mail ring. A backslash followed by n in
// the body stands for a line break.
struct TMailMessage {
  std::string Body;
  std::string MailTo;
  std::string Host;
  uint16_t Port = 25;
  std::string MailFrom;
  std::string Subject;
  std::string User;
  std::string Password;
};

// A mail built from the alert settings with the given body.
TMailMessage MailFromEventsCfg(const TSmtpSettings& cfg, std::string body);

}  // namespace common
