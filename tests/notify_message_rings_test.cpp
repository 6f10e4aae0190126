// The two message rings and their enqueue operations.
#include <gtest/gtest.h>

#include "notify/message_rings.h"
#include "support/test_env.h"

namespace {

using namespace veltrane;

TDefVyslZpravaMail Mail(std::string body, std::string to, std::string host) {
  TDefVyslZpravaMail m;
  m.Body = std::move(body);
  m.MailTo = std::move(to);
  m.Host = std::move(host);
  return m;
}

TEST(MessageRings, SmsKeepsOrderReplacesBackslashesAndWrapsAfter199) {
  testsupport::TempRoot root;
  SmsQueue.Reset();
  ASSERT_TRUE(AddSms("C:\\data\\x", "+1", "10.0.0.1", "2000"));
  ASSERT_TRUE(AddSms("two", "+1", "10.0.0.1", "2000"));
  ASSERT_TRUE(AddSms("three", "+1", "10.0.0.1", "2000"));
  EXPECT_EQ(SmsQueue.Entries[0].Text, "C:/data/x");
  EXPECT_EQ(SmsQueue.Entries[2].Text, "three");
  EXPECT_EQ(SmsQueue.Waiting(), 3);

  // Fill to 199 waiting: the next one is refused and the 199 stay intact.
  for (int i = 3; i < 199; ++i) ASSERT_TRUE(AddSms(std::to_string(i), "+1", "h", "1")) << i;
  EXPECT_EQ(SmsQueue.Waiting(), 199);
  EXPECT_FALSE(AddSms("overflow", "+1", "h", "1"));
  EXPECT_EQ(SmsQueue.Entries[198].Text, "198");
  EXPECT_EQ(SmsQueue.Entries[199].Text, "");
  // The sender finishes one: the next goes to index 199, the one after to 0.
  SmsQueue.Pop();
  ASSERT_TRUE(AddSms("at 199", "+1", "h", "1"));
  EXPECT_FALSE(AddSms("full again", "+1", "h", "1"));
  SmsQueue.Pop();
  ASSERT_TRUE(AddSms("at 0", "+1", "h", "1"));
  EXPECT_EQ(SmsQueue.Entries[199].Text, "at 199");
  EXPECT_EQ(SmsQueue.Entries[0].Text, "at 0");
  EXPECT_EQ(SmsQueue.In.load(), 1);
  EXPECT_TRUE(root.LogLines("sms_email.log").empty());
  SmsQueue.Reset();
}

TEST(MessageRings, SmsWithABadNumberIsDroppedAsDoneWithALine) {
  testsupport::TempRoot root;
  SmsQueue.Reset();
  EXPECT_TRUE(AddSms("x", "+42\"\r\nATD1", "10.0.0.1", "2000"));
  EXPECT_TRUE(AddSms("x", "", "10.0.0.1", "2000"));
  EXPECT_TRUE(SmsQueue.Empty());
  EXPECT_EQ(root.LogLines("sms_email.log"),
            (std::vector<std::string>{
                "Error by sending of SMS(bad number) : IP=10.0.0.1 Port=2000 Num=+42\"\\x0D\\x0AATD1",
                "Error by sending of SMS(bad number) : IP=10.0.0.1 Port=2000 Num="}));
}

// One rule for every SMS number (alerts and the control port's send_sms):
// what it refuses never reaches a modem.
TEST(MessageRings, DialableNumbers) {
  testsupport::TempRoot root;
  const std::pair<const char*, bool> cases[] = {
      {"600111222", true},
      {"+420600111222", true},
      {"*100#", true},
      {"+420*12#3", true},
      {"12345678901234567890", true},    // 20 characters
      {"+12345678901234567890", true},   // 20 after the "+"
      {"123456789012345678901", false},  // 21
      {"", false},
      {"+", false},
      {"42+1", false},  // "+" only in front
      {"++42", false},
      {"+42 0", false},
      {"12a", false},
      {"12\"\r\nATD", false},
  };
  for (auto [number, dialable] : cases) {
    SCOPED_TRACE(number);
    SmsQueue.Reset();
    EXPECT_EQ(IsDialableNumber(number), dialable);
    EXPECT_TRUE(AddSms("x", number, "10.0.0.1", "2000"));
    EXPECT_EQ(SmsQueue.Waiting(), dialable ? 1 : 0);
  }
  SmsQueue.Reset();
}

TEST(MessageRings, MailWithoutContentOrWithNullIsDoneButNotQueued) {
  MailQueue.Reset();
  struct Case {
    TDefVyslZpravaMail m;
    bool queued;
  };
  const Case cases[] = {
      {Mail("body", "a@x", "smtp"), true},
      {Mail("body", "NULL", "smtp"), false},
      {Mail("body", "null", "smtp"), false},
      {Mail("body", "NuLl", "smtp"), false},
      {Mail("body", " NULL", "smtp"), true},  // the word test is on the untrimmed text
      {Mail("body", "   ", "smtp"), false},
      {Mail("body", "a@x", "\t\r\n"), false},
      {Mail("", "a@x", "smtp"), false},
      {Mail("NULL", "a@x", "smtp"), false},
      {Mail("body", "a@x", "null"), false},
  };
  for (const Case& c : cases) {
    int before = MailQueue.Waiting();
    EXPECT_TRUE(AddMail(c.m)) << c.m.Body << "|" << c.m.MailTo << "|" << c.m.Host;
    EXPECT_EQ(MailQueue.Waiting() - before, c.queued ? 1 : 0)
        << c.m.Body << "|" << c.m.MailTo << "|" << c.m.Host;
  }
  // Empty subject, user and password are fine; a full ring refuses.
  while (MailQueue.Waiting() < 199) ASSERT_TRUE(AddMail(Mail("b", "a@x", "smtp")));
  EXPECT_FALSE(AddMail(Mail("b", "a@x", "smtp")));
  EXPECT_TRUE(AddMail(Mail("b", "NULL", "smtp")));  // dropped, so "done" even when full
  MailQueue.Reset();
}

}  // namespace
