// Putting the app from the release image into place, and finishing a
// committed update of the legacy layout, without ever leaving the installed
// app half-written: the copy is made beside the target and moved in by one
// atomic rename (exclusive for a new install, an exchange for a
// replacement). The background updater's Schedule.lock keeps the two apart;
// the installer never waits for it, and never writes a journal itself.
//
// Failures are InstallError cases; a few other errors (the staging folder
// cannot be made, an Info.plist cannot be read) pass through and are shown
// with the toolFailed text. Single-threaded: the confirmations are called
// on the calling thread.
#ifndef PARVEL_INSTALLER_INSTALL_H_
#define PARVEL_INSTALLER_INSTALL_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "installer/install_disk.h"
#include "installer/install_error.h"
#include "internal/base/error.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/code_signing.h"
#include "internal/platform/disk_images.h"

namespace parvel::installer {

inline constexpr std::chrono::minutes kCopyLimit{10};

// Where the installed app and the update workspace are.
struct InstallPlaces {
  std::string app;   // the installed app: the install parent + the app's bundle name
  std::string root;  // the update workspace (Schedule.lock, channel state folders)
};

// The build's places for the current user.
base::Result<InstallPlaces> DefaultPlaces();

class Installer {
 public:
  using Confirm = std::function<bool()>;

  Installer(InstallPlaces places, platform::DiskImages& images, platform::CodeSigning& signing)
      : places_(std::move(places)), images_(images), signing_(signing) {}

  // Test seam: the copy's time limit.
  void SetCopyLimit(std::chrono::steady_clock::duration limit) { copy_limit_ = limit; }

  // Installs or replaces target from the disk's payload: true when done,
  // false when confirm declined (asked once, only over a genuine app).
  base::Result<bool> InstallParvel(const InstallDisk& disk, const std::string& target,
                                   const Confirm& confirm_replacement) const;

  // Finishes a committed legacy journal while the app at target runs,
  // without touching the app.
  base::Result<InstallerRepairResult> RepairRunningInstallerUpdate(
      const InstallDisk& disk, const std::string& target, const Confirm& confirm_repair) const;

  // Refuses blocking journals and finishes a committed legacy journal;
  // every failure is ErrUpdateRecoveryRequired.
  base::Status RecoverInstallerUpdateState(const std::string& installed,
                                           const std::string& root) const;

 private:
  bool DiskStillMounted(const InstallDisk& disk) const;
  bool Genuine(const std::string& bundle) const;

  InstallPlaces places_;
  platform::DiskImages& images_;
  platform::CodeSigning& signing_;
  std::chrono::steady_clock::duration copy_limit_ = kCopyLimit;
};

// Schedule.lock of root, taken at once: its descriptor, or nothing when
// root does not exist. ErrUpdateInProgress when root or the lock file is
// unsafe, or another process holds the lock. Never creates root.
base::Result<std::optional<base::UniqueFd>> LockInstallerUpdateState(const std::string& root);

// Asks, then recovers: false (and nothing done) when confirm declines.
base::Result<bool> ConfirmInstallerReplacement(const std::function<bool()>& confirm,
                                               const std::function<base::Status()>& recover);

}  // namespace parvel::installer

#endif  // PARVEL_INSTALLER_INSTALL_H_
