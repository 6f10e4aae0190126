// The poll road on a worker object without threads: the countdowns of the
// tick, the item codes of a job, the dispatch and collection over slots that
// no thread runs, the repeat list and the repeat estimate. Statements go to a
// real MariaDB.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/events_cfg.h"
#include "common/sql_literals.h"
#include "monitor/main_thread.h"
#include "monitor/poll_scheduler.h"
#include "monitor/worker_hooks.h"
#include "snmp/poll_threads.h"
#include "snmp/trap_receiver.h"
#include "support/test_env.h"

namespace veltrane {
namespace {

using testsupport::TempRoot;
using testsupport::FixedNoon;
using testsupport::TestDb;


TMainDbRec Polled(int32_t id, int32_t period, const std::string& host = "10.0.0.1") {
  TMainDbRec r;
  r.device_id = id;
  r.hostname = host;
  r.period = period;
  r.enabled = true;
  r.trap = false;
  r.product = "R500";
  return r;
}

TMainDbRec TrapMode(int32_t id, int32_t period, bool enabled = true) {
  TMainDbRec r = Polled(id, period);
  r.trap = true;
  r.enabled = enabled;
  return r;
}

// Appends the device and a Hist entry linked to it; returns the Hist index.
int32_t Add(TMainThread& w, TMainDbRec rec) {
  THist e;
  e.device_id = rec.device_id;
  e.IMainDb = static_cast<int32_t>(w.Devices.size());
  e.NoDayRow = true;
  rec.IdxHist = static_cast<int32_t>(w.Hist.size());
  w.Hist.push_back(e);
  w.Devices.push_back(rec);
  return rec.IdxHist;
}

// Poll slots that no thread runs: the test plays the poll thread.
class IdleSlots {
 public:
  explicit IdleSlots(int32_t n) {
    for (int32_t i = 1; i <= n; ++i) PollSlots[static_cast<size_t>(i)] = TSnmpThread::Create(false);
    PollSlotCount.store(n);
  }
  ~IdleSlots() {
    for (auto& s : PollSlots) s.reset();
    PollSlotCount.store(0);
  }
  TSnmpThread& operator[](int32_t i) { return *PollSlot(i); }
};

class PollScheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    common::SetWallClockForTest(FixedNoon);
    StopRequested = false;
    SnmpRequestTimeout = 10000;
    common::LogThreadEnabled = false;
  }
  void TearDown() override {
    common::SetWallClockForTest({});
    common::LogThreadEnabled = false;
    SnmpRequestTimeout = 10000;
    StopRequested = false;
  }
  // A database of the test's own behind the worker's connection.
  void UseDatabase() {
    db_ = TestDb::CreateDatabaseForTest();
    root_.WriteIni(TestDb::IniDatabaseSection(db_));
  }
  std::string Count(const std::string& table) {
    return TestDb::Value(db_, "select count(*) from " + table);
  }

  TempRoot root_;
  std::string db_;
  TMainThread w_;
};

// --- item codes of a job ---

struct JobCase {
  const char* name;
  const char* productUni;
  const char* product;
  const char* firmware;
  bool readLocation, readGps, readTempVolt, identityPending, serialsPending;
  std::vector<std::string> tail;  // codes after 3..17, 19, 20
  TTypProduct kind;
  bool signal, tempVolt, numSim, identity, serials;
};

