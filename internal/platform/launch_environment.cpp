/*
 * Checks launch environment keys and values against the rules every implementation shares.
 */
#include "internal/platform/launch_environment.h"

namespace parvel::platform {

bool ValidLaunchEnvironmentKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool ValidLaunchEnvironmentValue(std::string_view value) {
  return value.size() <= kMaxLaunchEnvironmentValueBytes &&
         value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

}  // namespace parvel::platform
