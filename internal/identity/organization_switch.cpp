// The organization-switch marker, the switch steps, clearing a revoked
// binding and key preparation: every operation that removes or replaces the
// device's identity.
#include "internal/identity/organization_switch.h"

#include <algorithm>

#include "internal/base/record.h"
#include "internal/base/strict_json.h"
#include "internal/identity/device_key.h"
#include "internal/identity/text_rules.h"

namespace parvel::identity {
namespace {

// Empty hooks are skipped. Every caller in this file runs the hooks only after lock.Unlock(), so a
// hook never runs while the Locked guard is held.
void RunHooks(const std::vector<DeviceAuthorization::Hook>& hooks) {
  for (const auto& hook : hooks) {
    if (hook) hook();
  }
}

// Besides matching uuidPattern, any upper-case hex letter is refused, so a mixed-case ID fails
// even where the pattern accepts it. beginOrganizationSwitch lower-cases the ID it stores, so a
// marker written there passes this check.
bool IsLowerUUID(std::string_view id) {
  return Matches(uuidPattern(), id) && std::ranges::none_of(id, [](char c) { return c >= 'A' && c <= 'F'; });
}

}  // namespace

// --- the marker record -------------------------------------------------------------

base::Result<std::optional<OrganizationSwitchState>> loadOrganizationSwitch(
    const base::Context& ctx, const DeviceBindingStore& store, const std::optional<ActiveBinding>& binding) {
  if (store.state() == nullptr) return base::Fail(ErrBindingState);
  auto stored = store.state()->Get(ctx, kOrganizationSwitchKey);
  // A failed read is an error, while an absent key (checked next) means no switch is in progress.
  if (!stored) return base::Fail(ErrBindingState);
  if (!stored->has_value()) return std::optional<OrganizationSwitchState>();
  const std::string& bytes = **stored;
  // An empty record or one over kMaxOrganizationSwitchBytes (1024) counts as corrupt.
  // saveOrganizationSwitch applies the same limit, so anything it wrote can be read back.
  if (bytes.empty() || bytes.size() > kMaxOrganizationSwitchBytes) return base::Fail(ErrBindingState);
  auto doc = base::DecodeStrictJSON(bytes, ErrBindingState);
  if (!doc || !doc->is_object()) return base::Fail(ErrBindingState);
  // Version starts at 0, so it passes the check below only if the read sets it to 1.
  OrganizationSwitchState marker{.Version = 0};
  if (!base::ReadStrictJson(*doc, marker) || marker.Version != 1 || !IsLowerUUID(marker.InstallationID)) {
    return base::Fail(ErrBindingState);
  }
  // With no binding the marker is accepted: that is the state left after
  // clearOrganizationSwitchBinding has run but before completeOrganizationSwitch has deleted the
  // marker. A binding that is present must be active and name the same installation, compared
  // ignoring case.
  if (binding && (binding->Status != kBindingActive || !EqualFoldASCII(binding->InstallationID, marker.InstallationID))) {
    return base::Fail(ErrBindingState);
  }
  return std::optional<OrganizationSwitchState>(std::move(marker));
}

base::Status saveOrganizationSwitch(const base::Context& ctx, const DeviceBindingStore& store,
                                    const OrganizationSwitchState& marker) {
  if (store.state() == nullptr) return base::Fail(ErrBindingState);
  const std::string bytes = base::ToJson(marker);
  // Refusing here keeps the stored marker within the limit that loadOrganizationSwitch enforces.
  if (bytes.size() > kMaxOrganizationSwitchBytes) return base::Fail(ErrBindingState);
  return store.state()->Put(ctx, kOrganizationSwitchKey, bytes);
}

base::Status clearOrganizationSwitch(const base::Context& ctx, const DeviceBindingStore& store) {
  if (store.state() == nullptr) return base::Fail(ErrBindingState);
  // A failed delete is returned as is; completeOrganizationSwitch then keeps its in-memory marker.
  return store.state()->Delete(ctx, kOrganizationSwitchKey);
}

// --- key preparation -----------------------------------------------------------------

base::Result<PreparedKey> DeviceAuthorization::prepareKey(const base::Context& ctx, platform::SecureStore* secrets) {
  Locked lock(this);
  // Pending terminal or binding writes are flushed first, so durable_ and its Generation describe
  // what is on disk when the key is prepared. The caller gets that generation paired with the key.
  if (switching_organization_) return base::Fail(ErrBindingState);
  if (pending_terminal_ || pending_binding_) PARVEL_RETURN_IF_ERROR(FlushLocked(ctx));
  const ActiveBinding* binding = durable_.Active ? &*durable_.Active : nullptr;
  PARVEL_ASSIGN_OR_RETURN(base::SecretBytes key, PrepareDeviceKey(ctx, secrets, binding));
  return PreparedKey{std::move(key), durable_.Generation};
}

// --- the switch ------------------------------------------------------------------------

std::vector<DeviceAuthorization::Hook> DeviceAuthorization::fenceOrganizationSwitchLocked() {
  // The login generation rises only while below kMaxJSONInteger, so it stays representable as a
  // JSON integer. The caller must hold the lock. The telemetry reset hooks are returned, not run,
  // so the caller can run them after unlocking.
  if (login_.Generation < kMaxJSONInteger) ++login_.Generation;
  login_.Intent = "signed_out";
  login_.InstallationID.clear();
  login_pending_ = false;
  login_until_ = {};
  // std::exchange empties login_cancel_ before the call, so a given cancel function runs at most
  // once.
  if (auto cancel = std::exchange(login_cancel_, nullptr)) cancel();
  RaiseEpochLocked();
  state_ = State::kSwitchingOrganization;
  ClearAuthorizationLocked();
  CancelSendsLocked();
  return TelemetryResetsLocked();
}

base::Status DeviceAuthorization::beginOrganizationSwitch(const base::Context& ctx) {
  // Waits for every admitted unit to be stored and admits none until the
  // pause hooks have run; released last.
  AdmissionWriteLock write_lock(this);
  Locked lock(this);
  // A switch marker is already held in memory, so no new marker is written. Only the fence and the
  // login save are repeated, and the save's status is returned.
  if (switching_organization_) {
    // An earlier switch was interrupted: fence again around the held marker.
    auto hooks = fenceOrganizationSwitchLocked();
    base::Status saved = SaveLoginLocked(ctx);
    lock.Unlock();
    RunHooks(hooks);
    return saved;
  }
  if (!durable_.Active) return base::Ok();  // nothing to switch
  // A revoked binding or unflushed writes refuse the switch before anything is changed.
  if (durable_.Active->Status != kBindingActive || pending_terminal_ || pending_binding_) {
    return base::Fail(ErrBindingState);
  }
  // The ID is lower-cased so the stored marker passes IsLowerUUID when loaded.
  OrganizationSwitchState marker{1, ASCIILower(durable_.Active->InstallationID)};
  // The fence comes before the marker write, so the user is signed out and sends are cancelled
  // even when the write fails.
  auto hooks = fenceOrganizationSwitchLocked();
  if (auto written = saveOrganizationSwitch(ctx, store_, marker); !written) {
    // No switch is recorded: the device stays bound with the user signed
    // out.
    state_ = State::kSignedOut;
    (void)SaveLoginLocked(ctx);
    lock.Unlock();
    RunHooks(hooks);
    return written;
  }
  // The marker is held in memory only after it is stored, so memory never claims a switch that the
  // disk lacks.
  switching_organization_ = std::move(marker);
  base::Status saved = SaveLoginLocked(ctx);
  lock.Unlock();
  RunHooks(hooks);
  return saved;
}

base::Status DeviceAuthorization::quarantineOrganizationSwitch(const base::Context& ctx) {
  std::optional<OrganizationSwitchState> marker;
  std::optional<ActiveBinding> binding;
  QuarantineFunc quarantine;
  {
    // The marker, the binding and the quarantine function are copied under the lock. The
    // quarantine call below then runs with the lock released.
    Locked lock(this);
    marker = switching_organization_;
    binding = durable_.Active;
    quarantine = store_.quarantine();
  }
  // A binding with no marker is a state this step does not accept.
  if (!marker) return binding ? base::Fail(ErrBindingState) : base::Ok();
  if (!binding) return base::Ok();  // cleared by an earlier run
  if (binding->Status != kBindingActive || !EqualFoldASCII(binding->InstallationID, marker->InstallationID)) {
    return base::Fail(ErrBindingState);
  }
  // Outside mu_: every unit admitted before the fence is stored, and none is
  // admitted after it, so this parks every item the installation has.
  if (!quarantine) return base::Ok();
  // The prefix is the lower-cased installation ID: a binding ID "AB…" parks everything under
  // "ingest/ab…".
  return quarantine(ctx, "ingest/" + ASCIILower(binding->InstallationID), "installation_rebound");
}

base::Status DeviceAuthorization::clearOrganizationSwitchBinding(const base::Context& ctx) {
  AdmissionWriteLock write_lock(this);
  Locked lock(this);
  // The rules match quarantineOrganizationSwitch: an absent binding means an earlier run already
  // cleared it.
  if (!switching_organization_) return durable_.Active ? base::Fail(ErrBindingState) : base::Ok();
  if (!durable_.Active) return base::Ok();
  if (!EqualFoldASCII(durable_.Active->InstallationID, switching_organization_->InstallationID)) {
    return base::Fail(ErrBindingState);
  }
  // The new record has no active binding, and its generation is one higher than before (7 becomes
  // 8).
  BindingState cleared{2, std::nullopt, durable_.Generation + 1};
  // Memory is updated only after the save succeeds, so a failed save leaves memory matching the
  // disk.
  PARVEL_RETURN_IF_ERROR(store_.save(ctx, cleared));
  SetDurableLocked(std::move(cleared));
  RaiseEpochLocked();
  CancelSendsLocked();
  return base::Ok();
}

// This is the last step: it refuses while any binding remains, so clearOrganizationSwitchBinding
// must have succeeded first.
base::Status DeviceAuthorization::completeOrganizationSwitch(const base::Context& ctx) {
  Locked lock(this);
  if (durable_.Active) return base::Fail(ErrBindingState);
  if (!switching_organization_) return base::Ok();
  // The stored marker is deleted before the in-memory one is reset. If the delete fails, both
  // remain and the next run repeats this step.
  PARVEL_RETURN_IF_ERROR(clearOrganizationSwitch(ctx, store_));
  switching_organization_.reset();
  state_ = State::kUnbound;
  RaiseEpochLocked();
  CancelSendsLocked();
  return base::Ok();
}

base::Status DeviceAuthorization::clearRevokedBinding(const base::Context& ctx) {
  AdmissionWriteLock write_lock(this);
  Locked lock(this);
  // The durable binding and the in-memory state must both say revoked.
  if (!durable_.Active || durable_.Active->Status != kBindingRevoked || state_ != State::kRevoked) {
    return base::Fail(ErrBindingState);
  }
  // The revocation's own writes (and its "installation_revoked" quarantine)
  // come first.
  if (pending_terminal_) PARVEL_RETURN_IF_ERROR(FlushLocked(ctx));
  // The generation is raised by one, as when a switch clears its binding.
  BindingState cleared{2, std::nullopt, durable_.Generation + 1};
  PARVEL_RETURN_IF_ERROR(store_.save(ctx, cleared));
  SetDurableLocked(std::move(cleared));
  // The flush above has written any pending changes, and the cleared record supersedes them, so
  // both pending slots are dropped.
  pending_terminal_ = false;
  pending_binding_.reset();
  ClearAuthorizationLocked();
  // The login is reset as in fenceOrganizationSwitchLocked, but the login generation is left
  // unchanged.
  login_.Intent = "signed_out";
  login_.InstallationID.clear();
  login_pending_ = false;
  login_until_ = {};
  if (auto cancel = std::exchange(login_cancel_, nullptr)) cancel();
  state_ = State::kUnbound;
  RaiseEpochLocked();
  // No pause hooks and no send cancels: the revocation did both.
  return SaveLoginLocked(ctx);
}

}  // namespace parvel::identity
