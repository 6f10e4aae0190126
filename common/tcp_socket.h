#pragma once
// A small IPv4 TCP socket over POSIX calls, shared by the control port and
// the modem connection.
// The object owns its descriptor; moving it hands the descriptor over.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// The words for the errno of a failed TCP connect, for a log line:
// "connection refused", "connect timed out after 3 s" (timeoutMs is the
// connect's time-out), "network unreachable", "host unreachable", or the
// system's text of any other errno.
std::string ConnectErrorText(int err, int timeoutMs);

class TTcpSocket {
 public:
  TTcpSocket() = default;
  explicit TTcpSocket(int fd) : fd_(fd) {}
  ~TTcpSocket() { Close(); }
  TTcpSocket(const TTcpSocket&) = delete;
  TTcpSocket& operator=(const TTcpSocket&) = delete;
  TTcpSocket(TTcpSocket&& o) noexcept
      : fd_(o.fd_), lastError_(o.lastError_), connectFailure_(std::move(o.connectFailure_)) {
    o.fd_ = -1;
  }
  TTcpSocket& operator=(TTcpSocket&& o) noexcept;

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  int LastError() const { return lastError_; }  // errno of the last failed call, 0 after success

  bool Create();  // a fresh stream socket (closes any previous one)
  void Close();

  bool SetLinger(int seconds);
  bool NoLinger();  // close hands unsent data to the system and returns at once
  bool SetReuseAddress();
  bool SetNonBlocking();
  bool Bind(const std::string& ip, int port);
  bool Listen(int backlog);

  // A fresh non-blocking client connection to host (IPv4 text or a name) and
  // port. A name is looked up first, waited for at most
  // kNameLookupTimeoutMs (common/host_lookup.h; a numeric address is never
  // looked up); the TCP connect to the address then has timeoutMs of its
  // own. So the whole call takes at most kNameLookupTimeoutMs + timeoutMs.
  // While abort is given and turns true, a lookup in progress is abandoned
  // within about 100 ms (ECANCELED).
  // False when the lookup fails (ETIMEDOUT; EHOSTUNREACH for an unknown
  // name; EAGAIN when too many lookups are still running), the port is
  // outside 1..65535 (EINVAL), the connect does not end in time (ETIMEDOUT)
  // or is refused; LastError() tells which, ConnectFailure() says it in
  // words, and the socket is closed.
  bool Connect(const std::string& host, int port, int timeoutMs,
               const std::atomic<bool>* abort = nullptr);
  // Why the last Connect failed, for a log line: "name lookup timed out
  // after 15 s", "no such host (…)", "connection refused", "connect timed
  // out after 3 s", "network unreachable", … Never holds the host name.
  // Empty after a successful Connect.
  const std::string& ConnectFailure() const { return connectFailure_; }

  // Waits up to timeoutMs for the socket to become readable (on a listening
  // socket: a connection is waiting). False on timeout, error or a signal.
  bool CanRead(int timeoutMs);

  // Accepts one waiting connection as a non-blocking socket; the result is
  // not open when the accept failed (LastError() tells why).
  TTcpSocket Accept();

  // Dotted IPv4 texts of this end and of the peer; empty when unknown.
  std::string LocalAddress() const;
  std::string RemoteAddress() const;

  // One recv: >0 bytes read, 0 the peer closed, -1 an error (its errno in
  // err; EAGAIN when nothing was waiting). Leaves LastError() alone, so a
  // reader and a sender under a lock never write the same field.
  ssize_t Receive(char* buf, size_t size, int& err);

  // Shuts both directions down without closing the descriptor: a thread
  // waiting on it wakes at once and sees the end of the stream.
  void Shutdown();

  // Sends all of data without ever raising SIGPIPE. On a non-blocking socket
  // a full send buffer is waited for, up to waitMs in all. False when the
  // data could not be sent whole in that time.
  bool SendAll(std::string_view data, int waitMs);

 private:
  bool ConnectFailed(int err, std::string text);

  int fd_ = -1;
  int lastError_ = 0;
  std::string connectFailure_;
};

}  // namespace common
