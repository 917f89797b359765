/*
 * Builds detailed named errors, maps any error to a recovery word by its kind or errno, and folds
 * the failures of independent steps into one joined error and status.
 */
#include "internal/connectors/errors.h"

#include <fmt/format.h>

#include <cerrno>

namespace parvel::connectors {

base::Error namedError(const base::Error& named, std::string_view detail) {
  return base::WrapText(named, fmt::format("{}: {}", named.Text(), detail));
}

std::string recoveryFor(const base::Error& err) {
  if (base::Is(err, ErrConfigChanged)) return "CONFIG_CHANGED";
  if (base::Is(err, ErrConfigPermission) || base::IsErrno(err, EACCES) ||
      base::IsErrno(err, EPERM)) {
    return "CONFIG_PERMISSION";
  }
  return "CONFIG_CONFLICT";
}

void joinError(std::optional<base::Error>& all, const base::Error& err) {
  // The first failure is kept as it is; each later one is joined onto what was collected, so
  // nothing earlier is lost.
  all = all ? base::Join(*all, err) : err;
}

base::Status joinedStatus(const std::optional<base::Error>& all) {
  if (all) return base::Fail(*all);
  return base::Ok();
}

}  // namespace parvel::connectors