TEST(PollJob, ItemCodesFollowModelFirmwareAndFlags) {
  TempRoot root;  // the job's log lines stay in the test's own folder
  const std::vector<JobCase> cases = {
      {"unknown device", "", "", "", false, false, false, false, false,
       {"23", "43"}, prodUnknown, false, false, false, true, true},
      {"unknown device with location", "", "", "", true, false, false, false, false,
       {"23", "43", "24"}, prodUnknown, false, false, false, true, true},
      {"alternative family, any firmware", "TQX-5820", "Q58", "", false, false, true, false, false,
       {"22", "40", "41", "42"}, prodAlt, true, true, true, false, false},
      {"alternative family without temperature", "TQX-5820", "Q58", "1.0.0", false, false, false,
       false, false, {"22", "40"}, prodAlt, true, false, true, false, false},
      {"firmware 3.0.4", "R-300", "R500", "3.0.4", false, false, true, false, false,
       {"22", "41", "42"}, prodNormal, false, true, false, false, false},
      {"firmware 3.0.5", "R-300", "R500", "3.0.5", false, false, true, false, false,
       {"22", "41", "42"}, prodNormal, false, true, true, false, false},
      {"firmware 3.0.7", "R-300", "R500", "3.0.7", false, false, true, false, false,
       {"22", "40", "41", "42"}, prodNormal, true, true, true, false, false},
      {"vx31n never reports its SIM", "R-300", "vx31n", "3.1.0", false, false, true, false, false,
       {"22", "40", "41", "42"}, prodNormal, true, true, false, false, false},
      {"v2 in the product asks for switches", "R-300", "abc v2", "", false, false, false, false,
       false, {"22", "21"}, prodNormal, false, false, false, false, false},
      {"V3 in upper case too", "R-300", "XV3", "", false, false, false, false, false,
       {"22", "21"}, prodNormal, false, false, false, false, false},
      {"product v2 alone is too short", "R-300", "v2", "", false, false, false, false, false,
       {"22"}, prodNormal, false, false, false, false, false},
      {"gps", "R-300", "R500", "", false, true, false, false, false,
       {"22", "32", "33"}, prodNormal, false, false, false, false, false},
      {"identity due once a day", "R-300", "R500", "3.0.7", true, true, true, true, false,
       {"22", "40", "41", "42", "32", "33", "23", "43", "24"}, prodNormal, true, true, true, true,
       true},
      {"serials asked for by a trap", "R-300", "R500", "", false, false, false, false, true,
       {"22"}, prodNormal, false, false, false, false, true},
  };
  const std::vector<std::string> head = {"3",  "4",  "5",  "6",  "7",  "8",  "9",  "10", "11",
                                         "12", "13", "14", "15", "16", "17", "19", "20"};
  for (const JobCase& c : cases) {
    SCOPED_TRACE(c.name);
    TMainDbRec dev = Polled(1, 900);
    dev.product = c.product;
    dev.firmware = c.firmware;
    dev.read_location = c.readLocation;
    dev.read_gps = c.readGps;
    dev.read_temp_volt = c.readTempVolt;
    dev.ReadSerialsPending = c.serialsPending;
    THist e;
    e.ProductUni = c.productUni;
    e.IdentityPending = c.identityPending;
    auto slot = TSnmpThread::Create(false);
    slot->ReadSerials = true;  // left over from the slot's previous job
    slot->ReadIdentity = true;
    WritePollJob(*slot, dev, e, 7);
    std::vector<std::string> expected = head;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(slot->Items, expected);
    EXPECT_EQ(slot->Product, c.kind);
    EXPECT_EQ(slot->WantSignal, c.signal);
    EXPECT_EQ(slot->WantTempVoltage, c.tempVolt);
    EXPECT_EQ(slot->NumSimSupported, c.numSim);
    EXPECT_EQ(slot->ReadIdentity, c.identity);
    EXPECT_EQ(slot->ReadSerials, c.serials);
    EXPECT_EQ(dev.ReadSerialsPending, c.identity || c.serialsPending);
    EXPECT_EQ(slot->HistIndex, 7);
  }
}

