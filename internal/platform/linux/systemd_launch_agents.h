// Launch agents as systemd user units (launch_agent_units.h), registered
// with the user's service manager through "systemctl --user".
//
// Units are written crash-safely to $XDG_DATA_HOME/systemd/user (default
// ~/.local/share/systemd/user); ~/.config/systemd/user stays the user's,
// for masks and drop-ins. Register writes the units, then runs
// "daemon-reload" and "enable --now" of the agent's activated unit (the
// timer of an interval agent). Unregister runs "disable --now", removes the
// units and reloads; an agent with no unit file is not registered, which is
// success. The service's agent also carries the app's login item, a desktop
// entry in $XDG_CONFIG_HOME/autostart, written and removed with its units.
// The app's entry in the desktop's menus is no agent's (desktop_menu_entry.h).
//
// systemctl is the manager's tool (systemctl_program.h), each run limited
// to 10 s; a failure is the domain "SystemdUser" with its exit status (127:
// it cannot run, 124: time limit). A property list that cannot be read is
// "LaunchAgentPlist" 2, one that cannot be made into units
// "LaunchAgentPlist" 22; a unit or entry that cannot be written or removed
// "SystemdUnitFile" 1.
//
// Status runs no process: no property list 3; a unit masked (a link to
// /dev/null of its name in the user's or the administrator's unit folder)
// 2; no unit file 0; the link that enabling makes in a "*.wants" folder of
// the user's unit folder 1; else 0.
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_SYSTEMD_LAUNCH_AGENTS_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_SYSTEMD_LAUNCH_AGENTS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "internal/platform/launch_agents.h"

namespace parvel::platform::linux_os {

inline constexpr std::string_view kSystemdUserDomain = "SystemdUser";
inline constexpr int kSystemctlCannotRun = 127;
inline constexpr int kSystemctlTimedOut = 124;
inline constexpr std::chrono::seconds kSystemctlTimeout{10};

// The environment variable through which the login item tells the app how
// it was started, and the value it sets.
inline constexpr std::string_view kLaunchSourceVariable = "PARVEL_LAUNCH_SOURCE";
inline constexpr std::string_view kLoginItemLaunchSource = "login_item";
inline constexpr std::string_view kLoginItemFileName = "com.parvel.app.desktop";

// Runs "systemctl --user <args>"; a failure carries the "SystemdUser"
// domain.
using SystemctlCommand =
    std::function<base::Status(const base::Context& ctx, const std::vector<std::string>& args)>;

// The manager's tool (SystemctlProgram, read at each call) under the time
// limit.
SystemctlCommand UserSystemctl(std::chrono::steady_clock::duration timeout = kSystemctlTimeout);

struct SystemdLaunchAgentsOptions {
  // Where the units are written.
  std::string unit_dir;
  // The user's own unit folder (masks, the links enabling makes) and the
  // administrator's, where a mask also applies.
  std::string user_unit_dir;
  std::string system_unit_dir = "/etc/systemd/user";
  // The desktop's autostart folder.
  std::string autostart_dir;
  // The agent whose registration carries the login item, the app's name
  // and its executable inside the bundle.
  std::string login_item_plist = std::string(kServiceAgentPlistName);
  std::string app_name = "Parvel Desktop APP";
  std::string app_executable = "Contents/MacOS/Parvel";
  SystemctlCommand systemctl;
};

class SystemdLaunchAgents final : public LaunchAgents {
 public:
  explicit SystemdLaunchAgents(SystemdLaunchAgentsOptions options) : options_(std::move(options)) {}

  // The folders of the user running this process (from XDG_DATA_HOME,
  // XDG_CONFIG_HOME and HOME) and the manager's tool; nullptr without a
  // home folder.
  static std::unique_ptr<SystemdLaunchAgents> ForCurrentUser();

  LaunchAgentStatus Status(const std::string& bundle, std::string_view plist_name) override;
  base::Status Register(const base::Context& ctx, const std::string& bundle,
                        std::string_view plist_name) override;
  base::Status Unregister(const base::Context& ctx, const std::string& bundle,
                          std::string_view plist_name) override;

 private:
  bool Masked(const std::string& unit) const;
  bool Enabled(const std::string& unit) const;
  std::string LoginItemPath() const;

  SystemdLaunchAgentsOptions options_;
};

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_SYSTEMD_LAUNCH_AGENTS_H_
