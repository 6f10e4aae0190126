#pragma once
// The local control port: one listening socket on all IPv4 addresses, at most
// one served connection from this host, text lines both ways, and a log of
// every line sent (quorveltcp.log).
//
// The main thread runs the port one step at a time; the worker only sends
// replies. Replies and the replacement or closing of the served connection
// are serialised by ControlSendLock, so a reply never goes to a descriptor
// that is being closed or reused.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/tcp_socket.h"

namespace veltrane {

using common::TTcpSocket;

// Control port states; any other value makes a step do nothing.
enum : int32_t {
  csClosed = 0,      // after "set shutdown 1" or CloseControlPort
  csBind = 1,        // first bind
  csConnected = 2,   // serving a connection
  csBindRetry = 11,  // bind failed; retried at seconds 0, 10, ..., 50
  csAccept = 12,     // waiting for a connection
};

// Cuts received bytes into lines. CR LF, LF CR, CR and LF each end one line,
// also when the two characters of a pair arrive in different packets. A line
// longer than kMaxControlLine bytes is dropped whole, up to its line end: a
// cut-off command could mean something else than the one sent.
inline constexpr size_t kMaxControlLine = 4096;

class TLineSplitter {
 public:
  enum TResult { lsNone, lsLine, lsOverlong };
  // Takes one byte. lsLine: a line ended and is in `line` (possibly empty).
  // lsOverlong: the current line just passed the cap and will be dropped.
  TResult Push(char c, std::string& line);
  // Hands over the unterminated text received so far, if any.
  bool TakePartial(std::string& line);
  void Reset();

 private:
  std::string cur_;
  char pairEnd_ = 0;  // the character that would complete a two-character line end
  bool dropping_ = false;
};

struct TControlPortTiming {
  int acceptWaitMs = 1000;     // state 12: wait for a connection
  int receiveWaitMs = 2000;    // state 2: one receive wait; the stop flag is read after each
  int bindRetryPauseMs = 500;  // state 11: pause of a step that does not retry (< 1 s, so no
                               // second of the clock is skipped)
  // A reply not sent whole within this bound ends the client's connection:
  // a client that never reads must not stall the port or the worker.
  int sendWaitMs = 500;
  int acceptFailPauseMs = 1000;  // pause after a failed accept (e.g. no descriptors left)
};

class TControlPort {
 public:
  // port 0: common::ControlPortNumber() when the port is opened.
  explicit TControlPort(const std::atomic<bool>& stopFlag, int port = 0,
                        TControlPortTiming timing = {});
  ~TControlPort();
  TControlPort(const TControlPort&) = delete;
  TControlPort& operator=(const TControlPort&) = delete;

  bool OpenControlPort();
  // One step of the state machine; `line` is the line received in this step
  // or empty.
  void ControlPortStep(std::string& line);
  // Sends text + CR LF to the served connection (lost when there is none)
  // and logs "SEND: " + text. Callable from any thread.
  void SendControlLine(const std::string& text);
  void CloseControlPort();

  int Port() const { return port_; }

  // State (main thread only, except ControlSendLock).
  int32_t ControlState = csClosed;
  uint16_t LastBindSecond = 0;
  std::string DeniedAddress;
  std::mutex ControlSendLock;

 private:
  void StepBind();
  void StepBindRetry();
  void StepAccept();
  void StepConnected(std::string& line);
  bool TryBind();
  // Accepts a waiting connection and checks its peer. A local peer becomes
  // the served connection (greeted); any other is refused. True when the
  // served connection was replaced.
  bool AcceptWaiting();
  bool NextBufferedLine(std::string& line);
  void SetClient(TTcpSocket s);  // under ControlSendLock
  void DropClient();             // under ControlSendLock

  const std::atomic<bool>& stop_;
  int portArg_;
  int port_;
  TControlPortTiming timing_;
  TTcpSocket listen_;
  TTcpSocket client_;  // replaced or closed only under ControlSendLock
  // Set by a sender (any thread) that gave up on the client and shut its
  // socket down; the port's own loop then drops the connection.
  std::atomic<bool> sendFailed_{false};
  bool acceptFailing_ = false;  // the last accept failed (logged once per run of failures)
  TLineSplitter splitter_;
  std::string inbuf_;  // received bytes not yet cut into lines (at most one read)
  size_t inpos_ = 0;
};

// The daemon's one control port, on common::ControlPortNumber(), watching
// StopSignalled. The worker's interpreter replies through SendControlLine.
TControlPort& DaemonControlPort();
bool OpenControlPort();
void ControlPortStep(std::string& line);
void SendControlLine(const std::string& text);
void CloseControlPort();

}  // namespace veltrane
