// The hand-off between the worker and a poll thread through real threads:
// thousands of back-to-back jobs, each started while the thread may be on
// its way into its sleep, must all be picked up, and an end request must
// wake a sleeping thread. A lost wake shows as a job that never finishes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "monitor/main_thread.h"
#include "snmp/snmp_thread.h"
#include "support/test_env.h"

namespace {

using namespace veltrane;
using Clock = std::chrono::steady_clock;

// Waits for the thread to hand the job back; false after `ms`.
bool WaitResult(const TSnmpThread& s, int ms) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!s.HasResult()) {
    if (Clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Terminate and join, failing instead of hanging when the wake is lost.
void StopWithin(TSnmpThread& s, int ms) {
  auto done = std::async(std::launch::async, [&s] {
    s.Terminate();
    s.WaitFor();
  });
  if (done.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) {
    ADD_FAILURE() << "Terminate did not wake the poll thread";
    std::_Exit(1);  // the join would never return
  }
}

class SnmpThreadHandOff : public ::testing::Test {
 protected:
  void SetUp() override { StopRequested.store(false); }
  testsupport::TempRoot root_;  // log lines of the empty jobs land here
};

// A job without an address ends without network traffic; what matters is
// that every one of them is run and handed back with its own fields.
TEST_F(SnmpThreadHandOff, EveryJobIsPickedUpAndHandedBack) {
  auto slot = TSnmpThread::Create(true);
  ASSERT_NE(slot, nullptr);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(slot->IsFree()) << "job " << i;
    slot->SimIp1.clear();
    slot->SimIndex = 0;
    slot->Items = {"3"};
    slot->HistIndex = i;
    slot->Failed = false;
    slot->StartJob();
    ASSERT_TRUE(WaitResult(*slot, 5000)) << "job " << i << " never came back";
    EXPECT_TRUE(slot->Failed);
    EXPECT_EQ(slot->HistIndex, i);
    slot->Release();
    // Now and then let the thread reach its sleep before the next job.
    if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  StopWithin(*slot, 5000);
  EXPECT_TRUE(slot->Terminated());
}

// Many slots served at once by their own threads, as the dispatcher does.
TEST_F(SnmpThreadHandOff, ManySlotsAtOnce) {
  std::vector<std::unique_ptr<TSnmpThread>> slots;
  for (int i = 0; i < 50; ++i) {
    slots.push_back(TSnmpThread::Create(true));
    ASSERT_NE(slots.back(), nullptr);
  }
  for (int round = 0; round < 100; ++round) {
    for (size_t i = 0; i < slots.size(); ++i) {
      TSnmpThread& s = *slots[i];
      s.SimIp1.clear();
      s.SimIndex = 0;
      s.Items = {"3"};
      s.HistIndex = round * 1000 + static_cast<int>(i);
      s.StartJob();
    }
    for (size_t i = 0; i < slots.size(); ++i) {
      TSnmpThread& s = *slots[i];
      ASSERT_TRUE(WaitResult(s, 5000)) << "round " << round << " slot " << i;
      EXPECT_EQ(s.HistIndex, round * 1000 + static_cast<int>(i));
      s.Release();
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (auto& s : slots) StopWithin(*s, 5000);
}

}  // namespace