TEST(PollJob, AddressesAndCredentials) {
  TempRoot root;  // the job's log lines stay in the test's own folder
  TMainDbRec dev = Polled(1, 900, "10.0.0.1");
  dev.hostname_alt = "10.0.1.1";
  dev.hostname_alt2 = "10.0.2.1";
  dev.community = "public";
  dev.snmp_prot = 1;
  dev.v3_username = "u";
  dev.v3_authentication = 2;
  dev.v3_authpsw = "a-secret";
  dev.v3_privacy = 2;
  dev.v3_privpsw = "p-secret";
  THist e;
  e.ActiveAlt = 2;
  auto slot = TSnmpThread::Create(false);
  slot->Failed = true;
  WritePollJob(*slot, dev, e, 3);
  EXPECT_EQ(slot->SimIp1, "10.0.0.1");
  EXPECT_EQ(slot->SimIp2, "10.0.1.1");
  EXPECT_EQ(slot->SimIp3, "10.0.2.1");
  EXPECT_EQ(slot->SimIndex, 2);
  EXPECT_FALSE(slot->Failed);
  EXPECT_TRUE(slot->UseV3);
  EXPECT_EQ(slot->V3.UserName, "u");
  EXPECT_EQ(slot->V3.AuthKind, 2);
  EXPECT_EQ(slot->V3.AuthPassword, "a-secret");
  EXPECT_EQ(slot->V3.PrivKind, 2);
  EXPECT_EQ(slot->V3.PrivPassword, "p-secret");

  // The next device of the slot is an SNMPv1 device: no credentials stay.
  TMainDbRec v1 = Polled(2, 900);
  v1.community = "other";
  WritePollJob(*slot, v1, THist{}, 4);
  EXPECT_FALSE(slot->UseV3);
  EXPECT_EQ(slot->Community, "other");
  EXPECT_TRUE(slot->V3.PrivPassword.empty());
  EXPECT_TRUE(slot->V3.AuthPassword.empty());
}

// --- countdowns of the tick ---

TEST_F(PollScheduler, PolledDeviceIsQueuedOnTheFirstTickThenEveryPeriod) {
  const int32_t h = Add(w_, Polled(1, 900));
  const int32_t off = Add(w_, Polled(2, 900));
  w_.Devices[1].enabled = false;
  ArmFirstPolls(w_);

  SchedulePolls(w_);
  ASSERT_EQ(w_.PollQueue, (std::deque<int32_t>{h}));
  EXPECT_TRUE(w_.Hist[h].Queued);
  EXPECT_EQ(w_.QueuedCount, 1);
  EXPECT_EQ(w_.Hist[h].PollCountdown, 900);

  // The round ends with an answer; the next one opens 900 ticks later.
  w_.PollQueue.clear();
  w_.Hist[h].Queued = false;
  w_.QueuedCount = 0;
  for (int tick = 2; tick <= 900; ++tick) SchedulePolls(w_);
  EXPECT_TRUE(w_.PollQueue.empty());
  SchedulePolls(w_);  // tick 901
  EXPECT_EQ(w_.PollQueue, (std::deque<int32_t>{h}));

  // The disabled device waited at 1 and is queued on the tick after it is enabled.
  EXPECT_EQ(w_.Hist[off].PollCountdown, 1);
  EXPECT_FALSE(w_.Hist[off].Queued);
  w_.Devices[1].enabled = true;
  SchedulePolls(w_);
  EXPECT_EQ(w_.PollQueue.back(), off);
  EXPECT_EQ(w_.QueuedCount, 2);
}

TEST_F(PollScheduler, OpenRoundIsNotQueuedTwiceUnlessItsRepeatFailed) {
  UseDatabase();
  const int32_t h = Add(w_, Polled(7, 60));
  ArmFirstPolls(w_);
  SchedulePolls(w_);
  ASSERT_EQ(w_.PollQueue.size(), 1u);

  // Dispatched once and still running when the next period begins.
  w_.Hist[h].DispatchCount = 1;
  for (int i = 0; i < 60; ++i) SchedulePolls(w_);
  EXPECT_EQ(w_.PollQueue.size(), 1u);

  // Its repeat waits in the queue with a stored failure: the next period
  // writes it and opens a new round at once.
  THist& e = w_.Hist[h];
  e.DispatchCount = 2;
  e.DeferredFailSql = "INSERT INTO fails (device_id,time) VALUES (7," +
                      common::SqlDateTime(2024, 3, 5, 11, 59, 0) + ")";
  e.DeferredDayInsertSql =
      "INSERT INTO day (device_id,date,availability,packetloss) VALUES (7," +
      common::SqlDate(2024, 3, 5) + ",100.0,50.0)";
  e.DeferredDayUpdateSql = "UPDATE day SET availability=100.0,packetloss=50.0 where device_id=7";
  for (int i = 0; i < 60; ++i) SchedulePolls(w_);
  EXPECT_EQ(w_.PollQueue, (std::deque<int32_t>{h, h}));
  EXPECT_EQ(w_.Hist[h].DispatchCount, 0);
  EXPECT_TRUE(w_.Hist[h].DeferredFailSql.empty());
  EXPECT_EQ(w_.QueuedCount, 1);
  EXPECT_EQ(TestDb::Value(db_, "select time from fails where device_id=7"),
            "2024-03-05 11:59:00");
  EXPECT_EQ(TestDb::Value(db_, "select packetloss from day where device_id=7"), "50");
}

