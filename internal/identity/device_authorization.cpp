// The device authorization state machine: construction, binding commit,
// applying the control plane's authorizations, failures, flush, identity
// repair marks and the onboarding status. Admission, login and the upload
// gate live in their own files but share this object's locks.
#include "internal/identity/device_authorization.h"
#include "internal/identity/organization_switch.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace parvel::identity {
namespace {

using namespace std::chrono_literals;

// Only these exact, case-sensitive reason strings are accepted with a revoked state;
// ValidateAuthorization fails a revocation that carries any other reason.
bool IsRevocationReason(std::string_view r) {
  return r == "revoked" || r == "user_inactive" || r == "membership_removed" ||
         r == "membership_inactive" || r == "organization_inactive";
}

// Empty hooks are skipped. ApplyImpl calls this only after releasing mu_, because a hook that
// reached back into the object under the lock would abort in Locked.
void RunHooks(const std::vector<DeviceAuthorization::Hook>& hooks) {
  for (const auto& hook : hooks) {
    if (hook) hook();
  }
}

// An empty or unreadable LastConfirmedAt counts as the earliest time.
base::Time ConfirmedAt(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  // In ApplyImpl this means a binding that was never confirmed accepts an answer checked at any
  // parseable time.
  return t ? *t : base::Time::min();
}

}  // namespace

// --- locks -------------------------------------------------------------------

