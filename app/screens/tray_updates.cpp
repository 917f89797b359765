/*
 * Runs the tray's manual update flow on the main thread and publishes each state as an
 * UpdatesStrip. StartCheck asks the service. CheckAnswered either records a plain result or starts
 * a worker thread that downloads and verifies an in-app update, and Prepared stages the verified
 * image so Install can hand it to an installer, under the schedule lock and with the
 * manual-install marker when background updates apply. Each check-and-download is an Attempt
 * shared between attempt_ and the posted callbacks, which compare it with attempt_, read its
 * cancelled flag and check the weak lifetime handle before touching the model. Every change goes
 * through Set, which also derives staged_version from staged_.
 */
#include "app/screens/tray_updates.h"

#include <thread>
#include <utility>

namespace parvel::app::screens {
namespace {

using service_client::ServiceClientError;

// Yields true only for a typed service error whose code is "incompatible_version". Other typed
// errors, other client error kinds and non-client errors all yield false, which CheckAnswered
// turns into the generic check-failed text.
bool IsIncompatibleVersionAnswer(const service_client::ServiceOperationError& error) {
  const auto* client = std::get_if<ServiceClientError>(&error);
  return client != nullptr && client->Kind() == ServiceClientError::Case::kTyped &&
         client->TypedError().code == "incompatible_version";
}

}  // namespace

namespace update_texts {
std::string Ready(std::string_view version) {
  return "Parvel Desktop APP " + std::string(version) + " is verified and ready to install.";
}
std::string DownloadLink(std::string_view version) {
  return "Download Parvel Desktop APP " + std::string(version);
}
}  // namespace update_texts

std::string_view UpdatePhaseName(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::kIdle: return "idle";
    case UpdatePhase::kChecking: return "checking";
    case UpdatePhase::kDownloading: return "downloading";
    case UpdatePhase::kVerifying: return "verifying";
    case UpdatePhase::kReady: return "ready";
    case UpdatePhase::kInstalling: return "installing";
  }
  // Reached only for a value outside the listed enumerators, which is named as idle.
  return "idle";
}

// A stored result of the three listed kinds wins over error_message. Any other alternative, or no
// result, falls through to the error text, which may itself be absent.
std::optional<std::string> UpdatesStrip::CheckResultText() const {
  if (result) {
    if (const auto* available = std::get_if<service_client::UpdateAvailable>(&*result)) {
      return update_texts::DownloadLink(available->version);
    }
    if (std::holds_alternative<service_client::UpToDate>(*result)) {
      return std::string(update_texts::kUpToDate);
    }
    if (std::holds_alternative<service_client::NoCompatibleRelease>(*result)) {
      return std::string(update_texts::kNoCompatibleRelease);
    }
  }
  return error_message;
}

// One check-and-download task. Cancelling ends the download at its next
// checkpoint; the answers that still arrive then report nothing.
struct TrayUpdates::Attempt {
  Attempt(base::Context c, base::CancelFunc f) : ctx(std::move(c)), cancel(std::move(f)) {}
  // Set only on the main thread, by Cancel and WillTerminate, and read by the posted callbacks to
  // drop late answers. The destructor ends ctx without setting it.
  bool cancelled = false;
  base::Context ctx;
  base::CancelFunc cancel;
  // Runs prepare. Prepared joins it on the main thread, and the destructor joins it if the attempt
  // is still current.
  std::jthread worker;
};

TrayUpdates::TrayUpdates(shell::Executor& executor, TrayUpdatesPorts ports)
    : executor_(executor), ports_(std::move(ports)) {
  UpdatesStrip initial;
  initial.managed = ports_.managed;
  strip_.Set(std::move(initial));
  // The observer captures this, so the destructor removes it first.
  quit_observer_ = updates::TerminationObservers::Add([this] { WillTerminate(); });
}

TrayUpdates::~TrayUpdates() {
  updates::TerminationObservers::Remove(quit_observer_);
  // Ending ctx lets prepare return early, and joining keeps the worker from outliving the ports
  // and executor it uses.
  if (attempt_) {
    attempt_->cancel();
    if (attempt_->worker.joinable()) attempt_->worker.join();
  }
}

void TrayUpdates::Set(const std::function<void(UpdatesStrip&)>& change) {
  UpdatesStrip next = strip_.Get();
  change(next);
  // staged_version is always recomputed from staged_, so even an empty change publishes once
  // staged_ has been dropped, which Cancel and WillTerminate rely on.
  next.staged_version = staged_ ? std::optional(staged_->asset().Version()) : std::nullopt;
  // Equal strips are not republished, so a second progress report with the same fraction notifies
  // no one.
  if (next == strip_.Get()) return;
  strip_.Set(std::move(next));
}

