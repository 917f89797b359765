// The user's base folders as the XDG base-directory rules name them. A
// relative XDG value is ignored, as the rules say; without an absolute HOME
// the fallback fails with "HOME is not set".
#ifndef PARVEL_INTERNAL_BASE_USER_DIRS_H_
#define PARVEL_INTERNAL_BASE_USER_DIRS_H_

#include <string>

#include "internal/base/error.h"

namespace parvel::base {

// $XDG_CONFIG_HOME, else $HOME/.config.
Result<std::string> UserConfigDir();
// $XDG_DATA_HOME, else $HOME/.local/share.
Result<std::string> UserDataDir();
// $XDG_CACHE_HOME, else $HOME/.cache.
Result<std::string> UserCacheDir();

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_USER_DIRS_H_
