/*
 * Decides whether an installed bundle may take background updates by reading its Info.plist, its
 * helper service's Info.plist and the updater agent's property list. It answers a channel only
 * when every check passes; any missing file, mismatch or failed path resolution gives nullopt
 * instead of an error. It also registers and unregisters the updater agent through a LaunchAgents
 * layer, reads the user's setting from defaults, and reads and clears the launch-source
 * environment variable.
 */
#include "app/shell/background_updates.h"

#include <limits.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>

#include "app/updates/update_profile.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/installation/managed_installation.h"
#include "internal/platform/linux/plist.h"
#include "internal/platform/linux/systemd_launch_agents.h"

namespace parvel::app::shell {
namespace {

using platform::LaunchAgentStatus;
using platform::linux_os::PlistValue;
using service_client::InAppUpdateChannel;

constexpr std::string_view kUpdaterProgram = "Contents/MacOS/Parvel";
// In seconds; the updater list's StartInterval must equal it exactly.
constexpr int64_t kUpdaterInterval = 900;

// realpath with a null buffer allocates the result, which the unique_ptr frees with std::free; a
// missing target or a broken link gives nullopt.
std::optional<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// A missing, unreadable or non-dictionary Info.plist becomes an empty dictionary, so every later
// lookup fails and Channel answers nullopt.
PlistValue ReadInfo(const std::string& bundle) {
  auto info = platform::linux_os::ReadPlist(base::JoinPath(bundle, "Contents/Info.plist"));
  if (info && info->AsDictionary() != nullptr) return std::move(*info);
  return PlistValue(PlistValue::Dictionary{});
}

// A missing key or a value that is not a string counts as unequal.
bool StringEquals(const PlistValue& dict, std::string_view key, std::string_view want) {
  const std::string* value = dict.FindString(key);
  return value != nullptr && *value == want;
}

// The updater's property list holds exactly the keys it needs, with the
// values a build writes.
bool IsExactUpdaterPlist(const PlistValue& plist) {
  const PlistValue::Dictionary* dict = plist.AsDictionary();
  // Six keys exactly, so an extra key such as KeepAlive fails even when the six required ones are
  // right.
  if (dict == nullptr || dict->size() != 6) return false;
  if (!StringEquals(plist, "Label", kUpdaterLabel)) return false;
  if (!StringEquals(plist, "BundleProgram", kUpdaterProgram)) return false;
  const PlistValue* args = plist.Find("ProgramArguments");
  const PlistValue::Array* array = args == nullptr ? nullptr : args->AsArray();
  if (array == nullptr ||
      *array != PlistValue::Array{PlistValue("Parvel"), PlistValue("--parvel-background-update")}) {
    return false;
  }
  if (!StringEquals(plist, "ProcessType", "Background")) return false;
  const PlistValue* run_at_load = plist.Find("RunAtLoad");
  if (run_at_load == nullptr || run_at_load->AsBoolean() != true) return false;
  const PlistValue* interval = plist.Find("StartInterval");
  return interval != nullptr && interval->AsInteger() == kUpdaterInterval;
}

}  // namespace

std::optional<InAppUpdateChannel> BackgroundUpdateService::Channel(const std::string& bundle) {
  // Managed installations are refused before any property list is read.
  if (installation::ManagedInstallation::IsManaged(bundle)) return std::nullopt;
  const PlistValue info = ReadInfo(bundle);
  const std::string* environment = info.FindString(updates::kUpdateEnvironmentKey);
  if (environment == nullptr) return std::nullopt;
  const auto channel = service_client::InAppUpdateChannelFromText(*environment);
  // A text that parses to no channel also fails here, since an empty optional equals neither;
  // after this, dereferencing channel is valid.
  if (channel != InAppUpdateChannel::kDev && channel != InAppUpdateChannel::kUat) {
    return std::nullopt;
  }
  const PlistValue* supports = info.Find("ParvelSupportsBackgroundUpdates");
  if (supports == nullptr || supports->AsBoolean() != true) return std::nullopt;
  // An integer 1: neither the Boolean true nor the real 1.0.
  const PlistValue* compatibility = info.Find("ParvelBackgroundUpdateCompatibility");
  if (compatibility == nullptr || compatibility->AsInteger() != 1) return std::nullopt;
  const std::optional<std::string> key = updates::PublicKeyFor(*channel, info);
  if (!key) return std::nullopt;
  const std::string* version = info.FindString("CFBundleVersion");
  // Both app version strings must be present and equal, e.g. "1.0.5" and "1.0.5".
  if (version == nullptr || !StringEquals(info, "CFBundleShortVersionString", *version)) {
    return std::nullopt;
  }

  const std::string service_bundle = base::JoinPath(bundle, kServiceBundlePath);
  auto service =
      platform::linux_os::ReadPlist(base::JoinPath(service_bundle, "Contents/Info.plist"));
  if (!service || !StringEquals(*service, "CFBundleIdentifier", kServiceBundleIdentifier)) {
    return std::nullopt;
  }
  // The service must repeat the app's environment text exactly, and its key must be the base64 of
  // the app's key bytes.
  if (!StringEquals(*service, updates::kUpdateEnvironmentKey, *environment)) return std::nullopt;
  if (!StringEquals(*service, updates::kPublicKeyKey, base::Base64Encode(*key))) {
    return std::nullopt;
  }
  if (!StringEquals(*service, "CFBundleVersion", *version) ||
      !StringEquals(*service, "CFBundleShortVersionString", *version)) {
    return std::nullopt;
  }

  const std::string relative =
      base::JoinPath(platform::kLaunchAgentsFolder, platform::kUpdaterAgentPlistName);
  const std::string plist_path = base::JoinPath(bundle, relative);
  // Both paths are resolved, so the bundle may be reached through a link. The list itself must
  // still resolve to the same relative place inside the resolved bundle; a list linked to a file
  // elsewhere is refused.
  const auto resolved_plist = RealPath(plist_path);
  const auto resolved_bundle = RealPath(bundle);
  if (!resolved_plist || !resolved_bundle ||
      *resolved_plist != base::JoinPath(*resolved_bundle, relative)) {
    return std::nullopt;
  }
  // Reads at most kMaxUpdaterPlistBytes (4096); a larger file yields nothing.
  auto bytes = base::ReadRegularFile(plist_path, kMaxUpdaterPlistBytes);
  if (!bytes) return std::nullopt;
  auto plist = platform::linux_os::ParsePlist(*bytes);
  if (!plist || !IsExactUpdaterPlist(*plist)) return std::nullopt;
  return channel;
}

bool BackgroundUpdateService::IsEnabled(platform::Defaults& defaults) {
  // A missing key, or one that holds no Boolean (the string "false", for example), leaves updates
  // on.
  return defaults.Boolean(kBackgroundUpdatesEnabledKey).value_or(true);
}

base::Status BackgroundUpdateService::RegisterLocal(const base::Context& ctx,
                                                    platform::LaunchAgents& agents,
                                                    const std::string& bundle) {
  const LaunchAgentStatus status = agents.Status(bundle, platform::kUpdaterAgentPlistName);
  // An agent that is enabled or awaiting approval is left alone; any other status leads to a
  // register call.
  if (status == LaunchAgentStatus::kEnabled || status == LaunchAgentStatus::kRequiresApproval) {
    return base::Ok();
  }
  return agents.Register(ctx, bundle, platform::kUpdaterAgentPlistName);
}

base::Status BackgroundUpdateService::UnregisterLocal(const base::Context& ctx,
                                                      platform::LaunchAgents& agents,
                                                      const std::string& bundle) {
  auto gone = [&] {
    const LaunchAgentStatus status = agents.Status(bundle, platform::kUpdaterAgentPlistName);
    return status == LaunchAgentStatus::kNotRegistered || status == LaunchAgentStatus::kNotFound;
  };
  if (gone()) return base::Ok();
  base::Status removed = agents.Unregister(ctx, bundle, platform::kUpdaterAgentPlistName);
  // An unregister error is ignored when a second status read shows the agent gone anyway.
  if (!removed && gone()) return base::Ok();
  return removed;
}

base::Status BackgroundUpdateService::Unregister(const Registration& registration) {
  // An empty answer matches neither status and so is reported as unavailable.
  const std::optional<int32_t> status = registration("disable");
  if (status == static_cast<int32_t>(LaunchAgentStatus::kNotRegistered) ||
      status == static_cast<int32_t>(LaunchAgentStatus::kNotFound)) {
    return base::Ok();
  }
  return base::Fail(ErrBackgroundUpdatesUnavailable);
}

AppLaunchSource CurrentAppLaunchSource() {
  const std::string variable(platform::linux_os::kLaunchSourceVariable);
  const char* value = std::getenv(variable.c_str());
  const bool login_item =
      value != nullptr && std::string_view(value) == platform::linux_os::kLoginItemLaunchSource;
  ::unsetenv(variable.c_str());
  return login_item ? AppLaunchSource::kLoginItem : AppLaunchSource::kManual;
}

}  // namespace parvel::app::shell
