#pragma once
#include <string_view>

namespace pswsetup {

// At least 10 characters, at least one ASCII digit and one ASCII capital
// letter A-Z; other characters are allowed and do not count.
bool IsValidRootPassword(std::string_view password);

}  // namespace pswsetup
