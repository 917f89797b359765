/*
 * Fills the tray's background-update ports. The no-channel set answers every call with a refusal:
 * no channel, invalid code, no relaunch build, blocked opening, an unsafe lock and no
 * registration. The machine set starts from it and always replaces the channel and code check for
 * the bundle. Only when a registration host exists for the current user are the transaction ports
 * replaced, each reading the host's binding again on every call. The superuser check is the same
 * effective-uid test in both sets.
 */
#include "app/shell/delegate/update_ports.h"

#include <unistd.h>

#include <memory>

#include "app/shell/background_updates.h"
#include "app/shell/handover/registration.h"
#include "app/shell/handover/tray_side.h"
#include "app/updates/installer_payload.h"
#include "internal/installation/settings.h"
#include "internal/platform/linux/code_signing.h"

namespace parvel::app::shell {

BackgroundUpdatePorts NoChannelUpdatePorts() {
  BackgroundUpdatePorts ports;
  ports.channel = [] { return std::nullopt; };
  ports.code_valid = [] { return false; };
  // The only member of the no-channel set that reads the machine; the machine set keeps it
  // unchanged.
  ports.superuser = [] { return ::geteuid() == 0; };
  ports.relaunch_build = [](std::string_view) { return std::nullopt; };
  ports.permits_tray_launch = [](std::string_view, const std::string&) { return false; };
  ports.acknowledge_tray = [](std::string_view, const std::string&) { return false; };
  ports.blocks_tray_opening = [] { return true; };
  // Refused as unsafe, with an empty descriptor and the reason carried in the result.
  ports.acquire_tray_lock = [] {
    return updates::LockResult{updates::LockResult::Kind::kUnsafe, base::UniqueFd(),
                               "no update workspace"};
  };
  ports.recover_legacy_commit = [] { return LegacyCommitRecovery::kUnavailable; };
  ports.accept_tray_exit = [](const std::function<bool()>&) {
    return update_transaction::TrayExitStep::kRefused;
  };
  ports.registration = [](const base::Context&, std::string_view) { return std::nullopt; };
  return ports;
}

BackgroundUpdatePorts MachineUpdatePorts(const std::string& bundle) {
  BackgroundUpdatePorts ports = NoChannelUpdatePorts();
  ports.channel = [bundle] { return BackgroundUpdateService::Channel(bundle); };
  ports.code_valid = [bundle] {
    // False when the root key file yields no signing; otherwise the bundle is verified against it.
    auto signing =
        platform::linux_os::LinuxCodeSigning::FromRootKeyFile(installation::RootPublicKeyFile());
    return signing && updates::VerifyParvel(**signing, bundle);
  };
  // Without the user's places no transaction can be bound.
  auto host = RegistrationHost::ForCurrentUser(bundle);
  // Without a host, the ports keep the real channel and code check but the no-channel answers for
  // everything else.
  if (!host) return ports;
  // Each lambda holds the shared host, so the binding pointer into it stays valid for as long as
  // any copy of these ports lives.
  auto shared = std::make_shared<const RegistrationHost>(std::move(*host));
  const UpdateBinding* binding = &shared->binding;
  ports.relaunch_build = [shared, binding](std::string_view token) {
    return RelaunchBuild(*binding, token);
  };
  ports.permits_tray_launch = [shared, binding](std::string_view token, const std::string& build) {
    auto transaction = CurrentTransaction(*binding);
    return transaction && transaction->PermitsTrayLaunch(token, build);
  };
  ports.acknowledge_tray = [shared, binding](std::string_view token, const std::string& build) {
    return AcknowledgeTray(*binding, token, build);
  };
  ports.blocks_tray_opening = [shared, binding] { return BlocksTrayOpening(*binding); };
  ports.acquire_tray_lock = [shared, binding] {
    return updates::AcquireLockResult(binding->places.workspace, updates::kTrayLockName);
  };
  ports.recover_legacy_commit = [shared, binding] {
    return RecoverLegacyCommitIfAvailable(*binding);
  };
  ports.accept_tray_exit = [shared, binding](const std::function<bool()>& idle) {
    return AcceptTrayExit(*binding, idle);
  };
  ports.registration = [shared](const base::Context& ctx, std::string_view command) {
    return Registration(ctx, *shared, command);
  };
  return ports;
}

}  // namespace parvel::app::shell
