/*
 * Reads what the update lifecycle needs from an app bundle: the one version shared by the app and
 * its service, and the control plane named in the service agent's environment variables. Refusals
 * carry a LifecycleRefusal detail; LifecycleRefusalOf recovers its reason and LogLifecycleRefusal
 * writes it to the update log. Errors without that detail are left to the caller.
 */
#include "app/updates/lifecycle_build.h"

#include <fmt/format.h>

#include <memory>

#include "app/updates/build_identity.h"
#include "app/updates/installer_payload.h"
#include "app/updates/worker_places.h"
#include "internal/base/files.h"
#include "internal/platform/linux/plist.h"

namespace parvel::app::updates {
namespace {

// Marks a refusal of LifecycleBuildOf, so that its reason outlives the
// errors that wrap it on the way to a log.
struct LifecycleRefusal final : base::ErrorDetail {
  explicit LifecycleRefusal(std::string text) : why(std::move(text)) {}
  std::string why;
};

std::unexpected<base::Error> RefuseBuild(std::string why) {
  // The detail takes a copy of why before the original is moved into the error text, so both hold
  // the reason.
  auto detail = std::make_shared<const LifecycleRefusal>(why);
  return base::Fail(base::WithDetail(std::nullopt, std::move(why), {}, std::move(detail)));
}

// CFBundleVersion and CFBundleShortVersionString of the bundle when both
// are texts and the same.
std::optional<std::string> AgreedVersion(const std::string& bundle) {
  // A read error or a non-dictionary root becomes simply no version, so the refusal does not say
  // which.
  auto info = Information(bundle);
  if (!info) return std::nullopt;
  const std::string* build = info->FindString("CFBundleVersion");
  const std::string* short_version = info->FindString("CFBundleShortVersionString");
  if (build == nullptr || short_version == nullptr || *build != *short_version) {
    return std::nullopt;
  }
  return *build;
}

}  // namespace

std::optional<ServiceEnvironment> PackagedServiceEnvironment(const std::string& bundle) {
  auto plist = platform::linux_os::ReadPlist(base::JoinPath(bundle, kServiceAgentPlist));
  if (!plist) return std::nullopt;
  const platform::linux_os::PlistValue* variables = plist->Find(kEnvironmentVariablesKey);
  if (variables == nullptr || variables->AsDictionary() == nullptr) return std::nullopt;
  ServiceEnvironment environment;
  for (const auto& [name, value] : *variables->AsDictionary()) {
    const std::string* text = value.AsString();
    // One value that is not text voids the whole environment, not just that entry.
    if (text == nullptr) return std::nullopt;
    environment.emplace(name, *text);
  }
  return environment;
}

std::optional<std::string> PackagedControlPlane(const std::string& bundle) {
  const auto environment = PackagedServiceEnvironment(bundle);
  if (!environment) return std::nullopt;
  auto it = environment->find(std::string(kControlPlaneVariable));
  // An empty value counts as no control plane.
  if (it == environment->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

base::Result<LifecycleBuild> LifecycleBuildOf(const std::string& bundle) {
  auto version = AgreedVersion(bundle);
  if (!version) return RefuseBuild("the app's version and build number differ or cannot be read");
  auto service_version = AgreedVersion(base::JoinPath(bundle, kServiceBundle));
  // A missing service version is empty and differs from the app's, so it is refused and shown as
  // "unknown".
  if (service_version != version) {
    return RefuseBuild(fmt::format("the app ({}) and its service ({}) are different versions",
                                   *version, service_version.value_or("unknown")));
  }
  auto control_plane = PackagedControlPlane(bundle);
  if (!control_plane) return RefuseBuild("the app's service agent names no control plane");
  return LifecycleBuild{std::move(*version), std::move(*control_plane)};
}

std::optional<std::string> LifecycleRefusalOf(const base::Error& err) {
  // base::As looks for the detail on the error; an error that did not come from RefuseBuild has
  // none and yields empty.
  const auto* refusal = base::As<LifecycleRefusal>(err);
  if (refusal == nullptr) return std::nullopt;
  return refusal->why;
}

bool LogLifecycleRefusal(std::string_view category, const base::Error& err) {
  const auto why = LifecycleRefusalOf(err);
  // false tells the caller nothing was logged, so it can report the error its own way.
  if (!why) return false;
  UpdateLog::WriteIn(category, platform::LogLevel::kError,
                     fmt::format("The downloaded update will not be installed: {}", *why));
  return true;
}

}  // namespace parvel::app::updates
