// Work folders of the installer that a killed run leaves behind: the
// temporary copy's "ParvelInstall-<UUID>" and the staging folder
// ".parvel-install-<UUID>" beside the installed app. A live folder is held
// by an exclusive flock on its own descriptor from creation to removal, so
// a sweep removes only what no process holds.
#ifndef PARVEL_INSTALLER_LITTER_H_
#define PARVEL_INSTALLER_LITTER_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/unique_fd.h"

namespace parvel::installer {

inline constexpr std::string_view kCopyFolderPrefix = "ParvelInstall-";
inline constexpr std::string_view kStagingFolderPrefix = ".parvel-install-";
inline constexpr std::chrono::seconds kStaleAge{60};

// Holds the folder at path (no link): its descriptor with the exclusive
// lock taken, or nothing when it is no folder or another holds it.
std::optional<base::UniqueFd> HoldFolder(const std::string& path);

// Removes path and all it holds, links removed as links; folders without an
// owner write bit (copies out of an extracted image) are made writable
// first.
base::Status RemoveTree(const std::string& path);

// Removes each entry of dir named exactly prefix + an upper-case UUID that
// is a real folder of this user, last modified more than min_age ago and
// held by nobody. Best effort: what cannot be removed stays.
void SweepStaleFolders(const std::string& dir, std::string_view prefix,
                       std::chrono::seconds min_age = kStaleAge);

// Whether text is a UUID in its 8-4-4-4-12 form of hexadecimal digits;
// upper_only refuses lower-case letters.
bool IsUuidText(std::string_view text, bool upper_only = false);

}  // namespace parvel::installer

#endif  // PARVEL_INSTALLER_LITTER_H_
