// The disk installer's failures as the user is told them: five cases, each
// an error compared by identity (base::Is), each with one fixed alert text.
#ifndef PARVEL_INSTALLER_INSTALL_ERROR_H_
#define PARVEL_INSTALLER_INSTALL_ERROR_H_

#include <optional>
#include <string_view>

#include "internal/base/error.h"

namespace parvel::installer {

enum class InstallError { kSource, kConflict, kUpdateInProgress, kUpdateRecoveryRequired, kToolFailed };

inline const base::Error ErrSource("source");
inline const base::Error ErrConflict("conflict");
inline const base::Error ErrUpdateInProgress("updateInProgress");
inline const base::Error ErrUpdateRecoveryRequired("updateRecoveryRequired");
inline const base::Error ErrToolFailed("toolFailed");

// The one command line that mounts a downloaded release image where the
// installer runs from it (the source text ends with it).
std::string_view MountCommand();

// The case err is (at any depth), if any.
std::optional<InstallError> InstallErrorOf(const base::Error& err);
// The error value of a case.
const base::Error& ErrorOf(InstallError error);
// The alert text of a case.
std::string_view Message(InstallError error);
// The alert text for any failure: its case's text, or toolFailed's for an
// error of another kind.
std::string_view AlertText(const base::Error& err);

// What finishing an interrupted update while the app runs came to.
enum class InstallerRepairResult { kUnavailable, kCanceled, kRepaired };

}  // namespace parvel::installer

#endif  // PARVEL_INSTALLER_INSTALL_ERROR_H_