TEST_F(PollScheduler, StatusOffEventWaitsForItsDelay) {
  const int32_t h = Add(w_, Polled(1, 900));
  w_.Hist[h].PollCountdown = 500;
  w_.Hist[h].StatusMsgDelay = 2;
  w_.Hist[h].StatusOffPending = true;
  SchedulePolls(w_);
  SchedulePolls(w_);
  EXPECT_EQ(w_.Hist[h].StatusMsgDelay, 0);
  EXPECT_TRUE(w_.Hist[h].StatusOffPending);
  SchedulePolls(w_);
  EXPECT_FALSE(w_.Hist[h].StatusOffPending);
}

TEST_F(PollScheduler, OverdueTrapIsAFailureOnceAPeriod) {
  UseDatabase();
  if (!SpareSlot) SpareSlot = TSnmpThread::Create(false);
  const int32_t h = Add(w_, TrapMode(5, 600));
  Add(w_, TrapMode(6, 60, /*enabled=*/false));
  w_.Hist[h].PollCountdown = 660;  // a trap arrived
  ShortestTrapPeriod = 3600;

  for (int tick = 1; tick <= 660; ++tick) SchedulePolls(w_);
  EXPECT_EQ(Count("fails"), "0");
  SchedulePolls(w_);  // tick 661
  EXPECT_EQ(Count("fails"), "1");
  for (int tick = 1; tick <= 600; ++tick) SchedulePolls(w_);
  EXPECT_EQ(Count("fails"), "1");
  SchedulePolls(w_);
  EXPECT_EQ(Count("fails"), "2");
  EXPECT_EQ(TestDb::Value(db_, "select count(*) from fails where device_id=6"), "0");
  // The disabled one does not count for the shortest period.
  EXPECT_EQ(ShortestTrapPeriod.load(), 600);
  // Trap mode has no poll round.
  EXPECT_FALSE(w_.Hist[h].Queued);
  EXPECT_TRUE(w_.PollQueue.empty());

  // Without an enabled trap-mode device the shortest period stays.
  w_.Devices[0].enabled = false;
  SchedulePolls(w_);
  EXPECT_EQ(ShortestTrapPeriod.load(), 600);
  ShortestTrapPeriod = 3600;
}

// --- dispatch and collection ---

