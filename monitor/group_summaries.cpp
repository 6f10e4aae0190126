// Counts every group's report period on the worker's tick and writes the
// group's summary row when it is over. The accumulators are emptied at the
// end of every period, also when no row could be written, so a period's
// figures never leak into the next one.
#include "monitor/group_summaries.h"

#include <cmath>
#include <exception>
#include <string>

#include "common/database.h"
#include "common/log_writer.h"
#include "common/numbers.h"
#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"

namespace veltrane {

namespace {

// sum / count in single precision, to the nearest integer with a half going
// to the even neighbour (the default rounding mode of nearbyint).
int64_t RoundedMean(int64_t sum, int32_t count) {
  if (count < 1) return 0;
  return static_cast<int64_t>(std::nearbyint(static_cast<float>(sum) / static_cast<float>(count)));
}

double MeanDayAvailability(const TMainThread& w, const TGroupsPar& g) {
  if (g.HistList.empty()) return 0;
  double sum = 0;
  for (int32_t h : g.HistList)
    if (h >= 0 && static_cast<size_t>(h) < w.Hist.size()) sum += w.Hist[h].DayAvailability;
  return sum / static_cast<double>(g.HistList.size());
}

}  // namespace

std::string SummaryInsertSql(const TMainThread& w, const TGroupsPar& g) {
  const double loss = g.LossSamples >= 1 ? g.LossSum / g.LossSamples : 0.0;
  return "Insert INTO summary (group_id,time,device_working,average_latency,average_level,"
         "availability,packetloss) VALUES (" +
         std::to_string(g.group_id) + "," + "Now()," + std::to_string(g.WorkingList.size()) + "," +
         std::to_string(RoundedMean(g.LatencySum, g.Samples)) + "," +
         std::to_string(RoundedMean(g.LevelSum, g.Samples)) + "," +
         common::FormatTenths(MeanDayAvailability(w, g)) + "," + common::FormatTenths(loss) + ")";
}

void WriteGroupSummaries(TMainThread& w) {
  const size_t n = w.GroupsPar.size();
  for (size_t i = 0; i < n; ++i) {
    TGroupsPar& g = w.GroupsPar[i];
    ++g.Seconds;
    if (g.Seconds < g.ReportPeriod) continue;
    common::RunLoggingErrors("summary of group " + std::to_string(g.group_id), [&] {
      if (w.Connected) common::ExecSql(w, SummaryInsertSql(w, g));
    });
    g.ResetAccumulators();
  }
}

}  // namespace veltrane
