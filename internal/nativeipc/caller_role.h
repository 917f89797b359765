// Caller roles of the native IPC endpoint. The role comes from the code
// signature of the peer (its signing identifier), never from the message;
// any text other than the three roles is a role without rights.
#ifndef PARVEL_INTERNAL_NATIVEIPC_CALLER_ROLE_H_
#define PARVEL_INTERNAL_NATIVEIPC_CALLER_ROLE_H_

#include <optional>
#include <string_view>

namespace parvel::nativeipc {

using CallerRole = std::string_view;

inline constexpr CallerRole kRoleUI = "ui";                              // the menu-bar app
inline constexpr CallerRole kRoleOutcomeReporter = "outcome_reporter";  // the outcome reporter
inline constexpr CallerRole kRoleMemoryHook = "memory_hook";            // the memory-hook program

// The role of a verified signing identifier: "com.parvel.app" → ui,
// "com.parvel.app.outcome-reporter" → outcome_reporter,
// "com.parvel.memory-hook" → memory_hook; none for any other identifier.
std::optional<CallerRole> RoleForSigningIdentifier(std::string_view identifier);

}  // namespace parvel::nativeipc

#endif  // PARVEL_INTERNAL_NATIVEIPC_CALLER_ROLE_H_
