/*
 * A thin IPv4 TCP socket over POSIX calls that owns one descriptor. Most calls that can fail store
 * their errno in lastError_, or 0 on success, while Receive returns its errno through an argument
 * instead. Connect goes in stages: a numeric address is parsed directly or a name is looked up,
 * then a fresh non-blocking socket starts the connect and poll waits for it within what remains of
 * timeoutMs. Every Connect failure goes through ConnectFailed, which closes the socket and keeps a
 * text for the log. Accept hands out sockets that are already non-blocking, and SendAll copes with
 * that by polling for room until one deadline.
 */
#include "common/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/host_lookup.h"

namespace common {

namespace {

std::string AddressText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf)) return {};
  return buf;
}

// Statuses without a case of their own, an unknown name among them, become EHOSTUNREACH.
int LookupErrno(ELookupStatus s) {
  switch (s) {
    case ELookupStatus::TimedOut:
      return ETIMEDOUT;
    case ELookupStatus::TooManyLookups:
      return EAGAIN;
    case ELookupStatus::Aborted:
      return ECANCELED;
    default:
      return EHOSTUNREACH;
  }
}

}  // namespace

std::string ConnectErrorText(int e, int timeoutMs) {
  switch (e) {
    case ECONNREFUSED:
      return "connection refused";
    case ETIMEDOUT:
      return "connect timed out after " + DurationText(timeoutMs);
    case ENETUNREACH:
      return "network unreachable";
    case EHOSTUNREACH:
      return "host unreachable";
    default:
      return std::generic_category().message(e);
  }
}

TTcpSocket& TTcpSocket::operator=(TTcpSocket&& o) noexcept {
  // Without this guard a self-move would close its own descriptor before taking it over.
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    lastError_ = o.lastError_;
    connectFailure_ = std::move(o.connectFailure_);
    // The source no longer owns the descriptor, so its destructor does not close it.
    o.fd_ = -1;
  }
  return *this;
}

bool TTcpSocket::Create() {
  Close();
  // SOCK_CLOEXEC keeps the descriptor from passing to programs started by exec.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  lastError_ = fd_ < 0 ? errno : 0;
  return fd_ >= 0;
}

void TTcpSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second Close or the destructor do nothing.
  fd_ = -1;
}

bool TTcpSocket::SetLinger(int seconds) {
  linger l{};
  l.l_onoff = 1;
  // With seconds at 0, close drops unsent data and resets the connection instead of waiting.
  l.l_linger = seconds;
  bool ok = ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0;
  lastError_ = ok ? 0 : errno;
  return ok;
}

bool TTcpSocket::NoLinger() {
  linger l{};
  l.l_onoff = 0;
  bool ok = ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0;
  lastError_ = ok ? 0 : errno;
  return ok;
}

void TTcpSocket::Shutdown() {
  // The descriptor stays open; Close is still needed to release it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool TTcpSocket::SetReuseAddress() {
  int on = 1;
  bool ok = ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
  lastError_ = ok ? 0 : errno;
  return ok;
}

bool TTcpSocket::SetNonBlocking() {
  int fl = ::fcntl(fd_, F_GETFL);
  // Reads the current flags and adds O_NONBLOCK so the other flags are kept.
  bool ok = fl >= 0 && ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK) == 0;
  lastError_ = ok ? 0 : errno;
  return ok;
}

bool TTcpSocket::Bind(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Only dotted IPv4 text is accepted here; inet_pton returning 0 sets no errno, hence EINVAL by
  // hand.
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
    lastError_ = EINVAL;
    return false;
  }
  bool ok = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  lastError_ = ok ? 0 : errno;
  return ok;
}

bool TTcpSocket::Listen(int backlog) {
  bool ok = ::listen(fd_, backlog) == 0;
  lastError_ = ok ? 0 : errno;
  return ok;
}

bool TTcpSocket::ConnectFailed(int err, std::string text) {
  Close();
  lastError_ = err;
  connectFailure_ = std::move(text);
  return false;
}

