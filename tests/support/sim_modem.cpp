/*
 * Simulates an AT-command modem over TCP for tests. SimModem::Feed is a byte-level state machine.
 * In command mode it gathers bytes into lines ended by CR and answers each one through Command.
 * After a valid AT+CMGS="number" it switches to text mode until Ctrl-Z, which stores or rejects
 * the text, or ESC, which cancels it. SimModemServer listens on the given host at a kernel-chosen
 * port and runs a polling thread that keeps one SimModem per accepted connection. That thread
 * copies each connection's new commands and texts into server-wide lists under lock_, and the
 * accessors copy those lists out under the same lock.
 */
#include "support/sim_modem.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace testsupport {

// Processes one chunk of bytes and keeps its state between calls, so a command or a text may
// arrive split over several reads; it returns the modem's answer for this chunk.
std::string SimModem::Feed(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    if (inText_) {
      if (c == '\x1a') {
        inText_ = false;
        ++texts_;
        // The first CmsErrors texts are rejected. For example, with CmsErrors=2 texts 1 and 2 are
        // rejected and text 3 is answered "+CMGS: 1", because the reference number is Sent.size().
        if (texts_ <= mode_.CmsErrors) {
          Rejected.push_back({number_, text_});
          out += "\r\n+CMS ERROR: 500\r\n";
        } else {
          Sent.push_back({number_, text_});
          // With NoFinalAnswer set, the text is stored but nothing is sent back.
          if (!mode_.NoFinalAnswer)
            out += "\r\n+CMGS: " + std::to_string(Sent.size()) + "\r\n\r\nOK\r\n";
        }
      } else if (c == '\x1b') {
        inText_ = false;
        ++Cancelled;
        out += "\r\nOK\r\n";
      } else if (c == '\n' && text_.empty()) {
        // the LF of the CR LF that ended "AT+CMGS=": not part of the text
      } else {
        // Text mode echoes only the text octets; the closing Ctrl-Z or ESC is never echoed.
        text_ += c;
        if (mode_.EchoOn) out += c;
      }
      continue;
    }
    // Command-mode echo copies every byte, including CR and LF.
    if (mode_.EchoOn) out += c;
    // CR ends a command and an empty line is ignored; LF, ESC and Ctrl-Z never become part of a
    // command line.
    if (c == '\r') {
      if (!line_.empty()) {
        Commands.push_back(line_);
        out += Command(line_);
      }
      line_.clear();
    } else if (c != '\n' && c != '\x1b' && c != '\x1a') {
      line_ += c;
    }
  }
  // With Silent set, all state still advances, but the answer is thrown away.
  return mode_.Silent ? std::string() : out;
}

std::string SimModem::Command(const std::string& line) {
  // Only exact, case-sensitive matches get OK; any other line that is not AT+CMGS gets ERROR.
  static const char* const kOk[] = {"AT", "ATZ", "AT&f0e0", "AT+CMGF=1", "AT+CMEE=2"};
  for (const char* k : kOk)
    if (line == k) return "\r\nOK\r\n";
  const std::string cmgs = "AT+CMGS=\"";
  // The number must be wrapped in quotes: AT+CMGS="123" gives number "123", while a bare AT+CMGS="
  // fails the length check and gets ERROR.
  if (line.rfind(cmgs, 0) == 0 && line.size() > cmgs.size() && line.back() == '"') {
    // ErrorToCmgs refuses the command before text mode is entered, so any text that follows is
    // read as command lines.
    if (mode_.ErrorToCmgs) return "\r\n+CMS ERROR: 500\r\n";
    number_ = line.substr(cmgs.size(), line.size() - cmgs.size() - 1);
    text_.clear();
    inText_ = true;
    return "\r\n> ";
  }
  return "\r\nERROR\r\n";
}

// Checks pred before it checks the deadline, so a condition that already holds succeeds even with
// a timeout of 0; otherwise it polls every 5 ms.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

