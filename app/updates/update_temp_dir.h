// The folder for large temporary update work (downloads, attached images):
// $XDG_CACHE_HOME/parvel/tmp, else ~/.cache/parvel/tmp. Images reach
// 512 MiB, more than the runtime folder's small tmpfs holds.
//
// Nothing cleans it behind a process's back: a live work folder holds an
// exclusive flock on its own descriptor (and, while an image is attached on
// it, on the attached root too), and SweepTempFolders removes only the
// "Parvel-update-" folders that nobody holds.
#ifndef PARVEL_APP_UPDATES_UPDATE_TEMP_DIR_H_
#define PARVEL_APP_UPDATES_UPDATE_TEMP_DIR_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/disk_images.h"

namespace parvel::app::updates {

inline constexpr std::string_view kDownloadFolderPrefix = "Parvel-update-";
inline constexpr std::string_view kMountFolderPrefix = "Parvel-update-mount-";

// The temporary folder, created 0700 with its ancestors when missing and
// checked: a real folder (no link) of this user without group or other
// bits.
base::Result<std::string> UpdateTempDir();

// A work folder held by this process. Destroying it lets go of the locks
// and leaves the folder in place (its owner removes it).
class TempFolder {
 public:
  TempFolder() = default;
  TempFolder(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  TempFolder(TempFolder&&) = default;
  TempFolder& operator=(TempFolder&&) = default;

  const std::string& path() const { return path_; }

  // Locks what the path shows now, when it is another file than the folder
  // itself (an image attached on it), so a sweep sees the attached folder as
  // live too.
  base::Status HoldAttachedRoot();
  // Lets go of the attached root's lock (before it is detached).
  void ReleaseAttachedRoot() { root_fd_.reset(); }

 private:
  std::string path_;
  base::UniqueFd fd_;
  base::UniqueFd root_fd_;
};

// Creates dir + prefix + a new upper-case UUID with mode 0700 (no
// intermediate folders) and locks it.
base::Result<TempFolder> CreateTempFolder(const std::string& dir, std::string_view prefix);

// Removes every "Parvel-update-" folder of dir that no process holds,
// detaching an image still attached on it (forced) first. Best effort: what
// cannot be removed stays for a later sweep.
void SweepTempFolders(const base::Context& ctx, const std::string& dir,
                      platform::DiskImages& images);

// The realisation this build uses: squashfuse, or extraction where the
// build was configured without FUSE.
std::unique_ptr<platform::DiskImages> NewDiskImages();

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_UPDATE_TEMP_DIR_H_
