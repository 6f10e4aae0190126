// The failure path of a recorded result: no address answered, a trap-mode
// device's trap is overdue, or an answer came without traffic counters.
#include <algorithm>
#include <string>

#include "common/data_db.h"
#include "monitor/alerting_tables.h"
#include "monitor/main_thread.h"
#include "monitor/poll_recording.h"
#include "monitor/row_values.h"

namespace veltrane {

namespace {

// A cell of the device group's row; empty without the row or the column.
std::string_view GroupCell(const TMainThread& w, int32_t row, int col) {
  if (row < 0 || static_cast<size_t>(col) >= w.Groups.size()) return {};
  const auto& column = w.Groups[col];
  return static_cast<size_t>(row) < column.size() ? std::string_view(column[row])
                                                  : std::string_view();
}

// A 64-bit whole number of the group row, default 2, kept as 32 bits.
int32_t GroupLimit(const TMainThread& w, int32_t row, int col) {
  if (row < 0) return 2;
  int64_t v = 0;
  if (!common::ParseInt64(GroupCell(w, row, col), v)) return 2;
  return static_cast<int32_t>(v);
}

float Quotient100(int64_t part, int64_t whole) {
  return static_cast<float>(part * 100) / static_cast<float>(whole);
}

}  // namespace

void RecordNoAnswer(TMainThread& w, int32_t h, const TRecordTime& t, TRecordStatements& out) {
  THist& e = w.Hist[h];
  const TMainDbRec& dev = w.Devices[e.IMainDb];

  const int32_t row = GroupRowIndex(w, dev.group_id);
  const int32_t failLimit = GroupLimit(w, row, gcMaxFails);
  const int32_t msgLimit = GroupLimit(w, row, gcMaxFailsMsg);
  const int64_t delayMinutes = row < 0 ? 0 : IntOr(GroupCell(w, row, gcDelayMsg), 0);
  const int32_t delay =
      static_cast<int32_t>(std::clamp<int64_t>(delayMinutes * 60, INT32_MIN, INT32_MAX));

  // The repeats of a round only decide when the failure is written.
  const bool counted = dev.trap || e.DispatchCount == 1;

  // Address counters. They are bytes in which 255 means down or not in use,
  // so a fail limit above 255 marks the address down at 255 instead of
  // letting the counter wrap round to 0 ("answering").
  if (counted) {
    const int32_t byteLimit = std::min<int32_t>(failLimit, 255);
    for (uint8_t* c : {&e.Health, &e.HealthAlt, &e.HealthAlt2}) {
      if (*c >= byteLimit) continue;
      if (*c == 0) e.StatusMsgDelay = delay;  // the first failure of a run arms the delay
      ++*c;
      if (*c >= byteLimit) {
        *c = 255;
        e.DeviceDown = true;
      }
    }
    if (e.NumFailsMsg < msgLimit) {
      ++e.NumFailsMsg;
      if (e.NumFailsMsg >= msgLimit) e.StatusOffPending = true;
    }
  }

  const float loss = e.DayPolls == 0 ? 0.0f : 100.0f - Quotient100(e.DayAnswers, e.DayPolls);

  const int32_t g = GroupParIndex(w, dev.group_id);
  if (g >= 0) {
    TGroupsPar& gp = w.GroupsPar[g];
    gp.HistList.insert(h);
    ++gp.LossSamples;
    gp.LossSum += loss;
  }

  // Each run of fail-limit counted failures weighs as much as one answer.
  if (counted) {
    ++e.AvailFailCount;
    if (e.AvailFailCount >= failLimit) {
      ++e.NumSendAvail;
      e.AvailFailCount = 0;
      if (g >= 0)
        e.DayAvailability =
            e.NumSendAvail < 1 ? 0.0 : static_cast<double>(Quotient100(e.DayAnswers, e.NumSendAvail));
    }
  }

  // The health update; the saved values follow once the server has taken it.
  if (e.Health != e.SavedHealth || e.HealthAlt != e.SavedHealthAlt ||
      e.HealthAlt2 != e.SavedHealthAlt2 || e.NumFailsMsg != e.SavedNumFailsMsg ||
      e.NumSendAvail != e.SavedNumSendAvail) {
    out.Devices = HealthUpdateSql(e);
    out.HealthUpdate = true;
    out.Health = e.Health;
    out.HealthAlt = e.HealthAlt;
    out.HealthAlt2 = e.HealthAlt2;
    out.NumFailsMsg = e.NumFailsMsg;
    out.NumSendAvail = e.NumSendAvail;
  }

  const std::string fails = FailsInsertSql(e.device_id, t);
  const float availability = e.NumSendAvail < 1 ? 0.0f : Quotient100(e.DayAnswers, e.NumSendAvail);
  // Until the day's first answer has made the row, every failure tries the
  // insert; when the row is there, the update does the work.
  const std::string dayInsert =
      e.NoDayRow ? FailDayInsertSql(e.device_id, t, availability, loss) : std::string();
  const std::string dayUpdate = FailDayUpdateSql(e.device_id, t, availability, loss);

  if (dev.trap) {
    // A trap-mode device is not polled again: its failure goes out now and
    // it has no poll round.
    out.First = fails;
    out.FailDayInsert = dayInsert;
    out.FailDayUpdate = dayUpdate;
    return;
  }

  // A primary address that was already failing gets one repeat and no more.
  const bool repeatAllowed = e.DispatchCount < w.SnmpAttempt;
  const bool failingPrimary = e.Health >= 2 && e.ActiveAlt == 0 && e.DispatchCount >= 2;
  if (repeatAllowed && !failingPrimary) {
    if (e.DeferredFailSql.empty()) {
      e.DeferredFailSql = fails;
      e.DeferredDayUpdateSql = dayUpdate;
      e.DeferredDayInsertSql = dayInsert;
    } else if (e.NoDayRow) {
      e.DeferredDayInsertSql = dayInsert;
    }
    w.RepeatPollList.push_back(h);
    return;
  }

  e.Queued = false;
  if (w.QueuedCount > 0) --w.QueuedCount;
  out.First = fails;
  out.FailDayInsert = dayInsert;
  out.FailDayUpdate = dayUpdate;
}

}  // namespace veltrane
