// The modem and mail connections against the real resolver of the C library
// while name servers do not answer. Each test here runs the test program
// again in new user, mount and network namespaces, where /etc/resolv.conf
// names two DNS servers on loopback, with the resolver's default options
// (5 s per server, two rounds):
//   127.0.0.1  takes every query and never answers: a name server that is down;
//   127.0.0.2  answers A queries for names under ok.test with 127.0.0.1 (other
//              types with no record), says "no such name" for any other name,
//              and never answers names under silent.test; a test can silence
//              it too.
// So a name under ok.test is found after about 5 s, once the resolver has
// given up on the first server; no server ever answers a name under
// silent.test, and the resolver itself gives that up only after 20 s.
// /etc/hosts is the sandbox's own too: localhost, and dual.hosts.test with
// ::1 and 127.0.0.1, not the machine's own name; tests may add lines.
// The tests that run inside are registered only there (ResolverSandbox.*);
// the StuckResolver tests outside start them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/events_cfg.h"
#include "common/host_lookup.h"
#include "common/tcp_socket.h"
#include "notify/mail_thread.h"
#include "notify/sms_thread.h"
#include "notify/smtp_client.h"
#include "support/sim_modem.h"
#include "support/smtp_recorder.h"
#include "support/test_env.h"

extern char** environ;

namespace {

constexpr const char* kSandboxVar = "QUORVEL_RESOLVER_SANDBOX";

// ---------------------------------------------------------------------------
// Inside the namespaces.

enum { kSilentServer = 0, kAnsweringServer = 1 };
constexpr int kTypeA = 1;

// The two DNS servers, served by one thread. Every query is counted by
// server, name and type.
class TDnsServers {
 public:
  bool Start(std::string& why) {
    const char* addrs[2] = {"127.0.0.1", "127.0.0.2"};
    for (int i = 0; i < 2; ++i) {
      fds_[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      ::inet_pton(AF_INET, addrs[i], &a.sin_addr);
      if (fds_[i] < 0 || ::bind(fds_[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        why = std::string("bind udp ") + addrs[i] + ":53: " + std::strerror(errno);
        return false;
      }
    }
    std::thread([this] { Run(); }).detach();
    return true;
  }

  int Asked(int server, const std::string& name, int type = kTypeA) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = counts_.find({server, name, type});
    return it == counts_.end() ? 0 : it->second;
  }
  // Queries of any type for the name at either server.
  int AskedAnywhere(const std::string& name) const {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (const auto& [key, count] : counts_)
      if (std::get<1>(key) == name) n += count;
    return n;
  }
  // The second server stops answering (false) or answers again.
  void SetAnswering(bool on) { answering_.store(on); }

  int Total() const {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (const auto& kv : counts_) n += kv.second;
    return n;
  }

 private:
  static bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }

  void Run() {
    for (;;) {
      pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
      if (::poll(p, 2, 1000) <= 0) continue;
      for (int i = 0; i < 2; ++i)
        if (p[i].revents & POLLIN) Serve(i);
    }
  }

  void Serve(int server) {
    unsigned char q[512];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fds_[server], q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 12) return;
    size_t p = 12;
    std::string name;
    for (;;) {
      if (p >= static_cast<size_t>(n)) return;
      size_t len = q[p++];
      if (len == 0) break;
      if ((len & 0xC0) != 0 || p + len > static_cast<size_t>(n)) return;
      if (!name.empty()) name += '.';
      for (size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(q[p + i]));
      p += len;
    }
    if (p + 4 > static_cast<size_t>(n)) return;
    const int type = q[p] * 256 + q[p + 1];
    p += 4;
    {
      std::lock_guard<std::mutex> g(lock_);
      ++counts_[{server, name, type}];
    }
    if (server == kSilentServer || EndsWith(name, ".silent.test") || !answering_.load()) return;

    const bool known = EndsWith(name, ".ok.test");
    const bool answer = known && type == kTypeA;
    std::vector<unsigned char> r(q, q + p);  // header and question
    r[2] = static_cast<unsigned char>(0x84 | (q[2] & 0x01));  // an answer, authoritative, RD kept
    r[3] = known ? 0x80 : 0x83;                               // no error, or no such name
    r[6] = 0;
    r[7] = answer ? 1 : 0;
    r[8] = r[9] = r[10] = r[11] = 0;
    if (answer) {
      const unsigned char rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
      r.insert(r.end(), rr, rr + sizeof rr);
    }
    ::sendto(fds_[server], r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }

  int fds_[2] = {-1, -1};
  std::atomic<bool> answering_{true};
  mutable std::mutex lock_;
  std::map<std::tuple<int, std::string, int>, int> counts_;
};

TDnsServers* g_dns = nullptr;  // never freed: its thread serves until the process ends

// A file of ours with text bind-mounted over target.
bool MountOwnFile(const char* target, const std::string& text, std::string& why) {
  char path[] = "/tmp/quorvel-sandbox-XXXXXX";
  int fd = ::mkstemp(path);
  bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  int mounted = written ? ::mount(path, target, nullptr, MS_BIND, nullptr) : -1;
  if (fd >= 0) ::unlink(path);
  if (!written) return why = std::string("write ") + target, false;
  if (mounted != 0) return why = std::string("bind mount ") + target, false;
  return true;
}

// Loopback up, the DNS servers, /etc/resolv.conf naming them, and /etc/hosts.
bool SetUpSandbox(std::string& why) {
  int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ctl < 0 || ::ioctl(ctl, SIOCGIFFLAGS, &ifr) != 0) return why = "lo flags", false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0) return why = "lo up", false;
  ::close(ctl);