TEST_F(PollScheduler, DispatchFillsFreeSlotsInQueueOrder) {
  IdleSlots slots(3);
  const int32_t a = Add(w_, Polled(1, 900));
  const int32_t b = Add(w_, Polled(2, 900));
  const int32_t c = Add(w_, Polled(3, 900));
  const int32_t gone = Add(w_, Polled(4, 900));
  w_.Hist[gone].IMainDb = -1;  // a reload removed it while it was queued
  for (int32_t h : {a, b, c, gone}) {
    w_.Hist[h].Queued = true;
    w_.Hist[h].FirstPollPending = true;
  }
  w_.QueuedCount = 4;
  slots[2].InUse = true;  // holds an unrecorded result
  w_.PollQueue = {gone, a, b, c};

  DispatchPollJobs(w_);
  // Slot 1 went to the removed device's entry, which is dropped with its round.
  EXPECT_FALSE(w_.Hist[gone].Queued);
  EXPECT_EQ(w_.QueuedCount, 3);
  EXPECT_TRUE(slots[1].IsFree());
  EXPECT_TRUE(slots[3].Busy.load());
  EXPECT_EQ(slots[3].HistIndex, a);
  EXPECT_EQ(w_.PollQueue, (std::deque<int32_t>{b, c}));

  const THist& e = w_.Hist[a];
  EXPECT_EQ(e.DispatchCount, 1);
  EXPECT_EQ(e.DayPolls, 1);
  EXPECT_FALSE(e.FirstPollPending);
  EXPECT_TRUE(e.IdentityPending);
  EXPECT_EQ(e.PollCountdown, 900);
  EXPECT_DOUBLE_EQ(std::floor(e.IdentityDate), std::floor(LocalDateTimeOf(FixedNoon())));

  DispatchPollJobs(w_);
  EXPECT_EQ(slots[1].HistIndex, b);
  EXPECT_EQ(w_.PollQueue, (std::deque<int32_t>{c}));  // every slot is taken now
}

TEST_F(PollScheduler, RepeatCountsNoSecondPollOfTheDayAndIdentityComesOnceADay) {
  IdleSlots slots(1);
  const int32_t h = Add(w_, Polled(1, 900));
  THist& e = w_.Hist[h];
  e.Queued = true;
  e.DispatchCount = 1;  // a repeat
  e.DayPolls = 4;
  e.IdentityDate = LocalDateTimeOf(FixedNoon()) - 1;  // yesterday
  w_.PollQueue = {h};
  DispatchPollJobs(w_);
  EXPECT_EQ(w_.Hist[h].DayPolls, 4);
  EXPECT_EQ(w_.Hist[h].DispatchCount, 2);
  EXPECT_TRUE(w_.Hist[h].IdentityPending);
  EXPECT_TRUE(slots[1].ReadIdentity);

  // Later the same day: no identity unless something else asks for it.
  slots[1].Busy = false;
  slots[1].InUse = false;
  w_.Hist[h].InPollSlot = false;
  w_.Hist[h].IdentityPending = false;
  w_.PollQueue = {h};
  DispatchPollJobs(w_);
  EXPECT_FALSE(w_.Hist[h].IdentityPending);
  EXPECT_FALSE(slots[1].ReadIdentity);
}

TEST_F(PollScheduler, DeviceInASlotIsNotDispatchedToASecondSlot) {
  IdleSlots slots(3);
  const int32_t a = Add(w_, Polled(1, 900));
  const int32_t b = Add(w_, Polled(2, 900));
  w_.Hist[a].Queued = w_.Hist[b].Queued = true;
  // A new period re-queued a while its repeat was still waiting.
  w_.PollQueue = {a, a, b};
  DispatchPollJobs(w_);
  EXPECT_EQ(slots[1].HistIndex, a);
  EXPECT_EQ(slots[2].HistIndex, b);
  EXPECT_TRUE(slots[3].IsFree());
  EXPECT_EQ(w_.PollQueue, (std::deque<int32_t>{a}));  // keeps its place at the head
  EXPECT_EQ(w_.Hist[a].DispatchCount, 1);

  // Still polled: the entry waits however often the dispatcher looks.
  DispatchPollJobs(w_);
  EXPECT_TRUE(slots[3].IsFree());
  EXPECT_EQ(w_.PollQueue, (std::deque<int32_t>{a}));

  // Its slot is recorded: now the entry goes.
  w_.Hist[a].InPollSlot = false;
  DispatchPollJobs(w_);
  EXPECT_EQ(slots[3].HistIndex, a);
  EXPECT_TRUE(w_.PollQueue.empty());
}

