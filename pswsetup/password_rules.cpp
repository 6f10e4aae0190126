/*
 * Checks a root password: the loop only notes a digit and a capital, and the length is tested
 * last.
 */
#include "pswsetup/password_rules.h"

namespace pswsetup {

bool IsValidRootPassword(std::string_view password) {
  bool digit = false, capital = false;
  for (char c : password) {
    if (c >= '0' && c <= '9') digit = true;
    if (c >= 'A' && c <= 'Z') capital = true;
  }
  return password.size() >= 10 && digit && capital;
}

}  // namespace pswsetup
