// The background-update calls the tray makes, behind one seam: the
// machine's, over the user's update workspace and the installed app, or a
// test's. Every member is called on the main thread and answers at once.
#ifndef PARVEL_APP_SHELL_DELEGATE_UPDATE_PORTS_H_
#define PARVEL_APP_SHELL_DELEGATE_UPDATE_PORTS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/service-client/wire_records.h"

namespace parvel::app::shell {

struct BackgroundUpdatePorts {
  // The running build's background channel; nothing for a build that
  // takes no background updates.
  std::function<std::optional<service_client::InAppUpdateChannel>()> channel;
  // The build a tray relaunched with token may open on; nothing: it may
  // not open.
  std::function<std::optional<std::string>(std::string_view token)> relaunch_build;
  // Records this tray as the one relaunched with token on build.
  std::function<bool(std::string_view token, const std::string& build)> acknowledge_tray;
  // An update in flight keeps the tray, the manual install and the
  // uninstall out; true for every uncertainty.
  std::function<bool()> blocks_tray_opening;
  // Accepts the worker's exit offer while idle() holds; the tray quits
  // after true.
  std::function<bool(const std::function<bool()>& idle)> accept_tray_exit;
};

// The ports of a build with no background channel: nothing to relaunch
// into, nothing accepted, and every update blocks (such a build never asks).
BackgroundUpdatePorts NoChannelUpdatePorts();

// The ports of the app at bundle for this user: the current transaction of
// its channel, read afresh on every call.
BackgroundUpdatePorts MachineUpdatePorts(const std::string& bundle);

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_DELEGATE_UPDATE_PORTS_H_
