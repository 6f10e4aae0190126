// The watchdog's alert mail: its ring and its sender thread against a real
// SMTP server (aiosmtpd on loopback).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/smtp_recorder.h"
#include "watchdog/watch_config.h"
#include "watchdog/watch_mail.h"

namespace {

using testsupport::SmtpRecorder;

void UseServer(int port) {
  watchkpx::TEventsCfg cfg;
  cfg.SmtpHostname = "127.0.0.1";
  cfg.SmtpPort = std::to_string(port);
  cfg.SmtpFrom = "watchkpx@example.org";
  cfg.SmtpSub = "Watchdog";
  cfg.SmtpDest = "ops@example.org";
  watchkpx::SetEventsCfg(cfg);
}

// A sender thread on the one ring, with bounds a test can wait for.
struct Sender {
  watchkpx::TMailThread t;
  Sender(int maxTries, int pauseMs) {
    watchkpx::MailQueue.Reset();
    t.MaxTries = maxTries;
    t.RetryPauseMs = pauseMs;
    t.Start();
  }
  ~Sender() {
    t.RequestStop();
    t.Join();
    watchkpx::MailQueue.Reset();
  }
};

TEST(WatchMail, EmptyRecipientIsNeverQueued) {
  watchkpx::MailQueue.Reset();
  EXPECT_FALSE(watchkpx::QueueWatchMail("Start watchkpx, 1.sqlsel OK", ""));
  EXPECT_TRUE(watchkpx::MailQueue.Empty());
  EXPECT_TRUE(watchkpx::QueueWatchMail("", "ops@example.org"));  // the body is not looked at
  EXPECT_EQ(watchkpx::MailQueue.Waiting(), 1);
  watchkpx::MailQueue.Reset();
}

// A stock relay: STARTTLS offered with a self-signed certificate for another name.
TEST(WatchMail, RelayWithASelfSignedCertificateGetsTheMail) {
  SmtpRecorder smtp({"--tls"});
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();
  UseServer(smtp.Port());
  Sender s(2, 0);
  ASSERT_TRUE(watchkpx::QueueWatchMail("time_diff=700\\nsecond line", "ops@example.org"));
  ASSERT_TRUE(smtp.WaitForMessages(1));
  auto msgs = smtp.Messages();
  EXPECT_TRUE(msgs[0].Tls);
  EXPECT_EQ(msgs[0].MailFrom, "watchkpx@example.org");
  EXPECT_NE(msgs[0].Data.find("\r\n\r\ntime_diff=700\r\nsecond line\r\n"), std::string::npos)
      << msgs[0].Data;
}

// A refused mail holds the ring for exactly its tries, then is dropped and
// the mail behind it goes out.
TEST(WatchMail, RefusedMailIsTriedBoundedTimesThenDropped) {
  SmtpRecorder smtp({"--refuse", "gone@example.org"});
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();
  UseServer(smtp.Port());
  Sender s(3, 0);
  ASSERT_TRUE(watchkpx::QueueWatchMail("refused", "gone@example.org"));
  ASSERT_TRUE(watchkpx::QueueWatchMail("next", "ops@example.org"));
  ASSERT_TRUE(smtp.WaitForMessages(1));
  auto msgs = smtp.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Rcpts, std::vector<std::string>{"ops@example.org"});
  EXPECT_EQ(smtp.RefusedRcpts(), std::vector<std::string>(3, "gone@example.org"));
}

}  // namespace
