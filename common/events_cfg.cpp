#include "common/events_cfg.h"

#include <mutex>

#include "common/ini_file.h"

namespace common {

std::atomic<bool> LogTrapEnabled{false};
std::atomic<bool> LogThreadEnabled{false};
std::atomic<bool> LogEmailSmsEnabled{false};

namespace {
std::mutex g_cfgLock;
std::shared_ptr<const TEventsCfg> g_cfg = std::make_shared<TEventsCfg>();
}  // namespace

std::shared_ptr<const TEventsCfg> EventsCfg() {
  std::lock_guard<std::mutex> g(g_cfgLock);
  return g_cfg;
}

void SetEventsCfg(TEventsCfg cfg) {
  auto p = std::make_shared<const TEventsCfg>(std::move(cfg));
  std::lock_guard<std::mutex> g(g_cfgLock);
  g_cfg = std::move(p);
}

int SmtpPortNumber(const std::string& text) {
  int32_t v = 0;
  // A port outside 1..65535 would wrap into some other port.
  if (!ParseInt32(text, v) || v < 1 || v > 65535) return 25;
  return v;
}

TMailMessage MailFromEventsCfg(const TEventsCfg& cfg, std::string body) {
  TMailMessage m;
  m.Body = std::move(body);
  m.MailTo = cfg.SmtpDest;
  m.Host = cfg.SmtpHostname;
  m.Port = static_cast<uint16_t>(SmtpPortNumber(cfg.SmtpPort));
  m.MailFrom = cfg.SmtpFrom;
  m.Subject = cfg.SmtpSub;
  m.User = cfg.SmtpUser;
  m.Password = cfg.SmtpPsw;
  return m;
}

}  // namespace common
