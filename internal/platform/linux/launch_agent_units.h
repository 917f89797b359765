// Systemd user units made from a launch agent's property list, so that the
// user's service manager runs the agent as launchd would:
//
//   Label                        names the units ("<Label>.service")
//   BundleProgram                the program, relative to the bundle, and
//   ProgramArguments after [0]   its arguments: ExecStart=
//   EnvironmentVariables         one Environment= per pair
//   KeepAlive true               Restart=always, RestartSec=10 (launchd's
//                                throttle between two starts)
//   RunAtLoad true               WantedBy=default.target: started at login
//   StartInterval N              a "<Label>.timer" (OnUnitActiveSec=N,
//                                WantedBy=timers.target) over a oneshot
//                                service; it fires at once on activation
//                                with RunAtLoad, else after N seconds
//
// Other keys mean nothing here. Every text is quoted the way the manager
// reads it back, so the process sees exactly the list's values; a value the
// manager cannot carry (a control character, invalid UTF-8, a name that is
// no environment name, a label that is no unit name, a program path with a
// quote or a backslash) refuses the whole definition.
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_LAUNCH_AGENT_UNITS_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_LAUNCH_AGENT_UNITS_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/linux/plist.h"

namespace parvel::platform::linux_os {

// The property list cannot be made into units; the text says why.
inline const base::Error ErrAgentDefinition("launch agent definition is not usable");

struct UnitFile {
  std::string name;  // "com.parvel.app.agent.service"
  std::string text;
};

struct AgentUnits {
  std::string label;
  UnitFile service;
  std::optional<UnitFile> timer;

  // The unit that enabling starts the agent through: the timer when there
  // is one, else the service.
  const std::string& Activated() const { return timer ? timer->name : service.name; }
};

// The units of the agent whose property list is plist, packaged in the
// bundle at bundle (an absolute path).
base::Result<AgentUnits> GenerateAgentUnits(const PlistValue& plist, std::string_view bundle);

// The name of the unit that enabling the agent of plist starts, from its
// Label and StartInterval alone; nullopt without a usable label.
std::optional<std::string> ActivatedUnitName(const PlistValue& plist);

// One word of an ExecStart= line for an argument after the program.
std::string QuoteExecArgument(std::string_view argument);
// The Environment= value that sets name to value.
std::string QuoteEnvironmentAssignment(std::string_view name, std::string_view value);

// A desktop entry that starts executable at login with the environment
// assignment launch_variable ("NAME=value") in front, named name; refused
// for a control character or invalid UTF-8 in either.
base::Result<std::string> LoginItemEntry(std::string_view name, std::string_view launch_variable,
                                         std::string_view executable);

// The app's entry in the desktop's menus: starts executable as a launch by
// hand, named name, with the icon of the theme name icon; refused for a
// control character or invalid UTF-8 in any of them.
base::Result<std::string> ApplicationEntry(std::string_view name, std::string_view executable,
                                           std::string_view icon);

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_LAUNCH_AGENT_UNITS_H_
