#pragma once
// The line about a dropped trap datagram, at most once a second. A flood of
// junk at the trap port then costs no file work beyond that one line a
// second, and the next line says how many drops went by without one.
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane {

class TDropLog {
 public:
  static constexpr uint32_t kIntervalMs = 1000;

  // One dropped datagram at nowMs (a millisecond stopwatch reading). True
  // when its line is to be written now: the caller then builds the line and
  // passes it to Write. False when it is only counted.
  bool Admit(uint32_t nowMs);
  // Writes the admitted line to trap.log with the count of the drops that
  // had no line of their own since the previous one.
  void Write(std::string_view line);
  // Once a second has passed since the last line, writes the count of the
  // drops still without a line.
  void Flush(uint32_t nowMs);
  // Milliseconds until Flush would write, or -1 when nothing is pending.
  int32_t MsUntilFlush(uint32_t nowMs) const;

  uint64_t Unlogged() const { return unlogged_; }

 private:
  bool Due(uint32_t nowMs) const {
    return !logged_ || static_cast<uint32_t>(nowMs - lastMs_) >= kIntervalMs;
  }
  std::string CountText() const;

  bool logged_ = false;  // a line has been written: lastMs_ is valid
  uint32_t lastMs_ = 0;
  uint64_t unlogged_ = 0;
};

}  // namespace veltrane
