/*
 * Runs at most one device pairing attempt at a time. Start prepares keys through the lifecycle,
 * creates the pairing through the client and publishes a pending status with the user code and
 * URI. It then hands the attempt to a poll thread, which claims until it sees approval, a terminal
 * state or expiry. An approved claim is stored through the lifecycle (or, for a resume, checked
 * against the held binding), the login is claimed through the authorization, and the enrolment
 * callback runs. mu_ guards the current attempt, the generation counter, the status and the closed
 * and resetting flags. Every update first checks that its attempt is still current, so Cancel,
 * SignOut, Rebind and Shutdown supersede an attempt by bumping the generation and cancelling its
 * context. transient_ counts running Starts, remote cancels and poll tasks, so Rebind and Shutdown
 * can wait them out.
 */
#include "internal/identity/pairing_coordinator.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "internal/base/debug_trace.h"
#include "internal/base/time_text.h"
#include "internal/identity/errors.h"
#include "internal/identity/text_rules.h"

namespace parvel::identity {
namespace {

using namespace std::chrono_literals;

// The most time a best-effort remote cancel may take, since the user is waiting on it.
constexpr auto kRemoteCancelLimit = 2s;

constexpr std::string_view kSignedOut = "signed_out";
constexpr std::string_view kFailed = "failed";

// Every failure status reports the login as signed out.
OnboardingStatus Failed(std::string_view reason, std::string_view recovery) {
  OnboardingStatus s;
  s.LoginState = std::string(kSignedOut);
  s.State = std::string(kFailed);
  s.ReasonCode = std::string(reason);
  s.Recovery = std::string(recovery);
  return s;
}

OnboardingStatus Plain(std::string_view state, std::string_view reason = {},
                       std::string_view recovery = {}) {
  OnboardingStatus s;
  s.LoginState = std::string(kSignedOut);
  s.State = std::string(state);
  s.ReasonCode = std::string(reason);
  s.Recovery = std::string(recovery);
  return s;
}

// The failure status of an error: a pairing failure's own reason and
// recovery, else fallback.
OnboardingStatus StatusFromError(const base::Error& err, std::string_view fallback_reason,
                                 std::string_view fallback_recovery) {
  // When the error is a pairing failure, its own reason and recovery are used in place of the
  // fallback.
  if (auto failure = AsPairingFailure(err)) return Failed(failure->ReasonCode, failure->Recovery);
  return Failed(fallback_reason, fallback_recovery);
}

// Pairing errors that carry no reason of their own show as PAIRING_FAILED.
OnboardingStatus statusFromPairingError(const base::Error& err) {
  return StatusFromError(err, "PAIRING_FAILED", kRecoveryRetryPairing);
}

// One line for support: the stage, the kind of error and its text. Error
// texts never hold the polling secret or key material.
void pairingDebug(std::string_view stage, const base::Error& err) {
  // The first matching kind wins, and a pairing failure is tested before a runtime failure.
  std::string_view kind = "Error";
  if (AsPairingFailure(err)) {
    kind = "PairingFailure";
  } else if (AsRuntimeFailure(err)) {
    kind = "RuntimeFailure";
  }
  (void)base::WriteDebugTrace(kPairingDebugTrace,
                              fmt::format("{} err={}:{}\n", stage, kind, err.Text()));
}

// The scheme is compared case-insensitively and a non-empty host is required. Userinfo and
// fragments are refused, while a path and query are allowed.
bool validHTTPSVerificationURI(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  return ASCIILower(parsed->scheme()) == "https" && parsed->has_authority() &&
         !parsed->encoded_host().empty() && !parsed->has_userinfo() && !parsed->has_fragment();
}

// statusLocked uses these states to keep showing a finished attempt's own status.
bool Terminal(std::string_view state) {
  return state == "failed" || state == "denied" || state == "expired" || state == "already_used" ||
         state == "cancelled";
}

}  // namespace

// poll reads false as the attempt's context having ended before the interval passed, and finishes
// the attempt as cancelled.
bool waitForPairingPoll(const base::Context& ctx, std::chrono::seconds interval) {
  return !ctx.WaitFor(interval);
}

// The start and key of an attempt, or a copy of them: wiped on destruction
// (SecretBytes), and the enrollment proof texts dropped by clear().
struct Coordinator::Material {
  PairingStart start;
  base::SecretBytes key;

