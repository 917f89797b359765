// Installs a verified update through the update framework so that nothing
// but the verified image can be installed: the image is served once from
// the loopback server, only the appcast item that describes exactly the
// verified asset is accepted, its download is pointed at the server (any
// other download at "/dev/null"), every question is answered without a
// person, and the outcome is reported once.
//
// The framework calls the delegate and user-driver answers on its own
// thread; they touch only this object's flags. InstallAndRelaunch and the
// finish run on the main thread (the finish is handed there through
// post_main), so the completion is called there, at most once.
#ifndef PARVEL_APP_UPDATES_IN_APP_UPDATE_INSTALLER_H_
#define PARVEL_APP_UPDATES_IN_APP_UPDATE_INSTALLER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/service-client/wire_records.h"
#include "app/updates/in_app_update_download.h"
#include "app/updates/in_app_update_loopback.h"
#include "app/updates/update_driver.h"
#include "internal/base/error.h"

namespace parvel::app::updates {

// The domain and code of the feature-unsupported error.
inline constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr int64_t kFeatureUnsupportedError = 3328;

// "<domain> <code>" of an error as the log names it: InAppUpdateError and
// its case number, a domain error's own, "curl" and libcurl's code, "errno"
// and the system's number, else the error's code text (or "Parvel") and 0.
std::pair<std::string, int64_t> ErrorDomainAndCode(const base::Error& error);

struct InAppUpdateInstallerOptions {
  // The installed app to replace (the app's own bundle, or a driver's
  // --app).
  std::string host_bundle;
  // Runs a task on the main thread, from any thread.
  std::function<void(std::function<void()>)> post_main;
  // Asks the app to terminate, from any thread.
  std::function<void()> terminate;
  // Asks (true) that the app's executable be started again when the app
  // exits, or withdraws that (false); from any thread.
  std::function<void(bool)> relaunch_at_exit;
  // Makes the framework for the host; empty: UpdateDriver.
  std::function<std::unique_ptr<Updater>(const std::string& host, UserDriver& driver,
                                         UpdaterDelegate& delegate)>
      make_updater;
  // Passed to the UpdateDriver made by default.
  std::function<void(std::string_view step, std::string_view url)> on_step;
};

class InAppUpdateInstaller final : public UpdaterDelegate,
                                   public UserDriver,
                                   public std::enable_shared_from_this<InAppUpdateInstaller> {
 public:
  using Completion = std::function<void(bool completed)>;

  // The feature-unsupported error for a managed host before anything
  // exists; the loopback server's creation error as it is.
  static base::Result<std::shared_ptr<InAppUpdateInstaller>> Create(
      std::shared_ptr<VerifiedInAppUpdate> confirmed, Completion completion,
      InAppUpdateInstallerOptions options);
  ~InAppUpdateInstaller() override;

  // Main thread: starts the server and the framework's check; the outcome
  // comes through the completion.
  void InstallAndRelaunch();

  // Whether item describes exactly the verified asset.
  bool Matches(const UpdateItem& item) const;

  const std::optional<std::string>& LocalURL() const { return local_url_; }
  bool DidComplete() const { return did_complete_; }
  bool DidRetryTermination() const { return did_retry_termination_; }
  bool HasUpdater() const { return updater_ != nullptr; }

  // UpdaterDelegate.
  std::set<std::string> AllowedChannels() override;
  std::string FeedURL() override;
  bool ShouldPromptForPermissionToCheck() override { return false; }
  std::optional<UpdateItem> BestValidUpdate(const std::vector<UpdateItem>& items) override;
  bool ShouldDownloadReleaseNotes(const UpdateItem&) override { return false; }
  void WillDownloadUpdate(const UpdateItem& item, DownloadRequest& request) override;
  void DidFinishUpdateCycle(std::optional<base::Error> error) override;

  // UserDriver.
  void ShowUpdatePermissionRequest(std::function<void(UpdatePermissionAnswer)> reply) override;
  void ShowUserInitiatedUpdateCheck(Callback) override {}
  void ShowUpdateFound(const UpdateItem& item, UpdateState state, Reply reply) override;
  void ShowUpdateReleaseNotes(const UpdateItem&) override {}
  void ShowUpdateReleaseNotesFailedToDownload(const base::Error&) override {}
  void ShowUpdateNotFound(const base::Error&, Callback acknowledgement) override;
  void ShowUpdaterError(const base::Error&, Callback acknowledgement) override;
  void ShowDownloadInitiated(Callback) override {}
  void ShowDownloadDidReceiveExpectedContentLength(uint64_t) override {}
  void ShowDownloadDidReceiveData(uint64_t) override {}
  void ShowDownloadDidStartExtractingUpdate() override {}
  void ShowExtractionReceivedProgress(double) override {}
  void ShowReadyToInstallAndRelaunch(Reply reply) override;
  void ShowInstallingUpdate(bool application_terminated, Callback retry_terminating) override;
  void ShowUpdateInstalledAndRelaunched(bool relaunched, Callback acknowledgement) override;
  void DismissUpdateInstallation() override {}

 private:
  InAppUpdateInstaller(service_client::InAppUpdateAsset asset,
                       std::shared_ptr<InAppUpdateLoopback> loopback, Completion completion,
                       InAppUpdateInstallerOptions options);
  void Finish(std::optional<base::Error> error);

  const service_client::InAppUpdateAsset asset_;
  std::shared_ptr<InAppUpdateLoopback> loopback_;
  std::optional<std::string> local_url_;
  std::unique_ptr<Updater> updater_;
  Completion completion_;
  std::atomic<bool> did_complete_ = false;
  std::atomic<bool> did_retry_termination_ = false;
  InAppUpdateInstallerOptions options_;
};

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_IN_APP_UPDATE_INSTALLER_H_
