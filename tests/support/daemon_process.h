#pragma once
// The built veltrane as a real process for tests, and a plain TCP client of
// its control port. Header-only: QUORVEL_BINARY_DIR is known to the test
// programs, not to the support library.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace testsupport {

// A TCP port of 127.0.0.1 that was free a moment ago.
inline int FreeTcpPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

// Connects to 127.0.0.1:port, retrying for about 5 s while nothing listens;
// -1 when it never could.
inline int ConnectLoopback(int port) {
  for (int i = 0; i < 100; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// Reads from s until the text holds `want` or the time is up.
inline std::string ReadUntil(int s, const std::string& want, int ms = 5000) {
  std::string text;
  timeval tv{0, 100 * 1000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (int waited = 0; waited < ms && text.find(want) == std::string::npos; waited += 100) {
    char buf[512];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    if (n == 0) break;
  }
  return text;
}

inline void SendLine(int s, const std::string& line) {
  std::string l = line + "\r\n";
  send(s, l.data(), l.size(), MSG_NOSIGNAL);
}

// veltrane of the build, started with the environment of the test (its
// QUORVEL_ROOT, trap port and database); the control port on `port`.
class Daemon {
 public:
  explicit Daemon(int port) : port_(port) {
    setenv("QUORVEL_CONTROL_PORT", std::to_string(port).c_str(), 1);
    pid_ = fork();
    if (pid_ == 0) {
      std::string exe = std::string(QUORVEL_BINARY_DIR) + "/veltrane";
      execl(exe.c_str(), "veltrane", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Exit code, or -1 when it did not end within the time.
  int Wait(int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  void Signal(int sig) { kill(pid_, sig); }
  bool Alive() { return pid_ > 0 && kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  // Connects to the control port (retrying while it is not yet bound).
  int Connect() { return ConnectLoopback(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
