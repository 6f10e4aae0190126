/*
 * Hands control lines to the worker through a one-line mailbox guarded by CommandLock, and builds
 * the wd_info heartbeat statements. A newer line overwrites one not yet taken. TakeCommand reads
 * the atomic hint first, so a poll with nothing pending never takes the lock.
 */
#include <mutex>

#include "monitor/main_thread.h"

namespace veltrane {

namespace {
std::mutex CommandLock;
std::string CommandText;
bool CommandPending = false;
std::atomic<bool> CommandPendingHint{false};
}  // namespace

void HandCommand(const std::string& line) {
  std::lock_guard<std::mutex> g(CommandLock);
  CommandText = line;  // a newer line replaces one not yet taken
  CommandPending = true;
  CommandPendingHint.store(true, std::memory_order_release);
}

// The hint is cleared under the lock, so a HandCommand that comes later sets both again.
bool TakeCommand(std::string& line) {
  if (!CommandPendingHint.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> g(CommandLock);
  if (!CommandPending) return false;
  line = CommandText;
  CommandPending = false;
  CommandPendingHint.store(false, std::memory_order_relaxed);
  return true;
}

std::string HeartbeatUpdateSql(uint32_t numTrap, uint32_t numPoll) {
  return "update wd_info set time=Now(),num_trap=" + std::to_string(numTrap) +
         ",num_poll=" + std::to_string(numPoll) + ",backup=0";
}

// The arguments come as poll then trap, the reverse of HeartbeatUpdateSql.
std::string HeartbeatInsertSql(uint32_t numPoll, uint32_t numTrap) {
  return "insert into wd_info (time,num_poll,num_trap) values (Now()," + std::to_string(numPoll) +
         "," + std::to_string(numTrap) + ")";
}

}  // namespace veltrane
