/*
 * Entry point: RunMain's return value becomes the process exit status.
 */
#include "monitor/daemon.h"

int main() { return veltrane::RunMain(); }
