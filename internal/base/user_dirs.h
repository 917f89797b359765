// The user's base folders as the XDG base-directory rules name them. A
// relative XDG value is ignored, as the rules say; without an absolute HOME
// the fallback fails with "HOME is not set".
#ifndef PARVEL_INTERNAL_BASE_USER_DIRS_H_
#define PARVEL_INTERNAL_BASE_USER_DIRS_H_

#include <optional>
#include <string>

#include "internal/base/error.h"

namespace parvel::base {

// $XDG_CONFIG_HOME, else $HOME/.config.
Result<std::string> UserConfigDir();
// $XDG_DATA_HOME, else $HOME/.local/share.
Result<std::string> UserDataDir();
// $XDG_CACHE_HOME, else $HOME/.cache.
Result<std::string> UserCacheDir();
// $XDG_RUNTIME_DIR: the session's own folder, on a file system that the
// end of the session and a reboot clear. Nothing without one: the rules
// name no fallback.
std::optional<std::string> UserRuntimeDir();

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_USER_DIRS_H_