void TrayUpdates::StartCheck() {
  // Also rejects a start while checking, downloading, ready or installing, so at most one attempt
  // runs.
  if (ports_.managed || Current().phase != UpdatePhase::kIdle) return;
  Set([](UpdatesStrip& s) {
    s.phase = UpdatePhase::kChecking;
    s.result.reset();
    s.error_message.reset();
  });
  // Each attempt gets a fresh cancellable context; calling cancel ends it, which is how prepare
  // learns to stop.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto attempt = std::make_shared<Attempt>(ctx, cancel);
  attempt_ = attempt;
  ports_.check_for_updates(
      [this, attempt, weak = lifetime_.Weak()](service_client::ServiceClient::UpdateCheck answer) {
        // The answer may come on any thread, so it is moved to the main thread; the weak handle
        // skips it if the model is gone.
        executor_.PostFromAnyThread([this, attempt, weak, answer = std::move(answer)]() mutable {
          if (weak.lock()) CheckAnswered(attempt, std::move(answer));
        });
      });
}

void TrayUpdates::CheckAnswered(const std::shared_ptr<Attempt>& attempt,
                                service_client::ServiceClient::UpdateCheck answer) {
  // A cancelled check reports nothing, whatever the service said.
  if (attempt->cancelled) return EndAttempt(attempt, std::nullopt);
  if (!answer) {
    return EndAttempt(attempt, IsIncompatibleVersionAnswer(answer.error())
                                   ? update_texts::kUnavailable
                                   : update_texts::kCheckFailed);
  }
  const auto* in_app = std::get_if<service_client::InAppUpdateAvailable>(&*answer);
  // Any answer other than an in-app update ends the check here without EndAttempt, and it is kept
  // in result for CheckResultText.
  if (in_app == nullptr) {
    if (attempt_ == attempt) attempt_.reset();
    return Set([&](UpdatesStrip& s) {
      s.result = *answer;
      s.phase = UpdatePhase::kIdle;
    });
  }
  // Without a key port, or without a key for the asset's channel, the download never starts and
  // the check fails.
  const auto key = ports_.public_key ? ports_.public_key(in_app->asset.Channel()) : std::nullopt;
  if (!key) return EndAttempt(attempt, update_texts::kCheckFailed);
  Set([](UpdatesStrip& s) {
    s.phase = UpdatePhase::kDownloading;
    s.progress = 0;
  });
  const auto weak = lifetime_.Weak();
  // asset and key are copied into the thread because in_app points into answer, which is gone when
  // this returns.
  attempt->worker = std::jthread([this, attempt, weak, asset = in_app->asset, key = *key] {
    updates::Progress progress = [this, attempt, weak](std::optional<double> fraction) {
      executor_.PostFromAnyThread([this, attempt, weak, fraction] {
        // Reports from a gone model, a superseded or cancelled attempt, or arriving after the
        // strip left downloading or verifying are dropped.
        if (!weak.lock() || attempt_ != attempt || attempt->cancelled) return;
        const UpdatePhase phase = Current().phase;
        if (phase != UpdatePhase::kDownloading && phase != UpdatePhase::kVerifying) return;
        Set([&](UpdatesStrip& s) {
          // For example, reports 0.5, 1.0 and then no fraction give downloading at 0.5,
          // downloading at 1.0, then verifying.
          if (fraction) {
            s.phase = UpdatePhase::kDownloading;
            s.progress = *fraction;
          } else {
            s.phase = UpdatePhase::kVerifying;
          }
        });
      });
    };
    // Blocks the worker. The result is posted back even after cancelling, so the attempt still
    // ends on the main thread.
    auto prepared = ports_.prepare(attempt->ctx, asset, key, progress);
    executor_.PostFromAnyThread([this, attempt, weak, prepared = std::move(prepared)]() mutable {
      if (weak.lock()) Prepared(attempt, std::move(prepared));
    });
  });
}

void TrayUpdates::Prepared(const std::shared_ptr<Attempt>& attempt,
                           base::Result<std::shared_ptr<updates::VerifiedInAppUpdate>> prepared) {
  // The worker has already posted this call, so the join waits at most for its lambda to return.
  if (attempt->worker.joinable()) attempt->worker.join();
  // A cancelled task discards what it prepared, which removes its files.
  if (attempt->cancelled || !prepared) {
    return EndAttempt(attempt, attempt->cancelled ? std::nullopt
                                                  : std::optional(update_texts::kDownloadFailed));
  }
  staged_ = std::move(*prepared);
  Set([](UpdatesStrip& s) { s.phase = UpdatePhase::kReady; });
  EndAttempt(attempt, std::nullopt);
}

