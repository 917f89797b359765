/*
 * Connects the service bridge and the orphan pass to this machine's Unix IPC client, /proc and the
 * build's root key. Each call builds its own code signing from the root key file. NewServiceBridge
 * hands the same instance to both the bridge and its IPC client, and when the key is unreadable
 * that instance is null for both.
 */
#include "app/service-client/app_bridge.h"

#include <unistd.h>

#include <utility>

#include "app/service-client/orphans.h"
#include "internal/installation/settings.h"
#include "internal/platform/linux/code_signing.h"
#include "internal/platform/linux/proc_processes.h"
#include "internal/platform/linux/unix_ipc_client.h"

namespace parvel::app::service_client {
namespace {

// The code signing of the build's root key; null when the key cannot be
// read, which leaves nothing verifiable.
std::shared_ptr<platform::CodeSigning> BuildCodeSigning() {
  auto signing =
      platform::linux_os::LinuxCodeSigning::FromRootKeyFile(installation::RootPublicKeyFile());
  // An empty optional from FromRootKeyFile becomes a null pointer.
  if (!signing) return nullptr;
  return std::move(*signing);
}

}  // namespace

std::shared_ptr<ParvelServiceXPCBridge> NewServiceBridge(std::string bundle,
                                                         std::string install_parent,
                                                         std::string_view service_name) {
  std::shared_ptr<platform::CodeSigning> signing = BuildCodeSigning();
  return std::make_shared<ParvelServiceXPCBridge>(ParvelServiceXPCBridge::Options{
      .service_name = std::string(service_name),
      .bundle = std::move(bundle),
      .install_parent = std::move(install_parent),
      .code_signing = signing,
      .client = std::make_shared<platform::linux_os::UnixIpcClient>(signing),
  });
}

std::shared_ptr<ParvelServiceXPCBridge> NewAppServiceBridge() {
  std::string bundle;
  // A missing executable path, or one outside any bundle, leaves bundle empty.
  if (auto exe = installation::SelfExecutablePath()) {
    bundle = installation::BundleOfExecutable(*exe).value_or("");
  }
  return NewServiceBridge(std::move(bundle), installation::InstallParent());
}

bool TerminateOrphanedService(std::string_view install_parent) {
  // The pass receives raw pointers to processes and signing. This frame keeps both alive until the
  // pass returns.
  platform::linux_os::ProcProcesses processes;
  std::shared_ptr<platform::CodeSigning> signing = BuildCodeSigning();
  return TerminateOrphanedService(OrphanTermination{
      .install_parent =
          install_parent.empty() ? installation::InstallParent() : std::string(install_parent),
      .trash_files = UserTrashFiles(),
      .uid = ::getuid(),
      .processes = &processes,
      .code_signing = signing.get(),
      .now = {},
      .sleep = {},
  });
}

}  // namespace parvel::app::service_client
