// The SMTP transfer against a real server (aiosmtpd on loopback).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/clock.h"
#include "common/events_cfg.h"
#include "notify/smtp_client.h"
#include "support/smtp_recorder.h"
#include "support/test_env.h"

namespace {

using notify::TSmtpClient;
using notify::TSmtpMessage;
using testsupport::SmtpRecorder;

TSmtpMessage Msg(int port, std::string to) {
  TSmtpMessage m;
  m.Host = "127.0.0.1";
  m.Port = port;
  m.From = "veltrane@example.org";
  m.To = std::move(to);
  m.Subject = "Router down";
  m.Body = "first line";
  return m;
}

std::vector<std::string> HeaderLines(const std::string& data) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t e = data.find("\r\n", pos);
    if (e == std::string::npos || e == pos) break;
    out.push_back(data.substr(pos, e - pos));
    pos = e + 2;
  }
  return out;
}

TEST(SmtpClient, HeadersInOrderTwoRecipientsAndCrLfBody) {
  SmtpRecorder smtp;
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();
  common::SetWallClockForTest([] { return testsupport::FixedNoon(); });
  TSmtpMessage m = Msg(smtp.Port(), " a@example.org , ,b@example.org ");
  m.Body = notify::ExpandNewlines("Device down.\\nSecond line\nthird\r\n.leading dot");
  m.ExtraHeaders = {"X-Extra: 1"};
  TSmtpClient c;
  std::string err;
  ASSERT_TRUE(c.Send(m, err)) << err;
  common::SetWallClockForTest({});

  ASSERT_TRUE(smtp.WaitForMessages(1));
  auto r = smtp.Messages().at(0);
  EXPECT_EQ(r.MailFrom, "veltrane@example.org");
  EXPECT_EQ(r.Rcpts, (std::vector<std::string>{"a@example.org", "b@example.org"}));
  auto h = HeaderLines(r.Data);
  ASSERT_EQ(h.size(), 7u) << r.Data;
  EXPECT_EQ(h[0], "Content-Type: text/plain;charset=\"ISO-8859-2\"");
  EXPECT_EQ(h[1], "From: veltrane@example.org");
  EXPECT_EQ(h[2], "To:  a@example.org , ,b@example.org ");
  EXPECT_EQ(h[3], "Date: " + notify::Rfc822Date(testsupport::FixedNoon()));
  EXPECT_EQ(h[3].substr(0, 28), "Date: Tue, 05 Mar 2024 12:00");
  EXPECT_EQ(h[4], "Subject: Router down");
  EXPECT_EQ(h[5].rfind("X-mailer: ", 0), 0u);
  EXPECT_EQ(h[6], "X-Extra: 1");
  // Every line break of the body arrives as CR LF; the server undoes dot-stuffing.
  EXPECT_NE(r.Data.find("\r\n\r\nDevice down.\r\nSecond line\r\nthird\r\n.leading dot\r\n"),
            std::string::npos)
      << r.Data;
  EXPECT_EQ(r.Data.find("\n\n"), std::string::npos);
}

TEST(SmtpClient, RefusedRecipientFailsAndTheSameClientSendsTheNext) {
  SmtpRecorder smtp({"--refuse", "gone@example.org"});
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();
  TSmtpClient c;
  std::string err;
  EXPECT_FALSE(c.Send(Msg(smtp.Port(), "gone@example.org"), err));
  EXPECT_NE(err.find("550"), std::string::npos) << err;
  ASSERT_TRUE(c.Send(Msg(smtp.Port(), "ok@example.org"), err)) << err;
  ASSERT_TRUE(smtp.WaitForMessages(1));
  auto msgs = smtp.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Rcpts, std::vector<std::string>{"ok@example.org"});
}

TEST(SmtpClient, LoginOnlyWithUserAndNoPasswordInErrors) {
  SmtpRecorder smtp({"--auth", "alerts:s3cret-pw"});
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();
  TSmtpClient c;
  std::string err;
  TSmtpMessage m = Msg(smtp.Port(), "ops@example.org");
  EXPECT_FALSE(c.Send(m, err)) << "no login without a user";
  m.User = "alerts";
  m.Password = "wrong-pw";
  EXPECT_FALSE(c.Send(m, err));
  EXPECT_EQ(err.find("wrong-pw"), std::string::npos) << err;
  m.Password = "s3cret-pw";
  ASSERT_TRUE(c.Send(m, err)) << err;
  ASSERT_TRUE(smtp.WaitForMessages(1));
  EXPECT_EQ(smtp.Messages().size(), 1u);
}

