/*
 * Maps the installer's five failure cases to error values and alert texts in both directions.
 * InstallErrorOf finds a case inside an error with base::Is, ErrorOf gives a case's error value,
 * and Message gives its fixed text. AlertText chains InstallErrorOf and Message, falling back to
 * the tool-failure text. The source-case text embeds MountCommand, which is built once per process
 * from the platform architecture.
 */
#include "installer/install_error.h"

#include <string>

#include <fmt/format.h>

#include "internal/updates/release_feed.h"

namespace parvel::installer {

// Built on the first call and kept in a function-local static, so the returned view stays valid
// for the rest of the process. The "<version>" part is left literal for the user to fill in.
std::string_view MountCommand() {
  static const std::string command =
      fmt::format("mkdir -p ~/ParvelDisk && squashfuse ~/Downloads/Parvel-<version>-{}.dmg "
                  "~/ParvelDisk",
                  updates::kPlatformArch);
  return command;
}

// Tries the cases in a fixed order and returns the first match. kToolFailed is tested too, so an
// error wrapping ErrToolFailed maps to that case rather than to nullopt.
std::optional<InstallError> InstallErrorOf(const base::Error& err) {
  for (InstallError e : {InstallError::kSource, InstallError::kConflict,
                         InstallError::kUpdateInProgress, InstallError::kUpdateRecoveryRequired,
                         InstallError::kToolFailed}) {
    if (base::Is(err, ErrorOf(e))) return e;
  }
  return std::nullopt;
}

const base::Error& ErrorOf(InstallError error) {
  switch (error) {
    case InstallError::kSource: return ErrSource;
    case InstallError::kConflict: return ErrConflict;
    case InstallError::kUpdateInProgress: return ErrUpdateInProgress;
    case InstallError::kUpdateRecoveryRequired: return ErrUpdateRecoveryRequired;
    // kToolFailed breaks out of the switch, so the return after it also covers any value outside
    // the enumerators.
    case InstallError::kToolFailed: break;
  }
  return ErrToolFailed;
}

std::string_view Message(InstallError error) {
  switch (error) {
    case InstallError::kSource: {
      // How to open the image, as a user without a disk-image mounter
      // types it.
      static const std::string text = fmt::format(
          "Open Install Parvel directly from the mounted Parvel disk image. To mount the image "
          "you downloaded, run this command, then open Install Parvel in ~/ParvelDisk:\n\n{}",
          MountCommand());
      // Static like MountCommand's string, so the returned view outlives the call.
      return text;
    }
    case InstallError::kConflict:
      return "Parvel couldn't safely replace the app already in Applications. Close Parvel and "
             "check that the existing app is a genuine copy of Parvel.";
    case InstallError::kUpdateInProgress:
      return "A background update is in progress. Wait for it to finish, then try again.";
    case InstallError::kUpdateRecoveryRequired:
      return "An unfinished or unverified background update is protecting the installed app. "
             "Open Parvel to complete recovery, then try again. If recovery cannot finish, "
             "contact support.";
    case InstallError::kToolFailed: break;
  }
  return "Check that you have permission to install apps in Applications, then try again.";
}

// An error of no known case gets kToolFailed's permission advice.
std::string_view AlertText(const base::Error& err) {
  return Message(InstallErrorOf(err).value_or(InstallError::kToolFailed));
}

}  // namespace parvel::installer