  // Only the secret, key, public key and proof texts are cleared. resumeBinding, Purpose and the
  // expiry survive, and poll still reads resumeBinding from a cleared copy.
  void clear() {
    start.PollingSecret.Wipe();
    key.Wipe();
    if (start.request) {
      start.request->PublicKey.Value.clear();
      start.request->Proof.Value.clear();
    }
  }
};

struct Coordinator::Attempt {
  Attempt(uint64_t gen, uint64_t login_gen, base::Context derived_ctx, base::Context login_ctx,
          base::CancelFunc cancel_fn)
      : generation(gen),
        login_generation(login_gen),
        derived(std::move(derived_ctx)),
        ctx(std::move(login_ctx)),
        cancel(std::move(cancel_fn)) {}

  // The deep copy is made under the lock, so network calls can use it without holding material_mu.
  // The caller then owns the copy and clears it.
  Material clone() {
    std::lock_guard lock(material_mu);
    return Material{material.start.Clone(), base::SecretBytes(material.key.view())};
  }
  void clearMaterial() {
    std::lock_guard lock(material_mu);
    material.clear();
  }

  std::mutex material_mu;
  Material material;  // guarded by material_mu
  // generation_ as it was when the attempt began. currentLocked compares against it.
  const uint64_t generation;
  // The login slot from BeginLogin, which must be cancelled or claimed by this exact number.
  const uint64_t login_generation;
  // The context derived from the lifetime, which cancel ends; held here so
  // that it lives as long as the attempt.
  const base::Context derived;
  // The login context returned by BeginLogin. The attempt's work and its waits run under it.
  const base::Context ctx;
  // Ends derived. finish, complete, Cancel, SignOut, Rebind and Shutdown all call it to stop the
  // attempt.
  const base::CancelFunc cancel;
};

// The browser opener and the active binding are accepted but ignored. Only the parent context
// passes through, as the lifetime.
std::shared_ptr<Coordinator> NewPairingCoordinator(std::shared_ptr<PairingClient> client,
                                                   PairingLifecycle* lifecycle,
                                                   BrowserOpener /*browser*/,
                                                   EnrollmentActivation on_enrolled,
                                                   std::optional<ActiveBinding> /*active*/,
                                                   std::optional<base::Context> parent) {
  CoordinatorOptions options;
  options.lifetime = std::move(parent);
  return std::make_shared<Coordinator>(std::move(client), lifecycle, std::move(on_enrolled),
                                       std::move(options));
}

// With no wait given, polling uses waitForPairingPoll. With no lifetime, the coordinator lives
// under the background context.
Coordinator::Coordinator(std::shared_ptr<PairingClient> client, PairingLifecycle* lifecycle,
                         EnrollmentActivation on_enrolled, CoordinatorOptions options)
    : client_(std::move(client)),
      lifecycle_(lifecycle),
      on_enrolled_(std::move(on_enrolled)),
      wait_(options.wait ? std::move(options.wait) : PollWait(waitForPairingPoll)),
      lifetime_(options.lifetime ? *options.lifetime : base::Context::Background()),
      status_(Plain(kSignedOut)) {
  // Without a lifecycle there is no authorization, and Start refuses with LOGIN_UNAVAILABLE.
  if (lifecycle_ != nullptr) authorization_ = lifecycle_->Authorization().get();
  if (authorization_ != nullptr) {
    // Expiry checks use the authorization's clock when there is one, so they agree with the
    // login's own expiry handling.
    now_ = [da = authorization_] { return da->Now(); };
  } else {
    now_ = [] { return base::Now(); };
  }
}

// Shutdown joins the poll threads, which capture this, so it must finish before the members go.
Coordinator::~Coordinator() { Shutdown(); }

// Both must hold: attempt_ is this very attempt, and no Cancel or SignOut has bumped the
// generation since it began.
bool Coordinator::currentLocked(const std::shared_ptr<Attempt>& a) const {
  return attempt_ == a && a->generation == generation_;
}

bool Coordinator::isCurrent(const std::shared_ptr<Attempt>& a) {
  std::lock_guard lock(mu_);
  return currentLocked(a);
}

// A superseded attempt is ignored, so a late result from its poll thread cannot overwrite a newer
// status. Otherwise the attempt's context and its login are ended, and the given status is stored
// as signed out.
void Coordinator::finish(const std::shared_ptr<Attempt>& a, OnboardingStatus status) {
  std::lock_guard lock(mu_);
  if (!currentLocked(a)) return;
  a->cancel();
  (void)authorization_->CancelLogin(base::Context::Background(), a->login_generation);
  attempt_.reset();
  status.LoginState = std::string(kSignedOut);
  status_ = std::move(status);
}

// Applies the authorization outcome carried by a runtime failure. It acts only when there is such
// an outcome and the failing binding is the one authorization holds now: installation ID compared
// case-insensitively, key fingerprint exactly.
void Coordinator::applyTerminal(const std::optional<ActiveBinding>& binding,
                                const base::Error& err) {
  const RuntimeFailure* failure = AsRuntimeFailure(err);
  if (!binding || failure == nullptr || !failure->Authorization || authorization_ == nullptr)
    return;
  // Only the binding that is held: a resume refused as revoked records the
  // revocation at once.
  const DeviceRequest snapshot = authorization_->RuntimeRequest().first;
  if (!EqualFoldASCII(snapshot.Binding.InstallationID, binding->InstallationID) ||
      snapshot.Binding.KeyFingerprint != binding->KeyFingerprint) {
    return;
  }
  (void)authorization_->Apply(base::Context::Background(), snapshot, *failure->Authorization);
}

// Takes the material by value and clears it at the end on every path. With no polling secret,
// nothing was created remotely, so nothing is sent.
void Coordinator::cancelRemote(Material material) {
  if (!material.start.PollingSecret.empty() && client_) {
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), kRemoteCancelLimit);
    auto cancelled = client_->Cancel(ctx, material.start, material.key);
    // Releases the timeout context as soon as the call returns.
    cancel();
    if (!cancelled) applyTerminal(material.start.resumeBinding, cancelled.error());
  }
  material.clear();
}

