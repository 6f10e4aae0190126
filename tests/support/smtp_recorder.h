#pragma once
// A real SMTP server for tests: tests/support/smtp_recorder.py (aiosmtpd)
// run with /usr/bin/python3 on 127.0.0.1 and a free port, recording every
// accepted message.
//
//   testsupport::SmtpRecorder smtp({"--refuse", "bad@example.org"});
//   ASSERT_TRUE(smtp.Ok()) << smtp.Error();
//   ... send to "127.0.0.1" : smtp.Port() ...
//   ASSERT_TRUE(smtp.WaitForMessages(1));
//   smtp.Messages()[0].Data ...
#include <string>
#include <vector>

namespace testsupport {

struct SmtpRecord {
  std::string MailFrom;
  std::vector<std::string> Rcpts;
  std::string Data;  // as received, CR LF kept
  bool Tls = false;  // came over STARTTLS
};

class SmtpRecorder {
 public:
  explicit SmtpRecorder(const std::vector<std::string>& extraArgs = {});
  ~SmtpRecorder();
  SmtpRecorder(const SmtpRecorder&) = delete;
  SmtpRecorder& operator=(const SmtpRecorder&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  int Port() const { return port_; }

  std::vector<SmtpRecord> Messages() const;  // in arrival order
  std::vector<std::string> RefusedRcpts() const;  // every refused RCPT TO, in order
  std::vector<std::string> AuthAttempts() const;  // "AUTH tls" or "AUTH plain" each
  size_t StartTlsCount() const;                     // STARTTLS commands received
  // Bounded polling (up to timeoutMs) until at least n messages are recorded.
  bool WaitForMessages(size_t n, int timeoutMs = 10000) const;

 private:
  std::string dir_, error_;
  int port_ = 0;
  int pid_ = -1;
  bool ok_ = false;
};

// A TCP listener on 127.0.0.1 that accepts (through the kernel's backlog) and
// never says a word: for time-outs of clients.
class SilentTcpServer {
 public:
  SilentTcpServer();
  ~SilentTcpServer();
  SilentTcpServer(const SilentTcpServer&) = delete;
  SilentTcpServer& operator=(const SilentTcpServer&) = delete;
  int Port() const { return port_; }
  // A client has connected (and waits for a greeting that never comes).
  bool HasPendingConnection() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
