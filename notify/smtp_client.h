#pragma once
// One plain-text e-mail over SMTP through libcurl, shared by the daemon's
// mail sender and the watchdog's alert mail.
//
// The message goes out with these header lines, in this order:
//   Content-Type: text/plain;charset="ISO-8859-2"
//   From: <From>
//   To: <To>
//   Date: <now, RFC 822 with the numeric offset of the local zone>
//   Subject: <Subject>
//   X-mailer: <names libcurl>
//   <ExtraHeaders, each as given>
//   (empty line)
//   <Body>
// CR and LF inside header values become blanks. Every line break of the
// body (LF, CR or CR LF) is sent as CR LF. The body is taken as it stands:
// a queued body whose backslash-n pairs stand for line breaks goes through
// ExpandNewlines first.
//
// The envelope: MAIL FROM is From; To is split on "," into one RCPT TO per
// address (pieces trimmed, empty pieces skipped). An address holding a blank
// or a control character, no recipient at all, a host that is not a plain
// host name or address, all refuse the message before any connection. A port
// outside 1..65535 means 25. The login (User, Password) is used only when
// User is not empty and never appears in the URL or in an error text.
#include <atomic>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/events_cfg.h"
#include "notify/relay_addresses.h"

namespace notify {

struct TSmtpMessage {
  std::string Host;
  int Port = 25;
  std::string User;      // empty: no login
  std::string Password;  // never logged, never part of an error text
  std::string From;
  std::string To;  // one address or several separated by ","
  std::string Subject;
  std::string Body;
  std::vector<std::string> ExtraHeaders;  // whole lines "Name: value", after X-mailer
};

// curl_global_init, once per process; call before any thread sends.
// TSmtpClient calls it too, so a forgotten call is harmless when the first
// client is made before other threads use libcurl.
void GlobalCurlInit();

// "a\\nb" (backslash, letter n) -> "a\r\nb".
std::string ExpandNewlines(std::string_view text);

// The message of a queued mail, its body's backslash-n pairs expanded.
TSmtpMessage SmtpMessageOf(const common::TMailMessage& mail);

// The recipients of a To text: split on ",", trimmed, empty pieces skipped.
std::vector<std::string> SplitRecipients(std::string_view to);

// True when the address can stand in the envelope: not empty, no blank, no
// control character.
bool IsEnvelopeAddress(std::string_view addr);

// A plain host name (letters, digits, '-', '.', '_') or an IPv4 or IPv6 address.
bool IsPlainHost(std::string_view host);

// "Tue, 05 Mar 2024 12:00:00 +0100" for the given time (local zone).
std::string Rfc822Date(std::time_t t);

// The whole message text (header lines, empty line, body) with CR LF line
// ends, as it is handed to the server. Date taken from the settable clock.
std::string BuildMessageText(const TSmtpMessage& m);

class TSmtpClient {
 public:
  TSmtpClient();
  ~TSmtpClient();
  TSmtpClient(const TSmtpClient&) = delete;
  TSmtpClient& operator=(const TSmtpClient&) = delete;

  // Time-outs of one Send: the TCP connect, and the whole exchange. Both
  // count from after the relay's name lookup, which has a bound of its own
  // (common::kNameLookupTimeoutMs), so one Send takes at most that bound
  // plus totalMs.
  void SetTimeouts(int connectMs, int totalMs) {
    connectMs_ = connectMs;
    totalMs_ = totalMs;
  }
  // While the flag is true a transfer in progress is abandoned (checked
  // about every second and whenever data moves), and so is the relay's name
  // lookup (checked every 100 ms), so a stop need not wait for either bound.
  void SetAbortFlag(const std::atomic<bool>* flag) { abort_ = flag; }

  // True when the server accepted the message for every recipient. On false
  // error holds why (without the password); when the relay was not reached
  // it says why: "no connection to HOST:PORT: name lookup timed out after
  // 15 s", "… no such host (…)", or libcurl's text of the failed connect.
  // A relay named by host name is looked up here, not by libcurl, and its
  // addresses are kept between mails (notify/relay_addresses.h): a failed
  // lookup falls back to the last known addresses, and Note() says so. A
  // numeric address (IPv4 or IPv6) is never looked up.
  // STARTTLS is used when the server offers it, without a certificate check.
  // When the TLS handshake fails, the message goes again over a plain
  // connection (within the same total time-out), and always without the
  // login, even when one is given: the password never crosses in clear, so
  // a relay that insists on the login refuses that second transfer.
  bool Send(const TSmtpMessage& m, std::string& error);

  // What the last Send has to say besides its outcome, empty when nothing:
  // "HOST: name lookup timed out after 15 s; the last known address is used:
  // 192.0.2.1" when the relay's lookup failed and its last known addresses
  // stood in for it.
  const std::string& Note() const { return note_; }

  // Tests shorten how long a relay's looked-up addresses serve without a
  // new lookup (kRelayAddressKeepMs).
  void SetRelayAddressKeepMs(int ms) { relays_.SetKeepMs(ms); }

 private:
  void* curl_ = nullptr;  // the one CURL easy handle, reused for every message
  int connectMs_ = 5000;
  int totalMs_ = 30000;
  const std::atomic<bool>* abort_ = nullptr;
  TRelayAddresses relays_;
  std::string note_;
};

}  // namespace notify
