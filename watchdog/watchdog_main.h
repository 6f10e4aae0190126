#pragma once
// The entry of watchkpx: signals, and the loop that keeps one watch thread
// (with its mail sender) running and replaces it after a failed check.
namespace watchkpx {

// Runs until SIGTERM (exit code 0, the daemon killed) or SIGQUIT (exit code
// 0 at once); 1 when a signal handler cannot be installed.
int RunWatchdog();

// Creates and starts the watch thread and the mail sender.
void StartWatch();
// Stops both and waits for them; closes the watch thread's connection.
void StopWatch();

}  // namespace watchkpx
