// The app's own update framework: one update cycle of a host app bundle
// from its channel's signed appcast, steered by two interfaces that decide
// everything a person or a policy would (UpdaterDelegate, UserDriver).
//
// One cycle, on a thread of the driver's own: fetch the feed the delegate
// names and refuse it unless its signature footer verifies under the
// host's update key; keep the items of the allowed channels; the delegate
// picks one, which must be newer than the host; the user driver chooses to
// install; the download goes only to the address of the request the
// delegate rewrote; the file's edSignature is checked over every byte with
// the host's key before the image is attached; the image's payload app is
// copied beside the host as ".Parvel Desktop APP.app.update-<UUID>" and
// the copy proven a signed build of the item's version, channel and key
// that its own service lifecycle takes (ProveRelease);
// once the user driver says install, the copy and the host swap places in
// one atomic exchange, the old build is removed and the host is asked to
// terminate. The delegate hears the end of every cycle exactly once.
//
// Every step is bounded (feed and download by the HTTP limits, attach and
// detach by the disk-image layer, the copy by kCopyLimit), so a cycle
// always ends. Delegate and user-driver calls come on the driver's thread;
// their replies may be given on any thread, at most once.
#ifndef PARVEL_APP_UPDATES_UPDATE_DRIVER_H_
#define PARVEL_APP_UPDATES_UPDATE_DRIVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/code_signing.h"
#include "internal/platform/disk_images.h"
#include "internal/updates/appcast.h"

namespace parvel::app::updates {

// The interface's numbers.
enum class SigningValidationStatus : int { kUnknown = 0, kVerified = 1 };
enum class UpdateStage : int { kNotDownloaded = 0, kDownloaded = 1, kInstalling = 2 };
enum class UserUpdateChoice : int { kSkip = 0, kInstall = 1, kDismiss = 2 };
// How a download request may use a cache; the loopback download must not.
enum class RequestCachePolicy : int { kUseProtocolCachePolicy = 0, kReloadIgnoringLocalCache = 1 };

// The driver's own failures (the rest are the HTTP client's, the file
// system's and InAppUpdateError's).
inline const base::Error ErrUpdaterHost("the host bundle has no usable update profile");
inline const base::Error ErrFeedUnsigned("the appcast's signature does not verify");
inline const base::Error ErrFeedUnreadable("the appcast cannot be fetched");
inline const base::Error ErrNoUpdateFound("no valid update is newer than the host");
inline const base::Error ErrUpdateDownload("the update cannot be downloaded");
inline const base::Error ErrUpdateInstall("the update cannot be put in place");
inline const base::Error ErrUpdateCancelled("the update cycle was cancelled");

// One appcast item as the framework sees it.
struct UpdateItem {
  SigningValidationStatus signing_validation_status = SigningValidationStatus::kUnknown;
  std::optional<std::string> channel;
  std::string version_string;
  std::string display_version_string;
  std::optional<std::string> file_url;
  int64_t content_length = 0;
  // The enclosure's attributes, when the item has exactly one enclosure.
  std::optional<std::vector<::parvel::updates::AppcastAttribute>> enclosure;
  bool is_delta_update = false;
  bool is_information_only_update = false;
};

// The items of a verified feed, in feed order, as the framework reads
// them: an element that appears more than once counts as absent.
std::vector<UpdateItem> FrameworkItems(const std::vector<::parvel::updates::AppcastItem>& items);

struct UpdateState {
  UpdateStage stage = UpdateStage::kNotDownloaded;
  bool user_initiated = true;
};

struct DownloadRequest {
  std::string url;
  RequestCachePolicy cache_policy = RequestCachePolicy::kUseProtocolCachePolicy;
};

struct UpdatePermissionAnswer {
  bool automatic_update_checks = false;
  bool send_system_profile = false;
};

class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  virtual std::set<std::string> AllowedChannels() = 0;
  virtual std::string FeedURL() = 0;
  virtual bool ShouldPromptForPermissionToCheck() = 0;
  virtual std::optional<UpdateItem> BestValidUpdate(const std::vector<UpdateItem>& items) = 0;
  virtual bool ShouldDownloadReleaseNotes(const UpdateItem& item) = 0;
  virtual void WillDownloadUpdate(const UpdateItem& item, DownloadRequest& request) = 0;
  virtual void DidFinishUpdateCycle(std::optional<base::Error> error) = 0;
};

