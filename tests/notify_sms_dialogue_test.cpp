// The SMS sender's AT dialogue, driven turn by turn against simulated modems
// with no socket and no clock: answers arrive on the turn after the command,
// so every time-out is counted in exact turns.
#include <gtest/gtest.h>

#include <map>

#include "notify/sms_dialogue.h"
#include "support/sim_modem.h"

namespace {

using namespace veltrane;
using testsupport::SimModem;
using testsupport::SimModemMode;

const std::vector<std::string> kInit = {"AT", "ATZ", "AT&f0e0", "AT+CMGF=1", "AT+CMEE=2"};

std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A fixture that plays the socket loop: modems by "host:port", the bytes of
// every connection, the log lines, and the turn in which each line was sent.
struct Harness {
  TMessageRing<TDefVyslZprava> ring;
  TSmsDialogue d{ring};
  struct Modem {
    SimModem sim;
    int closeAfterCommands = 0;
    bool closeAfterText = false;  // closes right after answering an accepted text
  };
  std::map<std::string, Modem> modems;
  Modem* cur = nullptr;
  std::string pending;
  bool closedByPeer = false;
  std::vector<std::string> connections;  // "host:port" of each connect
  std::vector<std::string> bytes;        // what each connection got
  std::vector<std::string> log;
  std::vector<std::pair<int, std::string>> sentAt;  // (turn, line)
  int turn = 0;

  SimModem& Add(const std::string& host, const std::string& port, SimModemMode mode = {},
                int closeAfter = 0) {
    auto& m = modems[host + ":" + port];
    m.sim = SimModem(mode);
    m.closeAfterCommands = closeAfter;
    return m.sim;
  }
  void Queue(const std::string& text, const std::string& number, const std::string& host,
             const std::string& port) {
    ASSERT_TRUE(ring.Push(TDefVyslZprava{text, number, host, port}));
  }

