#include "app/screens/onboarding_model.h"

#include <utility>
#include <variant>

#include "app/screens/system_browser.h"

namespace parvel::app::screens {
namespace {

// A status the model makes up itself: signed out, with a state and why.
OnboardingStatusProjection MadeUp(std::string state, std::string reason, std::string recovery) {
  OnboardingStatusProjection status = SignedOutProjection();
  status.state = std::move(state);
  status.reason_code = std::move(reason);
  status.recovery = std::move(recovery);
  return status;
}

// The service's own error, when the failure carries one.
const service_client::ServiceError* TypedError(const service_client::ServiceOperationError& e) {
  const auto* client = std::get_if<service_client::ServiceClientError>(&e);
  if (client == nullptr || client->Kind() != service_client::ServiceClientError::Case::kTyped) {
    return nullptr;
  }
  return &client->TypedError();
}

// A failure because the service could not be reached: no usable answer on
// the way, or the service's own word that it is out of reach. An answer
// that cannot be decoded or comes from another version is not one.
bool ServiceOutOfReach(const service_client::ServiceOperationError& e) {
  const auto* client = std::get_if<service_client::ServiceClientError>(&e);
  if (client == nullptr) return false;
  using Case = service_client::ServiceClientError::Case;
  switch (client->Kind()) {
    case Case::kTransport:
    case Case::kInterrupted:
    case Case::kInvalidated:
      return true;
    case Case::kTyped:
      return client->TypedError().code == "agent_unavailable" ||
             client->TypedError().code == "agent_unreachable";
    case Case::kIncompatibleVersion:
      return false;
  }
  return false;
}

// What a device with a binding shows while its service is out of reach:
// the last status with the state "unavailable", so it reads as a
// temporary outage and never as a failed pairing.
OnboardingStatusProjection OutOfReach(const OnboardingStatusProjection& last) {
  OnboardingStatusProjection status = last;
  status.state = "unavailable";
  status.reassignment_allowed = false;
  status.user_code.reset();
  status.verification_uri.reset();
  status.expires_at.reset();
  status.reason_code.reset();
  status.recovery = "retry";
  return status;
}

}  // namespace

std::string_view OnboardingOperationName(OnboardingOperation operation) {
  switch (operation) {
    case OnboardingOperation::kStart:
      return "onboarding.start";
    case OnboardingOperation::kStatus:
      return "onboarding.status";
    case OnboardingOperation::kReassignmentStatus:
      return "onboarding.reassignment_status";
    case OnboardingOperation::kCancel:
      return "onboarding.cancel";
    case OnboardingOperation::kSignOut:
      return "onboarding.sign_out";
    case OnboardingOperation::kRebind:
      return "onboarding.rebind";
  }
  return "";
}

bool IsMutation(OnboardingOperation operation) {
  return operation != OnboardingOperation::kStatus &&
         operation != OnboardingOperation::kReassignmentStatus;
}

OnboardingModel::OnboardingModel(shell::Executor& executor,
                                 std::shared_ptr<OnboardingClient> client,
                                 BrowserOpener browser_opener, CodeCopier code_copier)
    : executor_(executor),
      client_(std::move(client)),
      browser_opener_(std::move(browser_opener)),
      code_copier_(std::move(code_copier)) {}

OnboardingModel::~OnboardingModel() { polling_task_.Cancel(); }

shell::RunningTask OnboardingModel::Spawn(shell::Task<> task) {
  return shell::Spawn(executor_, lifetime_, std::move(task));
}

shell::AwaitCompletion<OnboardingModel::Reply> OnboardingModel::Ask(OnboardingOperation operation) {
  return shell::AwaitCompletion<Reply>(
      [client = client_, operation](OnboardingClient::Completion done) {
        client->Request(operation, std::move(done));
      });
}

shell::Task<bool> OnboardingModel::Perform(OnboardingOperation operation) {
  const bool mutation = IsMutation(operation);
  if (mutation) ++mutations_in_flight_;
  const uint64_t generation = status_generation_;
  const Reply reply = co_await Ask(operation);
  bool accepted = false;
  if (status_generation_ != generation) {
    // Overtaken by a newer action: nothing is published.
  } else if (reply) {
    OnboardingStatusProjection answer = *reply;
    // A revoked device's status never says whether it may be paired again:
    // the reassignment question the refresh asks next does. Until it
    // answers, its last answer stands, so the screen does not flip to
    // "administrator action required" and back on every refresh, and a
    // press of "Start new pairing" meanwhile is not dropped as refused.
    const OnboardingStatusProjection& known = status_.Get();
    if (operation == OnboardingOperation::kStatus && answer.state == "revoked" &&
        known.state == "revoked") {
      answer.reassignment_allowed = known.reassignment_allowed;
      answer.reason_code = known.reason_code;
      answer.recovery = known.recovery;
    }
    // A local copy-and-open failure outlives the polls of the same pairing.
    const std::optional<std::string>& error = error_code_.Get();
    const bool error_survives = operation == OnboardingOperation::kStatus &&
                                Phase(answer) == OnboardingPhase::kAwaitingConfirmation &&
                                (error == kBrowserOpenFailed || error == kPairingCodeUnavailable ||
                                 error == kCodeCopyFailed);
    if (IsPairedStatus(answer)) has_retained_binding_ = true;
    service_unreachable_ = false;
    status_.Set(answer);
    if (!error_survives && error_code_.Get()) error_code_.Set(std::nullopt);
    if (operation == OnboardingOperation::kStatus) UpdatePairingBrowser(answer);
    accepted = true;
  } else if (service_unreachable_ = ServiceOutOfReach(reply.error());
             service_unreachable_ && operation != OnboardingOperation::kSignOut &&
             KnowsBinding()) {
    // A device with a binding keeps it while its service is away: an
    // outage, not a failed pairing.
    const service_client::ServiceError* typed = TypedError(reply.error());
    error_code_.Set(typed != nullptr ? typed->code : std::string(kUnavailable));
    status_.Set(OutOfReach(status_.Get()));
  } else if (const service_client::ServiceError* typed = TypedError(reply.error())) {
    const service_client::ServiceError service_error = *typed;
    error_code_.Set(service_error.code);
    // A failed sign-out leaves the status as it was.
    if (operation != OnboardingOperation::kSignOut) {
      const bool restored = co_await RestoreFailedStatus(operation);
      if (!restored && status_generation_ == generation) {
        status_.Set(MadeUp("failed", service_error.code, service_error.recovery));
      }
    }
  } else {
    error_code_.Set(std::string(kUnavailable));
    if (operation != OnboardingOperation::kSignOut) {
      status_.Set(MadeUp("failed", "LOGIN_UNAVAILABLE", "retry_pairing"));
    }
  }
  if (mutation) --mutations_in_flight_;
  co_return accepted;
}

shell::Task<bool> OnboardingModel::RestoreFailedStatus(OnboardingOperation failed) {
  if (failed != OnboardingOperation::kStart && failed != OnboardingOperation::kRebind) {
    co_return false;
  }
  const uint64_t generation = status_generation_;
  const Reply reply = co_await Ask(OnboardingOperation::kStatus);
  // Only the service's own failed status, with its reason, is adopted.
  if (!reply || status_generation_ != generation || reply->state != "failed" ||
      !reply->reason_code) {
    co_return false;
  }
  status_.Set(*reply);
  error_code_.Set(*reply->reason_code);
  co_return true;
}

bool OnboardingModel::NeedsInitialStatusRecovery(const OnboardingStatusProjection& status) const {
  // Settled: a revocation, an environment mismatch, a paired answer, a
  // clean sign-out. Transitional and failed answers are asked again.
  if (status.state == "revoked") return false;
  if (status.reason_code == "BINDING_ENVIRONMENT_MISMATCH") return false;
  if (IsPairedStatus(status)) return false;
  if (status.login_state != "signed_out") return true;
  if (status.state == "signed_out") return status.reason_code.has_value();
  return true;
}

bool OnboardingModel::KnowsBinding() const {
  const OnboardingStatusProjection& status = status_.Get();
  return has_retained_binding_ || status.last_confirmed_at.has_value() ||
         status.authorization_valid_until.has_value();
}

shell::Task<> OnboardingModel::Refresh() {
  // Neither the app nor the polling asks in the middle of a sign-out.
  if (sign_out_in_flight_) co_return;
  // Between the start-up attempts a refresh joins them: it waits for the
  // first status to settle and spends no retry of its own.
  if (initial_retry_pending_) {
    co_await shell::AwaitCompletion<bool>([this](std::function<void(bool)> done) {
      initial_status_waiters_.push_back(std::move(done));
    });
    co_return;
  }
  if (refresh_in_flight_) {
    co_await shell::AwaitCompletion<bool>(
        [this](std::function<void(bool)> done) { refresh_waiters_.push_back(std::move(done)); });
    co_return;
  }
  refresh_in_flight_ = true;
  co_await RefreshOnce();
  refresh_in_flight_ = false;
  for (auto& done : std::exchange(refresh_waiters_, {})) done(true);
}

shell::Task<> OnboardingModel::RefreshOnce() {
  const uint64_t generation = status_generation_;
  const bool accepted = co_await Perform(OnboardingOperation::kStatus);
  if (status_generation_ != generation) co_return;
  if (is_resolving_initial_status_.Get()) {
    if (!accepted || NeedsInitialStatusRecovery(status_.Get())) {
      if (initial_status_retries_ >= kMaximumInitialStatusRetries) {
        // Out of retries: the screens present what the model holds.
        SettleInitialStatus();
        co_return;
      }
      ++initial_status_retries_;
      BeginPolling();  // asks again a second from now
      initial_retry_pending_ = true;
      co_return;
    }
    SettleInitialStatus();
  } else if (!accepted) {
    co_return;
  }
  const OnboardingStatusProjection& status = status_.Get();
  if (status.state == "revoked") {
    co_await RefreshReassignmentStatus();
    co_return;
  }
  if (status.login_state == "enabled" && status.state == "confirming") BeginPolling();
}

shell::Task<bool> OnboardingModel::RefreshReassignmentStatus() {
  const uint64_t generation = status_generation_;
  const Reply reply = co_await Ask(OnboardingOperation::kReassignmentStatus);
  if (status_generation_ != generation) co_return false;
  if (!reply) {
    status_.Set(MadeUp("revoked", "DEVICE_REASSIGNMENT_STATUS_UNAVAILABLE",
                       "administrator_action_required"));
    error_code_.Set(std::nullopt);
    co_return false;
  }
  if (reply->state != "revoked") co_return false;
  status_.Set(*reply);
  error_code_.Set(std::nullopt);
  co_return true;
}

void OnboardingModel::SettleInitialStatus() {
  is_resolving_initial_status_.Set(false);
  ReleaseInitialStatusWaiters();
}

void OnboardingModel::ReleaseInitialStatusWaiters() {
  initial_retry_pending_ = false;
  for (auto& done : std::exchange(initial_status_waiters_, {})) done(true);
}

void OnboardingModel::BeginPolling() {
  // One loop at a time: a new one replaces the old, which ends after its
  // current step.
  polling_task_.Cancel();
  polling_task_ = Spawn(Poll());
}

shell::Task<> OnboardingModel::Poll() {
  for (;;) {
    if (co_await shell::Cancelled()) co_return;
    const bool slept = co_await shell::Sleep(kPollInterval);
    if (!slept) co_return;
    if (co_await shell::Cancelled()) co_return;
    // A start-up retry is this loop's own attempt, which the refreshes
    // that joined meanwhile wait for.
    initial_retry_pending_ = false;
    co_await Refresh();
    if (Phase(status_.Get()) != OnboardingPhase::kAwaitingConfirmation) co_return;
    if (co_await shell::Cancelled()) co_return;
  }
}

void OnboardingModel::ResetInteraction() {
  ++status_generation_;
  polling_task_.Cancel();
  polling_task_ = {};
  // A start-up retry that will not come holds no refresh back.
  if (initial_retry_pending_) ReleaseInitialStatusWaiters();
  DismissPairingBrowser();
}

shell::Task<> OnboardingModel::Start() {
  ResetInteraction();
  has_copied_code_.Set(false);
  const bool accepted = co_await Perform(OnboardingOperation::kStart);
  if (accepted && Phase(status_.Get()) == OnboardingPhase::kAwaitingConfirmation) BeginPolling();
}

shell::Task<> OnboardingModel::Cancel() {
  ResetInteraction();
  co_await Perform(OnboardingOperation::kCancel);
}

shell::Task<> OnboardingModel::Rebind() {
  const auto revoked_for_good = [this] {
    const OnboardingStatusProjection& status = status_.Get();
    return status.state == "revoked" && !status.reassignment_allowed;
  };
  // Nothing to ask while an administrator has not released the device.
  if (revoked_for_good()) co_return;
  ResetInteraction();
  const bool accepted = co_await Perform(OnboardingOperation::kRebind);
  if (!accepted || revoked_for_good()) co_return;
  co_await Start();
}

shell::Task<bool> OnboardingModel::SignOut() {
  if (sign_out_in_flight_) co_return false;
  sign_out_in_flight_ = true;
  ResetInteraction();
  const bool accepted = co_await Perform(OnboardingOperation::kSignOut);
  sign_out_in_flight_ = false;
  co_return accepted;
}

void OnboardingModel::CopyCodeAndOpenCurrentVerification() {
  const OnboardingStatusProjection status = status_.Get();
  if (Phase(status) != OnboardingPhase::kAwaitingConfirmation || !status.user_code ||
      status.user_code->empty()) {
    error_code_.Set(std::string(kPairingCodeUnavailable));
    return;
  }
  auto url = status.verification_uri ? SystemBrowser::ValidatedURL(*status.verification_uri)
                                     : base::Result<std::string>(base::Fail(ErrInvalidURL));
  if (!url) {
    error_code_.Set(std::string(kBrowserOpenFailed));
    return;
  }
  if (!code_copier_ || !code_copier_(*status.user_code)) {
    error_code_.Set(std::string(kCodeCopyFailed));
    return;
  }
  has_copied_code_.Set(true);
  ResetInteraction();  // closes a browser that an earlier copy opened
  const uint64_t id = ++last_browser_id_;
  base::Result<CloseBrowser> opened =
      browser_opener_
          ? browser_opener_(*url, lifetime_.Guard([this, id] { PairingBrowserDidClose(id); }))
          : base::Result<CloseBrowser>(base::Fail(ErrLaunchFailed));
  if (!opened) {
    error_code_.Set(std::string(kBrowserOpenFailed));
  } else {
    browser_window_ = BrowserWindow{id, *status.user_code, status.expires_at, std::move(*opened)};
    if (error_code_.Get()) error_code_.Set(std::nullopt);
  }
  BeginPolling();
}

void OnboardingModel::UpdatePairingBrowser(const OnboardingStatusProjection& answer) {
  if (!browser_window_) return;
  const OnboardingPhase phase = Phase(answer);
  if (answer.state == "connected" && phase == OnboardingPhase::kPaired) {
    DismissPairingBrowser();
    return;
  }
  const bool other_code = answer.user_code && (*answer.user_code != browser_window_->code ||
                                               answer.expires_at != browser_window_->expires_at);
  if (!other_code &&
      (phase == OnboardingPhase::kSigningIn || phase == OnboardingPhase::kAwaitingConfirmation))
    return;
  // The model stops waiting for this browser. A system browser never says
  // that it closed, so it is forgotten here rather than kept open in the
  // record: an abandoned pairing must not keep the user "interacting".
  browser_window_.reset();
}

void OnboardingModel::DismissPairingBrowser() {
  // Forgotten first, so the close callback it may run finds nothing.
  if (std::optional<BrowserWindow> window = std::exchange(browser_window_, std::nullopt)) {
    if (window->dismiss) window->dismiss();
  }
}

void OnboardingModel::PairingBrowserDidClose(uint64_t id) {
  if (!browser_window_ || browser_window_->id != id) return;
  browser_window_.reset();
  has_copied_code_.Set(false);
  Spawn(RefreshAfterBrowserClosed(status_generation_));
}

shell::Task<> OnboardingModel::RefreshAfterBrowserClosed(uint64_t generation) {
  if (status_generation_ != generation) co_return;
  co_await Refresh();
}

bool OnboardingModel::IsInteracting() const {
  if (mutations_in_flight_ >= 1 || browser_window_) return true;
  const OnboardingPhase phase = Phase(status_.Get());
  return phase == OnboardingPhase::kSigningIn || phase == OnboardingPhase::kAwaitingConfirmation;
}

}  // namespace parvel::app::screens
