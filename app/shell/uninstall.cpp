/*
 * Runs the uninstall as a chain of asynchronous steps held by one shared UninstallRun. The steps
 * are the start checks, the optional scheduler lock, the service preparation, unregistering the
 * updater and then the service, and the moves to the Trash. Each step calls the next either
 * directly or from the completion that a port or dialog callback hands back. Once the recovering
 * flag is set, every end of the chain passes through Finish. Progress shared with the caller lets
 * a later run skip a preparation or a service stop that an earlier run already achieved.
 */
#include "app/shell/uninstall.h"

#include <utility>

namespace parvel::app::shell {
namespace {

using service_client::ServiceClient;
using service_client::ServiceClientError;
using Notice = ApplicationUninstallNotice;
using Decision = UninstallCleanupDecision;

// The notice for a failed preparation: the two clean-up codes by exact
// match, anything else as an unavailable service.
Notice PreparationNotice(const ServiceClientError& error) {
  // Example: a typed error with code "some_other_code", or a failure that is not typed at all,
  // yields kServiceUnavailable.
  if (error.Kind() == ServiceClientError::Case::kTyped) {
    if (error.TypedError().code == "uninstall_connector_cleanup_failed") {
      return Notice::kConnectorCleanupFailed;
    }
    if (error.TypedError().code == "uninstall_legacy_keychain_cleanup_failed") {
      return Notice::kLegacyCredentialsCleanupFailed;
    }
  }
  return Notice::kServiceUnavailable;
}

// One run. It keeps itself alive through the callbacks it hands out; the
// scheduler lock, when taken, is held until Finish.
class UninstallRun : public std::enable_shared_from_this<UninstallRun> {
 public:
  UninstallRun(UninstallPorts ports, std::shared_ptr<UninstallProgress> progress, ShowNotice show,
               DecideOnCleanupFailure decide, std::function<void(bool)> done)
      : ports_(std::move(ports)),
        progress_(std::move(progress)),
        show_(std::move(show)),
        decide_(std::move(decide)),
        done_(std::move(done)) {}

  void Start() {
    // Refused before anything is taken or flagged, so done gets false without a notice and the
    // recovering flag is left as it was.
    if (ports_.recovering_service() || !ports_.installation_canonical()) return done_(false);
    if (ports_.takes_part_in_background_updates()) {
      updates::LockResult lock = ports_.acquire_schedule_lock();
      if (lock.kind != updates::LockResult::Kind::kAcquired) {
        // The recovering flag is not set yet, so the notice's completion calls done directly
        // instead of Finish.
        return show_(Notice::kUpdaterStopFailed,
                     [self = shared_from_this()] { self->done_(false); });
      }
      if (ports_.update_blocks()) {
        // Released before the notice, so the lock is not held while the dialog waits.
        lock.fd.reset();
        return show_(Notice::kUpdaterStopFailed,
                     [self = shared_from_this()] { self->done_(false); });
      }
      // Held until Finish; with_lock_ tells later steps to unregister the updater and to trash the
      // workspace under this descriptor.
      lock_ = std::move(lock.fd);
      with_lock_ = true;
    }
    ports_.set_recovering_service(true);
    Prepare();
  }

 private:
  void Prepare() {
    // A preparation kept from an earlier run, or a service already stopped, skips the request.
    if (progress_->service_stopped || progress_->preparation) return StopUpdater();
    auto request = service_client::NewServiceRequest(std::string(kUninstallPrepareOperation), "{}");
    if (!request) return PreparationFailed(Notice::kServiceUnavailable);
    // The completion holds a strong reference, so the run stays alive until the reply arrives.
    ports_.send(*request, [self = shared_from_this()](ServiceClient::Response response) {
      if (!response) return self->PreparationFailed(PreparationNotice(response.error()));
      if (!response->payload) return self->PreparationFailed(Notice::kServiceUnavailable);
      auto preparation = service_client::DecodeServiceUninstallPreparation(*response->payload);
      if (!preparation) return self->PreparationFailed(Notice::kServiceUnavailable);
      self->progress_->preparation = *preparation;
      self->StopUpdater();
    });
  }

