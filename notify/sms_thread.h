#pragma once
// The SMS sender: one thread that empties the SMS ring through the modem
// named by each message, over TCP. The AT dialogue is TSmsDialogue; this
// loop only owns the socket and the timing of the turns.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/tcp_socket.h"
#include "notify/message_rings.h"
#include "notify/sms_dialogue.h"

namespace veltrane {

struct TSmsTiming {
  int TurnMs = 100;         // pause before every turn (the unit of the time-outs)
  int ReceiveWaitMs = 100;  // longest wait for modem output while an answer is awaited
  // The TCP connect to the modem's address; looking up a modem named by host
  // name comes before it, with its own bound (common::kNameLookupTimeoutMs).
  int ConnectTimeoutMs = 3000;
  int SendWaitMs = 1000;  // longest stall of one send
};

class TSmsMailThread {
 public:
  // Starts the thread at once. The ring is not emptied here: the caller
  // empties it before any producer runs.
  explicit TSmsMailThread(TMessageRing<TDefVyslZprava>& ring = SmsQueue, TSmsTiming timing = {});
  ~TSmsMailThread();  // Stop()
  TSmsMailThread(const TSmsMailThread&) = delete;
  TSmsMailThread& operator=(const TSmsMailThread&) = delete;

  // Ends the loop after the turn in progress and waits for the thread. A
  // modem's name lookup in progress is abandoned within about 100 ms (the
  // message is lost, as those still in the ring are); a TCP connect or a send in
  // progress ends within its own time-out.
  void Stop();

  // Read by tests after Stop().
  const TSmsDialogue& Dialogue() const { return dialogue_; }

 private:
  void Execute();
  void RunTurn(bool& noWait);
  void Apply(const TSmsTurnOut& out);

  TMessageRing<TDefVyslZprava>& ring_;
  TSmsTiming timing_;
  TSmsDialogue dialogue_;
  common::TTcpSocket Socket;
  bool sendFailed_ = false;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace veltrane
