#include "app/updates/in_app_update_disk_image.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "app/updates/build_identity.h"
#include "app/updates/installer_payload.h"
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

// Steps 1 to 12 of the content check, in order; false at the first miss.
bool ContentIsTheRelease(platform::CodeSigning& signing, const std::string& mount,
                         const service_client::InAppUpdateAsset& asset, std::string_view key) {
  const std::string app = base::JoinPath(mount, kImagePayloadApp);
  const std::string service = base::JoinPath(app, kServiceBundle);
  const auto mount_real = Resolved(mount);
  const auto app_real = Resolved(app);
  if (!mount_real || !app_real || *app_real != base::JoinPath(*mount_real, kImagePayloadApp)) {
    return false;
  }
  const auto service_real = Resolved(service);
  if (!service_real || *service_real != base::JoinPath(*app_real, kServiceBundle)) return false;
  if (!CheckCode(signing, app, BuildRequirement(kAppIdentifier))) return false;
  if (!CheckCode(signing, service, BuildRequirement(kServiceIdentifier))) return false;
  const auto app_info = Information(app);
  const auto service_info = Information(service);
  if (!app_info || !service_info) return false;
  if (!TextEquals(*app_info, "CFBundleShortVersionString", asset.Version()) ||
      !TextEquals(*app_info, "CFBundleVersion", asset.Version())) {
    return false;
  }
  const auto profile_key = PublicKeyFor(asset.Channel(), *app_info);
  if (!profile_key || *profile_key != key) return false;
  return TextEquals(*service_info, "CFBundleShortVersionString", asset.Version()) &&
         TextEquals(*service_info, "CFBundleVersion", asset.Version()) &&
         TextEquals(*service_info, kUpdateEnvironmentKey,
                    service_client::ChannelText(asset.Channel())) &&
         TextEquals(*service_info, kPublicKeyKey, base::Base64Encode(key));
}

}  // namespace

base::Status VerifyApplication(const base::Context& ctx, platform::CodeSigning& signing,
                               platform::DiskImages& images, const std::string& temp_dir,
                               const std::string& image,
                               const service_client::InAppUpdateAsset& asset,
                               std::string_view key, const std::optional<std::string>& copy_to) {
  PARVEL_ASSIGN_OR_RETURN(TempFolder mount, CreateTempFolder(temp_dir, kMountFolderPrefix));
  if (auto attached = images.Attach(ctx, image, mount.path()); !attached) {
    (void)::rmdir(mount.path().c_str());
    return base::Fail(base::WrapKind(ErrDiskImage, attached.error()));
  }
  // While attached the folder shows the image's root: holding that too
  // keeps a sweep from taking the image away.
  (void)mount.HoldAttachedRoot();

  base::Status result = base::Ok();
  if (!ContentIsTheRelease(signing, mount.path(), asset, key)) {
    result = base::Fail(ErrInvalidApplication);
  } else if (copy_to) {
    result = base::CopyBundle(ctx, base::JoinPath(mount.path(), kImagePayloadApp), *copy_to);
  }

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

}  // namespace parvel::app::updates