TEST_F(PollScheduler, DroppedResultOfARemovedDeviceEndsItsRound) {
  IdleSlots slots(1);
  const int32_t h = Add(w_, Polled(1, 900));
  ArmFirstPolls(w_);
  SchedulePolls(w_);
  DispatchPollJobs(w_);
  ASSERT_TRUE(slots[1].Busy.load());
  ASSERT_EQ(w_.QueuedCount, 1);

  // A reload removes the device; then its poll thread finishes.
  w_.Hist[h].IMainDb = -1;
  w_.Devices.clear();
  slots[1].Busy = false;
  CollectPollResults(w_);
  EXPECT_TRUE(slots[1].IsFree());
  EXPECT_FALSE(w_.Hist[h].Queued);
  EXPECT_FALSE(w_.Hist[h].InPollSlot);
  EXPECT_EQ(w_.QueuedCount, 0);

  // The device comes back with the next reload and is polled again.
  TMainDbRec back = Polled(1, 900);
  back.IdxHist = h;
  w_.Devices.push_back(back);
  w_.Hist[h].IMainDb = 0;
  for (int i = 0; i < 1000 && w_.PollQueue.empty(); ++i) SchedulePolls(w_);
  EXPECT_EQ(w_.PollQueue, (std::deque<int32_t>{h}));
}

TEST_F(PollScheduler, NoDispatchOrCollectionOnceTheStopIsSeen) {
  IdleSlots slots(2);
  const int32_t h = Add(w_, Polled(1, 900));
  w_.Hist[h].Queued = true;
  w_.PollQueue = {h};
  slots[2].HistIndex = h;
  slots[2].InUse = true;  // a finished result: the poll threads may still write
  w_.Status = stRunning;
  StopRequested = true;
  w_.StateStep();
  EXPECT_EQ(w_.Status.load(), stStopping);
  EXPECT_TRUE(slots[1].IsFree());
  EXPECT_EQ(w_.PollQueue.size(), 1u);
  EXPECT_TRUE(slots[2].InUse.load());
}

TEST_F(PollScheduler, NothingIsCollectedFromABusyOrEmptySlot) {
  IdleSlots slots(2);
  const int32_t h = Add(w_, Polled(1, 900));
  w_.Hist[h].IMainDb = -1;
  slots[1].HistIndex = h;
  slots[1].InUse = true;
  slots[1].Busy = true;  // the thread still runs
  slots[2].HistIndex = h;
  CollectPollResults(w_);
  EXPECT_TRUE(slots[1].InUse.load());
  EXPECT_TRUE(slots[1].Busy.load());
  EXPECT_FALSE(slots[2].InUse.load());
}

// --- the repeat estimate and the repeat list ---

struct NearCase {
  const char* name;
  int32_t timeoutMs;
  int32_t slotCount;
  std::vector<int32_t> queuedAddresses;  // addresses of each queued device
  std::vector<int32_t> busyAddresses;    // addresses of the device of each busy slot
  int32_t countdown;                     // of the one enabled polled device
  bool enabled, trap;
  bool expected;
};