void TrayUpdates::EndAttempt(const std::shared_ptr<Attempt>& attempt,
                             std::optional<std::string_view> failure) {
  // Only the current attempt is cleared, so an older one ending late leaves a newer attempt_ in
  // place.
  if (attempt_ == attempt) attempt_.reset();
  Set([&](UpdatesStrip& s) {
    if (failure && !attempt->cancelled) s.error_message = std::string(*failure);
    // A ready strip stays ready; every other phase returns to idle.
    if (s.phase != UpdatePhase::kReady) s.phase = UpdatePhase::kIdle;
  });
}

void TrayUpdates::Cancel() {
  if (attempt_) {
    attempt_->cancelled = true;
    attempt_->cancel();
  }
  staged_.reset();
  // With no attempt the strip goes idle now. Otherwise the phase stays until the attempt's pending
  // answer reaches EndAttempt, and the empty change only republishes the cleared staged_version.
  if (!attempt_) {
    Set([](UpdatesStrip& s) { s.phase = UpdatePhase::kIdle; });
  } else {
    Set([](UpdatesStrip&) {});
  }
}

void TrayUpdates::WillTerminate() {
  if (attempt_) {
    attempt_->cancelled = true;
    attempt_->cancel();
  }
  staged_.reset();
  // Unlike Cancel, the phase is left as it is.
  Set([](UpdatesStrip&) {});
}

void TrayUpdates::Install() {
  if (Current().phase != UpdatePhase::kReady || !staged_) return;
  // This local reference keeps the image alive after staged_ is cleared, until it is handed to the
  // installer.
  std::shared_ptr<updates::VerifiedInAppUpdate> update = staged_;
  const bool background = ports_.background_update_defaults != nullptr;
  if (background) {
    updates::LockResult lock = ports_.acquire_schedule_lock();
    // A lock acquired while an in-flight update keeps the tray out is closed at once, so the next
    // check treats it as refused.
    if (lock.kind == updates::LockResult::Kind::kAcquired && ports_.blocks_tray_opening()) {
      lock.fd.reset();
    }
    if (lock.kind != updates::LockResult::Kind::kAcquired || !lock.fd) {
      staged_.reset();
      Set([](UpdatesStrip& s) {
        s.phase = UpdatePhase::kIdle;
        s.error_message = std::string(update_texts::kAutomaticInProgress);
      });
      return;
    }
    // Held until InstallerDone, or until a failed installer creation releases it.
    lock_ = std::move(lock.fd);
  }
  staged_.reset();
  Set([](UpdatesStrip& s) { s.phase = UpdatePhase::kInstalling; });
  // The marker records ports_.now(), and the result of writing it is ignored.
  if (background) {
    (void)ports_.background_update_defaults->Set(kManualInstallStartedKey, ports_.now());
  }
  // The completion may come on any thread, so it is posted back and dropped if the model is gone.
  auto installer = ports_.make_installer(
      std::move(update), [this, weak = lifetime_.Weak()](bool completed) {
        executor_.PostFromAnyThread([this, weak, completed] {
          if (weak.lock()) InstallerDone(completed);
        });
      });
  // A failed creation undoes the lock and marker before reporting.
  if (!installer) {
    if (background) {
      ReleaseLock();
      (void)ports_.background_update_defaults->Remove(kManualInstallStartedKey);
    }
    Set([](UpdatesStrip& s) {
      s.phase = UpdatePhase::kIdle;
      s.error_message = std::string(update_texts::kInstallerFailed);
    });
    return;
  }
  installer_ = std::move(*installer);
  // Starting waits for a later executor turn and is skipped if the model is gone, so Install
  // returns with the strip already installing.
  executor_.Post(lifetime_.Guard([this] {
    if (installer_.install_and_relaunch) installer_.install_and_relaunch();
  }));
}

void TrayUpdates::ReleaseLock() { lock_.reset(); }

void TrayUpdates::InstallerDone(bool completed) {
  ReleaseLock();
  // Dropped on a later turn: the completion may run inside the installer.
  executor_.Post([keep = std::exchange(installer_, {})] {});
  Set([&](UpdatesStrip& s) {
    s.phase = UpdatePhase::kIdle;
    if (!completed) s.error_message = std::string(update_texts::kInstallFailed);
  });
  // Only a failure removes the marker; a completed install leaves it.
  if (!completed && ports_.background_update_defaults) {
    (void)ports_.background_update_defaults->Remove(kManualInstallStartedKey);
  }
}

}  // namespace parvel::app::screens