Coordinator::StartResult Coordinator::Start(const base::Context& ctx) {
  // With no client, lifecycle or authorization, pairing cannot work at all, so the user is sent to
  // configure login.
  if (!client_ || lifecycle_ == nullptr || authorization_ == nullptr) {
    return {Failed("LOGIN_UNAVAILABLE", "configure_login"), ErrOnboardingUnavailable};
  }
  std::unique_lock lock(mu_);
  if (closed_ || lifetime_.Done()) {
    return {Failed("LOGIN_UNAVAILABLE", "restart_daemon"), ErrOnboardingUnavailable};
  }
  // While Rebind resets the binding, new attempts are refused.
  if (resetting_) return {Failed("LOGIN_IN_PROGRESS", "wait_for_login"), ErrOnboardingInProgress};
  // Counted even on the early returns below, because the Uncount destructor always balances it.
  // Rebind and Shutdown therefore wait until this Start returns.
  transient_.Add();
  struct Uncount {
    base::WaitGroup& wg;
    ~Uncount() { wg.Done(); }
  } uncount{transient_};
  // A second Start reports the running attempt's status.
  if (attempt_) return {status_, ErrOnboardingInProgress};

  const OnboardingStatus held = authorization_->Status();
  if (held.State == "revoked") {
    // The lock is released first, because ReassignmentStatus takes mu_ through Status.
    lock.unlock();
    return {ReassignmentStatus(ctx), std::nullopt};
  }
  // These two reasons need a fresh pairing, not a retry of this one, so the failure is marked not
  // retryable.
  if (held.ReasonCode == kDeviceIdentityRepairRequired ||
      held.ReasonCode == kBindingEnvironmentMismatch) {
    return {held,
            PairingFailure{held.ReasonCode, std::string(kRecoveryPairAgain), false}.ToError()};
  }
  if (held.LoginState == "enabled") {
    // The retry callback runs without mu_, so it may call back into the coordinator.
    if (auto retry = retry_) {
      lock.unlock();
      return {retry(), std::nullopt};
    }
    return {held, ErrAlreadyAuthenticated};
  }

  // Derived from the lifetime, so Shutdown and the attempt's own cancel both end everything under
  // it. If BeginLogin fails, it is cancelled at once.
  auto [derived, cancel_derived] = base::Context::WithCancel(lifetime_);
  auto login = authorization_->BeginLogin(derived);
  if (!login) {
    cancel_derived();
    return {Failed("LOGIN_UNAVAILABLE", kRecoveryRetryPairing), login.error()};
  }
  // The generation is bumped before the attempt is published, so any older attempt stops being
  // current.
  ++generation_;
  auto a = std::make_shared<Attempt>(generation_, login->generation, derived, login->context,
                                     cancel_derived);
  attempt_ = a;
  status_ = Plain("starting");
  // The lock is dropped for the slow prepare and create calls, so Status and Cancel stay
  // responsive meanwhile.
  lock.unlock();

  // While Start runs, the end of the caller's context ends the attempt; the
  // material is wiped on the way out unless the poll task took it over.
  base::DoneRegistration link = ctx.OnDone(a->cancel);
  // polling turns true only once the poll task owns the attempt. On every earlier return, wipe
  // clears the material.
  bool polling = false;
  struct WipeUnlessPolling {
    const std::shared_ptr<Attempt>& a;
    const bool& polling;
    ~WipeUnlessPolling() {
      if (!polling) a->clearMaterial();
    }
  } wipe{a, polling};

  // Prepare runs under the login context, so a Cancel during it ends the call.
  auto prepared = lifecycle_->Prepare(a->ctx);
  if (!prepared) {
    pairingDebug("prepare", prepared.error());
    finish(a,
           StatusFromError(prepared.error(), "PAIRING_PREPARATION_FAILED", kRecoveryRestartDaemon));
    // Status(ctx) reports what finish just stored. The wrapped error keeps the
    // ErrOnboardingUnavailable kind for callers.
    return {Status(ctx), base::WrapKind(ErrOnboardingUnavailable, prepared.error())};
  }
  {
    std::lock_guard material_lock(a->material_mu);
    // The key is moved into the guarded material, not copied.
    a->material.key = std::move(prepared->PrivateKey);
  }

  // Starts as a failure, so a resume whose client lacks CreateResume ends as
  // ErrOnboardingUnavailable.
  base::Result<PairingStart> created = base::Fail(ErrOnboardingUnavailable);
  {
    // The copy lives only for the create call and goes out of scope at the closing brace.
    Material copy = a->clone();
    if (prepared->ResumeBinding) {
      if (auto* resume = dynamic_cast<ResumePairingClient*>(client_.get())) {
        created = resume->CreateResume(a->ctx, *prepared->ResumeBinding, copy.key,
                                       prepared->Request.IdempotencyKey);
      }
    } else {
      created = client_->Create(a->ctx, prepared->Request);
    }
  }
  if (!created) {
    pairingDebug("create", created.error());
    // A refused resume may mean the held binding was revoked, which applyTerminal records.
    applyTerminal(prepared->ResumeBinding, created.error());
    finish(a, statusFromPairingError(created.error()));
    return {Status(ctx), base::WrapKind(ErrOnboardingUnavailable, created.error())};
  }
  // complete later needs the request to store a non-resume binding.
  created->request = std::move(prepared->Request);
  // These fields are copied out before the start moves under material_mu, so the checks below can
  // read them without the lock.
  const base::Time expires = created->ExpiresAt;
  const std::string uri = created->VerificationURI;
  const std::string user_code = created->UserCode;
  {
    std::lock_guard material_lock(a->material_mu);
    a->material.start = std::move(*created);
  }

  auto refuse = [&](std::string_view reason, std::string_view recovery, const base::Error& err) {
    finish(a, Failed(reason, recovery));
    return StartResult{Status(ctx), err};
  };
  // A Cancel or SignOut during create leaves the attempt non-current. finish then ignores it, and
  // refuse only reports the status.
  if (a->ctx.Done() || !isCurrent(a)) {
    return refuse("PAIRING_CANCELLED", kRecoveryRetryPairing, ErrOnboardingUnavailable);
  }
  // Expiry must be strictly later than now. A start expiring this very instant is refused.
  if (!(expires > now_()))
    return refuse("PAIRING_EXPIRED", kRecoveryRetryPairing, ErrOnboardingUnavailable);
  if (!validHTTPSVerificationURI(uri)) {
    // The pairing already exists remotely, so it is cancelled before the attempt ends.
    cancelRemote(a->clone());
    return refuse("BROWSER_OPEN_FAILED", "open_browser_and_retry", ErrBrowserOpen);
  }

  lock.lock();
  // Shutdown may have closed the coordinator while the lock was free, so everything is rechecked
  // under it.
  if (closed_ || !currentLocked(a) || a->ctx.Done()) {
    lock.unlock();
    return refuse("PAIRING_CANCELLED", kRecoveryRetryPairing, ErrOnboardingUnavailable);
  }
  OnboardingStatus pending = Plain("pending");
  pending.UserCode = user_code;
  pending.VerificationURI = uri;
  pending.ExpiresAt = base::FormatSecondsTime(expires);
  status_ = pending;
  // The poll task is started under mu_, so no Cancel can slip in between publishing pending and
  // the task starting.
  startPollLocked(a);
  // From here on, the poll task owns the material and wipes it.
  polling = true;
  return {pending, std::nullopt};
}