TEST_F(PollScheduler, NearPollingDueWeighsQueueAndBusySlotsAgainstTheNextPoll) {
  // The worked example: (3 x 2 x 10 + 2 x 1 x 10) div 6 = 13 ticks.
  const std::vector<NearCase> cases = {
      {"due in 12 of 13", 10000, 6, {2, 2, 2}, {1, 1}, 12, true, false, true},
      {"due in 13 of 13", 10000, 6, {2, 2, 2}, {1, 1}, 13, true, false, false},
      {"timeout in whole seconds", 10999, 6, {2, 2, 2}, {1, 1}, 13, true, false, false},
      {"a disabled device is no poll", 10000, 6, {2, 2, 2}, {1, 1}, 1, false, false, false},
      {"a trap-mode device is no poll", 10000, 6, {2, 2, 2}, {1, 1}, 1, true, true, false},
      {"empty queue, idle slots", 10000, 1, {}, {}, 1, true, false, false},
      {"a removed device weighs nothing", 10000, 1, {0, 0}, {0}, 1, true, false, false},
      {"three addresses", 10000, 1, {3}, {}, 29, true, false, true},
  };
  for (const NearCase& c : cases) {
    SCOPED_TRACE(c.name);
    TMainThread w;
    IdleSlots slots(c.slotCount);
    SnmpRequestTimeout = c.timeoutMs;
    auto device = [&](int32_t id, int32_t addresses) {
      TMainDbRec r = Polled(id, 900, addresses > 0 ? "10.0.0.1" : "");
      if (addresses > 1) r.hostname_alt = "10.0.1.1";
      if (addresses > 2) r.hostname_alt2 = "10.0.2.1";
      r.enabled = false;  // only the one device below counts as due
      const int32_t h = Add(w, r);
      w.Hist[h].PollCountdown = 1;
      if (addresses == 0) w.Hist[h].IMainDb = -1;
      return h;
    };
    for (int32_t a : c.queuedAddresses) EnqueuePoll(w, device(100 + a, a));
    int32_t slot = 1;
    for (int32_t a : c.busyAddresses) {
      slots[slot].HistIndex = device(200 + a, a);
      slots[slot].Busy = true;
      ++slot;
    }
    TMainDbRec due = Polled(1, 900);
    due.enabled = c.enabled;
    due.trap = c.trap;
    const int32_t h = Add(w, due);
    w.Hist[h].PollCountdown = c.countdown;
    EXPECT_EQ(NearPollingDue(w), c.expected);
  }
}

TEST_F(PollScheduler, NearPollingDueFollowsTheQueueAndReloadedAddresses) {
  IdleSlots slots(1);
  SnmpRequestTimeout = 10000;
  const int32_t due = Add(w_, Polled(1, 900));
  const int32_t q = Add(w_, Polled(2, 900));
  w_.Hist[due].PollCountdown = 15;
  w_.Hist[q].PollCountdown = 500;
  SchedulePolls(w_);  // the scheduler's figures: due in 14
  EnqueuePoll(w_, q);
  EXPECT_FALSE(NearPollingDue(w_));  // 10 < 14
  // A reload gives the queued device a second address; the scheduler's next
  // tick counts it.
  w_.Devices[1].hostname_alt = "10.0.1.1";
  SchedulePolls(w_);  // due in 13
  EXPECT_TRUE(NearPollingDue(w_));  // 20 > 13
  // The loading state empties the queue behind the figures' back.
  w_.PollQueue.clear();
  EXPECT_FALSE(NearPollingDue(w_));
  // A first dispatch moves a countdown up: the estimate sees it.
  const int32_t fresh = Add(w_, Polled(3, 900));
  w_.Hist[fresh].PollCountdown = 0;
  w_.Hist[fresh].FirstPollPending = true;
  w_.Hist[due].PollCountdown = 900;
  EnqueuePoll(w_, q);
  EXPECT_TRUE(NearPollingDue(w_));  // the new device is due now
  w_.PollQueue = {fresh};
  w_.PollFigures.QueuedAddresses = 1;
  DispatchPollJobs(w_);
  EXPECT_EQ(w_.Hist[fresh].PollCountdown, 900);
  EnqueuePoll(w_, q);
  EXPECT_FALSE(NearPollingDue(w_));
}

