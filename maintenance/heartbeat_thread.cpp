/*
 * Runs a periodic statement on a session of its own from a background thread. The object and the
 * thread share a TState through a shared_ptr, so a thread that Stop detached can keep using it
 * after the object is gone. Each round waits one period, builds and runs the statement without the
 * lock, and counts successes. The thread closes its session before it sets done.
 */
#include "maintenance/heartbeat_thread.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/database.h"
#include "common/log_writer.h"

namespace maintenance {

struct THeartbeatThread::TState {
  std::function<std::string()> statement;
  std::chrono::milliseconds period{60000};
  std::mutex lock;
  std::condition_variable wake;
  bool stop = false;
  bool done = false;
  std::atomic<uint32_t> sent{0};
  common::TDbSession session;
};

namespace {
constexpr unsigned kStatementTimeoutSeconds = 20;
}  // namespace

THeartbeatThread::THeartbeatThread(std::function<std::string()> statement,
                                   std::chrono::milliseconds period)
    : state_(std::make_shared<TState>()) {
  state_->statement = std::move(statement);
  state_->period = period;
  common::TDbOptions& o = state_->session.DbOptions;
  o.LogConnectOk = false;
  o.LogClose = false;
  o.RepairTables = false;
  o.MaintainIniBackup = false;
  o.ReadWriteTimeoutSeconds = kStatementTimeoutSeconds;
  std::shared_ptr<TState> st = state_;
  thread_ = std::thread([st]() {
    std::unique_lock<std::mutex> lk(st->lock);
    while (!st->stop) {
      // The first statement runs only after a full period, and a stop during the wait ends the
      // loop at once.
      if (st->wake.wait_for(lk, st->period, [&] { return st->stop; })) break;
      lk.unlock();
      try {
        if (common::ExecSql(st->session, st->statement()))
          st->sent.fetch_add(1, std::memory_order_release);
      } catch (...) {
        common::WriteLog("ERR heartbeat");
      }
      lk.lock();
    }
    lk.unlock();
    common::CloseDatabase(st->session);
    lk.lock();
    st->done = true;
    st->wake.notify_all();
  });
}

THeartbeatThread::~THeartbeatThread() { Stop(); }

void THeartbeatThread::Stop(std::chrono::milliseconds bound) {
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> lk(state_->lock);
  state_->stop = true;
  state_->wake.notify_all();
  // A thread held up in a slow statement is detached after bound rather than holding the caller;
  // the 20 s read and write time-out bounds how long that statement waits.
  bool ended = state_->wake.wait_for(lk, bound, [&] { return state_->done; });
  lk.unlock();
  if (ended) {
    thread_.join();
  } else {
    common::WriteLog("Heartbeat thread did not end in time");
    thread_.detach();
  }
}

uint32_t THeartbeatThread::BeatsSent() const {
  return state_->sent.load(std::memory_order_acquire);
}

}  // namespace maintenance