  g_dns = new TDnsServers;
  if (!g_dns->Start(why)) return false;

  // Without the machine's own name, as on a fresh machine: whatever looks
  // it up meets the silent name server, here as everywhere.
  const std::string hosts =
      "127.0.0.1 localhost\n::1 localhost\n::1 dual.hosts.test\n127.0.0.1 dual.hosts.test\n";
  return MountOwnFile("/etc/resolv.conf", "nameserver 127.0.0.1\nnameserver 127.0.0.2\n", why) &&
         MountOwnFile("/etc/hosts", hosts, why);
}

// A line more in the sandbox's /etc/hosts (the mounted file is ours).
void AddHostsLine(const std::string& line) {
  std::ofstream("/etc/hosts", std::ios::app) << line << "\n";
}

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A listening TCP socket on 127.0.0.1 and a free port.
struct TListener {
  explicit TListener(int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(fd, backlog) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~TListener() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  int port = 0;
};

veltrane::TDefVyslZpravaMail Mail(const std::string& host, int port, const std::string& body) {
  veltrane::TDefVyslZpravaMail m;
  m.Host = host;
  m.Port = static_cast<uint16_t>(port);
  m.MailFrom = "veltrane@example.org";
  m.MailTo = "ops@example.org";
  m.Subject = "Alert";
  m.Body = body;
  return m;
}

// What the sender tests meet: a log folder of their own, the simulated modem
// and the SMTP server.
struct TPeers {
  TPeers() { common::LogEmailSmsEnabled.store(false); }
  testsupport::TempRoot root;
  testsupport::SimModemServer modem;
  testsupport::SmtpRecorder smtp;
};

// Room for a loaded machine on the upper bounds of waits that take seconds;
// each fault these bounds catch costs 5 s or more.
constexpr int kSlackMs = 5000;

// A number is never looked up: it connects while no name server answers.
void NumbersAreNeverLookedUp() {
  TListener modem;
  ASSERT_GT(modem.port, 0);
  common::TTcpSocket s;
  EXPECT_TRUE(s.Connect("127.0.0.1", modem.port, 2000)) << s.ConnectFailure();

  testsupport::SmtpRecorder smtp;
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();
  notify::TSmtpClient client;
  std::string err;
  notify::TSmtpMessage m = notify::SmtpMessageOf(Mail("127.0.0.1", smtp.Port(), "numeric"));
  EXPECT_TRUE(client.Send(m, err)) << err;
  m.Host = "::1";
  m.Port = modem.port;  // nothing listens there on IPv6
  EXPECT_FALSE(client.Send(m, err));
  EXPECT_EQ(err.find("name lookup"), std::string::npos) << err;

  EXPECT_TRUE(common::LookupHost("::1", common::ELookupFamily::Any).Ok());
  EXPECT_EQ(common::NameLookupsRunning(), 0);
  EXPECT_EQ(g_dns->Total(), 0);
}

// The first name server is down, the second answers: the SMS reaches the
// modem and the mail the relay, both named by host name.
void SmsAndMailArriveWhenTheFirstNameServerIsDown() {
  TPeers peers;
  auto& [root, modem, smtp] = peers;
  ASSERT_TRUE(modem.Ok());
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();

  veltrane::TMessageRing<veltrane::TDefVyslZprava> smsRing;
  veltrane::TSmsMailThread sms(smsRing);
  veltrane::TMessageRing<veltrane::TDefVyslZpravaMail> mailRing;
  veltrane::TMailThread mail(mailRing);
  ASSERT_TRUE(smsRing.Push({"Router 1 down", "+420111", "modem.ok.test", modem.PortText()}));
  ASSERT_TRUE(mailRing.Push(Mail("relay.ok.test", smtp.Port(), "Router 1 down")));

  const int bound = common::kNameLookupTimeoutMs + kSlackMs;
  EXPECT_TRUE(modem.WaitFor([](auto& m) { return !m.Sent().empty(); }, bound));
  EXPECT_TRUE(smtp.WaitForMessages(1, bound));
  sms.Stop();
  mail.Stop();
  ASSERT_EQ(modem.Sent().size(), 1u);
  EXPECT_EQ(modem.Sent()[0].Text, "Router 1 down");
  EXPECT_TRUE(root.LogLines("sms_email.log").empty())
      << testing::PrintToString(root.LogLines("sms_email.log"));
  // The first server was asked and left unanswered: the answer came through
  // the second. The relay's name was looked up once: libcurl did not look
  // it up again itself.
  EXPECT_EQ(g_dns->Asked(kSilentServer, "modem.ok.test"), 1);
  EXPECT_EQ(g_dns->Asked(kSilentServer, "relay.ok.test"), 1);
  EXPECT_EQ(g_dns->Asked(kAnsweringServer, "relay.ok.test"), 1);
}

size_t LineIndex(const std::vector<std::string>& lines, const std::string& line) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == line) return i;
  return lines.size();
}

