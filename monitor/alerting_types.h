#pragma once
// Group accumulators of the current report period: one entry per group that
// a loaded device belongs to, created by the device load, emptied after each
// summary row.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace veltrane {

struct TGroupsPar {
  int32_t group_id = 0;
  int32_t ReportPeriod = 0;  // ticks between two summary rows of the group
  int32_t Seconds = 0;       // ticks counted in the current period
  int32_t Samples = 0;       // answers recorded in the period
  int32_t LossSamples = 0;   // packet-loss samples (answers and counted failures)
  // Hist indices of the group's devices with an answer or a counted failure
  // in the period, and of those that answered; sorted, each index once, so
  // their sizes count distinct devices.
  std::set<int32_t> HistList;
  std::set<int32_t> WorkingList;
  int64_t LatencySum = 0;  // ms; 64-bit like the day sums
  int64_t LevelSum = 0;    // dBm; 64-bit: a long period of a big group overflows 32 bits
  double LossSum = 0;      // percent

  // Empties the accumulators for the next period; the group and its report
  // period stay.
  void ResetAccumulators() {
    Seconds = 0;
    Samples = 0;
    LossSamples = 0;
    HistList.clear();
    WorkingList.clear();
    LatencySum = 0;
    LevelSum = 0;
    LossSum = 0;
  }
};

// One company's alert count of the day on one channel (e-mail or SMS).
struct TWatchWarning {
  int32_t company_id = 0;
  int32_t Count = 0;
  bool Limited = false;  // the "Limit" row of the day has been written
};

}  // namespace veltrane
