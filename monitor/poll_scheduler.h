#pragma once
// The poll road on the worker thread: the per-device countdowns of the
// one-second tick, the poll queue, the hand-over of queued devices to free
// poll slots, the collection of finished slots and the repeat polls of
// failed ones. ArmFirstPolls, SchedulePolls, DispatchPollJobs,
// CollectPollResults and RepeatPollPass are the worker's hooks
// (worker_hooks.h).
//
// A poll round of a polled device: queued by the scheduler (Queued set,
// QueuedCount + 1), dispatched (DispatchCount + 1), recorded; a failure may be
// put aside for a repeat (RepeatPollList), which the repeat pass queues again
// or gives up, writing the stored failure. An answer, a failure written at
// once or a given-up repeat ends the round.
#include <cstdint>
#include <ctime>

namespace veltrane {

class TMainThread;
class TSnmpThread;
struct TMainDbRec;
struct THist;

// True when a repeat poll would delay the regular poll of some enabled polled
// device: the request timeouts of the queued devices and of the busy slots,
// shared out over the slots, exceed the least poll countdown.
bool NearPollingDue(TMainThread& w);

// Writes the failure stored for Hist entry h while its repeat was pending:
// the fails row, then the day row (insert, or update when the insert fails).
// Nothing once the stop is under way.
void WriteDeferredFailure(TMainThread& w, int32_t h);

// Writes the job for device dev (Hist entry h, state e) into a slot: the
// addresses, the credentials, and the item codes that its model, firmware
// and flags call for. Sets dev.ReadSerialsPending when the identity is read.
// Does not touch the slot's hand-off flags.
void WritePollJob(TSnmpThread& slot, TMainDbRec& dev, const THist& e, int32_t h);

// Appends Hist entry h to the poll queue, keeping the queue's figures.
void EnqueuePoll(TMainThread& w, int32_t h);

// Non-empty addresses of the device of Hist entry h; 0 when h is out of
// range or its device is not loaded.
int32_t AddressCount(const TMainThread& w, int32_t h);

// The least poll countdown of the enabled polled devices (INT32_MAX when
// there is none), counted again when something has moved it since.
int32_t LeastPollCountdown(TMainThread& w);

// Local date-time of t as days since 1899-12-30 with the time as fraction.
double LocalDateTimeOf(std::time_t t);

}  // namespace veltrane