  void PreparationFailed(Notice notice) {
    // Retry sends a fresh request. RemoveApp goes on without a preparation, so the administrator
    // notice cannot follow. Cancel ends with false and shows no further notice.
    decide_(notice, [self = shared_from_this()](Decision decision) {
      switch (decision) {
        case Decision::kRetry:
          return self->Prepare();
        case Decision::kRemoveApp:
          return self->StopUpdater();
        case Decision::kCancel:
          return self->Finish(false);
      }
    });
  }

  void StopUpdater() {
    if (!with_lock_) return StopService();
    ports_.unregister_updater([self = shared_from_this()](base::Status status) {
      if (!status) return self->Fail(Notice::kUpdaterStopFailed, false);
      self->StopService();
    });
  }

  void StopService() {
    // A retry after the service was stopped skips both the unregistration and the administrator
    // notice, which belongs to the run that stopped it.
    if (progress_->service_stopped) return TrashApp();
    ports_.unregister_service([self = shared_from_this()](BackgroundServiceState state) {
      if (state.kind == BackgroundServiceState::Kind::kNotRegistered) {
        self->progress_->service_stopped = true;
        if (self->progress_->preparation &&
            self->progress_->preparation->administrator_cleanup_required) {
          return self->show_(Notice::kAdministratorCleanupRequired, [self] { self->TrashApp(); });
        }
        return self->TrashApp();
      }
      // A failed unregistration is checked against the system: the preparation is dropped only
      // while the agent still reads as registered, so the next run prepares again. service_stopped
      // stays false either way, so the next run unregisters again.
      const BackgroundServiceState current = self->ports_.refresh_service_state();
      if (current.kind != BackgroundServiceState::Kind::kNotRegistered) {
        self->progress_->preparation.reset();
      }
      self->Fail(Notice::kServiceStopFailed, false);
    });
  }

  void TrashApp() {
    if (auto moved = ports_.move_app_to_trash(); !moved) {
      ports_.require_manual_removal();
      return Fail(Notice::kMoveToTrashFailed, false);
    }
    if (!with_lock_) return Finish(true);
    // The app is already in the Trash here, so a workspace failure still finishes with true after
    // its notice.
    if (auto trashed = ports_.trash_workspace(lock_.get()); !trashed) {
      return Fail(Notice::kUpdateWorkspaceCleanupFailed, true);
    }
    Finish(true);
  }

  void Fail(Notice notice, bool result) {
    show_(notice, [self = shared_from_this(), result] { self->Finish(result); });
  }

  // Every path after the recovering flag was set ends here, clearing the flag and releasing the
  // scheduler lock before done is called.
  void Finish(bool result) {
    ports_.set_recovering_service(false);
    lock_.reset();
    done_(result);
  }

  UninstallPorts ports_;
  std::shared_ptr<UninstallProgress> progress_;
  ShowNotice show_;
  DecideOnCleanupFailure decide_;
  std::function<void(bool)> done_;
  bool with_lock_ = false;
  base::UniqueFd lock_;
};

}  // namespace

// Names mirror the enumerators in snake case; the test log builds its entries from them.
std::string_view NoticeSnakeName(ApplicationUninstallNotice notice) {
  switch (notice) {
    case Notice::kConnectorCleanupFailed:
      return "connector_cleanup_failed";
    case Notice::kLegacyCredentialsCleanupFailed:
      return "legacy_credentials_cleanup_failed";
    case Notice::kServiceUnavailable:
      return "service_unavailable";
    case Notice::kAdministratorCleanupRequired:
      return "administrator_cleanup_required";
    case Notice::kServiceStopFailed:
      return "service_stop_failed";
    case Notice::kUpdaterStopFailed:
      return "updater_stop_failed";
    case Notice::kMoveToTrashFailed:
      return "move_to_trash_failed";
    case Notice::kUpdateWorkspaceCleanupFailed:
      return "update_workspace_cleanup_failed";
  }
  return "";
}

void CompleteUninstall(UninstallPorts ports, std::shared_ptr<UninstallProgress> progress,
                       ShowNotice show, DecideOnCleanupFailure decide,
                       std::function<void(bool)> done) {
  // The temporary shared_ptr is dropped once Start returns; pending callbacks keep the run alive
  // through shared_from_this.
  std::make_shared<UninstallRun>(std::move(ports), std::move(progress), std::move(show),
                                 std::move(decide), std::move(done))
      ->Start();
}

}  // namespace parvel::app::shell
