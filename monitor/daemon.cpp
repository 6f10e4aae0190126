#include "monitor/daemon.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "common/database.h"
#include "common/log_writer.h"
#include "monitor/avail_conversion_job.h"
#include "monitor/control_port.h"
#include "monitor/worker_hooks.h"
#include "notify/message_rings.h"

namespace veltrane {

namespace {

const int kHandledSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

extern "C" void HandleSignal(int sig) {
  switch (sig) {
    case SIGQUIT:
      _exit(0);
    case SIGTERM:
      StopSignalled.store(true, std::memory_order_release);
      break;
    default:  // SIGHUP, SIGINT: caught, no effect
      break;
  }
}

void InstallSignal(int sig) {
  struct sigaction sa {};
  sa.sa_handler = HandleSignal;
  sigemptyset(&sa.sa_mask);
  // Restart interrupted calls so a signal never cuts a database or socket
  // call short.
  sa.sa_flags = SA_RESTART;
  if (sigaction(sig, &sa, nullptr) != 0) _exit(1);
}

sigset_t HandledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kHandledSignals) sigaddset(&set, s);
  return set;
}

}  // namespace

void InstallSignalHandlers() {
  for (int s : kHandledSignals) InstallSignal(s);
  // A peer that closes its end must never kill the daemon through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
}

std::unique_ptr<TMainThread> StartMain() {
  StopRequested.store(false, std::memory_order_release);
  MinuteCountdown.store(60);
  TrapAliveCountdown.store(10);
  NumTrap.store(0);
  NumPoll.store(0);
  PollThreadsCreated.store(false);
  TrapThreadsCreated.store(false);
  PollSlotCount.store(0);

  // Threads created from here on inherit a mask that blocks the handled
  // signals, so only the main thread ever runs the handler.
  sigset_t set = HandledSet();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto worker = std::make_unique<TMainThread>();
  // The rings are emptied before the worker can queue its first message.
  StartSmsMailThreads();
  worker->Start();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return worker;
}

void StopMain(std::unique_ptr<TMainThread>& worker) {
  StopRequested.store(true, std::memory_order_release);
  if (worker) {
    worker->Terminate();
    worker->WaitFor();
  }
  StopAvailThreadAtShutdown();
  // The poll threads leave their loops on StopRequested; their slots are
  // released only now that the worker no longer reads them.
  if (PollThreadsCreated.load(std::memory_order_acquire)) {
    ReleasePollSlots();
    FreePollThreads();
  }
  if (worker) {
    if (worker->Connected) common::CloseDatabase(*worker);
    worker.reset();
  }
  if (TrapThreadsCreated.load(std::memory_order_acquire)) {
    FreeTrapThread();
    FreeTrapSlots();
  }
  StopSmsMailThreads();
}

void ServeControlPort(TMainThread& worker) {
  if (OpenControlPort()) {
    for (;;) {
      std::string line;
      while (line.empty() && !StopSignalled.load(std::memory_order_acquire))
        ControlPortStep(line);
      if (StopSignalled.load(std::memory_order_acquire)) {
        common::WriteMainLog("Stop from script");
        break;
      }
      HandCommand(line);
      if (line == "a") {
        SendControlLine("Status=" + std::to_string(worker.Status.load()));
        SendControlLine("Do monitor.=" + std::to_string(worker.StartDelayLeft.load()));
      }
      if (line == "set shutdown 1") break;
    }
  } else if (StopSignalled.load(std::memory_order_acquire)) {
    common::WriteMainLog("Stop from script");
  }
}

int RunMain() {
  InstallSignalHandlers();
  auto worker = StartMain();
  common::WriteMainLog("Start main");

  try {
    ServeControlPort(*worker);
  } catch (const std::exception& e) {
    // The orderly stop still runs, so no thread is left behind.
    common::WriteMainLog(std::string("ERR control loop: ") + e.what());
  }

  StopMain(worker);
  CloseControlPort();
  return 0;
}

}  // namespace veltrane
