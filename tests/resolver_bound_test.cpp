// The modem and mail connections against a stuck resolver, the real one of
// the C library: the test program runs itself again in new user, mount and
// network namespaces, where /etc/resolv.conf names a DNS server on loopback
// that takes every query and never answers. The resolver asks twice, 10 s
// apart; a connection whose lookup is bounded by its connect time-out has
// given up long before the second query, so no query is seen twice.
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
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/tcp_socket.h"
#include "notify/smtp_client.h"

extern char** environ;

namespace {

constexpr const char* kSandboxVar = "QUORVEL_RESOLVER_SANDBOX";

// ---------------------------------------------------------------------------
// Inside the namespaces: exit 0 when every check holds, else a line on
// stderr and exit 1.

int Fail(const std::string& why) {
  std::fprintf(stderr, "resolver sandbox: %s (errno %d)\n", why.c_str(), errno);
  return 1;
}

// Reads the queries waiting at the DNS server; false when one of them is a
// second try of a query seen before (the resolver's own time-out has passed).
std::set<unsigned> g_queryIds;
bool OnlyFirstQueries(int dns) {
  unsigned char buf[512];
  for (;;) {
    ssize_t n = ::recv(dns, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 2) return true;
    if (!g_queryIds.insert(buf[0] * 256u + buf[1]).second) return false;
  }
}

int SandboxMain() {
  // Loopback up in the fresh network namespace.
  int ctl = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ctl < 0 || ::ioctl(ctl, SIOCGIFFLAGS, &ifr) != 0) return Fail("lo flags");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0) return Fail("lo up");

  // The silent DNS server.
  int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (dns < 0 || ::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return Fail("bind udp 53");
  char conf[] = "/tmp/quorvel-resolv-XXXXXX";
  int cf = ::mkstemp(conf);
  const std::string text = "nameserver 127.0.0.1\noptions timeout:10 attempts:2\n";
  if (cf < 0 || ::write(cf, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return Fail("write resolv.conf");
  ::close(cf);
  int mounted = ::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
  ::unlink(conf);
  if (mounted != 0) return Fail("bind mount resolv.conf");

  // A modem to reach.
  int lst = ::socket(AF_INET, SOCK_STREAM, 0);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (lst < 0 || ::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(lst, 4) != 0 || ::getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return Fail("listen");
  const int port = ntohs(a.sin_port);

  common::TTcpSocket s;
  // A numeric address is never looked up: it connects while the resolver is stuck.
  if (!s.Connect("127.0.0.1", port, 2000)) return Fail("numeric connect");
  s.Close();
  pollfd q{dns, POLLIN, 0};
  if (::poll(&q, 1, 0) != 0) return Fail("numeric address was looked up");

  // A name: the lookup is cut off at the connect time-out, while the
  // resolver still waits for its answer.
  if (s.Connect("modem.example.invalid", port, 300)) return Fail("name connected");
  if (s.LastError() != ETIMEDOUT)
    return Fail("name lookup ended with " + std::string(std::strerror(s.LastError())) +
                ", not its time-out");
  if (::poll(&q, 1, 0) != 1) return Fail("the resolver was never asked");
  if (!OnlyFirstQueries(dns)) return Fail("modem connect waited for the resolver's second query");

  // The mail sender's lookup: the same bound.
  notify::TSmtpClient mail;
  mail.SetTimeouts(300, 60000);
  notify::TSmtpMessage m;
  m.Host = "relay.example.invalid";
  m.From = "veltrane@example.org";
  m.To = "ops@example.org";
  std::string err;
  if (mail.Send(m, err)) return Fail("mail sent");
  if (::poll(&q, 1, 0) != 1) return Fail("the resolver was never asked for the relay");
  if (!OnlyFirstQueries(dns))
    return Fail("mail sender waited for the resolver's second query: " + err);
  return 0;
}

struct SandboxHook {
  SandboxHook() {
    if (std::getenv(kSandboxVar)) _exit(SandboxMain());
  }
} g_sandboxHook;

// ---------------------------------------------------------------------------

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

TEST(StuckResolver, ModemAndMailConnectsEndAtTheirTimeoutsNumbersNeedNoLookup) {
  std::vector<std::string> probe = kUnshare;
  probe.push_back("/bin/true");
  if (::access(kUnshare[0].c_str(), X_OK) != 0 || RunSandboxed(probe) != 0)
    GTEST_SKIP() << "no user, mount and network namespaces here";
  std::vector<std::string> args = kUnshare;
  args.push_back(SelfExe());
  EXPECT_EQ(RunSandboxed(args), 0) << "see the resolver sandbox line above";
}

}  // namespace