bool TTcpSocket::Connect(const std::string& host, int port, int timeoutMs,
                         const std::atomic<bool>* abort) {
  Close();
  // Cleared so that a successful Connect leaves it empty.
  connectFailure_.clear();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Checked before any lookup, so a bad port never spends the lookup time.
  if (port < 1 || port > 65535) return ConnectFailed(EINVAL, "port outside 1..65535");
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The lookup has a bound of its own, long enough for the resolver to move
  // on from a name server that is down; the connect's time-out starts after it.
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    TLookupResult found = LookupHost(host, ELookupFamily::IPv4, kNameLookupTimeoutMs, abort);
    if (!found.Ok()) return ConnectFailed(LookupErrno(found.Status), found.Reason);
    // Only the first address found is tried.
    if (::inet_pton(AF_INET, found.Addresses.front().c_str(), &a.sin_addr) != 1)
      return ConnectFailed(EHOSTUNREACH, "no such host (no IPv4 address)");
  }
  if (!Create() || !SetNonBlocking()) {
    int e = lastError_;
    return ConnectFailed(e, std::generic_category().message(e));
  }
  // The clock starts after lookup and socket setup, so timeoutMs covers the connect alone.
  const auto start = std::chrono::steady_clock::now();
  int rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  // A non-blocking connect normally answers EINPROGRESS; any other error is final at once.
  if (rc != 0 && errno != EINPROGRESS) {
    int e = errno;
    return ConnectFailed(e, ConnectErrorText(e, timeoutMs));
  }
  // rc 0 means the connect finished at once and needs no waiting.
  if (rc != 0) {
    // E.g. timeoutMs 3000 with 200 ms already spent leaves 2800 ms for poll; a spent budget polls
    // with 0.
    const long long left =
        timeoutMs - std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    pollfd p{fd_, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, left < 0 ? 0 : static_cast<int>(left));
    while (n < 0 && errno == EINTR);
    int soErr = 0;
    socklen_t len = sizeof soErr;
    // Being writable does not mean connected; SO_ERROR tells whether the connect succeeded.
    if (n <= 0 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) {
      // A poll time-out becomes ETIMEDOUT, a poll error its errno, otherwise the socket's pending
      // error or the getsockopt errno.
      int e = n == 0 ? ETIMEDOUT : (n < 0 ? errno : (soErr ? soErr : errno));
      return ConnectFailed(e, ConnectErrorText(e, timeoutMs));
    }
  }
  lastError_ = 0;
  return true;
}

bool TTcpSocket::CanRead(int timeoutMs) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // A negative time-out is turned into 0, a single check, where poll would wait without end.
  int n = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
  lastError_ = n < 0 ? errno : 0;
  // Poll also counts an error or hang-up on the socket, so true can lead to a Receive that returns
  // 0 or -1.
  return n > 0;
}

TTcpSocket TTcpSocket::Accept() {
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  lastError_ = fd < 0 ? errno : 0;
  // A failed accept gives fd -1, so the returned socket reports IsOpen() false.
  return TTcpSocket(fd);
}

std::string TTcpSocket::LocalAddress() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      a.sin_family != AF_INET)
    return {};
  return AddressText(a);
}

std::string TTcpSocket::RemoteAddress() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      a.sin_family != AF_INET)
    return {};
  return AddressText(a);
}

ssize_t TTcpSocket::Receive(char* buf, size_t size, int& err) {
  ssize_t n = ::recv(fd_, buf, size, 0);
  err = n < 0 ? errno : 0;
  return n;
}

bool TTcpSocket::SendAll(std::string_view data, int waitMs) {
  if (fd_ < 0) {
    lastError_ = EBADF;
    return false;
  }
  // One deadline for the whole data, so the waits between partial sends together stay within
  // waitMs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      pollfd p{fd_, POLLOUT, 0};
      // With no time left the loop ends as a time-out without polling; waitMs 0 never waits.
      int r = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      if (r > 0) continue;
      if (r < 0 && errno == EINTR) continue;
      lastError_ = r == 0 ? ETIMEDOUT : errno;
      return false;
    }
    // A send of 0 bytes with data left is treated as a closed connection (EPIPE).
    lastError_ = n < 0 ? errno : EPIPE;
    return false;
  }
  lastError_ = 0;
  return true;
}

}  // namespace common
