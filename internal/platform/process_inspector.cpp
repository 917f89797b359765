/*
 * Filters for process lookups: which requested names can be searched for at all, and whether a
 * command's last path element equals one of them.
 */
#include "internal/platform/process_inspector.h"

#include <algorithm>

namespace parvel::platform {

std::vector<std::string> RequestedProcessNames(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& name : names) {
    // Names holding a slash, a backslash, a space, a tab or a line break are dropped, and the
    // order of the rest is kept.
    if (name.empty() || name.find_first_of("\\/\t\r\n ") != std::string::npos) continue;
    kept.push_back(name);
  }
  return kept;
}

bool CommandMatches(std::string_view command, const std::vector<std::string>& names) {
  if (command.empty() || command.find_first_of("\t\r\n") != std::string_view::npos) return false;
  // Only the text after the last slash is compared; for example, "/usr/bin/foo" is compared as
  // "foo", and a command with no slash is compared whole.
  const size_t slash = command.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? command : command.substr(slash + 1);
  return std::find(names.begin(), names.end(), last) != names.end();
}

}  // namespace parvel::platform