void Coordinator::startPollLocked(std::shared_ptr<Attempt> a) {
  // Tasks of earlier attempts that have ended are joined here.
  std::erase_if(polls_, [](const auto& entry) { return entry.second.ended->load(); });
  // Counted before the thread starts, so a Wait that begins now already includes it. The thread
  // calls Done after poll returns.
  transient_.Add();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const uint64_t generation = a->generation;
  polls_[generation] = PollTask{std::jthread([this, a = std::move(a), ended] {
                                  poll(a);
                                  transient_.Done();
                                  ended->store(true);
                                }),
                                ended};
}

// The interval and expiry are read once under the lock. Pending and slow_down replies replace the
// interval, and the expiry is fixed.
void Coordinator::poll(std::shared_ptr<Attempt> a) {
  int64_t interval;
  base::Time expires;
  {
    std::lock_guard lock(a->material_mu);
    interval = a->material.start.IntervalSeconds;
    expires = a->material.start.ExpiresAt;
  }
  for (;;) {
    // The first claim happens only after one full interval.
    if (!wait_(a->ctx, std::chrono::seconds(interval))) {
      finish(a, Plain(kSignedOut, "PAIRING_CANCELLED"));
      break;
    }
    if (!(now_() < expires)) {
      finish(a, Plain("expired", "PAIRING_EXPIRED", kRecoveryRetryPairing));
      break;
    }
    // Each claim works on a fresh copy that is cleared right after the call. The cleared copy
    // still carries resumeBinding for applyTerminal.
    Material copy = a->clone();
    auto claim = client_->Claim(a->ctx, copy.start, copy.key);
    copy.clear();
    if (!claim) {
      // Nothing is retried: any failed claim ends the attempt.
      applyTerminal(copy.start.resumeBinding, claim.error());
      finish(a, statusFromPairingError(claim.error()));
      break;
    }
    const std::string& state = claim->State;
    if (state == "pending" || state == "slow_down") {
      // The interval is replaced on every pending or slow_down reply. For example, slow_down with
      // 30 makes the next wait 30s.
      interval = claim->IntervalSeconds;
      continue;
    }
    if (state == "approved") {
      complete(a, std::move(*claim));
    } else if (state == "denied" || state == "expired" || state == "cancelled" ||
               state == "already_used") {
      // The reason is the upper-cased state, so "denied" becomes "PAIRING_DENIED".
      finish(a, Plain(state, "PAIRING_" + ASCIIUpper(state), kRecoveryRetryPairing));
    } else {
      // Any state not listed is treated as an invalid reply.
      finish(a, Failed(kPairingResponseInvalid, kRecoveryRetryPairing));
    }
    break;
  }
  // The material is cleared on every exit from the loop.
  a->clearMaterial();
}

