#include "common/clock.h"

#include <cmath>

namespace common {
namespace {
WallClockFn& Override() {
  static WallClockFn fn;
  return fn;
}
}  // namespace

std::time_t NowTime() {
  auto& fn = Override();
  if (fn) return fn();
  // The precise clock, which every wait is computed from. time() follows the
  // kernel's coarse clock and can still show the previous second for a few
  // milliseconds after the boundary: a loop that sleeps to the next second
  // and then reads time() would see no change and lose that second.
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

void SetWallClockForTest(WallClockFn fn) { Override() = std::move(fn); }

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::tm LocalNow() { return LocalTime(NowTime()); }

uint32_t DayNumber(const std::tm& local) {
  // Days from the civil date, independent of time zone and DST.
  int y = local.tm_year + 1900;
  unsigned m = static_cast<unsigned>(local.tm_mon + 1);
  unsigned d = static_cast<unsigned>(local.tm_mday);
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long days1970 = static_cast<long>(era) * 146097 + static_cast<long>(doe) - 719468;
  return static_cast<uint32_t>(days1970 + 25569);  // 1899-12-30 is 25569 days before 1970-01-01
}

void TStopwatch::Clear() {
  start_ = std::chrono::steady_clock::now();
  if (manual_) manualMs_ = 0;
}

double TStopwatch::ElapsedSeconds() const {
  if (manual_) return manualMs_ / 1000.0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

uint32_t TStopwatch::NowMs() const {
  if (manual_) return manualMs_;
  double ms = std::nearbyint(ElapsedSeconds() * 1000.0);
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

}  // namespace common