class UserDriver {
 public:
  using Reply = std::function<void(UserUpdateChoice)>;
  using Callback = std::function<void()>;
  virtual ~UserDriver() = default;
  virtual void ShowUpdatePermissionRequest(std::function<void(UpdatePermissionAnswer)> reply) = 0;
  virtual void ShowUserInitiatedUpdateCheck(Callback cancellation) = 0;
  virtual void ShowUpdateFound(const UpdateItem& item, UpdateState state, Reply reply) = 0;
  virtual void ShowUpdateReleaseNotes(const UpdateItem& item) = 0;
  virtual void ShowUpdateReleaseNotesFailedToDownload(const base::Error& error) = 0;
  virtual void ShowUpdateNotFound(const base::Error& error, Callback acknowledgement) = 0;
  virtual void ShowUpdaterError(const base::Error& error, Callback acknowledgement) = 0;
  virtual void ShowDownloadInitiated(Callback cancellation) = 0;
  virtual void ShowDownloadDidReceiveExpectedContentLength(uint64_t length) = 0;
  virtual void ShowDownloadDidReceiveData(uint64_t length) = 0;
  virtual void ShowDownloadDidStartExtractingUpdate() = 0;
  virtual void ShowExtractionReceivedProgress(double progress) = 0;
  virtual void ShowReadyToInstallAndRelaunch(Reply reply) = 0;
  virtual void ShowInstallingUpdate(bool application_terminated, Callback retry_terminating) = 0;
  virtual void ShowUpdateInstalledAndRelaunched(bool relaunched, Callback acknowledgement) = 0;
  virtual void DismissUpdateInstallation() = 0;
};

// What an installer drives of the framework.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual base::Status Start() = 0;
  virtual void SetAutomaticallyChecksForUpdates(bool on) = 0;
  virtual void SetAutomaticallyDownloadsUpdates(bool on) = 0;
  virtual void SetSendsSystemProfile(bool on) = 0;
  // Starts one cycle; returns at once.
  virtual void CheckForUpdates() = 0;
};

inline constexpr std::chrono::minutes kCopyLimit{10};
inline constexpr std::chrono::seconds kFeedLimit{60};
inline constexpr size_t kFeedMaxBytes = 4 << 20;
// The prefix of the staged copy beside the host.
inline constexpr std::string_view kStagedCopyMarker = ".update-";

struct UpdateDriverOptions {
  // The app bundle to replace; its Info.plist gives the version, channel
  // and update key.
  std::string host_bundle;
  // Asked to end the host app once the new build is in place; any thread.
  std::function<void()> terminate_host;
  // Asked, from the cycle's thread, that the host be started again when it
  // exits: true just before the new build takes its place, false if it
  // could not. Once the new executable is in place the app may end by
  // another path first (its installation watch sees the change), and it
  // must still come back.
  std::function<void(bool)> relaunch_at_exit;
  // Told each step: "feed", "found", "download" (with the address),
  // "staged", "exchanged".
  std::function<void(std::string_view step, std::string_view url)> on_step;
  // Empty: the update temp folder.
  std::string temp_dir;
  // Null: the build's code signing and disk images.
  std::shared_ptr<platform::CodeSigning> signing;
  std::shared_ptr<platform::DiskImages> images;
  std::chrono::milliseconds feed_limit = kFeedLimit;
  std::chrono::milliseconds download_limit = std::chrono::seconds(600);
  std::chrono::milliseconds idle_limit = std::chrono::seconds(30);
  std::chrono::milliseconds head_limit = std::chrono::seconds(60);
  std::chrono::milliseconds copy_limit = kCopyLimit;
};

class UpdateDriver final : public Updater {
 public:
  // The interfaces must outlive the driver.
  UpdateDriver(UpdateDriverOptions options, UserDriver& user_driver, UpdaterDelegate& delegate);
  // Ends a running cycle at its next checkpoint and waits for it.
  ~UpdateDriver() override;

  // Reads the host's profile; ErrUpdaterHost without one.
  base::Status Start() override;
  void SetAutomaticallyChecksForUpdates(bool on) override { automatic_checks_ = on; }
  void SetAutomaticallyDownloadsUpdates(bool on) override { automatic_downloads_ = on; }
  void SetSendsSystemProfile(bool on) override { sends_system_profile_ = on; }
  // Nothing before a successful Start or while a cycle runs.
  void CheckForUpdates() override;

  bool AutomaticallyChecksForUpdates() const { return automatic_checks_; }
  bool AutomaticallyDownloadsUpdates() const { return automatic_downloads_; }
  bool SendsSystemProfile() const { return sends_system_profile_; }

 private:
  struct Host {
    std::string version;
    std::string channel;
    std::string key;
  };
  void Cycle(std::stop_token stop);
  base::Status RunCycle(const base::Context& ctx, std::stop_token stop);
  base::Result<std::string> FetchFeed(const base::Context& ctx, const std::string& url);
  void Step(std::string_view step, std::string_view url = {});

  UpdateDriverOptions options_;
  UserDriver& user_driver_;
  UpdaterDelegate& delegate_;
  std::optional<Host> host_;
  bool automatic_checks_ = true;
  bool automatic_downloads_ = false;
  bool sends_system_profile_ = false;
  std::mutex mu_;
  std::jthread cycle_;
};

// Removes every "<host name>.update-<UUID>" beside host that is this
// user's own real folder (a link is left alone): what a killed cycle left.
void RemoveStagedLeftovers(const std::string& host_bundle);

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_UPDATE_DRIVER_H_
