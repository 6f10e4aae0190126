// The SMS sender's socket loop against simulated modems over TCP on
// loopback, and the start and stop of both sender threads.
#include <gtest/gtest.h>

#include "notify/mail_thread.h"
#include "notify/sms_thread.h"
#include "support/sim_modem.h"
#include "support/smtp_recorder.h"
#include "support/test_env.h"

namespace {

using namespace veltrane;
using testsupport::SimModemMode;
using testsupport::SimModemServer;

// Short turns keep the time-outs of silent modems to a second or two; an
// awaited answer still has 20 turns of up to 20 ms each to arrive.
constexpr TSmsTiming kFast{.TurnMs = 2, .ReceiveWaitMs = 20, .ConnectTimeoutMs = 2000};

const std::vector<std::string> kInit = {"AT", "ATZ", "AT&f0e0", "AT+CMGF=1", "AT+CMEE=2"};

TDefVyslZprava Sms(const SimModemServer& m, std::string text, std::string number) {
  return TDefVyslZprava{std::move(text), std::move(number), m.Host(), m.PortText()};
}

TEST(SmsThread, SendsOverTcpWhateverTheModemsEchoAndPacketSizes) {
  struct Case {
    const char* name;
    SimModemMode mode;
  };
  const Case cases[] = {{"ok", {}},
                        {"echo on", {.EchoOn = true}},
                        {"split packets", {.SplitPackets = true}},
                        {"echo on, split packets", {.EchoOn = true, .SplitPackets = true}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempRoot root;
    SimModemServer modem(c.mode);
    ASSERT_TRUE(modem.Ok());
    TMessageRing<TDefVyslZprava> ring;
    TSmsMailThread t(ring, kFast);
    ASSERT_TRUE(ring.Push(Sms(modem, "Router 1 down", "+420111")));
    ASSERT_TRUE(ring.Push(Sms(modem, "Router 2 down", "+420222")));
    ASSERT_TRUE(modem.WaitFor([](auto& m) { return m.Sent().size() >= 2; }));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ring.Empty(); }, 10000));
    t.Stop();
    auto commands = modem.Commands();
    std::vector<std::string> want = kInit;
    want.push_back("AT+CMGS=\"+420111\"");
    want.push_back("AT+CMGS=\"+420222\"");
    EXPECT_EQ(commands, want);
    EXPECT_EQ(modem.Sent()[1].Text, "Router 2 down");
    EXPECT_EQ(modem.Connections(), 1);
    EXPECT_EQ(modem.Received()[0].substr(0, 9), "AT\r\nATZ\r\n");
    EXPECT_TRUE(root.LogLines("sms_email.log").empty());
  }
}

TEST(SmsThread, SilentAndRefusedModemsDropTheirMessagesAndTheNextIsSent) {
  testsupport::TempRoot root;
  // Three hosts: a connection is kept for the next message to the same host.
  SimModemServer silent(SimModemMode{.Silent = true}, "127.0.0.1");
  SimModemServer good({}, "127.0.0.2");
  int closedPort = 0;
  {
    SimModemServer gone({}, "127.0.0.3");  // a port nobody listens on any more
    closedPort = gone.Port();
  }
  TMessageRing<TDefVyslZprava> ring;
  TSmsMailThread t(ring, kFast);
  ASSERT_TRUE(ring.Push(Sms(silent, "lost", "+1")));
  ASSERT_TRUE(ring.Push(TDefVyslZprava{"refused", "+2", "127.0.0.3", std::to_string(closedPort)}));
  ASSERT_TRUE(ring.Push(Sms(good, "kept", "+3")));
  ASSERT_TRUE(good.WaitFor([](auto& m) { return m.Sent().size() >= 1; }));
  t.Stop();
  EXPECT_EQ(silent.Commands(), (std::vector<std::string>{"AT", "AT", "AT", "AT"}));
  EXPECT_EQ(root.LogLines("sms_email.log"),
            (std::vector<std::string>{
                "Error by sending of SMS(AT-NAK) : IP=127.0.0.1 Port=" + silent.PortText() + " Num=+1",
                "Error by sending of SMS(AT-NAK) : IP=127.0.0.3 Port=" + std::to_string(closedPort) +
                    " Num=+2",
                "SMS: no connection to 127.0.0.3:" + std::to_string(closedPort) +
                    ": connection refused"}));
  EXPECT_EQ(good.Sent()[0].Text, "kept");
}

// A modem that closes part-way, and a second host behind it. Closed at its
// "AT+CMGS=", the text has not gone out: a new connection, the
// initialisation, the second attempt. Closed after taking the text without
// an answer, it gets the text once: no new connection, the NOT-OK line.
TEST(SmsThread, PeerClosingMidDialogueAndTwoHosts) {
  struct Case {
    SimModemMode mode;
    int connections;
    bool notOkLine;
  };
  const Case cases[] = {
      {SimModemMode{.CloseAfterCommands = 6}, 2, false},
      {SimModemMode{.CloseAfterText = true}, 1, true},
  };
  for (const Case& c : cases) {
    testsupport::TempRoot root;
    SimModemServer closing(c.mode, "127.0.0.1");
    SimModemServer other({}, "127.0.0.2");
    ASSERT_TRUE(closing.Ok() && other.Ok());
    TMessageRing<TDefVyslZprava> ring;
    TSmsMailThread t(ring, kFast);
    ASSERT_TRUE(ring.Push(Sms(closing, "first", "+1")));
    ASSERT_TRUE(ring.Push(Sms(other, "second", "+2")));
    ASSERT_TRUE(other.WaitFor([](auto& m) { return m.Sent().size() >= 1; }));
    t.Stop();
    EXPECT_EQ(closing.Connections(), c.connections) << c.connections;
    ASSERT_EQ(closing.Sent().size(), 1u);
    EXPECT_EQ(closing.Sent()[0].Text, "first");
    // The other host starts with "AT+CMGS=" on its own connection.
    EXPECT_EQ(other.Commands(), std::vector<std::string>{"AT+CMGS=\"+2\""});
    std::vector<std::string> expected;
    if (c.notOkLine)
      expected.push_back("Error by sending of SMS(NOT-OK) : IP=127.0.0.1 Port=" + closing.PortText() +
                         " Num=+1");
    EXPECT_EQ(root.LogLines("sms_email.log"), expected);
  }
}

TEST(SenderThreads, StartEmptiesTheRingsAndBothSendersDeliver) {
  testsupport::TempRoot root;
  testsupport::SmtpRecorder smtp;
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();
  SimModemServer modem;
  ASSERT_TRUE(AddSms("left over", "+9", modem.Host(), modem.PortText()));
  StartSmsMailThreads();
  EXPECT_TRUE(SmsQueue.Empty());
  ASSERT_TRUE(AddSms("Router down", "+420111", modem.Host(), modem.PortText()));
  TDefVyslZpravaMail m;
  m.Body = "Router down";
  m.MailTo = "ops@example.org";
  m.Host = "127.0.0.1";
  m.Port = static_cast<uint16_t>(smtp.Port());
  m.MailFrom = "veltrane@example.org";
  ASSERT_TRUE(AddMail(m));
  EXPECT_TRUE(smtp.WaitForMessages(1));
  EXPECT_TRUE(modem.WaitFor([](auto& s) { return s.Sent().size() >= 1; }));
  StopSmsMailThreads();
  auto sent = modem.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Text, "Router down");
  EXPECT_EQ(smtp.Messages().size(), 1u);
}

}  // namespace
