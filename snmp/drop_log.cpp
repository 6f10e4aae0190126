/*
 * Allows one trap-drop log line per kIntervalMs: Admit admits a drop or counts it, Write logs the
 * admitted line with the pending count, and Flush logs the count alone when it is due.
 */
#include "snmp/drop_log.h"

#include "common/log_safe.h"
#include "common/log_writer.h"

namespace veltrane {

bool TDropLog::Admit(uint32_t nowMs) {
  if (!Due(nowMs)) {
    ++unlogged_;
    return false;
  }
  logged_ = true;
  lastMs_ = nowMs;
  return true;
}

std::string TDropLog::CountText() const {
  return std::to_string(unlogged_) + " more dropped without a line";
}

void TDropLog::Write(std::string_view line) {
  std::string text = common::LogSafe(line);
  if (unlogged_ > 0) text += " (" + CountText() + ")";
  unlogged_ = 0;
  common::WriteTrapLog(text);
}

void TDropLog::Flush(uint32_t nowMs) {
  if (unlogged_ == 0 || !Due(nowMs)) return;
  lastMs_ = nowMs;
  common::WriteTrapLog("Err trap: " + CountText());
  unlogged_ = 0;
}

int32_t TDropLog::MsUntilFlush(uint32_t nowMs) const {
  if (unlogged_ == 0) return -1;
  if (Due(nowMs)) return 0;
  // With lastMs_ 1000 and now 1300, 700 ms remain; unsigned subtraction keeps this right across a
  // stopwatch wrap.
  return static_cast<int32_t>(kIntervalMs - static_cast<uint32_t>(nowMs - lastMs_));
}

}  // namespace veltrane
