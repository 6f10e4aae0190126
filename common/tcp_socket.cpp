#include "common/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace common {

namespace {

std::string AddressText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf)) return {};
  return buf;
}

// A host name lookup has no time-out of its own (the resolver's can be
// half a minute and more), so it runs on a thread of its own that the caller
// stops waiting for at its deadline. An abandoned lookup ends when the
// resolver gives up; its result is then dropped with the shared state.
struct TLookup {
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  in_addr addr{};
};

// Lookups still running, abandoned ones included: a stuck resolver cannot
// gather threads without bound.
std::atomic<int> g_lookupsRunning{0};
constexpr int kMaxLookupsRunning = 8;

// 0 with out set, or ETIMEDOUT, EHOSTUNREACH (unknown name) or EAGAIN (too
// many lookups still running).
int LookupIPv4(const std::string& host, int timeoutMs, in_addr& out) {
  if (g_lookupsRunning.fetch_add(1, std::memory_order_acq_rel) >= kMaxLookupsRunning) {
    g_lookupsRunning.fetch_sub(1, std::memory_order_acq_rel);
    return EAGAIN;
  }
  auto job = std::make_shared<TLookup>();
  try {
    std::thread([job, host] {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      const bool ok = ::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res;
      in_addr a{};
      if (ok) a = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
      if (res) ::freeaddrinfo(res);
      {
        std::lock_guard<std::mutex> g(job->lock);
        job->ok = ok;
        job->addr = a;
        job->done = true;
      }
      job->cv.notify_all();
      g_lookupsRunning.fetch_sub(1, std::memory_order_acq_rel);
    }).detach();
  } catch (const std::system_error&) {
    g_lookupsRunning.fetch_sub(1, std::memory_order_acq_rel);
    return EAGAIN;
  }
  std::unique_lock<std::mutex> lk(job->lock);
  if (!job->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                        [&] { return job->done; }))
    return ETIMEDOUT;
  if (!job->ok) return EHOSTUNREACH;
  out = job->addr;
  return 0;
}

}  // namespace

TTcpSocket& TTcpSocket::operator=(TTcpSocket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    lastError_ = o.lastError_;
    o.fd_ = -1;
  }
  return *this;
}

bool TTcpSocket::Create() {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  lastError_ = fd_ < 0 ? errno : 0;
  return fd_ >= 0;
}

void TTcpSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TTcpSocket::SetLinger(int seconds) {
  linger l{};
  l.l_onoff = 1;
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
  bool ok = fl >= 0 && ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK) == 0;
  lastError_ = ok ? 0 : errno;
  return ok;
}

bool TTcpSocket::Bind(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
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

bool TTcpSocket::Connect(const std::string& host, int port, int timeoutMs) {
  Close();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (port < 1 || port > 65535) {
    lastError_ = EINVAL;
    return false;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  // A numeric address needs no resolver; a name's lookup counts against the
  // same time-out as the connect.
  const auto start = std::chrono::steady_clock::now();
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    int e = host.empty() ? EHOSTUNREACH : LookupIPv4(host, timeoutMs, a.sin_addr);
    if (e != 0) {
      lastError_ = e;
      return false;
    }
  }
  if (!Create() || !SetNonBlocking()) {
    int e = lastError_;
    Close();
    lastError_ = e;
    return false;
  }
  int rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  if (rc != 0 && errno != EINPROGRESS) {
    int e = errno;
    Close();
    lastError_ = e;
    return false;
  }
  if (rc != 0) {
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
    if (n <= 0 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) {
      int e = n == 0 ? ETIMEDOUT : (n < 0 ? errno : (soErr ? soErr : errno));
      Close();
      lastError_ = e;
      return false;
    }
  }
  lastError_ = 0;
  return true;
}

bool TTcpSocket::CanRead(int timeoutMs) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
  lastError_ = n < 0 ? errno : 0;
  return n > 0;
}

TTcpSocket TTcpSocket::Accept() {
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  lastError_ = fd < 0 ? errno : 0;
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
      int r = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      if (r > 0) continue;
      if (r < 0 && errno == EINTR) continue;
      lastError_ = r == 0 ? ETIMEDOUT : errno;
      return false;
    }
    lastError_ = n < 0 ? errno : EPIPE;
    return false;
  }
  lastError_ = 0;
  return true;
}

}  // namespace common
