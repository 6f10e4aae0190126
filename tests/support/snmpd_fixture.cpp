/*
 * Runs a real snmpd for the tests and offers small UDP helpers. The constructor picks a loopback
 * address from the process id and a free UDP port, writes a configuration in a private temporary
 * folder, starts snmpd in the foreground with its output in a log file, and polls it with an
 * SNMPv3 get until any answer other than a timeout or a refusal arrives. Stop and the destructor
 * terminate and reap the agent before removing the folder. FreeUdpPort and UdpSocket share the
 * address filling here, and UdpSocket lets a test send and receive raw datagrams itself.
 */
#include "support/snmpd_fixture.h"

#include <atomic>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "snmp/snmp_client.h"

extern char** environ;

namespace testsupport {

namespace {

// Only dotted IPv4 text is accepted, because inet_pton does no name lookup; "localhost" gives
// false.
bool FillAddress(const std::string& host, uint16_t port, sockaddr_in& sa) {
  sa = sockaddr_in{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  return ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string TestLoopbackHost(int offset) {
  // Gives 2 to 251: with a pid of 1000 and offset 0, 1000 % 250 = 0, so the result is 127.0.0.2.
  int n = 2 + static_cast<int>((::getpid() + offset) % 250);
  return "127.0.0." + std::to_string(n);
}

uint16_t FreeUdpPort(const std::string& host) {
  // Ports are taken below the kernel's ephemeral range (32768 and up), so the
  // connected sockets that other tests open meanwhile cannot take them before
  // the caller binds. Each try checks that the port binds right now.
  static std::atomic<uint32_t> calls{0};
  // Mixing the pid, the clock and a per-call counter keeps parallel processes, and repeated calls
  // within one process, from starting at the same point of the sequence.
  uint32_t seed = static_cast<uint32_t>(::getpid()) * 2654435761u ^
                  static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                  (calls.fetch_add(1) * 40503u);
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Each step advances the seed; (seed >> 8) % 20000 lies in 0 to 19999, so ports fall in 12000
    // to 31999, below the ephemeral range.
    seed = seed * 1664525u + 1013904223u;
    const uint16_t port = static_cast<uint16_t>(12000 + (seed >> 8) % 20000);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa;
    bool ok = fd >= 0 && FillAddress(host, port, sa) &&
              ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    // The probe socket is closed again whether or not the bind worked, so the port is free again
    // only until someone else binds it.
    if (fd >= 0) ::close(fd);
    if (ok) return port;
  }
  // 0 after 200 failed binds; the constructor reports this as "no free UDP port".
  return 0;
}

SnmpdFixture::SnmpdFixture(const std::vector<std::string>& configLines) {
  char tmpl[] = "/tmp/quorvel-snmpd-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  host_ = TestLoopbackHost();
  port_ = FreeUdpPort(host_);
  if (port_ == 0) {
    error_ = "no free UDP port on " + host_;
    return;
  }
  std::string conf = dir_ + "/snmpd.conf";
  std::string persist = dir_ + "/persist";
  std::string log = dir_ + "/snmpd.out";
  // snmpd stores its persistent state in this folder instead of the system's one.
  std::filesystem::create_directory(persist);
  {
    std::ofstream out(conf);
    // The agentAddress line comes first, so the agent listens on the chosen address whatever the
    // caller's lines add.
    out << "agentAddress udp:" << host_ << ":" << port_ << "\n";
    for (const std::string& line : configLines) out << line << "\n";
  }

  std::string confArg = conf;
  std::string persistArg = "--persistentDir=" + persist;
  // -f keeps snmpd in the foreground so pid_ is the agent itself, -Lo logs to stdout, which is the
  // log file, -C with -c reads only this configuration, and -M /dev/null loads no MIB files.
  std::vector<std::string> args = {"snmpd", "-f",    "-Lo",     "-C",
                                   "-c",    confArg, persistArg, "-M",
                                   "/dev/null"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // stderr is duplicated from the log file's descriptor, so both streams end up in snmpd.out in
  // the order they were written.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "snmpd", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    error_ = "cannot start snmpd";
    return;
  }
  pid_ = pid;

  // Ready when the agent answers a discovery probe in any way.
  snmp::TGetRequest probe;
  probe.Host = host_;
  probe.Port = port_;
  probe.Version = snmp::TVersion::V3;
  probe.TimeoutMs = 200;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // An agent that has already exited is reaped before each probe, so a bad configuration fails
    // at once with the log instead of after 10 s.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "snmpd ended at start: " + Output();
      return;
    }
    snmp::TGetResult r = snmp::SnmpGet(probe);
    // Any other result, an error report included, shows the agent is reading packets, which is all
    // that readiness requires.
    if (r.Failure != snmp::TFailure::Timeout &&
        r.Failure != snmp::TFailure::Refused) {
      ok_ = true;
      return;
    }
    // Each round takes up to 200 ms of probe timeout plus 50 ms of sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "snmpd did not answer within 10 s: " + Output();
}

SnmpdFixture::~SnmpdFixture() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void SnmpdFixture::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Waits up to 300 × 10 ms = 3 s for SIGTERM to take effect, then sends SIGKILL and a blocking
  // wait, so the agent is always reaped and pid_ is cleared.
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string SnmpdFixture::Output() const {
  // Empty when mkdtemp failed, because then there is no folder to read from.
  return dir_.empty() ? std::string() : ReadWhole(dir_ + "/snmpd.out");
}

UdpSocket::UdpSocket(const std::string& host) {
  sockaddr_in sa;
  // Port 0 lets the kernel choose; the port actually bound is read back with getsockname.
  if (!FillAddress(host, 0, sa)) return;
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  socklen_t len = sizeof sa;
  // On failure the socket is closed and fd_ reset to -1, so Ok() becomes false and the destructor
  // closes nothing.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(sa.sin_port);
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool UdpSocket::Receive(std::string& datagram, int timeoutMs,
                        std::string* fromHost, uint16_t* fromPort) {
  pollfd p{fd_, POLLIN, 0};
  // Returns false on timeout and also on a poll error.
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  // 65536 bytes hold any UDP datagram, so none is cut short.
  char buf[65536];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0,
                         reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return false;
  datagram.assign(buf, static_cast<size_t>(n));
  if (fromHost != nullptr) {
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    *fromHost = text;
  }
  if (fromPort != nullptr) *fromPort = ntohs(from.sin_port);
  return true;
}

bool UdpSocket::SendTo(const std::string& datagram, const std::string& host,
                       uint16_t port) {
  sockaddr_in sa;
  if (!FillAddress(host, port, sa)) return false;
  // True only when the whole datagram went out in one send.
  return ::sendto(fd_, datagram.data(), datagram.size(), 0,
                  reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
         static_cast<ssize_t>(datagram.size());
}

}  // namespace testsupport