TEST(SmtpClient, InjectionAttemptsNeverReachTheServerAsCommandsOrHeaders) {
  SmtpRecorder smtp;
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();
  TSmtpClient c;
  std::string err;
  struct Case {
    const char* what;
    TSmtpMessage m;
  };
  std::vector<Case> refused = {
      {"CR LF in a recipient", Msg(smtp.Port(), "a@example.org\r\nRCPT TO:<evil@example.org>")},
      {"blank in a recipient", Msg(smtp.Port(), "a@example.org b@example.org")},
      {"no recipient", Msg(smtp.Port(), " , ")},
  };
  refused.push_back({"CR LF in the sender", Msg(smtp.Port(), "a@example.org")});
  refused.back().m.From = "x@example.org>\r\nRCPT TO:<evil@example.org";
  refused.push_back({"host with a path", Msg(smtp.Port(), "a@example.org")});
  refused.back().m.Host = "127.0.0.1/x";
  refused.push_back({"host with credentials", Msg(smtp.Port(), "a@example.org")});
  refused.back().m.Host = "u:p@127.0.0.1";
  for (const auto& k : refused) {
    EXPECT_FALSE(c.Send(k.m, err)) << k.what;
    EXPECT_FALSE(err.empty()) << k.what;
  }

  // Header values: CR LF becomes a blank, so no header can be added.
  TSmtpMessage m = Msg(smtp.Port(), "a@example.org");
  m.Subject = "Down\r\nBcc: evil@example.org";
  ASSERT_TRUE(c.Send(m, err)) << err;
  ASSERT_TRUE(smtp.WaitForMessages(1));
  auto msgs = smtp.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Rcpts, std::vector<std::string>{"a@example.org"});
  auto h = HeaderLines(msgs[0].Data);
  ASSERT_GE(h.size(), 5u);
  EXPECT_EQ(h[4], "Subject: Down  Bcc: evil@example.org");
}

// A relay offering STARTTLS with a self-signed certificate for another name
// (as a stock mail server does) gets the message encrypted, also with a login.
TEST(SmtpClient, StartTlsWithAnUnverifiableCertificateDelivers) {
  SmtpRecorder smtp({"--tls", "--auth", "alerts:s3cret-pw"});
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();
  TSmtpClient c;
  std::string err;
  TSmtpMessage m = Msg(smtp.Port(), "ops@example.org");
  m.User = "alerts";
  m.Password = "s3cret-pw";
  ASSERT_TRUE(c.Send(m, err)) << err;
  ASSERT_TRUE(smtp.WaitForMessages(1));
  EXPECT_TRUE(smtp.Messages()[0].Tls);
  EXPECT_EQ(smtp.AuthAttempts(), std::vector<std::string>{"AUTH tls"});

  SmtpRecorder noLogin({"--tls"});
  ASSERT_TRUE(noLogin.Ok()) << noLogin.Error();
  ASSERT_TRUE(c.Send(Msg(noLogin.Port(), "ops@example.org"), err)) << err;
  ASSERT_TRUE(noLogin.WaitForMessages(1));
  EXPECT_TRUE(noLogin.Messages()[0].Tls);
}