  void Turn() {
    ++turn;
    TSmsTurnIn in;
    in.Received.swap(pending);
    in.PeerClosed = closedByPeer;
    closedByPeer = false;
    TSmsTurnOut out = d.Turn(in);
    log.insert(log.end(), out.Log.begin(), out.Log.end());
    if (out.Close) cur = nullptr;
    if (out.Connect) {
      pending.clear();
      auto it = modems.find(out.ConnectHost + ":" + out.ConnectPort);
      connections.push_back(out.ConnectHost + ":" + out.ConnectPort);
      bytes.emplace_back();
      if (it == modems.end()) {
        auto f = d.ConnectFailed();
        log.insert(log.end(), f.Log.begin(), f.Log.end());
        return;
      }
      cur = &it->second;
    }
    if (!out.Send.empty() && cur) {
      bytes.back() += out.Send;
      sentAt.emplace_back(turn, out.Send);
      size_t before = cur->sim.Commands.size();
      size_t sentBefore = cur->sim.Sent.size();
      pending += cur->sim.Feed(out.Send);
      if (cur->closeAfterText && cur->sim.Sent.size() > sentBefore) {
        cur = nullptr;  // its "OK" is already on the way
        closedByPeer = true;
        return;
      }
      if (cur->closeAfterCommands > 0 &&
          static_cast<int>(cur->sim.Commands.size()) >= cur->closeAfterCommands &&
          cur->sim.Commands.size() > before) {
        cur->closeAfterCommands = 0;
        cur = nullptr;
        pending.clear();
        closedByPeer = true;
      }
    }
  }
  // Turns until the ring is empty and the connection is closed.
  int RunDry(int maxTurns = 5000) {
    int n = 0;
    while ((!ring.Empty() || d.Connected) && n < maxTurns) {
      Turn();
      ++n;
    }
    return n;
  }
};

TEST(SmsDialogue, InitialisesOnceThenSendsEachMessageWithCmgs) {
  Harness h;
  SimModem& m = h.Add("10.0.0.5", "2000");
  h.Queue("Router 7 down", "+420111", "10.0.0.5", "2000");
  h.Queue("Router 7 up", "+420222", "10.0.0.5", "2000");
  h.Queue("Router 8 down", "+420111", "10.0.0.5", "2000");
  h.RunDry();
  EXPECT_EQ(m.Commands, Concat({kInit, {"AT+CMGS=\"+420111\"", "AT+CMGS=\"+420222\"",
                                        "AT+CMGS=\"+420111\""}}));
  ASSERT_EQ(m.Sent.size(), 3u);
  EXPECT_EQ(m.Sent[1].Number, "+420222");
  EXPECT_EQ(m.Sent[1].Text, "Router 7 up");
  EXPECT_EQ(h.connections.size(), 1u);
  EXPECT_TRUE(h.log.empty());
  EXPECT_FALSE(h.d.Connected);
  // Every line ends with CR LF; the text with Ctrl-Z before it.
  EXPECT_EQ(h.bytes[0].substr(0, 12), "AT\r\nATZ\r\nAT&");
  EXPECT_NE(h.bytes[0].find("Router 7 down\x1a\r\n"), std::string::npos);
}

TEST(SmsDialogue, SilentModemGetsFourAtThenAtNakAndTheNextMessageGoesOn) {
  Harness h;
  h.Add("10.0.0.5", "2000", SimModemMode{.Silent = true});
  SimModem& good = h.Add("10.0.0.6", "2000");
  h.Queue("lost", "+1", "10.0.0.5", "2000");
  h.Queue("kept", "+2", "10.0.0.6", "2000");
  h.RunDry();
  ASSERT_EQ(h.log, std::vector<std::string>{
                       "Error by sending of SMS(AT-NAK) : IP=10.0.0.5 Port=2000 Num=+1"});
  std::vector<int> atTurns;
  for (auto& [t, line] : h.sentAt)
    if (line == "AT\r\n" && atTurns.size() < 4) atTurns.push_back(t);
  ASSERT_EQ(atTurns.size(), 4u);
  // A command waits 20 turns; the next "AT" goes in the turn after the give-up.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(atTurns[i] - atTurns[i - 1], 21) << i;
  EXPECT_EQ(good.Commands, Concat({kInit, {"AT+CMGS=\"+2\""}}));
  ASSERT_EQ(good.Sent.size(), 1u);
  EXPECT_EQ(h.d.SendRetries, 1);
}

TEST(SmsDialogue, RefusedConnectDropsTheMessageAtOnce) {
  Harness h;
  SimModem& good = h.Add("10.0.0.6", "2000");
  h.Queue("nobody listens", "+1", "10.0.0.9", "2000");
  h.Queue("kept", "+2", "10.0.0.6", "2000");
  h.Turn();
  EXPECT_EQ(h.log, std::vector<std::string>{
                       "Error by sending of SMS(AT-NAK) : IP=10.0.0.9 Port=2000 Num=+1"});
  h.RunDry();
  ASSERT_EQ(good.Sent.size(), 1u);
  EXPECT_EQ(good.Sent[0].Text, "kept");
}

TEST(SmsDialogue, FailedAttemptsRetryThroughTheInitialisationOnce) {
  struct Case {
    const char* name;
    SimModemMode mode;
    size_t sent;  // of the first message
    bool notOk;
    bool escBeforeRetry;  // the first attempt timed out in text entry
  };
  const Case cases[] = {
      {"ERROR to the text once", {.CmsErrors = 1}, 1, false, false},
      {"ERROR to the text twice", {.CmsErrors = 2}, 0, true, false},
      {"ERROR to CMGS", {.ErrorToCmgs = true}, 0, true, true},
      {"prompt without final answer", {.NoFinalAnswer = true}, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    SimModem& m = h.Add("10.0.0.5", "2000", c.mode);
    h.Queue("alert", "+1", "10.0.0.5", "2000");
    h.RunDry();
    if (c.notOk)
      EXPECT_EQ(h.log, std::vector<std::string>{
                           "Error by sending of SMS(NOT-OK) : IP=10.0.0.5 Port=2000 Num=+1"});
    else
      EXPECT_TRUE(h.log.empty());
    // Two attempts at most: the second one after the whole initialisation again.
    EXPECT_EQ(m.Commands, Concat({kInit, {"AT+CMGS=\"+1\""}, kInit, {"AT+CMGS=\"+1\""}}));
    if (c.mode.NoFinalAnswer) EXPECT_EQ(m.Sent.size(), 2u);  // the modem took it, said nothing
    else EXPECT_EQ(m.Sent.size(), c.sent);
    EXPECT_EQ(h.bytes[0].find("\x1b" "AT\r\n") != std::string::npos, c.escBeforeRetry);
    EXPECT_EQ(h.d.SendRetries, 1);
    EXPECT_EQ(h.d.State, 6);
  }
}

TEST(SmsDialogue, PromptAndAnswerTimeoutsCountTurns) {
  struct Case {
    const char* name;
    SimModemMode mode;
    std::string awaited;  // the line whose answer never comes
    int turns;            // from that line to the retry's "AT"
  };
  const Case cases[] = {
      {"no prompt after CMGS", {.ErrorToCmgs = true}, "AT+CMGS=\"+1\"\r\n", 61},
      {"no answer to the text", {.NoFinalAnswer = true}, "alert\x1a\r\n", 601},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Add("10.0.0.5", "2000", c.mode);
    h.Queue("alert", "+1", "10.0.0.5", "2000");
    h.RunDry();
    int awaitedTurn = 0, retryTurn = 0;
    for (auto& [t, line] : h.sentAt) {
      if (line == c.awaited && !awaitedTurn) awaitedTurn = t;
      if (line == "\x1b" "AT\r\n" && !retryTurn) retryTurn = t;
    }
    ASSERT_GT(awaitedTurn, 0);
    EXPECT_EQ(retryTurn - awaitedTurn, c.turns);
  }
}

TEST(SmsDialogue, LongTextIsCutAndEscKeepsLaterCommandsOutOfTheSms) {
  Harness h;
  SimModem& m = h.Add("10.0.0.5", "2000");
  std::string longText(1000, 'x');
  h.Queue(longText, "+1", "10.0.0.5", "2000");
  h.Queue("next one", "+2", "10.0.0.5", "2000");
  h.RunDry();
  EXPECT_EQ(h.log, std::vector<std::string>{
                       "Error by sending of SMS(NOT-OK) : IP=10.0.0.5 Port=2000 Num=+1"});
  // Each cut text was gathered until ESC, never sent; no command became text.
  EXPECT_EQ(m.Cancelled, 2);
  ASSERT_EQ(m.Sent.size(), 1u);
  EXPECT_EQ(m.Sent[0].Text, "next one");
  EXPECT_NE(h.bytes[0].find(std::string(996, 'x') + "\r\n"), std::string::npos);
  EXPECT_EQ(h.bytes[0].find(std::string(997, 'x')), std::string::npos);
}

TEST(SmsDialogue, TextControlBytesAndEchoCannotFakeAnAnswer) {
  Harness h;
  SimModem& m = h.Add("10.0.0.5", "2000", SimModemMode{.EchoOn = true});
  h.Queue("a\x1a" "b\x1b" "c\r\nERROR\r\nOK\r\n> d", "+1", "10.0.0.5", "2000");
  h.Queue("ERROR", "+2", "10.0.0.5", "2000");
  h.RunDry();
  EXPECT_TRUE(h.log.empty());
  ASSERT_EQ(m.Sent.size(), 2u);
  EXPECT_EQ(m.Sent[0].Text, "a b c  ERROR  OK  > d");
  EXPECT_EQ(m.Sent[1].Text, "ERROR");
  EXPECT_EQ(m.Commands, Concat({kInit, {"AT+CMGS=\"+1\"", "AT+CMGS=\"+2\""}}));
}

TEST(SmsDialogue, AnswerLinesAreMatchedWhole) {
  EXPECT_TRUE(HasOkLine("\r\nOK\r\n"));
  EXPECT_TRUE(HasOkLine("AT\r\r\nOK\r\n"));
  EXPECT_FALSE(HasOkLine("\r\nOK"));  // not finished yet
  EXPECT_FALSE(HasOkLine("NOK\r\n"));
  EXPECT_TRUE(HasErrorLine("\r\n+CMS ERROR: 304\r\n"));
  EXPECT_TRUE(HasErrorLine("\r\n+CME ERROR: SIM busy\r\n"));
  EXPECT_FALSE(HasErrorLine("router ERROR x\r\n"));
  EXPECT_TRUE(HasPrompt("\r\n> "));
  EXPECT_FALSE(HasPrompt("a>b"));
}

TEST(SmsDialogue, ConnectionFollowsTheHostNotThePort) {
  Harness h;
  SimModem& a = h.Add("10.0.0.5", "2000");
  h.Add("10.0.0.5", "2001");
  SimModem& b = h.Add("10.0.0.6", "2000", SimModemMode{.CmsErrors = 1});
  h.Queue("one", "+1", "10.0.0.5", "2000");
  h.Queue("two", "+2", "10.0.0.5", "2001");  // same host: the open connection
  h.Queue("three", "+3", "10.0.0.6", "2000");
  h.RunDry();
  EXPECT_EQ(h.connections, (std::vector<std::string>{"10.0.0.5:2000", "10.0.0.6:2000"}));
  EXPECT_EQ(a.Sent.size(), 2u);
  // The new host starts with CMGS; its ERROR leads to the full initialisation.
  EXPECT_EQ(b.Commands, Concat({{"AT+CMGS=\"+3\""}, kInit, {"AT+CMGS=\"+3\""}}));
  ASSERT_EQ(b.Sent.size(), 1u);
  EXPECT_TRUE(h.log.empty());
}

// Before the text a lost connection costs one attempt; after it the text is
// never given again.
TEST(SmsDialogue, PeerClosingMidDialogue) {
  {
    Harness h;  // closed at CMGS: reconnect, initialise, second attempt succeeds
    SimModem& m = h.Add("10.0.0.5", "2000", {}, 6);
    h.Queue("alert", "+1", "10.0.0.5", "2000");
    h.RunDry();
    EXPECT_TRUE(h.log.empty());
    EXPECT_EQ(h.connections.size(), 2u);
    EXPECT_EQ(m.Cancelled, 1);  // the half-open text entry was ended by ESC
    ASSERT_EQ(m.Sent.size(), 1u);
  }
  {
    Harness h;  // closes at every "AT": bounded by the four "AT" commands
    h.Add("10.0.0.5", "2000", {}, 1);
    h.Queue("alert", "+1", "10.0.0.5", "2000");
    int guard = 0;
    while (!h.ring.Empty() && guard++ < 2000) {
      h.Turn();
      auto& m = h.modems["10.0.0.5:2000"];
      if (m.closeAfterCommands == 0) m.closeAfterCommands = static_cast<int>(m.sim.Commands.size()) + 1;
    }
    EXPECT_EQ(h.log, std::vector<std::string>{
                         "Error by sending of SMS(AT-NAK) : IP=10.0.0.5 Port=2000 Num=+1"});
    EXPECT_LE(h.connections.size(), 6u);
  }
  {
    Harness h;  // takes the text, closes without an answer: given once, then NOT-OK
    h.Add("10.0.0.5", "2000", SimModemMode{.NoFinalAnswer = true});
    h.modems["10.0.0.5:2000"].closeAfterText = true;
    SimModem& next = h.Add("10.0.0.6", "2000");
    h.Queue("alert", "+1", "10.0.0.5", "2000");
    h.Queue("next", "+2", "10.0.0.6", "2000");
    h.RunDry();
    EXPECT_EQ(h.log, std::vector<std::string>{
                         "Error by sending of SMS(NOT-OK) : IP=10.0.0.5 Port=2000 Num=+1"});
    EXPECT_EQ(h.connections, (std::vector<std::string>{"10.0.0.5:2000", "10.0.0.6:2000"}));
    EXPECT_EQ(h.modems["10.0.0.5:2000"].sim.Sent.size(), 1u);
    ASSERT_EQ(next.Sent.size(), 1u);
    EXPECT_EQ(h.d.SendRetries, 1);
    // The unanswered text may still be gathering: ESC goes before the next
    // message's first command.
    ASSERT_EQ(h.bytes.size(), 2u);
    EXPECT_EQ(h.bytes[1].rfind("\x1b" "AT+CMGS=\"+2\"\r\n", 0), 0u) << h.bytes[1];
  }
  {
    Harness h;  // answers the text "OK", then closes: sent once, not retried
    h.Add("10.0.0.5", "2000");
    h.modems["10.0.0.5:2000"].closeAfterText = true;
    h.Queue("alert", "+1", "10.0.0.5", "2000");
    h.RunDry();
    EXPECT_TRUE(h.log.empty());
    EXPECT_EQ(h.connections.size(), 1u);
    EXPECT_EQ(h.modems["10.0.0.5:2000"].sim.Sent.size(), 1u);
    EXPECT_EQ(h.d.SendRetries, 1);
  }
}

}  // namespace
