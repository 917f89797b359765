// Local login state: the signed-in intent, the login generation and the
// sign-in attempt, and the gate of device-API calls that depends on them.
#include <algorithm>
#include <cctype>
#include <tuple>

#include "internal/base/record.h"
#include "internal/base/strict_json.h"
#include "internal/identity/device_authorization.h"

namespace parvel::identity {
namespace {

// The key of the single login record in the state store.
constexpr std::string_view kLoginKey = "identity/local-login/v1";
// Larger records fall back to the default state without being decoded.
constexpr size_t kMaxLoginRecord = 1024;

// Requires the UUID pattern and no upper-case hex letter, so only the exact lower-case form
// passes.
bool IsLowerCanonical(std::string_view id) {
  return Matches(uuidPattern(), id) &&
         std::ranges::none_of(id, [](char c) { return c >= 'A' && c <= 'F'; });
}

// Decodes a stored login record strictly; none when it is not one.
std::optional<LocalLoginState> DecodeLogin(std::string_view bytes) {
  auto doc = base::DecodeStrictJSON(bytes, ErrBindingState);
  if (!doc || !doc->is_object()) return std::nullopt;
  LocalLoginState out{.Version = 0, .Intent = {}};
  if (!base::ReadStrictJson(*doc, out)) return std::nullopt;
  return out;
}

}  // namespace

// Returns the stored login state, or the default signed-out state with generation 0. Only a store
// read error is returned as an error, and the tests expect that error to fail construction.
base::Result<LocalLoginState> loadLogin(const base::Context& ctx, const DeviceBindingStore& store,
                                        const std::optional<ActiveBinding>& binding) {
  const LocalLoginState fallback;
  PARVEL_ASSIGN_OR_RETURN(std::optional<std::string> raw, store.state()->Get(ctx, kLoginKey));
  if (!raw) return fallback;
  // An unreadable, foreign or inconsistent record is never an error: the
  // device starts signed out with generation 0.
  if (raw->size() > kMaxLoginRecord) return fallback;
  auto login = DecodeLogin(*raw);
  // The generation must lie in 1..kMaxJSONInteger. The tests show that 2^53 falls back.
  if (!login || login->Version != 1 || login->Generation < 1 ||
      login->Generation > kMaxJSONInteger ||
      (login->Intent != "enabled" && login->Intent != "signed_out")) {
    return fallback;
  }
  // An empty installation ID is allowed; a non-empty one must be lower-case canonical.
  if (!login->InstallationID.empty() && !IsLowerCanonical(login->InstallationID)) return fallback;
  // An enabled intent survives only with a binding for the same installation, compared ignoring
  // case.
  if (login->Intent == "enabled" &&
      (!binding || !EqualFoldASCII(binding->InstallationID, login->InstallationID))) {
    return fallback;
  }
  return *login;
}

base::Status saveLogin(const base::Context& ctx, const DeviceBindingStore& store,
                       const LocalLoginState& login) {
  return store.state()->Put(ctx, kLoginKey, base::ToJson(login));
}

// pending_login_write_ is cleared only after Put succeeds, so a failed write stays pending and a
// later save retries it.
base::Status DeviceAuthorization::SaveLoginLocked(const base::Context& ctx) {
  PARVEL_RETURN_IF_ERROR(saveLogin(ctx, store_, login_));
  pending_login_write_ = false;
  return base::Ok();
}

// The telemetry hooks run after the lock is released, so a hook that calls back into this object
// does not find it held.
base::Status DeviceAuthorization::SignOut(const base::Context& ctx) {
  AdmissionWriteLock write_lock(this);
  Locked lock(this);
  base::Status result = SignOutLocked(ctx);
  auto hooks = TelemetryResetsLocked();
  lock.Unlock();
  for (const auto& hook : hooks) {
    if (hook) hook();
  }
  return result;
}

base::Status DeviceAuthorization::SignOutLocked(const base::Context& ctx) {
  // The revocation has already closed the login.
  if (pending_terminal_) return FlushLocked(ctx);
  // During an organization switch only the intent, installation and sign-in window are cleared;
  // the generation and the epoch stay unchanged.
  if (switching_organization_) {
    login_.Intent = "signed_out";
    login_.InstallationID.clear();
    login_pending_ = false;
    login_until_ = {};
    state_ = State::kSwitchingOrganization;
    return SaveLoginLocked(ctx);
  }
  // Already signed out, with a non-zero generation and no pending sign-in: the generation is not
  // raised and nothing new is marked for writing. Generation 0 never counts as signed out, so the
  // first sign-out writes generation 1.
  const bool cleanly_signed_out =
      login_.Intent == "signed_out" && login_.Generation != 0 && !login_pending_;
  if (!cleanly_signed_out) {
    // Stays at kMaxJSONInteger instead of growing past it.
    if (login_.Generation < kMaxJSONInteger) ++login_.Generation;
    pending_login_write_ = true;
  }
  login_.Intent = "signed_out";
  login_pending_ = false;
  login_until_ = {};
  // Ends the context of any sign-in still in progress.
  if (auto cancel = std::exchange(login_cancel_, nullptr)) cancel();
  if (durable_.Active) login_.InstallationID = ASCIILower(durable_.Active->InstallationID);
  // Raising the epoch makes every earlier DeviceRequest fail RuntimeAllowedLocked.
  RaiseEpochLocked();
  ClearAuthorizationLocked();
  CancelSendsLocked();
  // A revoked state is kept as it is.
  if (state_ != State::kRevoked) state_ = State::kConfirming;
  // This also retries an earlier write that failed, since the flag stays set.
  if (pending_login_write_) return SaveLoginLocked(ctx);
  return base::Ok();
}

base::Result<LoginStart> DeviceAuthorization::BeginLogin(const base::Context& parent) {
  PARVEL_RETURN_IF_ERROR(parent.Err());
  Locked lock(this);
  if (NeedsIdentityRepairLocked()) {
    return base::Fail(PairingFailure{std::string(kDeviceIdentityRepairRequired),
                                     std::string(kRecoveryPairAgain), false}
                          .ToError());
  }
  if (switching_organization_) return base::Fail(ErrBindingState);
  if (pending_terminal_) PARVEL_RETURN_IF_ERROR(FlushLocked(parent));
  // A revoked device may sign in again even while its intent is enabled.
  if (login_.Intent == "enabled" && state_ != State::kRevoked)
    return base::Fail(ErrAlreadyAuthenticated);
  if (login_pending_) {
    // A zero login_until_ means the sign-in is not claimed yet, and such a sign-in blocks new ones
    // for as long as it lasts.
    const bool claimed = !base::IsZero(login_until_);
    if (!claimed || NowLocked() < login_until_) return base::Fail(ErrOnboardingInProgress);
    // The claimed window has passed: the stale sign-in ends first.
    PARVEL_RETURN_IF_ERROR(SignOutLocked(parent));
  }
  // Refused rather than raising the generation past kMaxJSONInteger.
  if (login_.Generation >= kMaxJSONInteger) return base::Fail(ErrBindingState);
  login_.Intent = "signed_out";
  // Each attempt gets its own generation, so a CancelLogin or ClaimLogin carrying an older
  // generation is ignored.
  ++login_.Generation;
  RaiseEpochLocked();
  ClearAuthorizationLocked();
  CancelSendsLocked();
  if (durable_.Active) login_.InstallationID = ASCIILower(durable_.Active->InstallationID);
  pending_login_write_ = true;
  PARVEL_RETURN_IF_ERROR(SaveLoginLocked(parent));
  auto [login_ctx, cancel] = base::Context::WithCancel(parent);
  login_cancel_ = std::move(cancel);
  login_pending_ = true;
  // Stays unclaimed until ClaimLogin sets the window.
  login_until_ = {};
  return LoginStart{login_ctx, login_.Generation};
}

base::Status DeviceAuthorization::CancelLogin(const base::Context& ctx, uint64_t login_generation) {
  AdmissionWriteLock write_lock(this);
  Locked lock(this);
  // A stale or finished sign-in is a no-op that returns Ok.
  if (!login_pending_ || login_generation != login_.Generation) return base::Ok();
  return SignOutLocked(ctx);
}

base::Status DeviceAuthorization::ClaimLogin(uint64_t login_generation, base::Time expiry) {
  Locked lock(this);
  if (!login_pending_ || login_generation != login_.Generation || !durable_.Active ||
      state_ == State::kRevoked || !(expiry > NowLocked())) {
    return base::Fail(ErrDeviceAuthorization);
  }
  login_until_ = expiry;
  state_ = State::kConfirming;
  return base::Ok();
}

bool DeviceAuthorization::RuntimeAllowedLocked(const DeviceRequest& r) const {
  if (NeedsIdentityRepairLocked() || !MatchesLocked(r)) return false;
  // A request taken before a sign-in or sign-out carries an old epoch or generation, and is
  // refused.
  if (r.Epoch != epoch_ || r.LoginGeneration != login_.Generation) return false;
  if (state_ == State::kRevoked) return false;
  if (login_.Intent == "enabled") return true;
  // An unclaimed sign-in has no window yet and does not qualify.
  return login_pending_ && !base::IsZero(login_until_) && NowLocked() < login_until_;
}

std::optional<uint64_t> DeviceAuthorization::PendingLogin() const {
  Locked lock(this);
  if (!login_pending_) return std::nullopt;
  return login_.Generation;
}

std::pair<DeviceRequest, bool> DeviceAuthorization::RuntimeRequest() const {
  Locked lock(this);
  // Without a binding, returns an empty request with false.
  if (!durable_.Active) return {DeviceRequest{}, false};
  DeviceRequest r = SnapshotLocked();
  const bool allowed = RuntimeAllowedLocked(r);
  return {std::move(r), allowed};
}

base::Result<SendContext> DeviceAuthorization::RuntimeContext(const base::Context& parent,
                                                              const DeviceRequest& request) {
  Locked lock(this);
  if (parent.Done() || !RuntimeAllowedLocked(request)) return base::Fail(ErrDeviceAuthorization);
  base::Context ctx = parent;
  base::CancelFunc cancel;
  if (login_pending_ && !base::IsZero(login_until_)) {
    // The call may not outlive the claimed sign-in window.
    auto delay =
        std::chrono::duration_cast<base::Context::Clock::duration>(login_until_ - NowLocked());
    // RuntimeAllowedLocked has just required now < login_until_, so this delay is positive.
    std::tie(ctx, cancel) = base::Context::WithTimeout(parent, delay);
  } else {
    // Otherwise the call can only be cancelled, for example by CancelSendsLocked.
    std::tie(ctx, cancel) = base::Context::WithCancel(parent);
  }
  const uint64_t id = NextSendLocked();
  sends_.emplace(id, cancel);
  return SendContext{ctx, SendLease(this, id, std::move(cancel))};
}

}  // namespace parvel::identity
