#include "notify/sms_dialogue.h"

#include "common/log_safe.h"

namespace veltrane {

namespace {

bool IsBreak(char c) { return c == '\r' || c == '\n'; }

// Calls f(line) for every line of rx that is ended by CR or LF; stops when f
// returns true.
template <typename F>
bool AnyWholeLine(std::string_view rx, F f) {
  size_t start = 0;
  for (size_t i = 0; i < rx.size(); ++i) {
    if (!IsBreak(rx[i])) continue;
    if (i > start && f(rx.substr(start, i - start))) return true;
    start = i + 1;
  }
  return false;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool HasOkLine(std::string_view rx) {
  return AnyWholeLine(rx, [](std::string_view l) { return l == "OK"; });
}

bool HasErrorLine(std::string_view rx) {
  return AnyWholeLine(rx, [](std::string_view l) {
    return l == "ERROR" || StartsWith(l, "+CMS ERROR:") || StartsWith(l, "+CME ERROR:");
  });
}

bool HasPrompt(std::string_view rx) {
  for (size_t i = 0; i < rx.size(); ++i)
    if (rx[i] == '>' && (i == 0 || IsBreak(rx[i - 1]))) return true;
  return false;
}

std::string SmsTextForModem(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

std::string TSmsDialogue::EntryLine(const char* what) const {
  const TDefVyslZprava& e = Entry();
  return std::string("Error by sending of SMS(") + what + ") : IP=" + common::LogSafe(e.ModemIp) +
         " Port=" + common::LogSafe(e.ModemPort) + " Num=" + common::LogSafe(e.Number);
}

void TSmsDialogue::SendModemLine(TSmsTurnOut& out, std::string_view line) {
  if (EscPending) {
    out.Send += '\x1b';
    EscPending = false;
  }
  out.Send.append(line.substr(0, kMaxModemLine));
  out.Send += "\r\n";
}

void TSmsDialogue::GiveCommand(TSmsTurnOut& out, std::string_view cmd) {
  RxBuffer.clear();
  SendModemLine(out, cmd);
  Timeout = 20;
  GotOk = false;
}

void TSmsDialogue::Finish() {
  ring_.Pop();
  AtAttempts = 0;
  SendRetries = 1;
  State = ReturnState;
}

void TSmsDialogue::FailedAttempt(TSmsTurnOut& out) {
  if (SendRetries < 2) {
    ++SendRetries;
    State = 1;
    return;
  }
  out.Log.push_back(EntryLine("NOT-OK"));
  Finish();
}

bool TSmsDialogue::AwaitsAnswer() const {
  if (!Connected || ring_.Empty() || LastOut != ring_.OutIndex()) return false;
  switch (State) {
    case 2: case 3: case 4: case 5: case 51: case 20: case 21:
      return true;
    default:
      return false;
  }
}

TSmsTurnOut TSmsDialogue::ConnectFailed() {
  TSmsTurnOut out;
  Connected = false;
  Reopen = false;
  if (ring_.Empty()) return out;
  out.Log.push_back(EntryLine("AT-NAK"));
  ring_.Pop();
  AtAttempts = 0;
  SendRetries = 1;
  return out;
}

TSmsTurnOut TSmsDialogue::Turn(const TSmsTurnIn& in) {
  TSmsTurnOut out;
  const bool empty = ring_.Empty();

  if (in.PeerClosed && Connected) {
    out.Close = true;
    Connected = false;
    if (!empty && LastOut == ring_.OutIndex()) {
      // A text handed to the modem is never handed over again on a new
      // connection: it may already be on its way. Answered "OK" before the
      // close it is sent; otherwise the message ends with its NOT-OK line.
      if (State == 21) {
        if (!HasOkLine(RxBuffer + in.Received)) {
          EscPending = true;  // a modem behind a serial bridge may still be gathering it
          out.Log.push_back(EntryLine("NOT-OK"));
        }
        Finish();
        return out;
      }
      // The message in hand loses its attempt; in the initialisation the lost
      // connection counts like an unanswered "AT".
      Reopen = true;
      if (State == 6 || State == 20) {
        // A modem behind a serial bridge may still be gathering the text.
        if (State == 20) EscPending = true;
        FailedAttempt(out);
      } else if (AtAttempts >= 4) {
        out.Log.push_back(EntryLine("AT-NAK"));
        ring_.Pop();
        AtAttempts = 0;
        SendRetries = 1;
        State = 1;
      } else {
        State = 1;
      }
    }
    return out;
  }

  if (!Connected) {
    if (empty) return out;
    int32_t outIdx = ring_.OutIndex();
    if (!(Reopen && LastOut == outIdx)) AtAttempts = 0;
    Reopen = false;
    RxBuffer.clear();
    out.Connect = true;
    out.ConnectHost = Entry().ModemIp;
    out.ConnectPort = Entry().ModemPort;
    ModemIp = Entry().ModemIp;
    LastOut = outIdx;
    Connected = true;
    out.NoWait = true;
    return out;
  }

  if (LastOut == ring_.OutIndex()) {
    RxBuffer += in.Received;
    if (RxBuffer.size() > kMaxRxBuffer) {
      // Keep the newest output, from a line start, so no answer is cut.
      size_t cut = RxBuffer.size() - kMaxRxBuffer;
      size_t nl = RxBuffer.find_first_of("\r\n", cut);
      RxBuffer.erase(0, nl == std::string::npos ? RxBuffer.size() : nl);
    }
    if (HasOkLine(RxBuffer)) GotOk = true;
    if (HasPrompt(RxBuffer)) GotPrompt = true;
    if (HasErrorLine(RxBuffer)) GotError = true;
    if (Timeout > 0) --Timeout;
    DialogueStep(out);
    return out;
  }

  // The last message was finished: keep, switch or close the connection.
  if (empty) {
    out.Close = true;
    Connected = false;
  } else if (Entry().ModemIp == ModemIp) {
    RxBuffer.clear();
  } else {
    out.Close = true;
    out.Connect = true;
    out.ConnectHost = Entry().ModemIp;
    out.ConnectPort = Entry().ModemPort;
    RxBuffer.clear();
    ModemIp = Entry().ModemIp;
  }
  LastOut = ring_.OutIndex();
  out.NoWait = true;
  return out;
}

void TSmsDialogue::DialogueStep(TSmsTurnOut& out) {
  switch (State) {
    case 1:
      SendModemLine(out, "AT");
      Timeout = 20;
      GotOk = false;
      ++AtAttempts;
      State = 2;
      break;
    case 2:
      if (GotOk) {
        GiveCommand(out, "ATZ");
        State = 3;
      } else if (Timeout == 0) {
        if (AtAttempts < 4) {
          State = 1;
        } else {
          out.Log.push_back(EntryLine("AT-NAK"));
          ring_.Pop();
          AtAttempts = 0;
          SendRetries = 1;
        }
      }
      break;
    case 3:
    case 4:
    case 5:
    case 51:
      if (GotOk) {
        if (State == 3) {
          GiveCommand(out, "AT&f0e0");
          State = 4;
        } else if (State == 4) {
          GiveCommand(out, "AT+CMGF=1");
          State = 5;
        } else if (State == 5) {
          GiveCommand(out, "AT+CMEE=2");
          State = 51;
        } else {
          RxBuffer.clear();
          State = 6;
        }
      } else if (Timeout == 0) {
        State = 1;
      }
      break;
    case 6:
      if (!ring_.Empty()) {
        RxBuffer.clear();
        SendModemLine(out, "AT+CMGS=\"" + Entry().Number + "\"");
        SmsText = SmsTextForModem(Entry().Text);
        GotPrompt = false;
        Timeout = 60;
        ReturnState = 6;
        State = 20;
      }
      break;
    case 20:
      if (GotPrompt) {
        // What the modem said before the prompt must not count as the answer to the text.
        RxBuffer.clear();
        SendModemLine(out, SmsText + '\x1a');
        GotOk = false;
        GotError = false;
        Timeout = 600;
        State = 21;
      } else if (Timeout == 0) {
        EscPending = true;
        FailedAttempt(out);
      }
      break;
    case 21:
      if (GotOk) {
        Finish();
      } else if (GotError) {
        GotError = false;
        FailedAttempt(out);
      } else if (Timeout == 0) {
        EscPending = true;
        FailedAttempt(out);
      }
      break;
    default:
      State = 1;
      break;
  }
}

}  // namespace veltrane
