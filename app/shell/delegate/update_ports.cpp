#include "app/shell/delegate/update_ports.h"

#include <memory>

#include "app/shell/background_updates.h"
#include "app/shell/handover/tray_side.h"
#include "app/shell/handover/update_binding.h"

namespace parvel::app::shell {

BackgroundUpdatePorts NoChannelUpdatePorts() {
  BackgroundUpdatePorts ports;
  ports.channel = [] { return std::nullopt; };
  ports.relaunch_build = [](std::string_view) { return std::nullopt; };
  ports.acknowledge_tray = [](std::string_view, const std::string&) { return false; };
  ports.blocks_tray_opening = [] { return true; };
  ports.accept_tray_exit = [](const std::function<bool()>&) { return false; };
  return ports;
}

BackgroundUpdatePorts MachineUpdatePorts(const std::string& bundle) {
  // Without the user's places no transaction can be bound.
  auto found = UpdateBinding::ForCurrentUser(bundle);
  if (!found) {
    BackgroundUpdatePorts ports = NoChannelUpdatePorts();
    ports.channel = [bundle] { return BackgroundUpdateService::Channel(bundle); };
    return ports;
  }
  auto binding = std::make_shared<const UpdateBinding>(std::move(*found));
  BackgroundUpdatePorts ports;
  ports.channel = [binding] { return BackgroundUpdateService::Channel(binding->bundle); };
  ports.relaunch_build = [binding](std::string_view token) {
    return RelaunchBuild(*binding, token);
  };
  ports.acknowledge_tray = [binding](std::string_view token, const std::string& build) {
    return AcknowledgeTray(*binding, token, build);
  };
  ports.blocks_tray_opening = [binding] { return BlocksTrayOpening(*binding); };
  ports.accept_tray_exit = [binding](const std::function<bool()>& idle) {
    return AcceptTrayExit(*binding, idle);
  };
  return ports;
}

}  // namespace parvel::app::shell
