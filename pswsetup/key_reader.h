#pragma once
// Single key presses from the terminal, without echo and without line
// editing, each answered with one "*".
#include <string>

namespace pswsetup {

// Entries keep their first 254 characters; later ones are echoed and dropped.
inline constexpr size_t kMaxEntry = 254;

enum class TReadResult { Entry, EndOfInput, Error };

// Reads one entry from fd in, writing "*" to fd out for every character read
// (the one that ends the entry included). Carriage return or line feed ends
// the entry and is not part of it; every other character, control
// characters included, is.
TReadResult ReadEntry(int in, int out, std::string& entry);

// Puts a terminal in raw mode for its lifetime: no echo, no line editing, CR
// not turned into LF, no flow control keys; signals from the keyboard stay
// on. While it lives, SIGINT, SIGQUIT, SIGTERM and SIGHUP restore the
// terminal and end the program with 128 + the signal; SIGTSTP (Ctrl-Z)
// restores it and stops the program, and SIGCONT makes it raw again, so a
// program stopped and continued never reads a key in the shell's modes.
// Where the stop is discarded (the program leads its session with no
// job-control shell above it, as under ssh -t, docker exec -it or exec), it
// does not stop and the terminal is made raw again at once: the keys after
// Ctrl-Z are not echoed either.
// Not a terminal: nothing changes.
class TRawTerminal {
 public:
  explicit TRawTerminal(int fd);
  ~TRawTerminal();
  TRawTerminal(const TRawTerminal&) = delete;
  TRawTerminal& operator=(const TRawTerminal&) = delete;
  bool IsTerminal() const { return active_; }
  void Restore();

 private:
  int fd_;
  bool active_ = false;
};

}  // namespace pswsetup
