// The launch environment over the user's systemd manager:
// "systemctl --user show-environment / set-environment / unset-environment",
// each run as a child process with an argument vector, limited to 2 s and
// 256 KiB of output. Where no user manager is reachable every call fails
// with ErrLaunchEnvironmentCommand.
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_SYSTEMD_LAUNCH_ENVIRONMENT_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_SYSTEMD_LAUNCH_ENVIRONMENT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/launch_environment.h"
#include "internal/platform/linux/systemctl_program.h"

namespace parvel::platform::linux_os {

// Runs the manager's tool with args and returns its standard output; a
// failure to start, a non-zero exit, the time limit or ctx ending fail.
using CommandRunner = std::function<base::Result<std::string>(const base::Context& ctx,
                                                              const std::vector<std::string>& args)>;

// Runs program --user <args> under the time limit.
CommandRunner SystemctlRunner(std::string program = SystemctlProgram(),
                              std::chrono::steady_clock::duration timeout = std::chrono::seconds(2));

class SystemdLaunchEnvironment final : public LaunchEnvironment {
 public:
  explicit SystemdLaunchEnvironment(CommandRunner run) : run_(std::move(run)) {}

  base::Result<std::optional<std::string>> Lookup(const base::Context& ctx,
                                                  std::string_view key) override;
  base::Status Set(const base::Context& ctx, std::string_view key,
                   std::string_view value) override;
  base::Status Unset(const base::Context& ctx, std::string_view key) override;

 private:
  base::Status Preflight(const base::Context& ctx, std::string_view key) const;
  base::Status Run(const base::Context& ctx, const std::vector<std::string>& args,
                   std::string* out = nullptr) const;

  CommandRunner run_;
};

std::shared_ptr<LaunchEnvironment> NewLaunchEnvironment();

// The value of key in "systemctl show-environment" output, undoing the
// manager's shell quoting ($'...' with C escapes, or "..."); nullopt when
// the key has no line; an undecodable value fails.
base::Result<std::optional<std::string>> FindEnvironmentValue(std::string_view output,
                                                              std::string_view key);

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_SYSTEMD_LAUNCH_ENVIRONMENT_H_
