// The background-update calls the tray makes, behind one seam: the
// machine's, over the user's update workspace and the installed app, or a
// test's. Every member is called on the main thread and answers at once,
// but registration, which waits for the worker copy and is called off it.
#ifndef PARVEL_APP_SHELL_DELEGATE_UPDATE_PORTS_H_
#define PARVEL_APP_SHELL_DELEGATE_UPDATE_PORTS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/service-client/wire_records.h"
#include "app/shell/handover/update_binding.h"
#include "app/updates/workspace_lock.h"
#include "internal/base/context.h"
#include "update-transaction/transaction.h"

namespace parvel::app::shell {

struct BackgroundUpdatePorts {
  // The running build's background channel; nothing for a build that
  // takes no background updates.
  std::function<std::optional<service_client::InAppUpdateChannel>()> channel;
  // The running bundle's code, nested code included, passes the strict
  // static check against the app's signing requirement.
  std::function<bool()> code_valid;
  // The tray runs as the superuser, whom the update locks always refuse.
  std::function<bool()> superuser;
  // The build a tray relaunched with token may open on; nothing: it may
  // not open.
  std::function<std::optional<std::string>(std::string_view token)> relaunch_build;
  // The current transaction lets a tray relaunched with token open on
  // build (false without a transaction).
  std::function<bool(std::string_view token, const std::string& build)> permits_tray_launch;
  // Records this tray as the one relaunched with token on build.
  std::function<bool(std::string_view token, const std::string& build)> acknowledge_tray;
  // An update in flight keeps the tray, the manual install and the
  // uninstall out; true for every uncertainty.
  std::function<bool()> blocks_tray_opening;
  // Takes the update workspace's "Tray.lock", never waiting.
  std::function<updates::LockResult()> acquire_tray_lock;
  // Finishes a committed journal of the single-folder layout when it may.
  std::function<LegacyCommitRecovery()> recover_legacy_commit;
  // Accepts the worker's exit offer while idle() holds; the tray quits
  // after true.
  std::function<update_transaction::TrayExitStep(const std::function<bool()>& idle)>
      accept_tray_exit;
  // The updater agent's registration through the worker copy ("enable",
  // "disable", "status"): its status 0 to 3, or nothing. Blocks for up to
  // 45 s, or until ctx ends, which ends the copy's run.
  std::function<std::optional<int32_t>(const base::Context& ctx, std::string_view command)>
      registration;
};

// The ports of a build with no background channel (and of tools that must
// not reach the updater): nothing to relaunch into or accept, every update
// blocks, no lock and no registration.
BackgroundUpdatePorts NoChannelUpdatePorts();

// The ports of the app at bundle for this user: the current transaction of
// its channel, read afresh on every call.
BackgroundUpdatePorts MachineUpdatePorts(const std::string& bundle);

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_DELEGATE_UPDATE_PORTS_H_
