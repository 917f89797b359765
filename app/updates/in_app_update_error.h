// The failures of the in-app update pipeline that callers tell apart, as
// errors compared by identity (base::Is). They carry no text for the user:
// callers choose it.
#ifndef PARVEL_APP_UPDATES_IN_APP_UPDATE_ERROR_H_
#define PARVEL_APP_UPDATES_IN_APP_UPDATE_ERROR_H_

#include <optional>
#include <string_view>

#include "internal/base/error.h"

namespace parvel::app::updates {

enum class InAppUpdateError {
  kInvalidResponse,     // not a 200 answer of the promised length, or the file can't be made
  kUnverifiedArchive,   // wrong size on disk or a signature that does not verify
  kInvalidApplication,  // the image does not hold the expected signed app and service
  kDiskImage,           // the image cannot be attached
  kInstaller,           // the loopback server cannot listen
};

inline const base::Error ErrInvalidResponse("invalidResponse");
inline const base::Error ErrUnverifiedArchive("unverifiedArchive");
inline const base::Error ErrInvalidApplication("invalidApplication");
inline const base::Error ErrDiskImage("diskImage");
inline const base::Error ErrInstaller("installer");

// The case err is (at any depth), if any.
std::optional<InAppUpdateError> InAppUpdateErrorOf(const base::Error& err);
// The case's name as written above ("invalidResponse", ...).
std::string_view InAppUpdateErrorName(InAppUpdateError error);

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_IN_APP_UPDATE_ERROR_H_
