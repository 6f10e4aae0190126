#pragma once
// A heartbeat for the watchdog while a long job keeps the worker busy: a
// thread with a database connection of its own that runs a statement at a
// fixed period until it is stopped. It lives only while the job runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace maintenance {

class THeartbeatThread {
 public:
  // statement is built anew for every beat (it may read counters). The first
  // beat comes one period after the start.
  THeartbeatThread(std::function<std::string()> statement, std::chrono::milliseconds period);
  ~THeartbeatThread();  // Stop() with the default bound
  THeartbeatThread(const THeartbeatThread&) = delete;
  THeartbeatThread& operator=(const THeartbeatThread&) = delete;

  // Asks the thread to end and waits for it at most bound. A thread still
  // inside a statement then is left to end on its own (its connection has
  // read and write time-outs); it touches nothing of the caller's.
  void Stop(std::chrono::milliseconds bound = std::chrono::seconds(30));

  // Beats the server accepted so far.
  uint32_t BeatsSent() const;

 private:
  struct TState;
  std::shared_ptr<TState> state_;
  std::thread thread_;
};

}  // namespace maintenance
