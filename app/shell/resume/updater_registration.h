// The updater agent's registration, in two halves. In the menu-bar app,
// Registration makes sure the private worker copy Worker.app exists and
// fits the installed app, and runs it with
// "--parvel-background-update-registration" and one command ("enable",
// "disable", "status"). Inside Worker.app, RunRegistration checks that its
// parent is the verified installed app and registers, unregisters or reads
// the agent. The updater's units name the installed app's executable,
// though Worker.app registers them.
//
// Statuses 0 to 3 are the agent's (not registered, enabled, requires
// approval, not found); RunRegistration answers kRegistrationRefused (64)
// for every refusal, Registration nothing. Neither throws or logs.
#ifndef PARVEL_APP_SHELL_RESUME_UPDATER_REGISTRATION_H_
#define PARVEL_APP_SHELL_RESUME_UPDATER_REGISTRATION_H_

#include <cstdint>
#include <optional>
#include <string>

#include "app/shell/resume/updater_host.h"

namespace parvel::app::shell {

// In the menu-bar app at host.bundle. "enable" takes "Schedule.lock" for
// its run; "disable" callers hold it already. A successful "disable"
// removes Worker.app; without a Worker.app, "disable" removes the agent's
// units in-process, since units outlive a trashed app.
std::optional<int32_t> Registration(const UpdaterHost& host, const std::string& command);

// Inside Worker.app (host.bundle is the running bundle).
int32_t RunRegistration(const UpdaterHost& host, const std::string& command);

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_RESUME_UPDATER_REGISTRATION_H_
