// Turns an announced release into a proven file: the channel's disk image
// downloaded over HTTPS into a held work folder of the update temp folder,
// its exact size enforced while it streams, its Ed25519 signature checked
// over the mapped file, and its content examined by the image check the
// caller supplies. Only then does prepare hand back a VerifiedInAppUpdate.
//
// Failures: the InAppUpdateError cases, "network error N" (libcurl's code)
// for a transport failure or time limit, file-system errors, and the
// context's error at each checkpoint (start, before each 64 KiB write, after
// the last write, after the signature check, after the image check).
#ifndef PARVEL_APP_UPDATES_IN_APP_UPDATE_DOWNLOAD_H_
#define PARVEL_APP_UPDATES_IN_APP_UPDATE_DOWNLOAD_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/service-client/wire_records.h"
#include "app/updates/in_app_update_error.h"
#include "app/updates/update_temp_dir.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/updates/release_feed.h"

namespace parvel::app::updates {

inline constexpr std::string_view kArchiveName = "Parvel.dmg";
inline constexpr size_t kDownloadBlock = 65536;
inline constexpr int64_t kProgressStep = 524288;
inline constexpr std::chrono::seconds kDownloadIdleLimit{30};
inline constexpr std::chrono::seconds kDownloadWholeLimit{600};
inline constexpr std::chrono::seconds kDownloadHeadLimit{60};

// Runs the given callback when the app is about to terminate. Thread-safe;
// the callbacks run on the notifying thread.
class TerminationObservers {
 public:
  using Token = uint64_t;
  static Token Add(std::function<void()> fn);
  static void Remove(Token token);
  // The app's will-terminate: runs (and forgets) every observer.
  static void NotifyWillTerminate();
};

// A downloaded and proven image. Shared: the last holder's release, or the
// app's will-terminate, removes the folder with everything in it.
class VerifiedInAppUpdate {
 public:
  VerifiedInAppUpdate(service_client::InAppUpdateAsset asset, TempFolder folder);
  ~VerifiedInAppUpdate();
  VerifiedInAppUpdate(const VerifiedInAppUpdate&) = delete;
  VerifiedInAppUpdate& operator=(const VerifiedInAppUpdate&) = delete;

  const service_client::InAppUpdateAsset& asset() const { return asset_; }
  const std::string& archive() const { return archive_; }
  const std::string& directory() const { return folder_.path(); }

 private:
  service_client::InAppUpdateAsset asset_;
  TempFolder folder_;
  std::string archive_;
  TerminationObservers::Token quit_observer_;
};

// Checks that the file at archive has exactly the asset's size and that its
// signature verifies under key (32 raw bytes) over the whole mapped file;
// ErrUnverifiedArchive otherwise, or the file system's error.
base::Status VerifyArchive(const service_client::InAppUpdateAsset& asset,
                           const std::string& archive, std::string_view key);

// The same for the regular file at path, of exactly size bytes, under the
// 64-byte signature.
base::Status VerifySignedFile(const std::string& path, int64_t size, std::string_view signature,
                              std::string_view key);

// InAppUpdateRedirect's rule for the proposed target of a redirect that
// answered the first request (a redirect from the target is never
// followed): the release-asset host of hosts with its scheme, no port of its
// own (the test origin's port is part of its host), no user information or
// fragment, and the path of a downloads-repository asset named by a
// lower-case UUID. The query is free.
bool FollowRedirect(std::string_view target, const ::parvel::updates::ReleaseHosts& hosts);

using Progress = std::function<void(std::optional<double> fraction)>;
// Examines the content of the downloaded image (the disk-image check).
using ImageCheck = std::function<base::Status(const base::Context& ctx, const std::string& archive,
                                              const service_client::InAppUpdateAsset& asset,
                                              std::string_view key)>;

struct DownloadOptions {
  // Empty: VerifyApplication with the build's code signing and disk images.
  ImageCheck check_image{};
  // Where the work folders go; empty: UpdateTempDir().
  std::string temp_dir{};
  // For the sweep of stale work folders; null: NewDiskImages().
  platform::DiskImages* images = nullptr;
  std::chrono::milliseconds idle_limit = kDownloadIdleLimit;
  std::chrono::milliseconds whole_limit = kDownloadWholeLimit;
  std::chrono::milliseconds head_limit = kDownloadHeadLimit;
};

// Downloads, verifies and examines the asset's image (see the file comment).
// The sweep of stale work folders runs first.
base::Result<std::shared_ptr<VerifiedInAppUpdate>> Prepare(
    const base::Context& ctx, const service_client::InAppUpdateAsset& asset,
    std::string_view key, const Progress& progress, const DownloadOptions& options);

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_IN_APP_UPDATE_DOWNLOAD_H_
