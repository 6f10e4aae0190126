#include "monitor/control_port.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

#include "common/clock.h"
#include "common/log_safe.h"
#include "common/log_writer.h"
#include "common/paths.h"
#include "monitor/main_thread.h"

namespace veltrane {

namespace {

constexpr const char* kAnyAddress = "0.0.0.0";
constexpr int kLingerSeconds = 10;
constexpr int kListenBacklog = 8;
constexpr size_t kReadChunk = 4096;

void PauseMs(int ms) {
  // poll without descriptors: a plain sleep that a signal cuts short.
  if (ms > 0) ::poll(nullptr, 0, ms);
}

}  // namespace

// ---------------------------------------------------------------------------
// TLineSplitter

TLineSplitter::TResult TLineSplitter::Push(char c, std::string& line) {
  if (pairEnd_ != 0) {
    const char second = pairEnd_;
    pairEnd_ = 0;
    if (c == second) return lsNone;  // second half of CR LF or LF CR
  }
  if (c == '\r' || c == '\n') {
    pairEnd_ = c == '\r' ? '\n' : '\r';
    if (dropping_) {
      dropping_ = false;
      cur_.clear();
      return lsNone;
    }
    line = std::move(cur_);
    cur_.clear();
    return lsLine;
  }
  if (dropping_) return lsNone;
  if (cur_.size() >= kMaxControlLine) {
    dropping_ = true;
    cur_.clear();
    return lsOverlong;
  }
  cur_ += c;
  return lsNone;
}

bool TLineSplitter::TakePartial(std::string& line) {
  if (cur_.empty()) return false;
  line = std::move(cur_);
  cur_.clear();
  return true;
}

void TLineSplitter::Reset() {
  cur_.clear();
  pairEnd_ = 0;
  dropping_ = false;
}

// ---------------------------------------------------------------------------
// TControlPort

TControlPort::TControlPort(const std::atomic<bool>& stopFlag, int port, TControlPortTiming timing)
    : stop_(stopFlag), portArg_(port), port_(port), timing_(timing) {}

TControlPort::~TControlPort() { CloseControlPort(); }

bool TControlPort::OpenControlPort() {
  {
    std::lock_guard<std::mutex> g(ControlSendLock);
    DropClient();
  }
  port_ = portArg_ > 0 ? portArg_ : common::ControlPortNumber();
  if (!listen_.Create()) return false;
  ControlState = csBind;
  return true;
}

void TControlPort::CloseControlPort() {
  std::lock_guard<std::mutex> g(ControlSendLock);
  DropClient();
  listen_.Close();
  ControlState = csClosed;
}

void TControlPort::ControlPortStep(std::string& line) {
  line.clear();
  switch (ControlState) {
    case csBind:
      StepBind();
      break;
    case csBindRetry:
      StepBindRetry();
      break;
    case csAccept:
      StepAccept();
      break;
    case csConnected:
      StepConnected(line);
      break;
    default:
      break;
  }
}

void TControlPort::SendControlLine(const std::string& text) {
  std::lock_guard<std::mutex> g(ControlSendLock);
  if (client_.IsOpen() && !sendFailed_.load(std::memory_order_acquire) &&
      !client_.SendAll(text + "\r\n", timing_.sendWaitMs)) {
    // The client does not read (or is gone): give it up rather than wait on
    // it again at the next reply. The port's loop closes the socket.
    client_.Shutdown();
    sendFailed_.store(true, std::memory_order_release);
    common::WriteTcpLog("ERR send, connection closed");
  }
  // Replies echo the client's own text: its control bytes must not shape the log.
  common::WriteTcpLog(common::LogSafe("SEND: " + text));
}

bool TControlPort::TryBind() {
  // Every attempt starts from a fresh socket: a failed bind leaves nothing
  // behind that could make the next attempt differ.
  if (!listen_.IsOpen() && !listen_.Create()) return false;
  listen_.SetLinger(kLingerSeconds);
  // Lets a restarted daemon bind while old connections sit in TIME_WAIT; a
  // port that another program listens on still fails.
  listen_.SetReuseAddress();
  bool ok = listen_.Bind(kAnyAddress, port_) && listen_.SetNonBlocking() &&
            listen_.Listen(kListenBacklog);
  if (!ok) listen_.Close();
  return ok;
}

void TControlPort::StepBind() {
  DeniedAddress.clear();
  if (TryBind()) {
    ControlState = csAccept;
    common::WriteTcpLog("Bind to port " + std::to_string(port_) + " OK");
  } else {
    common::WriteTcpLog("Error Bind");
    LastBindSecond = 99;
    ControlState = csBindRetry;
  }
}

void TControlPort::StepBindRetry() {
  const int s = common::LocalNow().tm_sec;
  if (s % 10 != 0 || s == LastBindSecond) {
    // Nothing to try in this second; keep the control loop from spinning.
    PauseMs(timing_.bindRetryPauseMs);
    return;
  }
  if (TryBind()) {
    ControlState = csAccept;
    common::WriteTcpLog("Bind to port " + std::to_string(port_) + " OK");
  } else {
    common::WriteTcpLog("Error Bind");
    LastBindSecond = static_cast<uint16_t>(s);
  }
}

void TControlPort::StepAccept() {
  if (listen_.CanRead(timing_.acceptWaitMs) && !AcceptWaiting() && acceptFailing_)
    PauseMs(timing_.acceptFailPauseMs);  // the waiting connection stays; don't spin on it
}

void TControlPort::SetClient(TTcpSocket s) {
  client_ = std::move(s);
  sendFailed_.store(false, std::memory_order_release);
  splitter_.Reset();
  inbuf_.clear();
  inpos_ = 0;
}

void TControlPort::DropClient() { SetClient(TTcpSocket()); }

bool TControlPort::AcceptWaiting() {
  TTcpSocket s = listen_.Accept();
  if (!s.IsOpen()) {
    if (!acceptFailing_) common::WriteTcpLog("ERR Accept");
    acceptFailing_ = true;
    return false;
  }
  acceptFailing_ = false;
  // The listening socket's linger would make closing this client wait for
  // its unread replies, under the reply lock.
  s.NoLinger();
  const std::string remote = s.RemoteAddress();
  const std::string local = s.LocalAddress();
  common::WriteTcpLog("Try Accept to " + remote);
  common::WriteTcpLog("Accept OK");

  // Only a peer on this host is served, whichever of the host's addresses
  // it used. The check comes before the served connection is touched, so a
  // refused peer cannot cut a local client off.
  if (!local.empty() && local == remote) {
    const bool replaced = ControlState == csConnected;
    {
      std::lock_guard<std::mutex> g(ControlSendLock);
      SetClient(std::move(s));
    }
    if (replaced) DeniedAddress.clear();
    ControlState = csConnected;
    SendControlLine("Veltrane connect");
    return replaced;
  }
  if (remote != DeniedAddress) {
    DeniedAddress = remote;
    common::WriteTcpLog("Access denied IP: " + remote);
  }
  return false;  // s closes here, unread
}

bool TControlPort::NextBufferedLine(std::string& line) {
  while (inpos_ < inbuf_.size()) {
    switch (splitter_.Push(inbuf_[inpos_++], line)) {
      case TLineSplitter::lsLine:
        if (!line.empty()) return true;  // an empty line is ignored
        break;
      case TLineSplitter::lsOverlong:
        common::WriteTcpLog("Line too long, dropped");
        break;
      case TLineSplitter::lsNone:
        break;
    }
  }
  inbuf_.clear();
  inpos_ = 0;
  line.clear();
  return false;
}

void TControlPort::StepConnected(std::string& line) {
  using Clock = std::chrono::steady_clock;
  char buf[kReadChunk];
  bool gotLine = false;
  while (!gotLine) {
    if (stop_.load(std::memory_order_acquire)) return;
    if (sendFailed_.load(std::memory_order_acquire)) {
      {
        std::lock_guard<std::mutex> g(ControlSendLock);
        DropClient();
      }
      common::WriteTcpLog("Tcp END");
      ControlState = csAccept;
      return;
    }
    if (NextBufferedLine(line)) break;

    // One receive wait. A connection that arrives meanwhile is dealt with at
    // once; it ends the step only when it replaced the served one.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timing_.receiveWaitMs);
    bool watchListen = true;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd fds[2] = {{client_.Fd(), POLLIN, 0}, {watchListen ? listen_.Fd() : -1, POLLIN, 0}};
      const int n = ::poll(fds, 2, static_cast<int>(left));
      if (n < 0) {
        if (errno == EINTR && !stop_.load(std::memory_order_acquire)) continue;
        return;  // stop requested, or polling itself failed
      }
      if (n == 0) break;
      if (fds[1].revents & POLLIN) {
        if (AcceptWaiting()) return;  // replaced: the step ends with no line
        // A failed accept would leave the socket readable; look at it again
        // in the next receive wait rather than spin on it.
        if (listen_.LastError() != 0) watchListen = false;
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        int err = 0;
        const ssize_t got = client_.Receive(buf, sizeof buf, err);
        if (got > 0) {
          inbuf_.assign(buf, static_cast<size_t>(got));
          inpos_ = 0;
          if (NextBufferedLine(line)) {
            gotLine = true;
            break;
          }
        } else if (got == 0 || (err != EAGAIN && err != EINTR)) {
          {
            std::lock_guard<std::mutex> g(ControlSendLock);
            DropClient();
          }
          common::WriteTcpLog("Tcp END");
          ControlState = csAccept;
          return;
        }
      }
    }
    // The wait ended without a line end: what arrived so far is the line.
    if (!gotLine && splitter_.TakePartial(line)) gotLine = true;
  }

  if (line == "set shutdown 1") {
    SendControlLine("Veltrane stop");
    {
      std::lock_guard<std::mutex> g(ControlSendLock);
      DropClient();
      listen_.Close();
    }
    ControlState = csClosed;  // nothing more is served; the line still goes out
  }
}

// ---------------------------------------------------------------------------
// The daemon's instance

TControlPort& DaemonControlPort() {
  static TControlPort port(StopSignalled);
  return port;
}

bool OpenControlPort() { return DaemonControlPort().OpenControlPort(); }
void ControlPortStep(std::string& line) { DaemonControlPort().ControlPortStep(line); }
void SendControlLine(const std::string& text) { DaemonControlPort().SendControlLine(text); }
void CloseControlPort() { DaemonControlPort().CloseControlPort(); }

}  // namespace veltrane
