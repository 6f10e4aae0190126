#include "pswsetup/key_reader.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace pswsetup {
namespace {

// What the signal handlers need to put the terminal back, and to put raw
// mode back after a stop. Only async-signal-safe calls in the handlers.
int g_fd = -1;
struct termios g_saved {};
struct termios g_raw {};
volatile sig_atomic_t g_haveSaved = 0;
// Raw mode is wanted while the dialogue reads: after a stop it is put back
// only then.
volatile sig_atomic_t g_rawWanted = 0;

// Puts raw mode back while the dialogue still reads; after a stop, whether
// the program really stopped or the stop was discarded.
void RawIfWanted() {
  if (g_rawWanted) tcsetattr(g_fd, TCSANOW, &g_raw);
}

extern "C" void RestoreAndExit(int sig) {
  // Cleared first: a stop and continue before _exit must not leave the
  // terminal raw behind a program that has ended.
  g_rawWanted = 0;
  if (g_haveSaved) tcsetattr(g_fd, TCSANOW, &g_saved);
  const char nl = '\n';
  ssize_t ignored = write(STDOUT_FILENO, &nl, 1);
  (void)ignored;
  _exit(128 + sig);
}

// Ctrl-Z: the shell and whatever runs while this program is stopped get the
// terminal in its own modes, then the program stops (the default action of
// the re-raised signal). Without a job-control shell above it (the session
// leader under ssh -t, docker exec -it or exec) the process group is
// orphaned and the kernel discards the stop: the program goes on at once.
// Either way raw mode is put back here before the dialogue reads again.
extern "C" void RestoreAndStop(int sig) {
  const int savedErrno = errno;
  if (g_haveSaved) tcsetattr(g_fd, TCSANOW, &g_saved);
  struct sigaction dfl {}, mine {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, &mine);
  raise(sig);  // pending until unblocked below
  sigset_t only, old;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, &old);  // stops here until continued, if at all
  sigprocmask(SIG_SETMASK, &old, nullptr);
  sigaction(sig, &mine, nullptr);
  RawIfWanted();
  errno = savedErrno;
}

// Continued after any stop (Ctrl-Z, SIGSTOP): the shell has set its own
// modes, in which the next keys would be echoed in clear.
extern "C" void RawAgain(int) {
  const int savedErrno = errno;
  RawIfWanted();
  errno = savedErrno;
}

const int kEndSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// Every handler runs with all of these blocked, so none interrupts another
// between its restore and its raw mode (or its exit).
const int kHandledSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT};

void SetHandler(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  for (int s : kHandledSignals) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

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
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  t.c_lflag |= ISIG;
  t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  g_raw = t;
  g_haveSaved = 1;
  for (int s : kEndSignals) SetHandler(s, RestoreAndExit);
  SetHandler(SIGTSTP, RestoreAndStop);
  SetHandler(SIGCONT, RawAgain);

  g_rawWanted = 1;
  active_ = tcsetattr(fd, TCSAFLUSH, &t) == 0;
  if (!active_) g_rawWanted = 0;
}

void TRawTerminal::Restore() {
  if (!active_) return;
  // Cleared first: a SIGCONT from here on must not make the terminal raw.
  g_rawWanted = 0;
  tcsetattr(fd_, TCSANOW, &g_saved);
  active_ = false;
}

TRawTerminal::~TRawTerminal() {
  Restore();
  g_haveSaved = 0;
  for (int s : kEndSignals) SetHandler(s, SIG_DFL);
  SetHandler(SIGTSTP, SIG_DFL);
  SetHandler(SIGCONT, SIG_DFL);
}

}  // namespace pswsetup