DeviceAuthorization::Locked::Locked(const DeviceAuthorization* da) : da_(da) {
  // A thread that already owns mu_ is caught here instead of locking a second time, so a callback
  // that re-enters the object aborts with a message. Relaxed loads are enough, because a thread
  // only needs to see its own store; other threads only ever write their own id or the empty id.
  if (da_->mu_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    std::fputs("parvel: a callback run under the device authorization's lock called back into it\n",
               stderr);
    std::abort();
  }
  // The owner is recorded only after mu_ is taken and cleared before it is released, so the stored
  // id names this thread only while it holds the lock.
  da_->mu_.lock();
  da_->mu_owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

// Unlock returns at once once held_ is false, so an early Unlock, as in NewDeviceAuthorization and
// ApplyImpl, followed by destruction releases mu_ exactly once.
DeviceAuthorization::Locked::~Locked() { Unlock(); }

void DeviceAuthorization::Locked::Unlock() {
  if (!held_) return;
  held_ = false;
  da_->mu_owner_.store(std::thread::id(), std::memory_order_relaxed);
  da_->mu_.unlock();
}

// Records the writing thread after admission_ is taken. ApplyImpl takes this lock before mu_,
// which is the only order the shown code uses.
DeviceAuthorization::AdmissionWriteLock::AdmissionWriteLock(DeviceAuthorization* da) : da_(da) {
  da_->admission_.lock();
  da_->admission_writer_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

DeviceAuthorization::AdmissionWriteLock::~AdmissionWriteLock() {
  da_->admission_writer_.store(std::thread::id(), std::memory_order_relaxed);
  da_->admission_.unlock();
}

// The base status string. Status() may replace it with authorization_expired, signed_out, expired
// or verification_failed.
const char* DeviceAuthorization::StateText(State s) {
  switch (s) {
    case State::kUnbound:
      return "unbound";
    case State::kConfirming:
      return "confirming";
    case State::kConnected:
      return "connected";
    case State::kUnavailable:
      return "unavailable";
    case State::kVerificationFailed:
      return "verification_failed";
    case State::kRevoked:
      return "revoked";
    case State::kSwitchingOrganization:
      return "switching_organization";
    case State::kSignedOut:
      return "signed_out";
  }
  // Reached only for a value outside the listed enumerators, which then reads as unbound.
  return "unbound";
}

// --- construction ------------------------------------------------------------

DeviceAuthorization::DeviceAuthorization(DeviceBindingStore store,
                                         DeviceAuthorizationOptions options)
    : store_(std::move(store)),
      now_(options.clock ? std::move(options.clock) : Clock([] { return base::Now(); })),
      parse_grant_(std::move(options.ingest_grant_parser)) {
  // Prompts stop whenever telemetry collection stops.
  telemetry_resets_.push_back([this] { PausePrompts(); });
}

DeviceAuthorization::~DeviceAuthorization() = default;

// Loads the stored binding state first, then the login and any organization switch recorded for
// the active binding. Any load error is returned, and no object is made.
base::Result<std::unique_ptr<DeviceAuthorization>> NewDeviceAuthorization(
    const base::Context& ctx, DeviceBindingStore store, DeviceAuthorizationOptions options) {
  PARVEL_ASSIGN_OR_RETURN(BindingState loaded, store.Load(ctx));
  std::unique_ptr<DeviceAuthorization> da(
      new DeviceAuthorization(std::move(store), std::move(options)));
  // Not shared yet; the lock only keeps the locked helpers honest.
  DeviceAuthorization::Locked lock(da.get());
  // Also sets durable_current_ from validActiveBinding and marks the record as saved.
  da->SetDurableLocked(std::move(loaded));
  PARVEL_ASSIGN_OR_RETURN(da->login_, loadLogin(ctx, da->store_, da->durable_.Active));
  PARVEL_ASSIGN_OR_RETURN(da->switching_organization_, loadOrganizationSwitch(ctx, da->store_, da->durable_.Active));
  // An organization switch in progress overrides the rest. The login reads as signed out with no
  // installation, and CommitBinding refuses every binding until the switch ends.
  if (da->switching_organization_) {
    da->login_.Intent = "signed_out";
    da->login_.InstallationID.clear();
    da->state_ = DeviceAuthorization::State::kSwitchingOrganization;
  } else if (da->durable_.Active) {
    da->state_ = DeviceAuthorization::State::kConfirming;
    if (da->durable_.Active->Status == "revoked") {
      // The first flush writes the closed login and parks the installation's
      // outbox items again, in case the last run stopped before it did.
      da->state_ = DeviceAuthorization::State::kRevoked;
      // Bumps the login generation and sets pending_login_write_, so pending_terminal_ makes the
      // first flush write the closed login.
      da->CloseTerminalLoginLocked();
      da->pending_terminal_ = true;
    }
  }
  // Releases mu_ before ownership of the object leaves the function. The guard's destructor then
  // does nothing.
  lock.Unlock();
  return da;
}

// --- shared helpers ----------------------------------------------------------

bool DeviceAuthorization::MatchesLocked(const DeviceRequest& r) const {
  // With no active binding nothing matches. That is why callers dereference durable_.Active right
  // after a true result.
  if (!durable_.Active) return false;
  const ActiveBinding& b = *durable_.Active;
  return r.Generation == durable_.Generation &&
         EqualFoldASCII(r.Binding.InstallationID, b.InstallationID) &&
         EqualFoldASCII(r.Binding.DeviceID, b.DeviceID) &&
         r.Binding.KeyFingerprint == b.KeyFingerprint;
}

// A mark counts only while it names the active installation, ignoring ASCII case. A newly
// committed binding with another installation id therefore needs no repair, even though the old
// marks stay stored.
bool DeviceAuthorization::NeedsIdentityRepairLocked() const {
  if (!durable_.Active) return false;
  const std::string& id = durable_.Active->InstallationID;
  return (!identity_repair_installation_.empty() &&
          EqualFoldASCII(identity_repair_installation_, id)) ||
         (!environment_mismatch_installation_.empty() &&
          EqualFoldASCII(environment_mismatch_installation_, id));
}

// Records what a request was issued against. Failed later compares its Epoch, Revision and
// LastConfirmedAt with the current values to drop answers to stale requests.
DeviceRequest DeviceAuthorization::SnapshotLocked() const {
  DeviceRequest r;
  if (durable_.Active) r.Binding = *durable_.Active;
  r.Generation = durable_.Generation;
  r.Epoch = epoch_;
  r.LoginGeneration = login_.Generation;
  return r;
}

// Every replacement counts as saved. ApplyImpl sets unsaved_record_ again after this call when the
// write failed.
void DeviceAuthorization::SetDurableLocked(BindingState record) {
  durable_ = std::move(record);
  unsaved_record_ = false;
  durable_current_ = durable_.Active && validActiveBinding(*durable_.Active);
}

void DeviceAuthorization::ClearAuthorizationLocked() {
  authorization_ = {};
  ingest_grant_ = {};
}

void DeviceAuthorization::CancelSendsLocked() {
  // Moved out first: a cancel must not see a half-emptied registry, and a
  // release that runs later finds its entry gone and does nothing.
  auto grants = std::exchange(grant_sends_, {});
  // Cancel functions run while mu_ is held, so one that calls back into this object aborts the
  // process.
  for (auto& [id, cancel] : grants) {
    if (cancel) cancel();
  }
  auto sends = std::exchange(sends_, {});
  for (auto& [id, cancel] : sends) {
    if (cancel) cancel();
  }
}

// Sends of the old binding are cancelled before the record changes. The epoch is raised so
// snapshots taken earlier become stale. The login is closed and the authorization dropped, and the
// state stays confirming until an authorization is applied.
void DeviceAuthorization::InstallBindingLocked(BindingState record) {
  CancelSendsLocked();
  SetDurableLocked(std::move(record));
  RaiseEpochLocked();
  login_.Intent = "signed_out";
  ClearAuthorizationLocked();
  state_ = State::kConfirming;
}

void DeviceAuthorization::CloseTerminalLoginLocked() {
  // The generation stops at kMaxJSONInteger and is not increased past it.
  if (login_.Generation < kMaxJSONInteger) ++login_.Generation;
  login_.Intent = "signed_out";
  // Holds the lower-cased installation id, or an empty string when there is no binding.
  login_.InstallationID =
      durable_.Active ? ASCIILower(durable_.Active->InstallationID) : std::string();
  login_pending_ = false;
  login_until_ = {};
  // The pending sign-in's cancel is taken out before it is called, so it runs at most once.
  if (auto cancel = std::exchange(login_cancel_, nullptr)) cancel();
  pending_login_write_ = true;
}

// Used for non-retryable failures. The epoch is raised so answers to requests already in flight
// are rejected, and uploads stop because their sends are cancelled.
void DeviceAuthorization::VerificationFailureLocked() {
  state_ = State::kVerificationFailed;
  ClearAuthorizationLocked();
  RaiseEpochLocked();
  CancelSendsLocked();
}

// --- binding commit ----------------------------------------------------------

base::Status DeviceAuthorization::CommitBinding(const base::Context& ctx, ActiveBinding binding,
                                                std::optional<uint64_t> expected_generation) {
  // The checks run in order: organization switch, then pending terminal writes (a failed flush is
  // returned), then the caller's expected generation, then the binding itself and any work still
  // pending.
  Locked lock(this);
  if (switching_organization_) return base::Fail(ErrBindingState);
  if (pending_terminal_) PARVEL_RETURN_IF_ERROR(FlushLocked(ctx));
  // Example: a caller that read generation 4 while another commit advanced it to 5 gets
  // ErrBindingState.
  if (expected_generation && *expected_generation != durable_.Generation)
    return base::Fail(ErrBindingState);
  if (binding.Status != "active" || !validActiveBinding(binding) || pending_terminal_ ||
      pending_binding_) {
    return base::Fail(ErrBindingState);
  }
  if (durable_.Active) {
    // A live binding is never replaced, a revoked one only by another
    // installation enrolled with another key.
    const ActiveBinding& held = *durable_.Active;
    // Example: if a revoked binding for installation A with key K is held, the new binding needs
    // an installation other than A (ignoring case) and a fingerprint other than K.
    if (held.Status != "revoked" || EqualFoldASCII(held.InstallationID, binding.InstallationID) ||
        held.KeyFingerprint == binding.KeyFingerprint) {
      return base::Fail(ErrBindingState);
    }
  }
  // The new binding starts unconfirmed. Any valid authorization, whose revision is at least 1,
  // then passes ApplyImpl's older-answer checks.
  binding.Revision = 0;
  binding.TerminalReason.clear();
  binding.LastConfirmedAt.clear();
  // The generation advances by one, for example from 4 to 5, so requests snapshotted under the old
  // binding no longer match.
  pending_binding_ = BindingState{2, std::move(binding), durable_.Generation + 1};
  // A failed write stays pending: the next flush writes and installs it, and
  // no other commit is accepted meanwhile.
  PARVEL_RETURN_IF_ERROR(store_.save(ctx, *pending_binding_));
  // The binding is installed only after its write succeeded.
  InstallBindingLocked(*std::exchange(pending_binding_, std::nullopt));
  return base::Ok();
}

// --- authorizations ----------------------------------------------------------

base::Status ValidateAuthorization(const Authorization& a, const ActiveBinding& b, base::Time now) {
  // Checks that both times parse and that both ids are UUIDs naming the binding's installation and
  // device. The revision must lie in 1..kMaxJSONInteger, NextSyncSeconds in 1..30, and CheckedAt
  // may be at most 5 s ahead of now.
  auto fail = [] { return base::Fail(ErrDeviceAuthorization); };
  auto checked = base::ParseRFC3339(a.CheckedAt);
  auto valid_until = base::ParseRFC3339(a.ValidUntil);
  if (!checked || !valid_until) return fail();
  if (!Matches(uuidPattern(), a.InstallationID) || !Matches(uuidPattern(), a.DeviceID) ||
      !EqualFoldASCII(a.InstallationID, b.InstallationID) ||
      !EqualFoldASCII(a.DeviceID, b.DeviceID)) {
    return fail();
  }
  if (a.Revision < 1 || static_cast<uint64_t>(a.Revision) > kMaxJSONInteger) return fail();
  if (a.NextSyncSeconds < 1 || a.NextSyncSeconds > 30) return fail();
  if (*checked > now + 5s) return fail();
  if (a.State == "revoked") {
    // A revocation needs a known reason, ValidUntil equal to CheckedAt, and NextSyncSeconds of
    // exactly 30.
    if (!IsRevocationReason(a.Reason) || *valid_until != *checked || a.NextSyncSeconds != 30)
      return fail();
    return base::Ok();
  }
  if (a.State != "active" || a.Reason != "authorized") return fail();
  // Example: for CheckedAt 12:00:00, ValidUntil must be after 12:00:00, no later than 12:01:00,
  // and still in the future. A ValidUntil of 12:01:30 fails.
  if (!(*checked < *valid_until) || *valid_until > *checked + 60s || !(*valid_until > now))
    return fail();
  return base::Ok();
}

base::Status DeviceAuthorization::ApplyImpl(const base::Context& ctx, const DeviceRequest& request,
                                            const Authorization& a,
                                            const EnrollmentResponse* answer,
                                            const std::string* grant_text) {
  const bool revocation = a.State == "revoked";
  // A revocation waits until every admitted unit is stored and admits none
  // until its hooks have run; released last, after mu_ and the hooks.
  std::optional<AdmissionWriteLock> write_lock;
  // write_lock is declared before lock, so it is destroyed after it. admission_ is taken before
  // mu_ and released only after mu_ is unlocked and the hooks have run.
  if (revocation) write_lock.emplace(this);
  Locked lock(this);

  // Example with a stored revision 7: an active answer at 7 re-confirms; a revocation at 7 and any
  // answer at 6 are rejected. Once revoked, no further answer is applied.
  if (switching_organization_ || !MatchesLocked(request) ||
      !ValidateAuthorization(a, request.Binding, NowLocked()) ||
      a.Revision < durable_.Active->Revision ||
      (revocation && a.Revision == durable_.Active->Revision) || state_ == State::kRevoked) {
    return base::Fail(ErrDeviceAuthorization);
  }

  ActiveBinding b = *durable_.Active;
  // Only ApplyConfirmation passes an answer. The answer's identity is copied into the binding, and
  // the older organization and member ids are cleared.
  if (answer) {
    if (a.State != "active" || !validConfirmedBinding(*answer, b))
      return base::Fail(ErrBindingState);
    // A legacy binding becomes a current one here.
    b.Auth0OrganizationID = answer->Identity.Auth0OrganizationID;
    b.Auth0UserID = answer->Identity.Auth0UserID;
    b.OrganizationName = answer->Identity.OrganizationName;
    b.UserDisplayName = answer->Identity.UserDisplayName;
    b.OrganizationID.clear();
    b.MemberID.clear();
  }

  if (revocation) {
    // A legacy binding loses its organization id, member id and organization name when it is
    // revoked.
    if (validLegacyBinding(b)) {
      b.OrganizationID.clear();
      b.MemberID.clear();
      b.OrganizationName.clear();
    }
    b.Status = "revoked";
    b.Revision = a.Revision;
    b.TerminalReason = a.Reason;
    // The generation is kept; the raised epoch and the new revision make earlier snapshots stale
    // instead.
    SetDurableLocked(BindingState{2, std::move(b), durable_.Generation});
    state_ = State::kRevoked;
    RaiseEpochLocked();
    ClearAuthorizationLocked();
    pending_terminal_ = true;
    CloseTerminalLoginLocked();
    CancelSendsLocked();
    // The hooks are collected under the lock and run only after Unlock.
    auto hooks = TelemetryResetsLocked();
    // In effect in memory whatever the flush returns; a failed write is
    // repeated by the next flush.
    base::Status flushed = FlushLocked(ctx);
    lock.Unlock();
    RunHooks(hooks);
    return flushed;
  }

  // Past the revocation branch, the binding, possibly updated from the answer, must be a valid
  // active one.
  if (!validActiveBinding(b)) return base::Fail(ErrBindingState);
  // Example: if the binding was last confirmed at 12:00:10, an answer checked at 12:00:05 is
  // rejected as older.
  if (!RuntimeAllowedLocked(request) || ConfirmedAt(a.CheckedAt) < ConfirmedAt(b.LastConfirmedAt)) {
    return base::Fail(ErrDeviceAuthorization);
  }

  // Without grant text (Apply), the grant stays default-built, and below it replaces whatever
  // grant was held.
  identity::IngestGrant grant;
  if (grant_text) {
    // Empty text and a missing parser both end in this ErrIngestGrant failure.
    base::Result<identity::IngestGrant> parsed = base::Fail(ErrIngestGrant);
    if (!grant_text->empty() && parse_grant_) parsed = parse_grant_(*grant_text, NowLocked(), b, a);
    if (!parsed) {
      // A bad grant fails verification before anything is written.
      VerificationFailureLocked();
      return base::Fail(ErrIngestGrant);
    }
    grant = std::move(*parsed);
  }

  b.Revision = a.Revision;
  b.LastConfirmedAt = a.CheckedAt;
  BindingState record{2, b, durable_.Generation};
  if (auto saved = store_.save(ctx, record); !saved) {
    // A record that can never be stored is a failure; one that the store
    // cannot take now (a full disk, say) does not undo an answer that was
    // verified: it is held and written by the next flush or activation.
    if (base::Is(saved.error(), ErrBindingState)) {
      VerificationFailureLocked();
      return saved;
    }
    SetDurableLocked(std::move(record));
    unsaved_record_ = true;
  } else {
    SetDurableLocked(std::move(record));
  }

  // The first accepted authorization enables login and persists it at once. If that write fails,
  // the sign-in is abandoned: the login is reverted and its pending cancel runs, while the binding
  // record just written keeps the new revision.
  if (login_.Intent != "enabled") {
    login_.Intent = "enabled";
    login_.InstallationID = ASCIILower(b.InstallationID);
    pending_login_write_ = true;
    if (auto saved = SaveLoginLocked(ctx); !saved) {
      login_.Intent = "signed_out";
      login_pending_ = false;
      login_until_ = {};
      if (auto cancel = std::exchange(login_cancel_, nullptr)) cancel();
      VerificationFailureLocked();
      return saved;
    }
    // The sign-in is complete.
    login_pending_ = false;
    login_until_ = {};
  }

  // Checked again after the writes, which take time. The grant must still be unexpired and the
  // authorization still valid at the new time.
  if (grant_text) {
    base::Time now = NowLocked();
    if (!(now < grant.ExpiresAt) || !ValidateAuthorization(a, b, now)) {
      VerificationFailureLocked();
      return base::Fail(ErrIngestGrant);
    }
  }

  authorization_ = a;
  // Only sends tied to the grant are cancelled, and only when its compact form changes; other
  // sends continue.
  if (grant.Compact != ingest_grant_.Compact) {
    auto grants = std::exchange(grant_sends_, {});
    for (auto& [id, cancel] : grants) {
      if (cancel) cancel();
    }
  }
  ingest_grant_ = std::move(grant);
  state_ = State::kConnected;
  return base::Ok();
}

// Refreshes the authorization with neither a binding answer nor a grant. Any held grant is
// therefore dropped.
base::Status DeviceAuthorization::Apply(const base::Context& ctx, const DeviceRequest& request,
                                        const Authorization& a) {
  return ApplyImpl(ctx, request, a, nullptr, nullptr);
}

base::Status DeviceAuthorization::ApplyConfirmation(const base::Context& ctx,
                                                    const DeviceRequest& request,
                                                    const Confirmation& c) {
  // Prompt policy is applied only after ApplyImpl succeeds. The policy uses a new snapshot,
  // because the apply changed the revision and confirmation time that the caller's request still
  // carries.
  PARVEL_RETURN_IF_ERROR(
      ApplyImpl(ctx, request, c.Authorization, &c.Binding, &c.IngestAdmissionGrant));
  // An empty policy pauses prompts.
  if (c.PromptReportingPolicy.empty()) {
    PausePrompts();
  } else if (auto fresh = Request()) {
    (void)ApplyPromptPolicy(*fresh, c.PromptReportingPolicy);
  }
  return base::Ok();
}

// Unlike ApplyConfirmation, a failed apply also pauses prompts here, and the policy is applied
// with the caller's request rather than a new snapshot.
base::Status DeviceAuthorization::ApplyPolicy(const base::Context& ctx,
                                              const DeviceRequest& request,
                                              const PolicySync& sync) {
  if (auto applied =
          ApplyImpl(ctx, request, sync.Authorization, nullptr, &sync.IngestAdmissionGrant);
      !applied) {
    PausePrompts();
    return applied;
  }
  if (sync.PromptReportingPolicy.empty()) {
    PausePrompts();
  } else {
    (void)ApplyPromptPolicy(request, sync.PromptReportingPolicy);
  }
  return base::Ok();
}

void DeviceAuthorization::Failed(const base::Error& err, const DeviceRequest& request) {
  {
    Locked lock(this);
    // A failure of a stale request is ignored.
    if (!MatchesLocked(request) || state_ == State::kRevoked || request.Epoch != epoch_ ||
        request.Binding.Revision != durable_.Active->Revision ||
        request.Binding.LastConfirmedAt != durable_.Active->LastConfirmedAt) {
      return;
    }
    if (base::Is(err, ErrRetryableRuntimeFailure)) {
      // Authorization, grant, epoch and sends stay: uploads go on while the
      // held authorization is valid.
      state_ = State::kUnavailable;
    } else {
      VerificationFailureLocked();
    }
  }
  // Runs after the lock's scope has ended, for both kinds of failure. A stale request returned
  // earlier and leaves prompts as they were.
  PausePrompts();
}

// --- flush -------------------------------------------------------------------

base::Status DeviceAuthorization::Flush(const base::Context& ctx) {
  Locked lock(this);
  return FlushLocked(ctx);
}

// Handles three pieces of pending work in order. An error in the terminal writes returns before
// the later steps, so a pending binding also waits for the next flush.
base::Status DeviceAuthorization::FlushLocked(const base::Context& ctx) {
  if (pending_terminal_) {
    auto [limited, cancel] = base::Context::WithTimeout(ctx, 5s);
    struct CancelOnExit {
      base::CancelFunc& f;
      // Releases the timeout on every exit, including the early returns of PARVEL_RETURN_IF_ERROR.
      ~CancelOnExit() { f(); }
    } cancel_on_exit{cancel};
    // Every step is repeated by the next flush until all have succeeded.
    PARVEL_RETURN_IF_ERROR(store_.save(limited, durable_));
    if (pending_login_write_) PARVEL_RETURN_IF_ERROR(SaveLoginLocked(limited));
    // Quarantine is optional. It parks ingest/ followed by the lower-cased installation id, with
    // the reason installation_revoked.
    if (store_.quarantine() && durable_.Active) {
      PARVEL_RETURN_IF_ERROR(
          store_.quarantine()(limited, "ingest/" + ASCIILower(durable_.Active->InstallationID),
                              "installation_revoked"));
    }
    // Cleared only once the record, the login and any quarantine have all succeeded.
    pending_terminal_ = false;
  }
  if (unsaved_record_) {
    // Best effort: the record only refreshes what the store already holds,
    // so a store still full does not hold up the pass that confirms again.
    if (store_.save(ctx, durable_)) unsaved_record_ = false;
  }
  if (pending_binding_) {
    PARVEL_RETURN_IF_ERROR(store_.save(ctx, *pending_binding_));
    InstallBindingLocked(*std::exchange(pending_binding_, std::nullopt));
  }
  return base::Ok();
}

// --- identity repair ---------------------------------------------------------

void DeviceAuthorization::MarkDeviceIdentityRepair() {
  // Marks the current installation. A revoked state stays revoked, but the mark still changes the
  // reason Status() reports.
  Locked lock(this);
  if (!durable_.Active) return;
  identity_repair_installation_ = durable_.Active->InstallationID;
  if (state_ != State::kRevoked) state_ = State::kVerificationFailed;
  RaiseEpochLocked();
  ClearAuthorizationLocked();
  CancelSendsLocked();
}

void DeviceAuthorization::MarkBindingEnvironmentMismatch() {
  // MarkDeviceIdentityRepair locks and unlocks on its own and must finish before the lock below is
  // taken, because Locked aborts when the same thread locks twice.
  MarkDeviceIdentityRepair();
  Locked lock(this);
  if (durable_.Active) environment_mismatch_installation_ = durable_.Active->InstallationID;
}

// --- onboarding status -------------------------------------------------------

OnboardingStatus DeviceAuthorization::Status() const {
  // The overrides below apply in order, so later ones win.
  Locked lock(this);
  const base::Time now = NowLocked();
  OnboardingStatus s;
  s.CanSwitchOrganization = switching_organization_.has_value() ||
                            (durable_.Active && durable_.Active->Status == "active");
  s.ReassignmentAllowed = false;

  s.State = StateText(state_);
  s.LoginState = login_.Intent;
  if (durable_.Active) {
    s.OrganizationName = durable_.Active->OrganizationName;
    s.UserDisplayName = durable_.Active->UserDisplayName;
    s.LastConfirmedAt = durable_.Active->LastConfirmedAt;
    s.ReasonCode = durable_.Active->TerminalReason;
  }
  s.AuthorizationValidUntil = authorization_.ValidUntil;

  if (authorization_.State == "active") {
    auto until = base::ParseRFC3339(authorization_.ValidUntil);
    // Example: with ValidUntil 12:01:00 and now 12:01:00, the state reads authorization_expired,
    // because now is not before the limit.
    if (!until || !(now < *until)) s.State = "authorization_expired";
  }

  if (s.State == "revoked") {
    s.Recovery = "administrator_action_required";
    s.CanSwitchOrganization = false;
    s.OrganizationName.clear();
    s.UserDisplayName.clear();
  } else if (s.State == "unbound") {
    s.Recovery = "pair_again";
  } else if (s.State == "unavailable") {
    s.Recovery = "check_network_and_retry";
  } else if (s.State == "verification_failed" || s.State == "authorization_expired") {
    s.Recovery = "retry_authorization";
  } else if (s.State == "switching_organization") {
    s.Recovery = "retry_rebind";
  }

  // Until login is enabled, identity and timing details are hidden. A sign-in with a set deadline
  // keeps its state until the deadline passes, and then it reads as expired.
  if (login_.Intent != "enabled") {
    s.OrganizationName.clear();
    s.UserDisplayName.clear();
    s.LastConfirmedAt.clear();
    s.AuthorizationValidUntil.clear();
    // A sign-in counts as claimed only when it is pending and its deadline is non-zero.
    const bool claimed = login_pending_ && !base::IsZero(login_until_);
    if (s.State != "revoked" && s.State != "switching_organization" && !claimed)
      s.State = "signed_out";
    if (s.State != "revoked" && claimed && !(now < login_until_)) {
      s.State = "expired";
      s.ReasonCode = "PAIRING_EXPIRED";
      s.Recovery = "retry_pairing";
    }
  }

  // A repair mark overrides the reason and hides the identity. A revoked state keeps its state and
  // recovery.
  if (NeedsIdentityRepairLocked()) {
    const bool mismatch =
        !environment_mismatch_installation_.empty() &&
        EqualFoldASCII(environment_mismatch_installation_, durable_.Active->InstallationID);
    s.ReasonCode = mismatch ? "BINDING_ENVIRONMENT_MISMATCH" : "DEVICE_IDENTITY_REPAIR_REQUIRED";
    s.OrganizationName.clear();
    s.UserDisplayName.clear();
    if (s.State != "revoked") {
      s.State = "verification_failed";
      s.Recovery = "repair_identity";
    }
  }
  return s;
}

}  // namespace parvel::identity
