/*
 * Holds the process-wide alert settings as a snapshot that readers share and the setter replaces
 * whole, and turns them into mail ring entries. ReadSmtpSettings fills the SMTP part from
 * [WarningCfg]. MailFromEventsCfg copies those texts into a TMailMessage and turns the port text
 * into a number through SmtpPortNumber.
 */
#include "common/events_cfg.h"

#include "common/ini_file.h"
#include "common/snapshot.h"

namespace common {

std::atomic<bool> LogTrapEnabled{false};
std::atomic<bool> LogThreadEnabled{false};
std::atomic<bool> LogEmailSmsEnabled{false};

namespace {
TSnapshot<TEventsCfg> g_cfg;
}  // namespace

std::shared_ptr<const TEventsCfg> EventsCfg() { return g_cfg.Get(); }

void SetEventsCfg(TEventsCfg cfg) { g_cfg.Set(std::move(cfg)); }

int SmtpPortNumber(const std::string& text) {
  int32_t v = 0;
  // A port outside 1..65535 would wrap into some other port.
  if (!ParseInt32(text, v) || v < 1 || v > 65535) return 25;
  return v;
}

void ReadSmtpSettings(const TIniFile& ini, TSmtpSettings& s) {
  s.SmtpHostname = ini.ReadString("WarningCfg", "SmtpHostname", "");
  s.SmtpPort = ini.ReadString("WarningCfg", "SmtpPort", "");
  s.SmtpFrom = ini.ReadString("WarningCfg", "SmtpFrom", "");
  s.SmtpDest = ini.ReadString("WarningCfg", "SmtpDest", "");
  s.SmtpSub = ini.ReadString("WarningCfg", "SmtpSub", "");
  s.SmtpUser = ini.ReadString("WarningCfg", "SmptUser", "");
  s.SmtpPsw = ini.ReadString("WarningCfg", "SmtpPsw", "");
}

TMailMessage MailFromEventsCfg(const TSmtpSettings& cfg, std::string body) {
  TMailMessage m;
  m.Body = std::move(body);
  m.MailTo = cfg.SmtpDest;
  m.Host = cfg.SmtpHostname;
  // SmtpPortNumber returns only 1 to 65535 or 25, so the narrowing cast never wraps: "0" or
  // "70000" give port 25.
  m.Port = static_cast<uint16_t>(SmtpPortNumber(cfg.SmtpPort));
  m.MailFrom = cfg.SmtpFrom;
  m.Subject = cfg.SmtpSub;
  m.User = cfg.SmtpUser;
  m.Password = cfg.SmtpPsw;
  return m;
}

}  // namespace common
