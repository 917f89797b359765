// The configurator's named errors, each with a text equal to its code word,
// and the mapping of any error to the word the app shows.
#ifndef PARVEL_INTERNAL_CONNECTORS_ERRORS_H_
#define PARVEL_INTERNAL_CONNECTORS_ERRORS_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/core/responses.h"

namespace parvel::connectors {

using core::ErrConfigChanged;     // "CONFIG_CHANGED"
using core::ErrConfigConflict;    // "CONFIG_CONFLICT"
using core::ErrConfigPermission;  // "CONFIG_PERMISSION"
using core::ErrPreviewExpired;    // "PREVIEW_EXPIRED"

// A named error with a detail: "<code>: <detail>", still recognisable as
// named with base::Is.
base::Error namedError(const base::Error& named, std::string_view detail);

// "CONFIG_CHANGED" for ErrConfigChanged; "CONFIG_PERMISSION" for
// ErrConfigPermission or an operating-system permission error (EACCES,
// EPERM); "CONFIG_CONFLICT" for anything else.
std::string recoveryFor(const base::Error& err);

// Collects the failures of several independent steps: err joined to all.
void joinError(std::optional<base::Error>& all, const base::Error& err);
// What was collected, as a status.
base::Status joinedStatus(const std::optional<base::Error>& all);

}  // namespace parvel::connectors

#endif  // PARVEL_INTERNAL_CONNECTORS_ERRORS_H_
