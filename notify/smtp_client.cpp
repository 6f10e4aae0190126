#include "notify/smtp_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/clock.h"
#include "common/host_lookup.h"
#include "common/tcp_socket.h"

namespace notify {

namespace {

bool IsBlankOrControl(unsigned char c) { return c <= ' ' || c == 0x7F; }

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlankOrControl(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && IsBlankOrControl(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// A header value stays on its own line.
std::string HeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// Every line break of the body as CR LF.
void AppendCrLfBody(std::string& out, std::string_view body) {
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
}

std::string Hide(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t p = text.find(secret); p != std::string::npos; p = text.find(secret, p + 3))
    text.replace(p, secret.size(), "***");
  return text;
}

struct TUpload {
  const std::string* data;
  size_t off;
};

size_t ReadUpload(char* buf, size_t size, size_t nitems, void* user) {
  auto* u = static_cast<TUpload*>(user);
  size_t room = size * nitems;
  size_t left = u->data->size() - u->off;
  size_t n = left < room ? left : room;
  std::memcpy(buf, u->data->data() + u->off, n);
  u->off += n;
  return n;
}

// The TLS negotiation after STARTTLS failed: no command of the mail went
// over that connection.
bool IsTlsHandshakeFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* flag = static_cast<const std::atomic<bool>*>(user);
  return flag && flag->load(std::memory_order_acquire) ? 1 : 0;
}

struct TTransfer {
  CURL* curl;
  const TSmtpMessage* msg;
  const std::string* url;
  curl_slist* rcpts;
  const std::string* text;
  curl_slist* resolve;  // the relay's looked-up addresses; null for a numeric host
  long connectMs;
  const std::atomic<bool>* abort;
  char* errbuf;
};

// One transfer over the handle; useSsl is a CURLUSESSL_* value.
CURLcode Perform(const TTransfer& t, long useSsl, long totalMs) {
  CURL* c = t.curl;
  const TSmtpMessage& m = *t.msg;
  const std::string& text = *t.text;
  TUpload upload{&text, 0};
  // The handle keeps its connection cache across reset, options do not carry over.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, t.url->c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The relay's name was looked up before (common::LookupHost); these
  // entries hand libcurl its addresses, so libcurl never asks the resolver.
  // An entry replaces the handle's earlier one for the same name and port.
  if (t.resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, t.resolve);
  // Should libcurl ever look a name up itself, an abandoned lookup is left
  // to end on its own instead of holding the call.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, t.connectMs < totalMs ? t.connectMs : totalMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, totalMs);
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, m.From.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, t.rcpts);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text.size()));
  curl_easy_setopt(c, CURLOPT_USE_SSL, useSsl);
  if (useSsl != CURLUSESSL_NONE) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    // The plain connection is not kept: the next message offers STARTTLS again.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  if (!m.User.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, m.User.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, m.Password.c_str());
  }
  if (t.abort) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(t.abort));
  }
  CURLcode rc = curl_easy_perform(c);
  // READDATA points at this call's upload state.
  curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
  return rc;
}

}  // namespace

void GlobalCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string ExpandNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += "\r\n";
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

TSmtpMessage SmtpMessageOf(const common::TMailMessage& mail) {
  TSmtpMessage m;
  m.Host = mail.Host;
  m.Port = mail.Port;
  m.User = mail.User;
  m.Password = mail.Password;
  m.From = mail.MailFrom;
  m.To = mail.MailTo;
  m.Subject = mail.Subject;
  m.Body = ExpandNewlines(mail.Body);
  return m;
}

