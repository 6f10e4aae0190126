#pragma once
// Trap intake: the worker takes every trap slot that holds a trap, registers
// devices it does not know (when table companies allows it), refreshes and
// records trap-mode devices, stores positions, and raises the trap/polling
// conflict event for polled devices. CollectTrapResults (worker_hooks.h) is
// the walk; the pieces below are its parts that tests drive one by one.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace veltrane {

class TMainThread;
class TSnmpThread;
struct THist;

// Longest trap period a device may announce: a year of minutes.
inline constexpr int64_t kMaxTrapPeriodMinutes = 527040;

// The trap's period in minutes when its text is a whole number from 1 to
// kMaxTrapPeriodMinutes; anything else (0, negative, too large, not a
// number) is no period.
bool TrapPeriodMinutes(std::string_view text, int32_t& minutes);

// The group a new device joins by the companies rule: no row, group 1;
// exactly one row whose addtrap_en is not "0", its default_group (as
// stored). False when the rule forbids, and before companies was loaded
// once.
bool TrapRegistrationGroup(const TMainThread& w, std::string& group);

// The INSERT that registers the device of a trap. communityLiteral is the
// community's SQL literal (or "null" for the logged copy of the statement).
std::string RegisterDeviceSql(const TSnmpThread& slot, const std::string& mac,
                              const std::string& group, int32_t periodMinutes,
                              const std::string& communityLiteral);

// The UPDATE of a known device's position.
std::string CoordinatesSql(const std::string& mac, const std::string& latitude,
                           const std::string& longitude);

// The Hist health bytes by the trap's num_sim: "0" first address, "1"
// second, any other text (empty included) third.
void SetTrapHealth(THist& e, const std::string& numSim);

// Takes one trap slot (InUse set) at time now: registration or update, then
// recording, the event or the release of the slot.
void TakeTrapSlot(TMainThread& w, TSnmpThread& slot, std::time_t now);

}  // namespace veltrane