TEST_F(PollScheduler, RepeatPassRequeuesUntilTheQueueWouldDelayAPoll) {
  UseDatabase();
  IdleSlots slots(1);
  SnmpRequestTimeout = 10000;
  common::LogThreadEnabled = true;
  const int32_t due = Add(w_, Polled(1, 900));
  w_.Hist[due].PollCountdown = 25;
  std::vector<int32_t> failed;
  for (int32_t id = 11; id <= 14; ++id) {
    const int32_t h = Add(w_, Polled(id, 900, "10.0.0." + std::to_string(id)));
    THist& e = w_.Hist[h];
    e.Queued = true;
    e.DispatchCount = 1;
    e.PollCountdown = 900;
    e.DeferredFailSql = "INSERT INTO fails (device_id,time) VALUES (" + std::to_string(id) + "," +
                        common::SqlDateTime(2024, 3, 5, 11, 0, 0) + ")";
    e.DeferredDayUpdateSql =
        "UPDATE day SET availability=100.0,packetloss=50.0 where device_id=" + std::to_string(id);
    failed.push_back(h);
  }
  w_.QueuedCount = 4;
  w_.RepeatPollList = failed;

  // Waits of 0, 10 and 20 ticks are below 25; the fourth would make 30.
  RepeatPollPass(w_);
  EXPECT_TRUE(w_.RepeatPollList.empty());
  EXPECT_EQ(w_.PollQueue, (std::deque<int32_t>{failed[0], failed[1], failed[2]}));
  EXPECT_FALSE(w_.Hist[failed[3]].Queued);
  EXPECT_TRUE(w_.Hist[failed[0]].Queued);
  EXPECT_EQ(w_.QueuedCount, 3);
  EXPECT_EQ(TestDb::Value(db_, "select group_concat(device_id) from fails"), "14");

  auto log = root_.LogLines("commun.log");
  EXPECT_TRUE(testsupport::HasLine(log, "Repeat polling : 10.0.0.11 (1)"));
  EXPECT_TRUE(testsupport::HasLine(log, "Queue timeouts=30"));
  EXPECT_TRUE(testsupport::HasLine(log, "Found near polling : 25"));
  EXPECT_TRUE(testsupport::HasLine(log, "Near polling is not found"));
}

TEST_F(PollScheduler, RepeatPassDoesNothingOnceTheStopIsUnderWay) {
  const int32_t h = Add(w_, Polled(1, 900));
  w_.RepeatPollList = {h};
  StopRequested = true;
  RepeatPollPass(w_);
  EXPECT_TRUE(w_.PollQueue.empty());
}

// --- the stored failure ---

TEST_F(PollScheduler, DeferredFailureWritesFailsAndTheDayRow) {
  UseDatabase();
  struct Case {
    const char* name;
    bool dayRowExists;
    bool withInsert;
    bool stopping;
    const char* fails;
    const char* availability;
  };
  const std::vector<Case> cases = {
      {"first failure of the day inserts the row", false, true, false, "1", "100"},
      {"row exists: the insert fails, the update runs", true, true, false, "1", "75"},
      {"no insert text: the update runs", true, false, false, "1", "75"},
      {"stopping: nothing is written", true, true, true, "0", "10"},
  };
  int32_t id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const std::string sid = std::to_string(id);
    if (c.dayRowExists) {
      ASSERT_TRUE(TestDb::Exec(db_, "INSERT INTO day (device_id,date,availability,packetloss) "
                                    "VALUES (" + sid + ",'2024-03-05',10,0)"));
    }
    const int32_t h = Add(w_, Polled(id, 900));
    THist& e = w_.Hist[h];
    e.DeferredFailSql = "INSERT INTO fails (device_id,time) VALUES (" + sid + "," +
                        common::SqlDateTime(2024, 3, 5, 11, 0, 0) + ")";
    if (c.withInsert)
      e.DeferredDayInsertSql = "INSERT INTO day (device_id,date,availability,packetloss) VALUES (" +
                               sid + "," + common::SqlDate(2024, 3, 5) + ",100.0,50.0)";
    e.DeferredDayUpdateSql = "UPDATE day SET availability=75.0,packetloss=50.0 where device_id=" +
                             sid + " and date=" + common::SqlDate(2024, 3, 5);
    StopRequested = c.stopping;
    WriteDeferredFailure(w_, h);
    StopRequested = false;
    EXPECT_EQ(TestDb::Value(db_, "select count(*) from fails where device_id=" + sid), c.fails);
    EXPECT_EQ(TestDb::Value(db_, "select count(*) from day where device_id=" + sid),
              c.stopping && !c.dayRowExists ? "0" : "1");
    EXPECT_EQ(TestDb::Value(db_, "select availability from day where device_id=" + sid),
              c.availability);
  }
}

}  // namespace
}  // namespace veltrane
