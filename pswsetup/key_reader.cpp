#include "pswsetup/key_reader.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace pswsetup {
namespace {

// What the signal handler needs to put the terminal back.
int g_fd = -1;
struct termios g_saved {};
volatile sig_atomic_t g_haveSaved = 0;

extern "C" void RestoreAndExit(int sig) {
  if (g_haveSaved) tcsetattr(g_fd, TCSANOW, &g_saved);
  const char nl = '\n';
  ssize_t ignored = write(STDOUT_FILENO, &nl, 1);
  (void)ignored;
  _exit(128 + sig);
}

const int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

TReadResult ReadEntry(int in, int out, std::string& entry) {
  entry.clear();
  for (;;) {
    char c = 0;
    ssize_t n = ::read(in, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return TReadResult::EndOfInput;
    if (n < 0) return errno == EIO ? TReadResult::EndOfInput : TReadResult::Error;
    WriteAll(out, "*", 1);
    if (c == '\r' || c == '\n') return TReadResult::Entry;
    if (entry.size() < kMaxEntry) entry.push_back(c);
  }
}

TRawTerminal::TRawTerminal(int fd) : fd_(fd) {
  struct termios t {};
  if (tcgetattr(fd, &t) != 0) return;
  g_fd = fd;
  g_saved = t;
  g_haveSaved = 1;
  struct sigaction sa {};
  sa.sa_handler = RestoreAndExit;
  sigemptyset(&sa.sa_mask);
  for (int s : kEndSignals) sigaction(s, &sa, nullptr);

  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  t.c_lflag |= ISIG;
  t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  active_ = tcsetattr(fd, TCSAFLUSH, &t) == 0;
}

void TRawTerminal::Restore() {
  if (!active_) return;
  tcsetattr(fd_, TCSANOW, &g_saved);
  active_ = false;
}

TRawTerminal::~TRawTerminal() {
  Restore();
  g_haveSaved = 0;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int s : kEndSignals) sigaction(s, &sa, nullptr);
}

}  // namespace pswsetup
