/*
 * Finds the user's base folders from the environment. BaseDir takes an absolute XDG variable after
 * cleaning it, or else joins a fixed subfolder onto an absolute HOME. The runtime folder has no
 * fallback and comes back empty instead.
 */
#include "internal/base/user_dirs.h"

#include <cstdlib>

#include "internal/base/files.h"

namespace parvel::base {
namespace {

Result<std::string> BaseDir(const char* variable, std::string_view below_home) {
  const char* value = std::getenv(variable);
  // An empty or relative value fails the '/' test and falls through to HOME.
  if (value != nullptr && value[0] == '/') return CleanPath(value);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return Fail("HOME is not set");
  return JoinPath(home, below_home);
}

}  // namespace

Result<std::string> UserConfigDir() { return BaseDir("XDG_CONFIG_HOME", ".config"); }
Result<std::string> UserDataDir() { return BaseDir("XDG_DATA_HOME", ".local/share"); }
Result<std::string> UserCacheDir() { return BaseDir("XDG_CACHE_HOME", ".cache"); }

std::optional<std::string> UserRuntimeDir() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return CleanPath(value);
}

}  // namespace parvel::base
