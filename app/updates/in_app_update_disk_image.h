// Proves what a downloaded, signature-checked release image holds: attached
// read-only at a held mount folder of the update temp folder, it must carry
// "Payload/Parvel Desktop APP.app" (no link on the way) with its packaged
// service, both signed by the product's team, a build that its own service
// lifecycle takes, exactly the asset's version, built for its channel and
// trusting the key that verified the download. The proven app can be
// copied out before the image goes.
//
// Every exit detaches the image (forced when the plain detach fails) and
// removes the mount folder. Blocks while the disk-image tool runs; each
// tool run is bounded by the DiskImages layer.
#ifndef PARVEL_APP_UPDATES_IN_APP_UPDATE_DISK_IMAGE_H_
#define PARVEL_APP_UPDATES_IN_APP_UPDATE_DISK_IMAGE_H_

#include <optional>
#include <string>
#include <string_view>

#include "app/service-client/wire_records.h"
#include "app/updates/in_app_update_error.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/code_signing.h"
#include "internal/platform/disk_images.h"

namespace parvel::app::updates {

inline constexpr std::string_view kImagePayloadApp = "Payload/Parvel Desktop APP.app";

// ErrDiskImage when the image cannot be attached, ProveRelease's error for
// any content check, the file system's error for the mount folder or the
// copy (copy_to must not exist), the context's error when it ends.
base::Status VerifyApplication(const base::Context& ctx, platform::CodeSigning& signing,
                               platform::DiskImages& images, const std::string& temp_dir,
                               const std::string& image,
                               const service_client::InAppUpdateAsset& asset,
                               std::string_view key,
                               const std::optional<std::string>& copy_to = std::nullopt);

// The content check on the app bundle root/app_name: no link on its way
// below root, its packaged service in place, both signed by the product's
// team, a build its own lifecycle takes (LifecycleBuildOf) of exactly
// version, built for channel and trusting key. ErrInvalidApplication,
// wrapping the lifecycle's refusal when that is why.
base::Status ProveRelease(platform::CodeSigning& signing, const std::string& root,
                          std::string_view app_name, std::string_view version,
                          service_client::InAppUpdateChannel channel, std::string_view key);

// Attaches image as VerifyApplication does and copies its payload app to
// copy_to (which must not exist) unchecked; the caller proves the copy.
base::Status CopyPayloadOut(const base::Context& ctx, platform::DiskImages& images,
                            const std::string& temp_dir, const std::string& image,
                            const std::string& copy_to);

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_IN_APP_UPDATE_DISK_IMAGE_H_