// No name server answers: the SMS and the mail thread give up within the
// lookup's bound, log why, and go on with the next message; a stop during
// a lookup is not held for the bound.
void SilentNameServersFreeTheSendersWithinTheBound() {
  TPeers peers;
  auto& [root, modem, smtp] = peers;
  ASSERT_TRUE(modem.Ok());
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();

  veltrane::TMessageRing<veltrane::TDefVyslZprava> smsRing, stopSmsRing;
  veltrane::TMessageRing<veltrane::TDefVyslZpravaMail> mailRing, stopMailRing;
  veltrane::TSmsMailThread sms(smsRing);
  veltrane::TMailThread mail(mailRing);
  auto stopSms = std::make_unique<veltrane::TSmsMailThread>(stopSmsRing);
  auto stopMail = std::make_unique<veltrane::TMailThread>(stopMailRing);
  const auto start = Clock::now();
  ASSERT_TRUE(smsRing.Push({"Router 1 down", "+1", "modem.silent.test", modem.PortText()}));
  ASSERT_TRUE(smsRing.Push({"Router 2 down", "+2", "127.0.0.1", modem.PortText()}));
  ASSERT_TRUE(mailRing.Push(Mail("relay.silent.test", smtp.Port(), "Relay down")));
  ASSERT_TRUE(mailRing.Push(Mail("127.0.0.1", smtp.Port(), "Router 2 down")));
  ASSERT_TRUE(stopSmsRing.Push({"Lost at the stop", "+3", "stop-sms.silent.test", modem.PortText()}));
  ASSERT_TRUE(stopMailRing.Push(Mail("stop-mail.silent.test", smtp.Port(), "Lost at the stop")));

  // Both stopping threads wait for their own lookup (its query shows the
  // caller is in the wait already): a stop ends the wait.
  ASSERT_TRUE(testsupport::WaitUntil(
      [] {
        return g_dns->AskedAnywhere("stop-sms.silent.test") > 0 &&
               g_dns->AskedAnywhere("stop-mail.silent.test") > 0;
      },
      kSlackMs));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "SMS thread" : "mail thread");
    const auto t = Clock::now();
    if (i == 0)
      stopSms.reset();
    else
      stopMail.reset();
    EXPECT_LT(MsSince(t), 3000);
  }

  // The next message of each thread goes out once the lookup has given up.
  const int smsBound = common::kNameLookupTimeoutMs + veltrane::TSmsTiming{}.ConnectTimeoutMs;
  EXPECT_TRUE(modem.WaitFor([](auto& m) { return !m.Sent().empty(); }, smsBound + kSlackMs));
  const long long smsMs = MsSince(start);
  EXPECT_TRUE(smtp.WaitForMessages(1, common::kNameLookupTimeoutMs + kSlackMs));
  const long long mailMs = MsSince(start);
  sms.Stop();
  mail.Stop();
  EXPECT_LE(smsMs, smsBound + kSlackMs);
  EXPECT_LE(mailMs, common::kNameLookupTimeoutMs + kSlackMs);
  ASSERT_EQ(modem.Sent().size(), 1u);
  EXPECT_EQ(modem.Sent()[0].Text, "Router 2 down");

  // The reason follows each failure line: our bound ended the lookup (the
  // resolver itself would have given up only after 20 s, saying so).
  const std::string bound = common::DurationText(common::kNameLookupTimeoutMs);
  auto log = root.LogLines("sms_email.log");
  const size_t nak = LineIndex(
      log, "Error by sending of SMS(AT-NAK) : IP=modem.silent.test Port=" + modem.PortText() + " Num=+1");
  const size_t smsWhy = LineIndex(log, "SMS: no connection to modem.silent.test:" + modem.PortText() +
                                           ": name lookup timed out after " + bound);
  const size_t mailFail = LineIndex(log, "Error by sending e-mail ops@example.org, Relay down");
  const size_t mailWhy =
      LineIndex(log, "SMTP: no connection to relay.silent.test:" + std::to_string(smtp.Port()) +
                         ": name lookup timed out after " + bound);
  EXPECT_LT(nak, smsWhy) << testing::PrintToString(log);
  EXPECT_LT(smsWhy, log.size()) << testing::PrintToString(log);
  EXPECT_LT(mailFail, mailWhy) << testing::PrintToString(log);
  EXPECT_LT(mailWhy, log.size()) << testing::PrintToString(log);
  // The SMS abandoned at the stop is lost like those still in the ring, not
  // blamed on its modem.
  for (const std::string& l : log) EXPECT_EQ(l.find("Num=+3"), std::string::npos) << l;
}

