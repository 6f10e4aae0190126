/*
 * Runs the root password dialogue. It ends at once when a root user exists; otherwise it reads two
 * entries on a raw terminal until they match and pass the rules, then inserts the user. Both
 * entries are wiped on every path after the loop, and the database is closed before each return.
 */
#include "pswsetup/psw_dialogue.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/log_writer.h"
#include "pswsetup/key_reader.h"
#include "pswsetup/password_rules.h"
#include "pswsetup/root_user.h"

namespace pswsetup {
namespace {

void Say(const std::string& text) {
  const char* p = text.data();
  size_t n = text.size();
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Wipes a password from memory before its string is freed.
void Wipe(std::string& s) {
  // Writing through a volatile pointer keeps the compiler from dropping the zeroing as a dead
  // store.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace

int RunPswSetup() {
  common::SetRunningLogName("WacthKPX.log");
  TPswDb db;
  if (RootUserExists(db)) {
    ClosePswDatabase(db);
    return 0;
  }

  Say("Enter the password for the root user with the highest authority\n");
  Say("Password must contain at least 10 characters,\n");
  Say("at least one number,  at least one capital letter\n");
  Say("\n");

  std::string first, second;
  TReadResult r = TReadResult::Entry;
  {
    // Raw mode lasts only for this block, so the terminal is back in its own modes before the
    // closing messages are printed.
    TRawTerminal raw(STDIN_FILENO);
    for (;;) {
      Say("Password: ");
      r = ReadEntry(STDIN_FILENO, STDOUT_FILENO, first);
      // End of input or a read error leaves r other than Entry, and the check after the block
      // turns that into exit status 1.
      if (r != TReadResult::Entry) break;
      Say("\n");
      Say("Repeat password: ");
      r = ReadEntry(STDIN_FILENO, STDOUT_FILENO, second);
      if (r != TReadResult::Entry) break;
      if (first != second) {
        Say(" \n");
        Say("Both fields must be the same.\n");
        continue;
      }
      if (!IsValidRootPassword(first)) {
        Say(" \n");
        Say("Invalid password.\n");
        continue;
      }
      break;
    }
  }
  if (r != TReadResult::Entry) {
    Wipe(first);
    Wipe(second);
    ClosePswDatabase(db);
    Say(r == TReadResult::EndOfInput ? "\nInput ended, the root user was not created.\n"
                                     : "\nInput error, the root user was not created.\n");
    return 1;
  }
  bool inserted = InsertRootUser(db, first);
  Wipe(first);
  Wipe(second);
  ClosePswDatabase(db);
  if (!inserted) {
    Say("\nThe root user was not created (see WacthKPX.log).\n");
    return 1;
  }
  return 0;
}

}  // namespace pswsetup
