/*
 * Program entry point: runs the watchdog and returns its result as the process exit status.
 */
#include "watchdog/watchdog_main.h"

int main() { return watchkpx::RunWatchdog(); }
