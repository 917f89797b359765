/*
 * Maps a signing identifier to a caller role by exact comparison with three fixed identifiers; any
 * other identifier gets no role.
 */
#include "internal/nativeipc/caller_role.h"

namespace parvel::nativeipc {

std::optional<CallerRole> RoleForSigningIdentifier(std::string_view identifier) {
  if (identifier == "com.parvel.app") return kRoleUI;
  if (identifier == "com.parvel.app.outcome-reporter") return kRoleOutcomeReporter;
  if (identifier == "com.parvel.memory-hook") return kRoleMemoryHook;
  return std::nullopt;
}

}  // namespace parvel::nativeipc
