// The updater agent's registration as the menu-bar app asks for it: never
// directly, but through the private worker copy ("Worker.app"), made or
// replaced from the installed app when it is missing or does not fit, and
// run with "--parvel-background-update-registration" and the command. The
// copy is what the updater's units start, so it must carry at least what
// the installed app declares.
//
// Runs on the calling thread and waits for the copy (45 s at most, or
// until the caller's context ends, which ends the copy's run); the tray
// calls it off its main thread. Never reports an error: every refusal
// answers nothing.
#ifndef PARVEL_APP_SHELL_HANDOVER_REGISTRATION_H_
#define PARVEL_APP_SHELL_HANDOVER_REGISTRATION_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/handover/update_binding.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace parvel::app::shell {

// What the registration reaches besides the binding; ForCurrentUser
// reaches the machine, tests replace members.
struct RegistrationHost {
  UpdateBinding binding;
  // Some leading part of path is a symbolic link.
  std::function<bool(std::string_view path)> contains_symbolic_link;
  // Something (a dangling link too) is at path.
  std::function<bool(const std::string& path)> path_exists;
  // Makes Worker.app from the installed app (updates::PrepareWorker).
  std::function<base::Status(InAppUpdateChannel channel, std::string_view key, bool replacing)>
      prepare_worker;
  // Runs Worker.app's executable with arguments for at most 45 s, ended
  // early when ctx ends; its exit status, -1 when it could not run or was
  // stopped.
  std::function<int32_t(const base::Context& ctx, const std::vector<std::string>& arguments)>
      run_worker;
  // Removes the updater's registration in this process
  // (BackgroundUpdateService::UnregisterLocal).
  std::function<base::Status()> unregister_local;

  // The host of the running app at bundle; nothing when the user's places
  // are unknown.
  static std::optional<RegistrationHost> ForCurrentUser(std::string bundle);
};

// "enable", "disable" or "status" through Worker.app: the agent's status
// (0 not registered, 1 enabled, 2 requires approval, 3 not found), or
// nothing for every refusal and failure. "enable" holds Schedule.lock while
// it runs; "disable" expects its caller to hold it. Without a Worker.app,
// "status" and "disable" answer 0 without starting anything ("disable"
// first removes any units left in this process, as they outlive the app).
std::optional<int32_t> Registration(const base::Context& ctx, const RegistrationHost& host,
                                    std::string_view command);

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_HANDOVER_REGISTRATION_H_