// A name found late still leaves the TCP connect its own time-out, and the
// two together stay within their stated bound; an unknown name says so.
void ConnectTimeOutsCountFromAfterTheLookup() {
  // A listener whose accept queue is full: further connects are never
  // answered and end at their time-out.
  TListener full(0);
  ASSERT_GT(full.port, 0);
  common::TTcpSocket filler;
  ASSERT_TRUE(filler.Connect("127.0.0.1", full.port, 2000)) << filler.ConnectFailure();
  constexpr int kConnectMs = 3000;
  const long long bound = common::kNameLookupTimeoutMs + kConnectMs;

  long long mailMs = 0;
  bool mailSent = true;
  std::string mailErr;
  std::thread relay([&] {
    notify::TSmtpClient client;
    client.SetTimeouts(kConnectMs, 30000);
    const auto t = Clock::now();
    mailSent = client.Send(notify::SmtpMessageOf(Mail("relay.ok.test", full.port, "late")), mailErr);
    mailMs = MsSince(t);
  });

  common::TTcpSocket s;
  auto t = Clock::now();
  EXPECT_FALSE(s.Connect("modem.ok.test", full.port, kConnectMs));
  const long long modemMs = MsSince(t);
  EXPECT_EQ(s.LastError(), ETIMEDOUT);
  EXPECT_EQ(s.ConnectFailure(), "connect timed out after 3 s");
  relay.join();
  EXPECT_FALSE(mailSent);
  EXPECT_NE(mailErr.find("connect timed out"), std::string::npos) << mailErr;
  for (long long ms : {modemMs, mailMs}) {
    // The lookup took 5 s (the first server's time-out), the connect its
    // whole time-out after it.
    EXPECT_GE(ms, 5000 + kConnectMs - 500);
    EXPECT_LE(ms, bound + kSlackMs);
  }

  t = Clock::now();
  EXPECT_FALSE(s.Connect("modem.none.test", full.port, kConnectMs));
  EXPECT_EQ(s.LastError(), EHOSTUNREACH);
  EXPECT_EQ(s.ConnectFailure(), "no such host (Name or service not known)");
  EXPECT_LE(MsSince(t), bound + kSlackMs);
}