void Coordinator::complete(const std::shared_ptr<Attempt>& a, PairingClaim claim) {
  if (!claim.Binding) {
    finish(a, Failed(kPairingResponseInvalid, kRecoveryRetryPairing));
    return;
  }
  // Taken once up front. Later steps may run after the attempt was superseded, and the final
  // change is rechecked under mu_.
  const bool current = isCurrent(a);
  Material copy = a->clone();
  struct ClearOnExit {
    Material& m;
    ~ClearOnExit() { m.clear(); }
  } clear_copy{copy};

  ActiveBinding binding;
  // For a resume, the confirmed binding must match the held one.
  if (copy.start.Purpose == kResumePurpose) {
    // A resume stores nothing: the binding it confirms is the one held.
    if (!current) return;
    if (!copy.start.resumeBinding ||
        !validConfirmedBinding(*claim.Binding, *copy.start.resumeBinding)) {
      finish(a, Failed(kPairingResponseInvalid, kRecoveryRetryPairing));
      return;
    }
    binding = *copy.start.resumeBinding;
  } else {
    // An approved pairing is stored even when the attempt was abandoned
    // meanwhile, unless the device is bound already.
    if (!current && authorization_->Binding()) return;
    // A non-resume completion needs the original request to store the binding.
    if (!copy.start.request) {
      finish(a, Failed(kPairingResponseInvalid, kRecoveryRetryPairing));
      return;
    }
    // Runs under the background context, so storing is not stopped by a Cancel arriving now.
    auto stored =
        lifecycle_->Complete(base::Context::Background(), *copy.start.request, *claim.Binding);
    if (!stored) {
      finish(a, Failed("BINDING_PERSISTENCE_FAILED", kRecoveryRetryPairing));
      return;
    }
    binding = std::move(*stored);
  }

  const base::Time expires = copy.start.ExpiresAt;
  {
    std::unique_lock lock(mu_);
    // A superseded or cancelled attempt leaves the status as it is, though a binding may already
    // be stored.
    if (!currentLocked(a) || a->ctx.Done()) return;
    // The login stays claimed until the pairing's expiry.
    if (!authorization_->ClaimLogin(a->login_generation, expires)) {
      // The lock is released because finish takes mu_ itself.
      lock.unlock();
      finish(a, Failed(kPairingResponseInvalid, kRecoveryRetryPairing));
      return;
    }
    status_ = Plain("confirming");
  }
  // The enrolment callback runs outside mu_. Without one, enrolment counts as done.
  base::Status enrolled = on_enrolled_ ? on_enrolled_(a->ctx, binding) : base::Ok();
  std::lock_guard lock(mu_);
  // The attempt may have been superseded while the callback ran.
  if (!currentLocked(a)) return;
  // On success the attempt ends here without cancelling its login, which stays claimed.
  attempt_.reset();
  // The attempt is over; its contexts are released with it.
  a->cancel();
  if (!enrolled) {
    (void)authorization_->CancelLogin(base::Context::Background(), a->login_generation);
    status_ = Failed("INGEST_ACTIVATION_FAILED", kRecoveryRetryPairing);
  }
}

