#pragma once
// A real net-snmp agent (snmpd) for tests, and small UDP helpers.
//
//   testsupport::SnmpdFixture agent({
//       "rocommunity public 127.0.0.0/8",
//       "createUser u2 SHA \"pass1234\" AES \"pass1234\"",
//       "rouser u2 priv",
//       "override .1.3.6.1.4.1.99999.1.1.0 octet_str \"hello\""});
//   ASSERT_TRUE(agent.Ok()) << agent.Error();
//   ... poll agent.Host() : agent.Port() ...
//
// The agent runs in the foreground on 127.0.0.N (N chosen from the process
// id, so parallel test programs use different addresses) and a free UDP
// port, with its own configuration and persistent folder in a temporary
// directory; it reads no system configuration and no MIB files. The
// constructor returns once the agent answers (an SNMPv3 discovery probe
// always gets a report, whatever the configuration), or after 10 s with
// Ok() false. The destructor stops the agent and removes the folder.
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class SnmpdFixture {
 public:
  explicit SnmpdFixture(const std::vector<std::string>& configLines);
  ~SnmpdFixture();
  SnmpdFixture(const SnmpdFixture&) = delete;
  SnmpdFixture& operator=(const SnmpdFixture&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }
  std::string Output() const;  // what snmpd logged

 private:
  void Stop();
  std::string dir_, host_, error_;
  uint16_t port_ = 0;
  int pid_ = -1;
  bool ok_ = false;
};

// "127.0.0.N" with N from 2 to 251 picked from the process id plus `offset`.
std::string TestLoopbackHost(int offset = 0);
// A UDP port that was free on `host` a moment ago, taken below the kernel's
// ephemeral range so that other processes' connected sockets do not take it.
uint16_t FreeUdpPort(const std::string& host);

// A bound UDP socket on host:port 0 that never answers: for timeouts, and
// for tests that play the peer themselves.
class UdpSocket {
 public:
  explicit UdpSocket(const std::string& host);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  uint16_t Port() const { return port_; }
  // Waits up to timeoutMs for a datagram; false on timeout. `fromHost` and
  // `fromPort` receive the sender when not null.
  bool Receive(std::string& datagram, int timeoutMs,
               std::string* fromHost = nullptr, uint16_t* fromPort = nullptr);
  bool SendTo(const std::string& datagram, const std::string& host,
              uint16_t port);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace testsupport