// A handshake that fails after STARTTLS was accepted: the message goes again
// in plain text, once, and always without the login, even when one is
// given, so the password never crosses in clear; a relay that insists on
// the login then refuses it.
TEST(SmtpClient, FailedTlsHandshakeFallsBackToPlainWithoutTheLogin) {
  SmtpRecorder smtp({"--tls-broken"});
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();
  TSmtpClient c;
  std::string err;
  ASSERT_TRUE(c.Send(Msg(smtp.Port(), "ops@example.org"), err)) << err;
  ASSERT_TRUE(smtp.WaitForMessages(1));
  // The next message tries STARTTLS again and also arrives.
  ASSERT_TRUE(c.Send(Msg(smtp.Port(), "ops2@example.org"), err)) << err;
  ASSERT_TRUE(smtp.WaitForMessages(2));
  // A login is configured but the relay takes mail without one: the alert
  // arrives, and the password never crossed in clear.
  TSmtpMessage withUser = Msg(smtp.Port(), "ops3@example.org");
  withUser.User = "alerts";
  withUser.Password = "s3cret-pw";
  ASSERT_TRUE(c.Send(withUser, err)) << err;
  ASSERT_TRUE(smtp.WaitForMessages(3));
  auto msgs = smtp.Messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_FALSE(msgs[0].Tls);
  EXPECT_EQ(msgs[1].Rcpts, std::vector<std::string>{"ops2@example.org"});
  EXPECT_EQ(msgs[2].Rcpts, std::vector<std::string>{"ops3@example.org"});
  EXPECT_TRUE(smtp.AuthAttempts().empty());
  // No plain connection was kept for a later message: each one offered
  // STARTTLS again.
  EXPECT_EQ(smtp.StartTlsCount(), 3u);

  // A relay that insists on the login refuses the plain transfer; the
  // reason names the failed STARTTLS and never the password.
  SmtpRecorder withLogin({"--tls-broken", "--auth", "alerts:s3cret-pw"});
  ASSERT_TRUE(withLogin.Ok()) << withLogin.Error();
  TSmtpMessage m = Msg(withLogin.Port(), "ops@example.org");
  m.User = "alerts";
  m.Password = "s3cret-pw";
  EXPECT_FALSE(c.Send(m, err));
  EXPECT_NE(err.find("STARTTLS failed"), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cret-pw"), std::string::npos) << err;
  EXPECT_TRUE(withLogin.AuthAttempts().empty());
  EXPECT_TRUE(withLogin.Messages().empty());
}

// A handshake that fails late leaves the plain transfer only what is left
// of the total time-out: one mail never holds the sender (and a stop) for
// twice that time.
TEST(SmtpClient, PlainFallbackGetsWhatIsLeftOfTheTotalTimeout) {
  SmtpRecorder smtp({"--tls-broken", "--tls-broken-after", "2000", "--hang-mail"});
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();
  TSmtpClient c;
  c.SetTimeouts(5000, 3000);
  std::string err;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.Send(Msg(smtp.Port(), "ops@example.org"), err));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start).count();
  EXPECT_NE(err.find("after STARTTLS failed"), std::string::npos) << err;
  EXPECT_GE(took, 2000);
  EXPECT_LT(took, 4000) << "the plain transfer had more than what was left";
}

// A relay that stalls on a connection kept from the previous mail: the
// time-out is the exchange's, not a connect's.
TEST(SmtpClient, AStallOnAKeptConnectionIsNotCalledAConnectTimeOut) {
  SmtpRecorder smtp({"--hang-mail-after", "1"});
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();
  TSmtpClient c;
  c.SetTimeouts(1000, 1500);
  std::string err;
  ASSERT_TRUE(c.Send(Msg(smtp.Port(), "ops@example.org"), err)) << err;
  EXPECT_FALSE(c.Send(Msg(smtp.Port(), "ops@example.org"), err));
  EXPECT_NE(err.find("imed out"), std::string::npos) << err;
  EXPECT_EQ(err.find("connect timed out"), std::string::npos) << err;
}

// The relay's name is looked up before libcurl runs and handed to it, so
// libcurl never asks the resolver itself. Should it ever, its threaded
// resolver keeps that lookup from holding a stop for as long as the
// system's resolver takes.
TEST(SmtpClient, LibcurlHasTheThreadedResolver) {
  EXPECT_NE(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS, 0);
}

TEST(SmtpClient, SilentServerEndsWithinTheTimeout) {
  testsupport::SilentTcpServer silent;
  ASSERT_GT(silent.Port(), 0);
  TSmtpClient c;
  c.SetTimeouts(500, 1500);
  std::string err;
  EXPECT_FALSE(c.Send(Msg(silent.Port(), "a@example.org"), err));
  EXPECT_FALSE(err.empty());

  // A raised abort flag ends the transfer well before a long total time-out.
  std::atomic<bool> stop{true};
  c.SetTimeouts(60000, 60000);
  c.SetAbortFlag(&stop);
  EXPECT_FALSE(c.Send(Msg(silent.Port(), "a@example.org"), err));
  EXPECT_NE(err.find("aborted"), std::string::npos) << err;
}

TEST(SmtpClient, Helpers) {
  for (auto [text, port] : std::vector<std::pair<const char*, int>>{
           {"587", 587}, {"", 25}, {"0", 25}, {"65536", 25}, {"-25", 25}, {"2x", 25}, {"65535", 65535}})
    EXPECT_EQ(common::SmtpPortNumber(text), port) << text;
  EXPECT_EQ(notify::ExpandNewlines("a\\nb\\\\nc\\"), "a\r\nb\\\r\nc\\");
  EXPECT_EQ(notify::SplitRecipients(" a@x ,b@y,, ,"), (std::vector<std::string>{"a@x", "b@y"}));
  for (const char* ok : {"mail.example.org", "127.0.0.1", "::1", "smtp_relay", "localhost"})
    EXPECT_TRUE(notify::IsPlainHost(ok)) << ok;
  for (const char* bad : {"", "a b", "-x", "h:25", "h/p", "u@h", "h\r\n", "[::1]"})
    EXPECT_FALSE(notify::IsPlainHost(bad)) << bad;
}

}  // namespace