SimModemServer::SimModemServer(SimModemMode mode, const std::string& host)
    : mode_(mode), host_(host) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // host must be an IPv4 literal; the port left at 0 in `a` lets the kernel choose one. On any
  // failure the constructor returns without starting the thread.
  if (listenFd_ < 0 || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return;
  int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t len = sizeof a;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  // getsockname reports the port the kernel chose.
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

SimModemServer::~SimModemServer() {
  // Run checks stop_ after each poll, and each poll lasts at most 20 ms, so the join waits no
  // longer than about one poll.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  for (auto& c : conns_) ::close(c.fd);
  if (listenFd_ >= 0) ::close(listenFd_);
}

void SimModemServer::Run() {
  while (!stop_.load()) {
    // The poll set is rebuilt each round under the lock, with the listener always at index 0.
    std::vector<pollfd> fds;
    fds.push_back({listenFd_, POLLIN, 0});
    {
      std::lock_guard<std::mutex> g(lock_);
      for (auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
    }
    // A timeout or a poll error starts the next round, which checks stop_ again.
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    std::lock_guard<std::mutex> g(lock_);
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // index points at this connection's slot in received_; the slot stays after the connection
        // closes, so Received keeps the bytes of every connection ever accepted.
        conns_.push_back(Conn{fd, SimModem(mode_), received_.size()});
        received_.emplace_back();
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto it = std::find_if(conns_.begin(), conns_.end(),
                             [&](const Conn& c) { return c.fd == fds[i].fd; });
      // A descriptor with no matching connection is skipped.
      if (it == conns_.end()) continue;
      size_t index = it->index;
      char buf[4096];
      ssize_t n = ::recv(it->fd, buf, sizeof buf, 0);
      // Zero means the peer closed and a negative value means an error; either way the connection
      // is closed and dropped, and its received_ slot is kept.
      if (n <= 0) {
        ::close(it->fd);
        conns_.erase(it);
        continue;
      }
      std::string_view in(buf, static_cast<size_t>(n));
      received_[index].append(in);
      // These counts are taken before Feed so that only the entries this chunk adds are copied
      // into the server-wide lists.
      size_t before = it->modem.Commands.size();
      size_t sentBefore = it->modem.Sent.size();
      int cancelledBefore = it->modem.Cancelled;
      std::string answer = it->modem.Feed(in);
      for (size_t k = before; k < it->modem.Commands.size(); ++k)
        commands_.push_back(it->modem.Commands[k]);
      for (size_t k = sentBefore; k < it->modem.Sent.size(); ++k)
        sent_.push_back(it->modem.Sent[k]);
      cancelled_ += it->modem.Cancelled - cancelledBefore;
      // Once the server-wide command count reaches CloseAfterCommands and this chunk added a
      // command, the connection is closed without sending the answer; resetting the value to 0
      // makes this happen only once.
      if (mode_.CloseAfterCommands > 0 &&
          static_cast<int>(commands_.size()) >= mode_.CloseAfterCommands &&
          before < it->modem.Commands.size()) {
        mode_.CloseAfterCommands = 0;  // once
        ::close(it->fd);
        conns_.erase(it);
        continue;
      }
      // CloseAfterText closes the connection as soon as a text is stored, before its answer is
      // sent.
      if (mode_.CloseAfterText && it->modem.Sent.size() > sentBefore) {
        ::close(it->fd);
        conns_.erase(it);
        continue;
      }
      // Together with TCP_NODELAY, one byte per send and a 1 ms pause make the peer receive the
      // answer in many small pieces.
      if (mode_.SplitPackets) {
        for (char c : answer) {
          ::send(it->fd, &c, 1, MSG_NOSIGNAL);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      } else if (!answer.empty()) {
        ::send(it->fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
  }
}

std::vector<std::string> SimModemServer::Received() const {
  std::lock_guard<std::mutex> g(lock_);
  // Each accessor returns a copy taken under lock_, so callers can read it while Run keeps adding
  // entries.
  return received_;
}
std::vector<std::string> SimModemServer::Commands() const {
  std::lock_guard<std::mutex> g(lock_);
  return commands_;
}
std::vector<SimSms> SimModemServer::Sent() const {
  std::lock_guard<std::mutex> g(lock_);
  return sent_;
}
int SimModemServer::Connections() const {
  std::lock_guard<std::mutex> g(lock_);
  // This counts every connection accepted, including closed ones, because received_ never shrinks.
  return static_cast<int>(received_.size());
}
int SimModemServer::Cancelled() const {
  std::lock_guard<std::mutex> g(lock_);
  return cancelled_;
}

}  // namespace testsupport