// Two callers of one name share one lookup.
void ACallerJoinsTheRunningLookupOfItsName() {
  common::TLookupResult first;
  std::thread early([&] { first = common::LookupHost("join.ok.test", common::ELookupFamily::IPv4); });
  ASSERT_TRUE(testsupport::WaitUntil([] { return g_dns->Asked(kSilentServer, "join.ok.test") > 0; },
                                     kSlackMs));
  common::TLookupResult second = common::LookupHost("join.ok.test", common::ELookupFamily::IPv4);
  early.join();
  for (const auto* r : {&first, &second}) {
    EXPECT_TRUE(r->Ok()) << r->Reason;
    EXPECT_EQ(r->Addresses, std::vector<std::string>{"127.0.0.1"});
  }
  EXPECT_EQ(g_dns->Asked(kSilentServer, "join.ok.test"), 1);
  EXPECT_EQ(g_dns->Asked(kAnsweringServer, "join.ok.test"), 1);
}

// An address found after its caller gave up serves the next lookup of the
// name at once, and only that one.
void AnAnswerAfterTheCallerGaveUpServesTheNextLookupOnce() {
  auto t = Clock::now();
  common::TLookupResult r = common::LookupHost("late.ok.test", common::ELookupFamily::IPv4, 1000);
  EXPECT_EQ(r.Status, common::ELookupStatus::TimedOut);
  EXPECT_EQ(r.Reason, "name lookup timed out after 1 s");
  EXPECT_LT(MsSince(t), 1000 + kSlackMs);
  ASSERT_TRUE(testsupport::WaitUntil([] { return common::NameLookupsRunning() == 0; },
                                     common::kNameLookupTimeoutMs + kSlackMs));
  ASSERT_EQ(g_dns->Asked(kAnsweringServer, "late.ok.test"), 1);

  t = Clock::now();
  r = common::LookupHost("late.ok.test", common::ELookupFamily::IPv4, 1000);
  EXPECT_LT(MsSince(t), 900);
  EXPECT_TRUE(r.Ok()) << r.Reason;
  EXPECT_EQ(r.Addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(g_dns->Asked(kSilentServer, "late.ok.test"), 1);

  // Served once: the next lookup asks the name servers again.
  r = common::LookupHost("late.ok.test", common::ELookupFamily::IPv4);
  EXPECT_TRUE(r.Ok()) << r.Reason;
  EXPECT_EQ(g_dns->Asked(kSilentServer, "late.ok.test"), 2);
}

// Lookups that never end hold at most kMaxNameLookups threads; a lookup of
// another name then fails at once and says why, and a caller of a name
// already being looked up still joins it.
void AbandonedLookupsAreCapped() {
  ASSERT_EQ(common::NameLookupsRunning(), 0);
  for (int i = 0; i < common::kMaxNameLookups; ++i) {
    auto r = common::LookupHost("cap" + std::to_string(i) + ".silent.test",
                                common::ELookupFamily::IPv4, 50);
    EXPECT_EQ(r.Status, common::ELookupStatus::TimedOut) << i << " " << r.Reason;
  }
  EXPECT_EQ(common::NameLookupsRunning(), common::kMaxNameLookups);

  common::TTcpSocket s;
  const auto t = Clock::now();
  EXPECT_FALSE(s.Connect("one.more.silent.test", 2000, 3000));
  EXPECT_LT(MsSince(t), 1000);
  EXPECT_EQ(s.LastError(), EAGAIN);
  EXPECT_EQ(s.ConnectFailure(), "name lookup not started: 8 lookups still running");
  EXPECT_EQ(g_dns->AskedAnywhere("one.more.silent.test"), 0);

  auto joined = common::LookupHost("cap0.silent.test", common::ELookupFamily::IPv4, 50);
  EXPECT_EQ(joined.Status, common::ELookupStatus::TimedOut) << joined.Reason;
  EXPECT_EQ(common::NameLookupsRunning(), common::kMaxNameLookups);
}

// Waits until no lookup thread runs any more: abandoned lookups have ended
// and left what they found (or nothing) behind.
void WaitForTheLookupsToEnd() {
  ASSERT_TRUE(testsupport::WaitUntil([] { return common::NameLookupsRunning() == 0; },
                                     common::kNameLookupTimeoutMs + 5000 + kSlackMs));
}

// A failure that arrives after its caller gave up is not kept: the next
// caller asks again, and finds a name added meanwhile.
void ALateFailureIsNotKept() {
  auto r = common::LookupHost("added.none.test", common::ELookupFamily::IPv4, 1000);
  EXPECT_EQ(r.Status, common::ELookupStatus::TimedOut) << r.Reason;
  WaitForTheLookupsToEnd();
  ASSERT_GE(g_dns->Asked(kAnsweringServer, "added.none.test"), 1);

  AddHostsLine("127.0.0.1 added.none.test");
  const auto t = Clock::now();
  r = common::LookupHost("added.none.test", common::ELookupFamily::IPv4, 1000);
  EXPECT_TRUE(r.Ok()) << r.Reason;
  EXPECT_EQ(r.Addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_LT(MsSince(t), 900);
}

// An address found after its caller gave up is kept only for a while
// (shortened here): past it, the next caller asks the name servers again.
void ALateAnswerExpires() {
  common::SetLateAnswerKeepMsForTest(300);
  auto r = common::LookupHost("expire.ok.test", common::ELookupFamily::IPv4, 1000);
  EXPECT_EQ(r.Status, common::ELookupStatus::TimedOut) << r.Reason;
  WaitForTheLookupsToEnd();
  ASSERT_EQ(g_dns->Asked(kAnsweringServer, "expire.ok.test"), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));

  r = common::LookupHost("expire.ok.test", common::ELookupFamily::IPv4);
  EXPECT_TRUE(r.Ok()) << r.Reason;
  EXPECT_EQ(g_dns->Asked(kSilentServer, "expire.ok.test"), 2);
  EXPECT_EQ(g_dns->Asked(kAnsweringServer, "expire.ok.test"), 2);
  common::SetLateAnswerKeepMsForTest(0);
}

// The modem's lookup asks for IPv4 only: a name with an IPv6 address too
// still connects; the mail relay's lookup takes both.
void AnIPv4LookupTakesIPv4AddressesOnly() {
  auto r = common::LookupHost("dual.hosts.test", common::ELookupFamily::IPv4);
  EXPECT_TRUE(r.Ok()) << r.Reason;
  EXPECT_EQ(r.Addresses, std::vector<std::string>{"127.0.0.1"});
  r = common::LookupHost("dual.hosts.test", common::ELookupFamily::Any);
  EXPECT_TRUE(r.Ok()) << r.Reason;
  EXPECT_EQ(r.Addresses.size(), 2u) << testing::PrintToString(r.Addresses);

  TListener modem;
  ASSERT_GT(modem.port, 0);
  common::TTcpSocket s;
  EXPECT_TRUE(s.Connect("dual.hosts.test", modem.port, 2000)) << s.ConnectFailure();
}

// A caller whose stop is raised already starts no lookup at all.
void AStoppingCallerStartsNoLookup() {
  const int running = common::NameLookupsRunning();
  std::atomic<bool> stop{true};
  const auto t = Clock::now();
  auto r = common::LookupHost("stopped.silent.test", common::ELookupFamily::IPv4,
                              common::kNameLookupTimeoutMs, &stop);
  EXPECT_EQ(r.Status, common::ELookupStatus::Aborted) << r.Reason;
  EXPECT_LT(MsSince(t), 100);
  EXPECT_EQ(common::NameLookupsRunning(), running);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(g_dns->AskedAnywhere("stopped.silent.test"), 0);
}

// A mail thread of its own, driven turn by turn, with its log folder and
// the SMTP server.
struct TMailPeers {
  TMailPeers() { common::LogEmailSmsEnabled.store(false); }
  testsupport::TempRoot root;
  testsupport::SmtpRecorder smtp;
  veltrane::TMessageRing<veltrane::TDefVyslZpravaMail> ring;
  veltrane::TMailThread mail{ring, /*startThread=*/false};

  // Queues one mail to host and takes one turn; how long the turn took.
  long long SendOne(const std::string& host, const std::string& body) {
    EXPECT_TRUE(ring.Push(Mail(host, smtp.Port(), body)));
    const auto t = Clock::now();
    mail.Step();
    return MsSince(t);
  }
};

// The first name server is down, the second answers: of ten mails in a
// row only the first waits for the fail-over; the others use the address
// it found.
void AMailStormWaitsForTheFailOverOnce() {
  TMailPeers p;
  ASSERT_TRUE(p.smtp.Ok()) << p.smtp.Error();
  EXPECT_GE(p.SendOne("storm.ok.test", "Router 0 down"), 4500);
  const auto t = Clock::now();
  for (int i = 1; i < 10; ++i) p.SendOne("storm.ok.test", "Router " + std::to_string(i) + " down");
  EXPECT_LT(MsSince(t), kSlackMs) << "each mail waited for the name servers";
  EXPECT_TRUE(p.smtp.WaitForMessages(10, kSlackMs));
  EXPECT_EQ(p.smtp.Messages().size(), 10u);
  EXPECT_EQ(g_dns->Asked(kAnsweringServer, "storm.ok.test"), 1);
  EXPECT_TRUE(p.root.LogLines("sms_email.log").empty())
      << testing::PrintToString(p.root.LogLines("sms_email.log"));
}

// The name servers stop answering once the relay was found: the next mails
// go out at once, and past the time its address serves without a lookup
// (shortened here), the lookup's failure falls back on the last known
// address, says so, and the mail after it goes at once again.
void MailGoesOnThroughTheLastKnownAddress() {
  TMailPeers p;
  ASSERT_TRUE(p.smtp.Ok()) << p.smtp.Error();
  constexpr int kKeepMs = 4000;
  p.mail.Client.SetRelayAddressKeepMs(kKeepMs);
  const std::string relay = "keep.ok.test";
  EXPECT_GE(p.SendOne(relay, "first"), 4500);
  const auto found = Clock::now();
  g_dns->SetAnswering(false);

  EXPECT_LT(p.SendOne(relay, "second"), 1500);
  EXPECT_LT(p.SendOne(relay, "third"), 1500);
  EXPECT_EQ(g_dns->Asked(kSilentServer, relay), 1);

  std::this_thread::sleep_until(found + std::chrono::milliseconds(kKeepMs + 100));
  const long long fourthMs = p.SendOne(relay, "fourth");
  EXPECT_GE(fourthMs, common::kNameLookupTimeoutMs - 500);
  EXPECT_LE(fourthMs, common::kNameLookupTimeoutMs + kSlackMs);
  // No new lookup: it would join the abandoned one and wait seconds more.
  EXPECT_LT(p.SendOne(relay, "fifth"), 1500);
  g_dns->SetAnswering(true);

  EXPECT_TRUE(p.smtp.WaitForMessages(5, kSlackMs));
  EXPECT_EQ(p.smtp.Messages().size(), 5u);
  EXPECT_EQ(p.root.LogLines("sms_email.log"),
            std::vector<std::string>{"SMTP: keep.ok.test: name lookup timed out after " +
                                     common::DurationText(common::kNameLookupTimeoutMs) +
                                     "; the last known address is used: 127.0.0.1"});
}

// A TLS handshake that fails leaves the plain transfer what is left of the
// total time-out, counted from after a slow lookup of the relay.
void PlainFallbackCountsFromAfterTheLookup() {
  testsupport::SmtpRecorder smtp({"--tls-broken", "--tls-broken-after", "1000"});
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();
  notify::TSmtpClient client;
  client.SetTimeouts(3000, 3000);
  std::string err;
  const auto t = Clock::now();
  EXPECT_TRUE(client.Send(notify::SmtpMessageOf(Mail("tls.ok.test", smtp.Port(), "plain")), err)) << err;
  EXPECT_GE(MsSince(t), 5000 + 1000 - 500);
  ASSERT_EQ(smtp.Messages().size(), 1u);
  EXPECT_FALSE(smtp.Messages()[0].Tls);
}

class TSandboxTest : public testing::Test {
 public:
  explicit TSandboxTest(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

void Register(const char* name, void (*body)()) {
  testing::RegisterTest("ResolverSandbox", name, nullptr, nullptr, __FILE__, __LINE__,
                        [body]() -> testing::Test* { return new TSandboxTest(body); });
}

struct SandboxHook {
  SandboxHook() {
    if (!std::getenv(kSandboxVar)) return;
    std::string why;
    if (!SetUpSandbox(why)) {
      std::fprintf(stderr, "resolver sandbox: %s (errno %d)\n", why.c_str(), errno);
      _exit(1);
    }
    // In the order they run: the lookups' state carries from one to the next.
    Register("NumbersAreNeverLookedUp", NumbersAreNeverLookedUp);
    Register("SmsAndMailArriveWhenTheFirstNameServerIsDown",
             SmsAndMailArriveWhenTheFirstNameServerIsDown);
    Register("SilentNameServersFreeTheSendersWithinTheBound",
             SilentNameServersFreeTheSendersWithinTheBound);
    Register("ConnectTimeOutsCountFromAfterTheLookup", ConnectTimeOutsCountFromAfterTheLookup);
    Register("ACallerJoinsTheRunningLookupOfItsName", ACallerJoinsTheRunningLookupOfItsName);
    Register("AnAnswerAfterTheCallerGaveUpServesTheNextLookupOnce",
             AnAnswerAfterTheCallerGaveUpServesTheNextLookupOnce);
    Register("AbandonedLookupsAreCapped", AbandonedLookupsAreCapped);
    Register("ALateFailureIsNotKept", ALateFailureIsNotKept);
    Register("ALateAnswerExpires", ALateAnswerExpires);
    Register("AnIPv4LookupTakesIPv4AddressesOnly", AnIPv4LookupTakesIPv4AddressesOnly);
    Register("AStoppingCallerStartsNoLookup", AStoppingCallerStartsNoLookup);
    Register("AMailStormWaitsForTheFailOverOnce", AMailStormWaitsForTheFailOverOnce);
    Register("MailGoesOnThroughTheLastKnownAddress", MailGoesOnThroughTheLastKnownAddress);
    Register("PlainFallbackCountsFromAfterTheLookup", PlainFallbackCountsFromAfterTheLookup);
  }
} g_sandboxHook;

// ---------------------------------------------------------------------------
// Outside: each test runs some of the sandbox's tests in namespaces of their own.

std::string SelfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Runs argv with kSandboxVar set; the exit status, or -1.
int RunSandboxed(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.push_back(std::string(kSandboxVar) + "=1");
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

const std::vector<std::string> kUnshare = {"/usr/bin/unshare", "--user", "--map-root-user",
                                           "--mount", "--net"};

// Runs the named sandbox tests, in that order, in namespaces of their own.
void RunInSandbox(const std::vector<std::string>& tests) {
  std::vector<std::string> probe = kUnshare;
  probe.push_back("/bin/true");
  if (::access(kUnshare[0].c_str(), X_OK) != 0 || RunSandboxed(probe) != 0)
    GTEST_SKIP() << "no user, mount and network namespaces here";
  std::string filter = "--gtest_filter=";
  for (const std::string& t : tests) filter += "ResolverSandbox." + t + ":";
  std::vector<std::string> args = kUnshare;
  args.push_back(SelfExe());
  args.push_back(filter);
  EXPECT_EQ(RunSandboxed(args), 0) << "see the ResolverSandbox output above";
}

TEST(StuckResolver, SmsAndMailGoThroughTheSecondNameServer) {
  RunInSandbox({"NumbersAreNeverLookedUp", "SmsAndMailArriveWhenTheFirstNameServerIsDown"});
}

TEST(StuckResolver, SilentNameServersFreeTheSendersWithinTheBound) {
  RunInSandbox({"SilentNameServersFreeTheSendersWithinTheBound"});
}

TEST(StuckResolver, ConnectTimeOutsCountFromAfterTheLookup) {
  RunInSandbox({"ConnectTimeOutsCountFromAfterTheLookup"});
}

TEST(StuckResolver, LateAnswersOnlyAddressesAndNotForLong) {
  RunInSandbox({"AStoppingCallerStartsNoLookup", "AnIPv4LookupTakesIPv4AddressesOnly",
                "ALateFailureIsNotKept", "ALateAnswerExpires"});
}

TEST(StuckResolver, MailKeepsTheRelaysAddressWhileNameServersFail) {
  RunInSandbox({"AMailStormWaitsForTheFailOverOnce", "MailGoesOnThroughTheLastKnownAddress"});
}

TEST(StuckResolver, PlainFallbackCountsFromAfterTheLookup) {
  RunInSandbox({"PlainFallbackCountsFromAfterTheLookup"});
}

TEST(StuckResolver, LookupsAreJoinedKeptForTheNextCallerAndCapped) {
  RunInSandbox({"ACallerJoinsTheRunningLookupOfItsName",
                "AnAnswerAfterTheCallerGaveUpServesTheNextLookupOnce", "AbandonedLookupsAreCapped"});
}

}  // namespace
