#pragma once
// Wall clock and stopwatch. Date arithmetic around midnight and month ends is
// tested by moving the wall clock; the stopwatch can be replaced the same way.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>

namespace common {

using WallClockFn = std::function<std::time_t()>;

// Current wall-clock time (seconds since the epoch), read from the same
// clock as std::chrono::system_clock, so a wait computed from that clock
// wakes to the second it waited for. Tests may override it;
// the override must be set before threads start and removed after they end.
std::time_t NowTime();
void SetWallClockForTest(WallClockFn fn);  // empty fn restores the real clock

// Local broken-down time of NowTime() (or of t).
std::tm LocalNow();
std::tm LocalTime(std::time_t t);

// Whole days since 1899-12-30 of a local date, the day numbering stored in
// the worker's day stamp.
uint32_t DayNumber(const std::tm& local);

// Monotonic stopwatch in milliseconds. "Now" is its elapsed time as the low
// 32 bits of a millisecond count; compare readings by unsigned differences.
class TStopwatch {
 public:
  TStopwatch() { Clear(); }
  void Clear();                 // restart from 0
  uint32_t NowMs() const;       // elapsed ms, modulo 2^32
  double ElapsedSeconds() const;

  // Tests drive time by hand: once set, NowMs returns the given value.
  void SetManual(uint32_t ms) { manual_ = true; manualMs_ = ms; }
  void Advance(uint32_t ms) { manualMs_ += ms; }

 private:
  std::chrono::steady_clock::time_point start_;
  bool manual_ = false;
  uint32_t manualMs_ = 0;
};

}  // namespace common
