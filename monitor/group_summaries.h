#pragma once
// One row of table summary per device group and report period, from the
// group's accumulators (WriteGroupSummaries is declared in worker_hooks.h).
#include <string>

#include "monitor/alerting_types.h"

namespace veltrane {

class TMainThread;

// The insert of the group's row for the period that ends now. Means of
// latency and level are single-precision quotients rounded half to even;
// availability is the mean day availability of the devices in HistList.
std::string SummaryInsertSql(const TMainThread& w, const TGroupsPar& g);

}  // namespace veltrane
