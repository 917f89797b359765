/*
 * Maps a base::Error to one of the five InAppUpdateError cases by identity, and gives each case a
 * log name that matches the text its sentinel error is built with.
 */
#include "app/updates/in_app_update_error.h"

namespace parvel::app::updates {

std::optional<InAppUpdateError> InAppUpdateErrorOf(const base::Error& err) {
  // The checks run in enum order, so an error that wraps more than one sentinel gets the first
  // case listed here.
  if (base::Is(err, ErrInvalidResponse)) return InAppUpdateError::kInvalidResponse;
  if (base::Is(err, ErrUnverifiedArchive)) return InAppUpdateError::kUnverifiedArchive;
  if (base::Is(err, ErrInvalidApplication)) return InAppUpdateError::kInvalidApplication;
  if (base::Is(err, ErrDiskImage)) return InAppUpdateError::kDiskImage;
  if (base::Is(err, ErrInstaller)) return InAppUpdateError::kInstaller;
  return std::nullopt;
}

std::string_view InAppUpdateErrorName(InAppUpdateError error) {
  switch (error) {
    case InAppUpdateError::kInvalidResponse: return "invalidResponse";
    case InAppUpdateError::kUnverifiedArchive: return "unverifiedArchive";
    case InAppUpdateError::kInvalidApplication: return "invalidApplication";
    case InAppUpdateError::kDiskImage: return "diskImage";
    case InAppUpdateError::kInstaller: return "installer";
  }
  return "";
}

}  // namespace parvel::app::updates
