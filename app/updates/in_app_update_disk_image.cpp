#include "app/updates/in_app_update_disk_image.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>

#include "app/updates/build_identity.h"
#include "app/updates/installer_payload.h"
#include "app/updates/lifecycle_build.h"
#include "app/updates/update_profile.h"
#include "app/updates/update_temp_dir.h"
#include "internal/base/bundle_copy.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"

namespace parvel::app::updates {
namespace {

using platform::linux_os::PlistValue;

std::optional<std::string> Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool TextEquals(const PlistValue& info, std::string_view key, std::string_view expected) {
  const std::string* value = info.FindString(key);
  return value != nullptr && *value == expected;
}

// Attaches image at a new held mount folder of temp_dir, runs fn on the
// mount, and always detaches (forced when the plain detach fails) and
// removes the folder. ErrDiskImage when the image cannot be attached.
base::Status WithAttachedImage(const base::Context& ctx, platform::DiskImages& images,
                               const std::string& temp_dir, const std::string& image,
                               const std::function<base::Status(const std::string&)>& fn) {
  PARVEL_ASSIGN_OR_RETURN(TempFolder mount, CreateTempFolder(temp_dir, kMountFolderPrefix));
  if (auto attached = images.Attach(ctx, image, mount.path()); !attached) {
    (void)::rmdir(mount.path().c_str());
    return base::Fail(base::WrapKind(ErrDiskImage, attached.error()));
  }
  // While attached the folder shows the image's root: holding that too
  // keeps a sweep from taking the image away.
  (void)mount.HoldAttachedRoot();

  base::Status result = fn(mount.path());

  mount.ReleaseAttachedRoot();
  // The detach runs whatever ctx says: an attached image must not outlive
  // the call.
  const auto background = base::Context::Background();
  if (!images.Detach(background, mount.path(), /*force=*/false)) {
    (void)images.Detach(background, mount.path(), /*force=*/true);
  }
  (void)::rmdir(mount.path().c_str());
  return result;
}

}  // namespace

base::Status ProveRelease(platform::CodeSigning& signing, const std::string& root,
                          std::string_view app_name, std::string_view version,
                          service_client::InAppUpdateChannel channel, std::string_view key) {
  const auto invalid = [] { return base::Fail(ErrInvalidApplication); };
  const std::string app = base::JoinPath(root, app_name);
  const std::string service = base::JoinPath(app, kServiceBundle);
  const auto root_real = Resolved(root);
  const auto app_real = Resolved(app);
  if (!root_real || !app_real || *app_real != base::JoinPath(*root_real, app_name)) {
    return invalid();
  }
  const auto service_real = Resolved(service);
  if (!service_real || *service_real != base::JoinPath(*app_real, kServiceBundle)) {
    return invalid();
  }
  if (!CheckCode(signing, app, BuildRequirement(kAppIdentifier))) return invalid();
  if (!CheckCode(signing, service, BuildRequirement(kServiceIdentifier))) return invalid();
  // The app and its service are one version (and the build names a control
  // plane): what is left is that this is the asset's version.
  const auto build = LifecycleBuildOf(app);
  if (!build) return base::Fail(base::WrapKind(ErrInvalidApplication, build.error()));
  if (build->version != version) return invalid();
  const auto app_info = Information(app);
  const auto service_info = Information(service);
  if (!app_info || !service_info) return invalid();
  const auto profile_key = PublicKeyFor(channel, *app_info);
  if (!profile_key || *profile_key != key) return invalid();
  if (!TextEquals(*service_info, kUpdateEnvironmentKey, service_client::ChannelText(channel)) ||
      !TextEquals(*service_info, kPublicKeyKey, base::Base64Encode(key))) {
    return invalid();
  }
  return base::Ok();
}

base::Status CopyPayloadOut(const base::Context& ctx, platform::DiskImages& images,
                            const std::string& temp_dir, const std::string& image,
                            const std::string& copy_to) {
  return WithAttachedImage(ctx, images, temp_dir, image, [&](const std::string& mount) -> base::Status {
    return base::CopyBundle(ctx, base::JoinPath(mount, kImagePayloadApp), copy_to);
  });
}


base::Status VerifyApplication(const base::Context& ctx, platform::CodeSigning& signing,
                               platform::DiskImages& images, const std::string& temp_dir,
                               const std::string& image,
                               const service_client::InAppUpdateAsset& asset,
                               std::string_view key, const std::optional<std::string>& copy_to) {
  return WithAttachedImage(ctx, images, temp_dir, image, [&](const std::string& mount) -> base::Status {
    PARVEL_RETURN_IF_ERROR(
        ProveRelease(signing, mount, kImagePayloadApp, asset.Version(), asset.Channel(), key));
    if (copy_to) return base::CopyBundle(ctx, base::JoinPath(mount, kImagePayloadApp), *copy_to);
    return base::Ok();
  });
}

}  // namespace parvel::app::updates