// Precedence: a revoked or enabled state from the authorization wins. Then a live attempt or a
// terminal coordinator status is shown, with login state and switch rights from the authorization
// and names cleared. Otherwise the authorization's own status is returned.
OnboardingStatus Coordinator::statusLocked() {
  if (authorization_ == nullptr) return status_;
  OnboardingStatus held = authorization_->Status();
  if (held.State == "revoked" || held.LoginState == "enabled") return held;
  if (attempt_ || Terminal(status_.State)) {
    OnboardingStatus s = status_;
    s.LoginState = held.LoginState;
    s.CanSwitchOrganization = held.CanSwitchOrganization;
    s.OrganizationName.clear();
    s.UserDisplayName.clear();
    return s;
  }
  // A cancel is remembered as the reason, even though the authorization just reports signed out.
  if (held.State == kSignedOut && status_.ReasonCode == "PAIRING_CANCELLED") {
    held.ReasonCode = "PAIRING_CANCELLED";
  }
  return held;
}

OnboardingStatus Coordinator::Status(const base::Context&) {
  std::lock_guard lock(mu_);
  return statusLocked();
}

// Supersedes the attempt and ends its login under mu_. The remote cancel, up to 2s, runs after the
// lock is released. transient_ keeps Rebind waiting until it returns.
OnboardingStatus Coordinator::Cancel(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (closed_) return statusLocked();
  auto cancelled = [](const base::Status& st) {
    return st ? Plain(kSignedOut, "PAIRING_CANCELLED")
              : Failed("SIGN_OUT_PERSISTENCE_FAILED", "retry_sign_out");
  };
  if (std::shared_ptr<Attempt> a = attempt_) {
    transient_.Add();
    struct Uncount {
      base::WaitGroup& wg;
      ~Uncount() { wg.Done(); }
    } uncount{transient_};
    Material copy = a->clone();
    // Bumping the generation makes the poll thread's later finish and complete calls no-ops.
    ++generation_;
    attempt_.reset();
    a->cancel();
    status_ = cancelled(authorization_->CancelLogin(ctx, a->login_generation));
    lock.unlock();
    cancelRemote(std::move(copy));
    lock.lock();
    return statusLocked();
  }
  if (authorization_ != nullptr) {
    // A pairing already handed over ("confirming") is cancelled through its
    // login.
    if (std::optional<uint64_t> pending = authorization_->PendingLogin()) {
      // Cancelling through the pending login covers the window after complete has claimed the
      // login.
      status_ = cancelled(authorization_->CancelLogin(ctx, *pending));
    }
  }
  return statusLocked();
}

