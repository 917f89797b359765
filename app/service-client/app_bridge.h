// The bridge and the orphan pass over this machine: the service's socket
// (platform::linux_os::UnixIpcClient), code signatures checked against the
// root key of the build's setting (installation::RootPublicKeyFile; one
// LinuxCodeSigning shared by the bridge and its calls) and /proc.
#ifndef PARVEL_APP_SERVICE_CLIENT_APP_BRIDGE_H_
#define PARVEL_APP_SERVICE_CLIENT_APP_BRIDGE_H_

#include <memory>
#include <string>
#include <string_view>

#include "app/service-client/xpc_bridge.h"

namespace parvel::app::service_client {

// A bridge for an app running from bundle (empty: outside any bundle) with
// its installed place in install_parent.
std::shared_ptr<ParvelServiceXPCBridge> NewServiceBridge(
    std::string bundle, std::string install_parent, std::string_view service_name = kServiceName);

// The running app's bridge: its bundle from /proc/self/exe, the build's
// install parent.
std::shared_ptr<ParvelServiceXPCBridge> NewAppServiceBridge();

// One orphan pass (orphans.h) for the current user, with install_parent as
// the installed place (empty: the build's) and the user's Trash.
bool TerminateOrphanedService(std::string_view install_parent = {});

}  // namespace parvel::app::service_client

#endif  // PARVEL_APP_SERVICE_CLIENT_APP_BRIDGE_H_
