// The updater agent's registration inside Worker.app: RunRegistration
// checks that its parent is the verified installed app and registers,
// unregisters or reads the agent. The updater's units name the installed
// app's executable, though Worker.app registers them. (The menu-bar app's
// half, which runs Worker.app for it, is shell::Registration over a
// RegistrationHost.)
//
// Statuses 0 to 3 are the agent's (not registered, enabled, requires
// approval, not found); every refusal answers kRegistrationRefused (64).
// It neither throws nor logs.
#ifndef PARVEL_APP_SHELL_RESUME_UPDATER_REGISTRATION_H_
#define PARVEL_APP_SHELL_RESUME_UPDATER_REGISTRATION_H_

#include <cstdint>
#include <string>

#include "app/shell/resume/updater_host.h"

namespace parvel::app::shell {

// Inside Worker.app (host.bundle is the running bundle).
int32_t RunRegistration(const UpdaterHost& host, const std::string& command);

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_RESUME_UPDATER_REGISTRATION_H_
