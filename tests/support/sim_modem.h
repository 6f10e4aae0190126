#pragma once
// A simulated GSM modem for the SMS sender's tests (no real peer exists).
//
// SimModem is the modem's behaviour alone: bytes in, answer bytes out. In
// command mode it gathers a line up to CR (LF ignored) and answers "AT",
// "ATZ", "AT&f0e0", "AT+CMGF=1", "AT+CMEE=2" with OK, anything else with
// ERROR; "AT+CMGS=\"n\"" prompts with "> " and gathers the text until Ctrl-Z
// (the SMS is stored, "+CMGS: k" and OK follow) or ESC (dropped, OK).
// SimModemServer serves it over TCP on loopback and records every byte.
#include <atomic>
#include <functional>
#include <string_view>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct SimModemMode {
  bool Silent = false;        // never answers anything
  bool EchoOn = false;        // echoes every byte in command mode, whatever ATE says
  bool ErrorToCmgs = false;   // "+CMS ERROR: 500" instead of the prompt
  int CmsErrors = 0;          // the first n texts get "+CMS ERROR: 500"
  bool NoFinalAnswer = false;  // prompts and gathers, never answers the text
  bool SplitPackets = false;  // (server) every answer byte in its own packet
  int CloseAfterCommands = 0;  // (server) closes the connection on that command line
  bool CloseAfterText = false;  // (server) closes on taking a text, before any answer
};

struct SimSms {
  std::string Number;
  std::string Text;
};

class SimModem {
 public:
  explicit SimModem(SimModemMode mode = {}) : mode_(mode) {}
  // Takes bytes from the sender, gives the modem's answer bytes.
  std::string Feed(std::string_view bytes);

  std::vector<std::string> Commands;  // command lines in arrival order
  std::vector<SimSms> Sent;           // texts ended by Ctrl-Z and accepted
  std::vector<SimSms> Rejected;       // texts answered with +CMS ERROR
  int Cancelled = 0;                  // texts ended by ESC
  bool InText() const { return inText_; }

 private:
  std::string Command(const std::string& line);
  SimModemMode mode_;
  std::string line_;
  bool inText_ = false;
  std::string number_, text_;
  int texts_ = 0;
};

class SimModemServer {
 public:
  // Listens on host (a 127.x.y.z address) and a free port.
  explicit SimModemServer(SimModemMode mode = {}, const std::string& host = "127.0.0.1");
  ~SimModemServer();
  SimModemServer(const SimModemServer&) = delete;
  SimModemServer& operator=(const SimModemServer&) = delete;

  bool Ok() const { return port_ > 0; }
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }

  // Snapshots.
  std::vector<std::string> Received() const;  // every byte, one string per connection
  std::vector<std::string> Commands() const;   // all connections, in order
  std::vector<SimSms> Sent() const;
  int Connections() const;
  int Cancelled() const;

  // Bounded polling until pred() holds (up to timeoutMs).
  template <typename Pred>
  bool WaitFor(Pred pred, int timeoutMs = 20000) const;

 private:
  void Run();
  struct Conn {
    int fd;
    SimModem modem;
    size_t index;  // into received_
  };
  SimModemMode mode_;
  std::string host_;
  int port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<Conn> conns_;  // open ones
  std::vector<std::string> received_;
  std::vector<std::string> commands_;
  std::vector<SimSms> sent_;
  int cancelled_ = 0;
  std::thread thread_;
};

bool WaitUntil(const std::function<bool()>& pred, int timeoutMs);

template <typename Pred>
bool SimModemServer::WaitFor(Pred pred, int timeoutMs) const {
  return WaitUntil([&] { return pred(*this); }, timeoutMs);
}

}  // namespace testsupport
