#pragma once
// The AT dialogue of the SMS sender as a step function: one call of Turn is
// one turn of the sender's loop. It takes the bytes the modem sent since the
// last turn and answers with what the loop is to do: close the connection,
// open one, send bytes, write log lines. The loop (TSmsMailThread) owns the
// socket and the timing; tests drive Turn directly with no socket at all.
//
// States: 1 to 5 and 51 initialise the modem ("AT", "ATZ", "AT&f0e0",
// "AT+CMGF=1", "AT+CMEE=2"), 6 waits for a message, 20 waits for the ">"
// prompt after "AT+CMGS=", 21 for the final answer after the text. Time-outs
// count turns: 20 for a command, 60 for the prompt, 600 for the final answer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "notify/message_rings.h"

namespace veltrane {

inline constexpr size_t kMaxModemLine = 996;       // longer lines are cut
inline constexpr size_t kMaxRxBuffer = 64 * 1024;  // older modem output is dropped

struct TSmsTurnIn {
  std::string Received;     // bytes read from the modem since the last turn
  bool PeerClosed = false;  // the modem closed the connection (or a send failed)
};

struct TSmsTurnOut {
  bool Close = false;    // close the current connection first
  bool Connect = false;  // then open ConnectHost:ConnectPort and report the result
  std::string ConnectHost;
  std::string ConnectPort;
  std::string Send;  // bytes for the connection (after any connect)
  std::vector<std::string> Log;  // lines for sms_email.log
  // This turn only set up the connection and ran no dialogue step: the next
  // turn may follow at once (it starts a command, it awaits nothing).
  bool NoWait = false;
};

// Modem output tests. Final answers count only as whole lines ended by CR or
// LF, so a text or an echo holding the word does not count.
bool HasOkLine(std::string_view rx);
bool HasErrorLine(std::string_view rx);  // "ERROR", "+CMS ERROR:…", "+CME ERROR:…"
bool HasPrompt(std::string_view rx);     // ">" at the start of a line

// Bytes below 0x20 (Ctrl-Z and ESC among them) and DEL become blanks.
std::string SmsTextForModem(std::string_view text);

class TSmsDialogue {
 public:
  explicit TSmsDialogue(TMessageRing<TDefVyslZprava>& ring) : ring_(ring) {}

  TSmsTurnOut Turn(const TSmsTurnIn& in);
  // The connect asked for by the last Turn failed: the message is dropped
  // at once with its AT-NAK line.
  TSmsTurnOut ConnectFailed();

  // The loop waits for modem output only while an answer is awaited.
  bool AwaitsAnswer() const;

  std::string RxBuffer;
  std::string SmsText;
  bool Connected = false;
  int32_t State = 1;
  int32_t Timeout = 0;
  bool GotOk = false;
  bool GotPrompt = false;
  int32_t ReturnState = 6;
  bool GotError = false;
  int32_t SendRetries = 1;
  int32_t LastOut = 0;
  std::string ModemIp;
  int32_t AtAttempts = 0;
  // A time-out left the modem possibly gathering text: ESC goes before the
  // next line, so later commands cannot end up in someone's SMS.
  bool EscPending = false;
  // The modem closed the connection while a message was in hand: the
  // reconnect for the same message keeps counting its "AT" commands.
  bool Reopen = false;

 private:
  void SendModemLine(TSmsTurnOut& out, std::string_view line);
  void GiveCommand(TSmsTurnOut& out, std::string_view cmd);
  void Finish();
  void FailedAttempt(TSmsTurnOut& out);
  void DialogueStep(TSmsTurnOut& out);
  std::string EntryLine(const char* what) const;
  const TDefVyslZprava& Entry() const { return ring_.Front(); }

  TMessageRing<TDefVyslZprava>& ring_;
};

}  // namespace veltrane
