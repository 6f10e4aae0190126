#pragma once
// Text from devices, traps, files, the database or the control port enters a
// log line only through LogSafe: control characters are shown as \xNN, so
// such text can never split or forge a log line.
#include <string>
#include <string_view>

namespace common {

std::string LogSafe(std::string_view s);

}  // namespace common
