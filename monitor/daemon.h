#pragma once
// The process body of the daemon: signals, start, control loop, orderly stop.
#include <memory>

#include "monitor/main_thread.h"

namespace veltrane {

// Runs the daemon until "set shutdown 1" or SIGTERM; returns the exit code.
int RunMain();

// Resets the shared flags, creates and starts the worker, starts the senders.
std::unique_ptr<TMainThread> StartMain();
// The orderly stop: nothing is freed while a thread that uses it may run.
void StopMain(std::unique_ptr<TMainThread>& worker);

void InstallSignalHandlers();

// Serves the control port on the calling thread until "set shutdown 1" or
// SIGTERM, handing every line to the worker and answering "a" itself.
void ServeControlPort(TMainThread& worker);  // exits with 1 when a handler cannot be installed

}  // namespace veltrane