// The generation is bumped, so the outcome of any running poll is discarded. Note that mu_ stays
// held across the authorization's sign-out.
OnboardingStatus Coordinator::SignOut(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  ++generation_;
  if (std::shared_ptr<Attempt> a = std::exchange(attempt_, nullptr)) a->cancel();
  if (authorization_ == nullptr) return status_;
  base::Status signed_out = authorization_->SignOut(ctx);
  status_ = authorization_->Status();
  // On failure, the authorization's status is kept but marked as a failed sign-out.
  if (!signed_out) {
    status_.State = std::string(kFailed);
    status_.ReasonCode = "SIGN_OUT_PERSISTENCE_FAILED";
    status_.Recovery = "retry_sign_out";
  }
  return status_;
}

OnboardingStatus Coordinator::Rebind(const base::Context& ctx) {
  // For a revoked device, nothing is reset unless the control plane allows reassignment. Otherwise
  // that answer is returned.
  if (authorization_ != nullptr && authorization_->Status().State == "revoked") {
    OnboardingStatus reassignment = ReassignmentStatus(ctx);
    if (!reassignment.ReassignmentAllowed) return reassignment;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) return statusLocked();
    ++generation_;
    // While this is set, Start refuses with LOGIN_IN_PROGRESS, so no attempt can begin under the
    // reset.
    resetting_ = true;
    if (std::shared_ptr<Attempt> a = std::exchange(attempt_, nullptr)) {
      a->cancel();
      // The superseded attempt finishes silently: its login is ended here,
      // or it would stay pending and refuse every later pairing.
      (void)authorization_->CancelLogin(base::Context::Background(), a->login_generation);
    }
  }
  // Every running Start, remote cancel and poll task ends within one device
  // API call, its attempt being cancelled.
  transient_.Wait();
  // Without a lifecycle, the reset counts as failed, with ErrBindingState.
  base::Status reset = lifecycle_ != nullptr ? lifecycle_->Reset(ctx) : base::Fail(ErrBindingState);
  std::lock_guard lock(mu_);
  resetting_ = false;
  // After a reset the user is asked to pair again.
  status_ = reset ? Plain(kSignedOut, "", kRecoveryPairAgain)
                  : Failed("REBIND_PERSISTENCE_FAILED", "retry_rebind");
  return statusLocked();
}

