#include "notify/sms_thread.h"

#include <cerrno>
#include <exception>

#include "common/log_safe.h"
#include "common/log_writer.h"
#include "common/numbers.h"

namespace veltrane {

TSmsMailThread::TSmsMailThread(TMessageRing<TDefVyslZprava>& ring, TSmsTiming timing)
    : ring_(ring), timing_(timing), dialogue_(ring) {
  thread_ = std::thread([this] { Execute(); });
}

TSmsMailThread::~TSmsMailThread() { Stop(); }

void TSmsMailThread::Stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TSmsMailThread::Execute() {
  bool noWait = false;
  while (!stop_.load(std::memory_order_acquire)) {
    if (!noWait) {
      std::unique_lock<std::mutex> g(lock_);
      wake_.wait_for(g, std::chrono::milliseconds(timing_.TurnMs),
                     [this] { return stop_.load(std::memory_order_acquire); });
      if (stop_.load(std::memory_order_acquire)) break;
    }
    noWait = false;
    try {
      RunTurn(noWait);
    } catch (const std::exception& e) {
      common::WriteSmsEmailLog(std::string("Error in SMS thread: ") + e.what());
    } catch (...) {
      common::WriteSmsEmailLog("Error in SMS thread");
    }
  }
  Socket.Close();
}

void TSmsMailThread::RunTurn(bool& noWait) {
  TSmsTurnIn in;
  in.PeerClosed = sendFailed_;
  sendFailed_ = false;
  if (Socket.IsOpen() && !in.PeerClosed) {
    int wait = dialogue_.AwaitsAnswer() ? timing_.ReceiveWaitMs : 0;
    if (Socket.CanRead(wait)) {
      char buf[4096];
      // Drain what is there, within the buffer's cap.
      while (in.Received.size() < kMaxRxBuffer) {
        int err = 0;
        ssize_t n = Socket.Receive(buf, sizeof buf, err);
        if (n > 0) {
          in.Received.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n == 0 || (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)) in.PeerClosed = true;
        if (err == EINTR) continue;
        break;
      }
    }
  }
  TSmsTurnOut out = dialogue_.Turn(in);
  Apply(out);
  noWait = out.NoWait;
}

void TSmsMailThread::Apply(const TSmsTurnOut& out) {
  for (const std::string& l : out.Log) common::WriteSmsEmailLog(l);
  if (out.Close) Socket.Close();
  if (out.Connect) {
    int32_t port = 0;
    const bool portOk = common::ParseInt32(out.ConnectPort, port);
    // The stop flag ends a name lookup in progress, so a stop is not held
    // for the lookup's whole bound.
    bool ok = portOk && Socket.Connect(out.ConnectHost, port, timing_.ConnectTimeoutMs, &stop_);
    if (!ok) {
      Socket.Close();
      // Abandoned at the stop: the message is lost with the others still in
      // the ring, not dropped as a failure of its modem.
      if (portOk && Socket.LastError() == ECANCELED && stop_.load(std::memory_order_acquire)) return;
      for (const std::string& l : dialogue_.ConnectFailed().Log) common::WriteSmsEmailLog(l);
      // The reason on a line of its own, so an operator can tell a name
      // server that is down from a modem that is.
      common::WriteSmsEmailLog("SMS: no connection to " + common::LogSafe(out.ConnectHost) + ":" +
                               common::LogSafe(out.ConnectPort) + ": " +
                               (portOk ? Socket.ConnectFailure() : std::string("bad port")));
      return;
    }
  }
  if (!out.Send.empty()) {
    if (!Socket.IsOpen() || !Socket.SendAll(out.Send, timing_.SendWaitMs)) sendFailed_ = true;
  }
}

}  // namespace veltrane
