/*
 * Drives one update-framework cycle that can install only the verified image. Create refuses
 * managed hosts and builds the loopback server. InstallAndRelaunch starts that server and then the
 * framework. The delegate and user-driver answers accept only the item Matches approves, point its
 * download at the loopback URL and answer every prompt without a person. DidFinishUpdateCycle
 * hands the outcome to Finish on the main thread through post_main; Finish logs a failure, stops
 * the server, drops the framework and calls the completion once with did_complete_.
 * ErrorDomainAndCode turns an error into the domain and number shown in the log line.
 */
#include "app/updates/in_app_update_installer.h"

#include <fmt/format.h>

#include "app/updates/lifecycle_build.h"
#include "app/updates/worker_places.h"
#include "internal/base/encoding.h"
#include "internal/httpclient/client.h"
#include "internal/installation/managed_installation.h"
#include "internal/platform/domain_error.h"
#include "internal/updates/release_feed.h"

namespace parvel::app::updates {
namespace {

// Download target for any item that Matches rejects, and for every item while the loopback URL is
// unset, so nothing but the served image can be fetched.
constexpr std::string_view kDevNull = "file:///dev/null";

// The framework's own failures, numbered for the log.
struct DriverCode {
  const base::Error* error;
  int64_t code;
};
// The first matching entry wins for an error that wraps several of these. The log shows the match
// as "ParvelUpdater <code>"; for example, the tests expect 4 when no update is found and 3 for a
// feed signed by another key.
const DriverCode kDriverCodes[] = {
    {&ErrUpdaterHost, 1},    {&ErrFeedUnreadable, 2}, {&ErrFeedUnsigned, 3},
    {&ErrNoUpdateFound, 4},  {&ErrUpdateDownload, 5}, {&ErrUpdateInstall, 6},
    {&ErrUpdateCancelled, 7},
};

}  // namespace

// The checks run in this order: a domain error's own pair; an InAppUpdateError case as its enum
// position (so kInvalidApplication logs as 2); a curl transport code; a system errno; the
// framework table; and finally the error's code text with 0.
std::pair<std::string, int64_t> ErrorDomainAndCode(const base::Error& error) {
  if (const auto* domain = base::As<platform::ErrorDomain>(error)) {
    return {domain->domain, domain->code};
  }
  if (const auto kind = InAppUpdateErrorOf(error)) {
    return {"InAppUpdateError", static_cast<int64_t>(*kind)};
  }
  if (const auto curl = httpclient::TransportCode(error)) return {"curl", *curl};
  if (base::IsSysError(error)) {
    // The errno is found by probing each number from 1 to 255. A system error whose number lies
    // outside that range falls through to the later checks.
    for (int n = 1; n < 256; ++n) {
      if (base::IsErrno(error, n)) return {"errno", n};
    }
  }
  for (const DriverCode& c : kDriverCodes) {
    if (base::Is(error, *c.error)) return {"ParvelUpdater", c.code};
  }
  // An empty code text falls back to "Parvel", so the log line always has a domain word.
  return {error.Code().empty() ? "Parvel" : error.Code(), 0};
}

base::Result<std::shared_ptr<InAppUpdateInstaller>> InAppUpdateInstaller::Create(
    std::shared_ptr<VerifiedInAppUpdate> confirmed, Completion completion,
    InAppUpdateInstallerOptions options) {
  // This check runs before the loopback server exists, so a managed host gets the
  // feature-unsupported error with nothing started. The test expects this error to map to
  // NSCocoaErrorDomain 3328.
  if (installation::ManagedInstallation::IsManaged(options.host_bundle)) {
    return base::Fail(platform::DomainError(kCocoaErrorDomain, kFeatureUnsupportedError,
                                            "the feature is not supported"));
  }
  // The asset is copied out before confirmed is moved into the loopback server, which holds the
  // verified update from then on.
  service_client::InAppUpdateAsset asset = confirmed->asset();
  PARVEL_ASSIGN_OR_RETURN(auto loopback, InAppUpdateLoopback::Create(std::move(confirmed)));
  // The constructor is private, so std::make_shared can't reach it and new is used instead.
  return std::shared_ptr<InAppUpdateInstaller>(new InAppUpdateInstaller(
      std::move(asset), std::move(loopback), std::move(completion), std::move(options)));
}

InAppUpdateInstaller::InAppUpdateInstaller(service_client::InAppUpdateAsset asset,
                                           std::shared_ptr<InAppUpdateLoopback> loopback,
                                           Completion completion,
                                           InAppUpdateInstallerOptions options)
    : asset_(std::move(asset)),
      loopback_(std::move(loopback)),
      completion_(std::move(completion)),
      options_(std::move(options)) {}

InAppUpdateInstaller::~InAppUpdateInstaller() {
  // The framework's thread may still ask this object; it ends first.
  updater_.reset();
  // Stop runs here as well as in Finish. This covers an installer that is released before its
  // cycle finishes.
  loopback_->Stop();
}

void InAppUpdateInstaller::InstallAndRelaunch() {
  // The server starts first so that local_url_ is set before the framework can call
  // WillDownloadUpdate or ShowUpdateFound; both refuse until it is set. A start failure goes
  // straight to Finish, which reports false.
  auto url = loopback_->Start();
  if (!url) return Finish(url.error());
  local_url_ = *url;
  // A caller's factory replaces UpdateDriver; the tests use one to inject a temp folder and
  // signing and disk-image fakes. This object serves as both the user driver and the delegate.
  if (options_.make_updater) {
    updater_ = options_.make_updater(options_.host_bundle, *this, *this);
  } else {
    UpdateDriverOptions driver;
    driver.host_bundle = options_.host_bundle;
    driver.terminate_host = options_.terminate;
    driver.relaunch_at_exit = options_.relaunch_at_exit;
    driver.on_step = options_.on_step;
    updater_ = std::make_unique<UpdateDriver>(std::move(driver), *this, *this);
  }
  // If Start fails, nothing else is configured. Otherwise automatic checks, automatic downloads
  // and the system profile are switched off before the single CheckForUpdates.
  if (auto started = updater_->Start(); !started) return Finish(started.error());
  updater_->SetAutomaticallyChecksForUpdates(false);
  updater_->SetAutomaticallyDownloadsUpdates(false);
  updater_->SetSendsSystemProfile(false);
  updater_->CheckForUpdates();
}

void InAppUpdateInstaller::Finish(std::optional<base::Error> error) {
  if (error) {
    (void)LogLifecycleRefusal(kInAppLogCategory, *error);
    const auto [domain, code] = ErrorDomainAndCode(*error);
    UpdateLog::WriteIn(kInAppLogCategory, platform::LogLevel::kError,
                       fmt::format("In-app installation ended with {} {}", domain, code));
  }
  // The server stops and the framework is dropped before the completion runs, so a completion that
  // releases the installer finds nothing still running.
  loopback_->Stop();
  updater_.reset();
  // Cleared before the call, so a second finish finds nothing to call.
  Completion completion = std::exchange(completion_, nullptr);
  // Reports did_complete_, which only ShowUpdateInstalledAndRelaunched sets. Every failure, and
  // any cycle that ends without installing, reports false.
  if (completion) completion(did_complete_);
}

// Every field must equal the verified asset: a verified signature status, the channel text, both
// version strings, the URL, the byte length, and an edSignature in the appcast namespace equal to
// the Base64 of the asset's signature. Delta and information-only items are always rejected.
bool InAppUpdateInstaller::Matches(const UpdateItem& item) const {
  if (item.signing_validation_status != SigningValidationStatus::kVerified) return false;
  if (!item.channel || *item.channel != service_client::ChannelText(asset_.Channel())) {
    return false;
  }
  if (item.version_string != asset_.Version()) return false;
  if (item.display_version_string != asset_.Version()) return false;
  if (!item.file_url || *item.file_url != asset_.URL()) return false;
  if (item.content_length != asset_.Size()) return false;
  if (!item.enclosure) return false;
  const std::string expected = base::Base64Encode(asset_.Signature());
  bool signed_alike = false;
  // Only the first edSignature in the appcast namespace is compared; a later attribute holding the
  // right value does not count.
  for (const auto& attribute : *item.enclosure) {
    if (attribute.name.space == ::parvel::updates::kAppcastNamespace &&
        attribute.name.local == "edSignature") {
      signed_alike = attribute.value == expected;
      break;
    }
  }
  if (!signed_alike) return false;
  return !item.is_delta_update && !item.is_information_only_update;
}

std::set<std::string> InAppUpdateInstaller::AllowedChannels() {
  return {std::string(service_client::ChannelText(asset_.Channel()))};
}

std::string InAppUpdateInstaller::FeedURL() {
  // An invalid test origin leaves no feed to fetch: the cycle fails.
  return service_client::Feed(asset_.Channel()).value_or("");
}

std::optional<UpdateItem> InAppUpdateInstaller::BestValidUpdate(
    const std::vector<UpdateItem>& items) {
  // The choice follows feed order, not version. The first matching item is taken even when a newer
  // item precedes it, as the first test shows with 1.0.7 listed before 1.0.6.
  for (const UpdateItem& item : items) {
    if (Matches(item)) return item;
  }
  return std::nullopt;
}

void InAppUpdateInstaller::WillDownloadUpdate(const UpdateItem& item, DownloadRequest& request) {
  // Matches is checked again here, so any item the framework picked by other means still downloads
  // from /dev/null. The reload policy prevents a cached copy from being used in place of the
  // served one.
  request.url = Matches(item) && local_url_ ? *local_url_ : std::string(kDevNull);
  request.cache_policy = RequestCachePolicy::kReloadIgnoringLocalCache;
}

void InAppUpdateInstaller::DidFinishUpdateCycle(std::optional<base::Error> error) {
  // Without post_main, the finish runs on the framework's thread. The posted task holds only a
  // weak reference, so an installer released before the task runs is not kept alive and nothing is
  // finished.
  if (!options_.post_main) return Finish(std::move(error));
  options_.post_main([weak = weak_from_this(), error = std::move(error)]() mutable {
    if (auto self = weak.lock()) self->Finish(std::move(error));
  });
}

void InAppUpdateInstaller::ShowUpdatePermissionRequest(
    std::function<void(UpdatePermissionAnswer)> reply) {
  // Declines automatic checks and the system profile without asking anyone.
  reply(UpdatePermissionAnswer{.automatic_update_checks = false, .send_system_profile = false});
}

void InAppUpdateInstaller::ShowUpdateFound(const UpdateItem& item, UpdateState state,
                                           Reply reply) {
  // The answer is install only for the matching item, only once the server has given a URL, and
  // only while the item is not yet downloaded. Any other case is dismissed, including a matching
  // item already in the downloaded stage.
  const bool install =
      Matches(item) && local_url_.has_value() && state.stage == UpdateStage::kNotDownloaded;
  reply(install ? UserUpdateChoice::kInstall : UserUpdateChoice::kDismiss);
}

void InAppUpdateInstaller::ShowUpdateNotFound(const base::Error&, Callback acknowledgement) {
  acknowledgement();
}

void InAppUpdateInstaller::ShowUpdaterError(const base::Error&, Callback acknowledgement) {
  acknowledgement();
}

void InAppUpdateInstaller::ShowReadyToInstallAndRelaunch(Reply reply) {
  reply(UserUpdateChoice::kInstall);
}

void InAppUpdateInstaller::ShowInstallingUpdate(bool application_terminated,
                                                Callback retry_terminating) {
  if (application_terminated) return;
  // The exchange lets the retry run at most once, however often the framework reports that the app
  // is still running. The first test counts two terminations: the driver's first request and this
  // retry.
  if (!did_retry_termination_.exchange(true)) retry_terminating();
}

void InAppUpdateInstaller::ShowUpdateInstalledAndRelaunched(bool, Callback acknowledgement) {
  // The flag is set before the acknowledgement, so the completion that Finish calls later reports
  // true.
  did_complete_ = true;
  acknowledgement();
}

}  // namespace parvel::app::updates
