/*
 * Decides whether a background update may go ahead through four separate checks. Each check
 * rereads the defaults store, the launch-agent status or a bundle's Info.plist on every call and
 * keeps no state between calls. BundleVersion turns a bundle's Info.plist into three numeric
 * parts, so versions compare number by number rather than as text. When a read fails,
 * IsNewerCandidate answers false and OtherEnvironmentBlocksReplacement answers true, so the update
 * waits.
 */
#include "app/shell/update_go_ahead.h"

#include <array>
#include <optional>

#include "app/shell/background_updates.h"
#include "app/updates/build_identity.h"
#include "internal/base/files.h"
#include "internal/platform/linux/plist.h"
#include "update-transaction/transaction.h"

namespace parvel::app::shell {
namespace {

using service_client::InAppUpdateChannel;

// ManualInstallIdle compares with a strict >, so exactly 1800 s after the start still counts as
// busy.
constexpr std::chrono::seconds kManualInstallWindow{1800};

// Nothing when the plist is unreadable, when the two version keys differ or when the text is not a
// three-part version.
std::optional<std::array<int64_t, 3>> BundleVersion(const std::string& bundle) {
  auto info = platform::linux_os::ReadPlist(base::JoinPath(bundle, "Contents/Info.plist"));
  if (!info) return std::nullopt;
  auto version = updates::Version(*info);
  if (!version) return std::nullopt;
  return updates::VersionParts(*version);
}

}  // namespace

bool IsAuthorized(platform::Defaults& defaults, platform::LaunchAgents& agents,
                  const updates::WorkerPlaces& places) {
  return BackgroundUpdateService::IsEnabled(defaults) &&
         agents.Status(places.installed, platform::kUpdaterAgentPlistName) ==
             platform::LaunchAgentStatus::kEnabled;
}

bool ManualInstallIdle(platform::Defaults& defaults, base::Time now) {
  auto started = defaults.Date(kManualInstallStartedKey);
  if (!started) return true;
  return base::TimeBetween(*started, now) > kManualInstallWindow;
}

bool IsNewerCandidate(const updates::WorkerPlaces& places, const std::string& bundle) {
  const auto installed = BundleVersion(places.installed);
  const auto candidate = BundleVersion(bundle);
  // std::array compares part by part, so 1.0.10 beats 1.0.6 because 10 > 6 in the last part. A
  // text comparison would order them the other way.
  return installed && candidate && *candidate > *installed;
}

bool OtherEnvironmentBlocksReplacement(const updates::WorkerPlaces& places,
                                       InAppUpdateChannel channel) {
  // Any channel other than kDev and kUat always counts as blocked.
  if (channel != InAppUpdateChannel::kDev && channel != InAppUpdateChannel::kUat) return true;
  const InAppUpdateChannel other =
      channel == InAppUpdateChannel::kDev ? InAppUpdateChannel::kUat : InAppUpdateChannel::kDev;
  const auto folder = updates::StateDirectory(places, other);
  // When the other channel's state folder cannot be named, the answer is to wait.
  if (!folder) return true;
  return update_transaction::BackgroundUpdateTransaction::HasBlockingJournal(*folder);
}

}  // namespace parvel::app::shell
