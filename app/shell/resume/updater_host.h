// What the tray's updater pieces (the prepared-update resume and the
// updater registration) read and run on this machine, as replaceable
// operations: tests give temporary workspaces and fake children.
#ifndef PARVEL_APP_SHELL_RESUME_UPDATER_HOST_H_
#define PARVEL_APP_SHELL_RESUME_UPDATER_HOST_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/service-client/wire_records.h"
#include "app/shell/handover/update_binding.h"
#include "app/updates/workspace_lock.h"
#include "app/updates/worker_places.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/defaults.h"
#include "internal/platform/launch_agents.h"
#include "update-transaction/transaction.h"

namespace parvel::app::shell {

struct UpdaterHost {
  updates::WorkerPlaces places;
  // The running app's bundle.
  std::string bundle;
  // The app's defaults (the automatic-updates setting, outcomes).
  std::shared_ptr<platform::Defaults> defaults;

  std::function<bool(std::string_view path)> contains_symbolic_link;
  std::function<bool(const std::string& path)> legacy_path_exists;
  // The background channel and update key of a bundle.
  std::function<std::optional<BindingProfile>(const std::string& bundle)> profile;
  std::function<base::Result<std::string>(const std::string& bundle, InAppUpdateChannel channel,
                                          std::string_view key)>
      identity;
  // The running build's transaction.
  std::function<std::optional<BackgroundUpdateTransaction>()> current_transaction;
  std::function<updates::LockResult(std::string_view name)> acquire_lock;
  // An update in flight keeps the tray, the setting and the uninstall out.
  std::function<bool()> blocks_tray_opening;
  // Makes Worker.app from the installed app.
  std::function<base::Status(InAppUpdateChannel channel, std::string_view key, bool replacing)>
      prepare_worker;
  // Worker.app's executable with arguments, waited for at most 45 s or
  // until ctx ends (which ends the child); its exit status, -1 when it did
  // not run or end in time.
  std::function<int32_t(const base::Context& ctx, const std::vector<std::string>& arguments)>
      run_worker;

  // Inside Worker.app: the user's launch agents, this process's parent,
  // and whether a process runs the verified installed app.
  std::shared_ptr<platform::LaunchAgents> agents;
  std::function<int64_t()> parent_pid;
  std::function<bool(int64_t pid)> trusted_installed_process;

  // This user's machine, for the app at bundle; nothing when the user's
  // places are unknown.
  static std::optional<UpdaterHost> ForCurrentUser(std::string bundle,
                                                   std::shared_ptr<platform::Defaults> defaults);
};

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_RESUME_UPDATER_HOST_H_
