/*
 * Checks the ConfinedRoot path rules: "." alone names the root, and otherwise every "/"-separated
 * element must be nonempty and neither "." nor "..".
 */
#include "internal/platform/confined_files.h"

namespace parvel::platform {

bool ValidConfinedPath(std::string_view path) {
  if (path == ".") return true;
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // When slash is npos, slash - start wraps to a huge count and substr clamps it to the last
    // element; "a//b", "/a" and "a/" each yield an empty element and fail.
    std::string_view element = path.substr(start, slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace parvel::platform