std::vector<std::string> SplitRecipients(std::string_view to) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = to.find(',', start);
    std::string piece = Trim(to.substr(start, comma == std::string_view::npos ? to.npos : comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool IsEnvelopeAddress(std::string_view addr) {
  if (addr.empty()) return false;
  for (char c : addr)
    if (IsBlankOrControl(static_cast<unsigned char>(c))) return false;
  return true;
}

bool IsPlainHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::string h(host);
  in6_addr a6{};
  if (h.find(':') != std::string::npos) return ::inet_pton(AF_INET6, h.c_str(), &a6) == 1;
  if (host.front() == '-' || host.front() == '.') return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string Rfc822Date(std::time_t t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = common::LocalTime(t);
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[(tm.tm_wday % 7 + 7) % 7], tm.tm_mday, kMonths[(tm.tm_mon % 12 + 12) % 12],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  return buf;
}

std::string BuildMessageText(const TSmtpMessage& m) {
  std::string out;
  out.reserve(m.Body.size() + 512);
  out += "Content-Type: text/plain;charset=\"ISO-8859-2\"\r\n";
  out += "From: " + HeaderValue(m.From) + "\r\n";
  out += "To: " + HeaderValue(m.To) + "\r\n";
  out += "Date: " + Rfc822Date(common::NowTime()) + "\r\n";
  out += "Subject: " + HeaderValue(m.Subject) + "\r\n";
  out += std::string("X-mailer: quorvel (libcurl ") + curl_version_info(CURLVERSION_NOW)->version +
         ")\r\n";
  for (const std::string& h : m.ExtraHeaders) out += HeaderValue(h) + "\r\n";
  out += "\r\n";
  AppendCrLfBody(out, m.Body);
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

TSmtpClient::TSmtpClient() {
  GlobalCurlInit();
  curl_ = curl_easy_init();
}

TSmtpClient::~TSmtpClient() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

bool TSmtpClient::Send(const TSmtpMessage& m, std::string& error) {
  error.clear();
  note_.clear();
  CURL* c = static_cast<CURL*>(curl_);
  if (!c) {
    error = "no curl handle";
    return false;
  }
  if (!IsPlainHost(m.Host)) {
    error = "bad SMTP host";
    return false;
  }
  if (!IsEnvelopeAddress(m.From)) {
    error = "bad sender address";
    return false;
  }
  std::vector<std::string> rcpts = SplitRecipients(m.To);
  if (rcpts.empty()) {
    error = "no recipient";
    return false;
  }
  for (const std::string& r : rcpts)
    if (!IsEnvelopeAddress(r)) {
      error = "bad recipient address";
      return false;
    }

  int port = m.Port >= 1 && m.Port <= 65535 ? m.Port : 25;
  bool v6 = m.Host.find(':') != std::string::npos;
  std::string url = "smtp://" + (v6 ? "[" + m.Host + "]" : m.Host) + ":" + std::to_string(port);

  // The relay's name is looked up here, with a bound of its own: libcurl
  // would bound its lookup by the connect time-out, and so give up before
  // the resolver moves on from a name server that is down. The connect and
  // total time-outs then count from after the lookup.
  curl_slist* resolve = nullptr;
  if (!common::IsNumericHost(m.Host, common::ELookupFamily::Any)) {
    TRelayRoute route = relays_.Route(m.Host, [&] {
      return common::LookupHost(m.Host, common::ELookupFamily::Any, common::kNameLookupTimeoutMs,
                                abort_);
    });
    if (!route.Usable) {
      error = Hide("no connection to " + m.Host + ":" + std::to_string(port) + ": " + route.Failure,
                   m.Password);
      return false;
    }
    if (!route.Note.empty()) note_ = Hide(m.Host + ": " + route.Note, m.Password);
    std::string entry = m.Host + ":" + std::to_string(port) + ":";
    for (size_t i = 0; i < route.Addresses.size(); ++i) {
      const std::string& a = route.Addresses[i];
      if (i > 0) entry += ",";
      entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    resolve = curl_slist_append(nullptr, entry.c_str());
    if (!resolve) {
      error = "out of memory";
      return false;
    }
  }

  std::string text = BuildMessageText(m);
  curl_slist* list = nullptr;
  for (const std::string& r : rcpts) {
    curl_slist* next = curl_slist_append(list, r.c_str());
    if (!next) {
      curl_slist_free_all(list);
      curl_slist_free_all(resolve);
      error = "out of memory";
      return false;
    }
    list = next;
  }

  // STARTTLS when the server offers it, without a certificate check: relays
  // commonly show a self-signed certificate or one for another name, and an
  // alert that does not arrive is worse than one that goes unencrypted.
  const auto start = std::chrono::steady_clock::now();
  char errbuf[CURL_ERROR_SIZE] = {};
  TTransfer t{c, &m, &url, list, &text, resolve, static_cast<long>(connectMs_), abort_, errbuf};
  CURLcode rc = Perform(t, CURLUSESSL_TRY, totalMs_);
  std::string tlsWhy;
  if (IsTlsHandshakeFailure(rc)) {
    tlsWhy = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // Nothing of the mail went over the failed handshake, so a plain
    // transfer cannot deliver it twice. It goes without the login: the
    // password never crosses in clear where the encryption the server
    // offered failed, and a relay that takes mail without a login (as most
    // internal relays do) still gets the alert.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const long left = totalMs_ - static_cast<long>(spent.count());
    if (left > 0) {
      errbuf[0] = '\0';
      TSmtpMessage noLogin = m;
      noLogin.User.clear();
      noLogin.Password.clear();
      TTransfer plain = t;
      plain.msg = &noLogin;
      rc = Perform(plain, CURLUSESSL_NONE, left);
    }
  }
  // The handle must not keep pointers into this call's locals.
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, nullptr);
  curl_easy_setopt(c, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(list);
  curl_slist_free_all(resolve);
  if (rc == CURLE_OK) return true;
  std::string why;
  if (!tlsWhy.empty() && IsTlsHandshakeFailure(rc)) {
    why = "STARTTLS failed: " + tlsWhy;
  } else {
    why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // libcurl's text of a failed connect does not say why it failed. A
    // time-out is the connect's only when the connect itself timed out: a
    // reused connection shows no connect time either.
    long osErr = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErr);
    if (rc == CURLE_COULDNT_CONNECT && osErr != 0)
      why += " (" + common::ConnectErrorText(static_cast<int>(osErr), connectMs_) + ")";
    else if (rc == CURLE_OPERATION_TIMEDOUT && osErr == ETIMEDOUT)
      why += " (no connection: connect timed out)";
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (code > 0) why += " (server " + std::to_string(code) + ")";
    if (!tlsWhy.empty())
      why = "after STARTTLS failed (" + tlsWhy + "), plain" + (m.User.empty() ? "" : " without the login") +
            ": " + why;
  }
  error = Hide(why, m.Password);
  return false;
}

}  // namespace notify
