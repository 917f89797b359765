// Job control over the user's systemd manager: a legacy label L is the unit
// "L.service"; its item files are ~/.config/systemd/user/L.service and
// /etc/systemd/user/L.service; "print" is `systemctl --user show`, "disable"
// `systemctl --user disable`, "bootout" `systemctl --user stop`, and the
// disabled check `systemctl --user is-enabled`. Each tool run is limited to
// 3 s and 64 KiB of output. Without a running user manager nothing is
// loaded: Print and Bootout report ErrJobAbsent, Disabled and Disable fail.
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_SYSTEMD_JOB_CONTROL_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_SYSTEMD_JOB_CONTROL_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "internal/platform/job_control.h"
#include "internal/platform/linux/systemctl_program.h"

namespace parvel::platform::linux_os {

// Runs the manager's tool with args; the exit status is in the result.
using ToolRunner = std::function<base::Result<base::ProcessOutput>(
    const base::Context& ctx, const std::vector<std::string>& args)>;

// Runs program --user <args> under the time limit.
ToolRunner SystemctlToolRunner(std::string program = SystemctlProgram(),
                               std::chrono::steady_clock::duration timeout = std::chrono::seconds(3));

// Whether a user manager runs: $XDG_RUNTIME_DIR/systemd/private is a socket.
bool UserManagerReachable();

class SystemdJobControl final : public JobControl {
 public:
  explicit SystemdJobControl(ToolRunner run,
                             std::function<bool()> manager_reachable = UserManagerReachable)
      : run_(std::move(run)), reachable_(std::move(manager_reachable)) {}

  std::vector<std::string> ItemPaths(std::string_view home, std::string_view label) override;
  base::Result<LaunchItemDefinition> ReadItem(const base::Context& ctx,
                                              const std::string& path) override;
  base::Result<LoadedJob> Print(const base::Context& ctx, std::string_view label) override;
  base::Result<bool> Disabled(const base::Context& ctx, std::string_view label) override;
  base::Status Disable(const base::Context& ctx, std::string_view label) override;
  base::Status Bootout(const base::Context& ctx, std::string_view label) override;

 private:
  ToolRunner run_;
  std::function<bool()> reachable_;
};

// The definition in a unit file's text: the label from the file name, the
// program arguments from the one ExecStart= of [Service].
base::Result<LaunchItemDefinition> ParseUnitFile(std::string_view file_name,
                                                 std::string_view text);
// A loaded job from `systemctl show` output of LoadState, ActiveState,
// MainPID and ExecStart.
base::Result<LoadedJob> ParseShowOutput(std::string_view output);

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_SYSTEMD_JOB_CONTROL_H_
