// The mail sender against a real SMTP server (aiosmtpd), turn by turn.
#include <gtest/gtest.h>

#include "common/events_cfg.h"
#include "notify/mail_thread.h"
#include "support/sim_modem.h"
#include "support/smtp_recorder.h"
#include "support/test_env.h"

namespace {

using namespace veltrane;

TDefVyslZpravaMail Mail(int port, std::string to, std::string body) {
  TDefVyslZpravaMail m;
  m.Body = std::move(body);
  m.MailTo = std::move(to);
  m.Host = "127.0.0.1";
  m.Port = static_cast<uint16_t>(port);
  m.MailFrom = "veltrane@example.org";
  m.Subject = "Alert";
  m.Password = "pw-never-logged";
  return m;
}

TEST(MailThread, SendsEachMessageOnceAndLogsTheOutcome) {
  testsupport::TempRoot root;
  testsupport::SmtpRecorder smtp({"--refuse", "gone@example.org"});
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();
  TMessageRing<TDefVyslZpravaMail> ring;
  TMailThread t(ring, /*startThread=*/false);

  for (bool logEnabled : {true, false}) {
    SCOPED_TRACE(logEnabled);
    common::LogEmailSmsEnabled.store(logEnabled);
    ASSERT_TRUE(ring.Push(Mail(smtp.Port(), "gone@example.org", "Device A down\\nat noon")));
    ASSERT_TRUE(ring.Push(Mail(smtp.Port(), "ops@example.org, boss@example.org",
                               "Device B down\\nsecond line")));
    t.Step();  // refused: logged, dropped, not tried again
    EXPECT_EQ(ring.Waiting(), 1);
    EXPECT_EQ(t.State, 0);
    t.Step();
    EXPECT_TRUE(ring.Empty());
    t.Step();  // nothing left
  }
  common::LogEmailSmsEnabled.store(false);

  ASSERT_TRUE(smtp.WaitForMessages(2));
  auto msgs = smtp.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Rcpts, (std::vector<std::string>{"ops@example.org", "boss@example.org"}));
  EXPECT_NE(msgs[0].Data.find("\r\n\r\nDevice B down\r\nsecond line\r\n"), std::string::npos)
      << msgs[0].Data;

  auto log = root.LogLines("sms_email.log");
  ASSERT_EQ(log.size(), 5u) << testing::PrintToString(log);
  EXPECT_EQ(log[0], "Error by sending e-mail gone@example.org, Device A down\\nat noon");
  EXPECT_EQ(log[1].rfind("SMTP: ", 0), 0u);
  EXPECT_NE(log[1].find("550"), std::string::npos) << log[1];
  EXPECT_EQ(log[2], "Sending e-mail ops@example.org, boss@example.org, Device B down\\nsecond line");
  EXPECT_EQ(log[3], "Error by sending e-mail gone@example.org, Device A down\\nat noon");
  for (const auto& l : log) EXPECT_EQ(l.find("pw-never-logged"), std::string::npos) << l;
}

// A relay offering STARTTLS with a self-signed certificate (a stock mail
// server) gets the alert, with the login of the entry, and it is logged as sent.
TEST(MailThread, RelayWithASelfSignedCertificateGetsTheAlert) {
  testsupport::TempRoot root;
  testsupport::SmtpRecorder smtp({"--tls", "--auth", "alerts:pw-never-logged"});
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();
  TMessageRing<TDefVyslZpravaMail> ring;
  TMailThread t(ring, /*startThread=*/false);
  common::LogEmailSmsEnabled.store(true);
  TDefVyslZpravaMail m = Mail(smtp.Port(), "ops@example.org", "Device A down");
  m.User = "alerts";
  ASSERT_TRUE(ring.Push(m));
  t.Step();
  common::LogEmailSmsEnabled.store(false);
  EXPECT_TRUE(ring.Empty());
  ASSERT_TRUE(smtp.WaitForMessages(1));
  EXPECT_TRUE(smtp.Messages()[0].Tls);
  EXPECT_EQ(root.LogLines("sms_email.log"),
            std::vector<std::string>{"Sending e-mail ops@example.org, Device A down"});
}

// A relay that refuses the connection: the line after the failure says so,
// which libcurl's own text ("Couldn't connect to server") does not.
TEST(MailThread, RefusedConnectionIsLoggedWithItsReason) {
  testsupport::TempRoot root;
  int closedPort = 0;
  {
    testsupport::SimModemServer gone;  // a port nobody listens on any more
    ASSERT_TRUE(gone.Ok());
    closedPort = gone.Port();
  }
  TMessageRing<TDefVyslZpravaMail> ring;
  TMailThread t(ring, /*startThread=*/false);
  ASSERT_TRUE(ring.Push(Mail(closedPort, "ops@example.org", "Device A down")));
  t.Step();
  auto log = root.LogLines("sms_email.log");
  ASSERT_EQ(log.size(), 2u) << testing::PrintToString(log);
  EXPECT_EQ(log[0], "Error by sending e-mail ops@example.org, Device A down");
  EXPECT_EQ(log[1].rfind("SMTP: ", 0), 0u);
  EXPECT_NE(log[1].find("(connection refused)"), std::string::npos) << log[1];
}

TEST(MailThread, ThreadEmptiesTheRingAndStopsPromptly) {
  testsupport::TempRoot root;
  testsupport::SmtpRecorder smtp;
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();
  TMessageRing<TDefVyslZpravaMail> ring;
  {
    TMailThread t(ring);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(ring.Push(Mail(smtp.Port(), "a@example.org", "n" + std::to_string(i))));
    EXPECT_TRUE(smtp.WaitForMessages(5));
  }
  EXPECT_TRUE(ring.Empty());
  auto msgs = smtp.Messages();
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_NE(msgs[4].Data.find("\r\n\r\nn4\r\n"), std::string::npos);

  // A stop during a transfer to a server that never answers ends the wait.
  testsupport::SilentTcpServer silent;
  TMailThread t(ring);
  t.Client.SetTimeouts(600000, 600000);
  ASSERT_TRUE(ring.Push(Mail(silent.Port(), "a@example.org", "stuck")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return silent.HasPendingConnection(); }, 10000));
  t.Stop();
  EXPECT_TRUE(ring.Empty());
}

}  // namespace