// Must be called without mu_, since Status takes it.
OnboardingStatus Coordinator::ReassignmentStatus(const base::Context& ctx) {
  if (authorization_ == nullptr) {
    return Failed("DEVICE_REASSIGNMENT_STATUS_UNAVAILABLE", "administrator_action_required");
  }
  OnboardingStatus held = authorization_->Status();
  // An environment mismatch is returned unchanged.
  if (held.ReasonCode == kBindingEnvironmentMismatch) return held;
  OnboardingStatus s = Status(ctx);
  if (s.State != "revoked") return s;
  // A repair-required reason is kept. Every other reason code is overwritten by reason().
  const bool repair = s.ReasonCode == kDeviceIdentityRepairRequired;
  auto reason = [&](std::string_view code) {
    if (!repair) s.ReasonCode = std::string(code);
  };
  // The defaults deny reassignment and point to administrator action, and they stay unless the
  // control plane allows it.
  s.ReassignmentAllowed = false;
  s.Recovery = "administrator_action_required";
  reason("DEVICE_REASSIGNMENT_REQUIRED");
  // Only a client with a reassignment query can ask. Otherwise the defaults stand.
  auto* asker = dynamic_cast<ReassignmentStatusClient*>(client_.get());
  if (asker == nullptr || lifecycle_ == nullptr) return s;
  auto answer = lifecycle_->ReassignmentStatus(ctx, asker);
  if (!answer) {
    const RuntimeFailure* failure = AsRuntimeFailure(answer.error());
    // A runtime failure with the reassignment-required code keeps DEVICE_REASSIGNMENT_REQUIRED.
    // Any other error means the answer was unavailable.
    if (failure == nullptr || failure->Code != kDeviceReassignmentRequired) {
      reason("DEVICE_REASSIGNMENT_STATUS_UNAVAILABLE");
    }
    return s;
  }
  s.ReassignmentAllowed = answer->ReassignmentAllowed;
  if (answer->ReassignmentAllowed) {
    reason("DEVICE_REASSIGNMENT_ALLOWED");
    s.Recovery = std::string(kRecoveryPairAgain);
  }
  return s;
}

// Start calls this, outside mu_, when the login is already enabled.
void Coordinator::SetRetry(std::function<OnboardingStatus()> retry) {
  std::lock_guard lock(mu_);
  retry_ = std::move(retry);
}

// Marks the coordinator closed and cancels the live attempt. It then waits for Starts, remote
// cancels and poll tasks. Calling it a second time waits again and joins an empty map.
void Coordinator::Shutdown() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (attempt_) attempt_->cancel();
  }
  transient_.Wait();
  std::map<uint64_t, PollTask> polls;
  {
    std::lock_guard lock(mu_);
    // The tasks are swapped out under mu_ and joined after it is released. Each has already left
    // poll, as the wait above guarantees.
    polls.swap(polls_);
  }
  // Joined as polls goes out of scope.
}

}  // namespace parvel::identity
