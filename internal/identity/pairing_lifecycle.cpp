/*
 * Builds and drives pairing over a binding store, a secure key store and one shared
 * DeviceAuthorization. NewPairingLifecycle fills in defaults and, when no authorization is
 * supplied, builds one from the stored records. It then marks any repair states; a failure to
 * build is kept in load_error_ rather than returned. Prepare returns either a resume of the active
 * binding or a fresh enrollment request. Complete checks the key fingerprint and commits the
 * binding after saving its environment record. Reset clears the binding by the revocation path or
 * by the ordered organization-switch steps.
 */
#include "internal/identity/pairing_lifecycle.h"

#include <algorithm>
#include <cerrno>

#include "internal/base/encoding.h"
#include "internal/base/uuid.h"
#include "internal/identity/device_key.h"
#include "internal/identity/ingest_grant.h"
#include "internal/identity/text_rules.h"

namespace parvel::identity {
namespace {

// True only when the pattern matches and none of the hex letters A through F appears in upper
// case. An identifier the pattern accepts but that contains such a letter is rejected here.
bool IsLowerUUID(std::string_view id) {
  return Matches(uuidPattern(), id) && std::ranges::none_of(id, [](char c) { return c >= 'A' && c <= 'F'; });
}

// Wraps a reason code and a recovery hint as a PairingFailure whose third field is false, which
// the tests read back as Retryable being false.
base::Error Failure(std::string_view reason, std::string_view recovery) {
  return PairingFailure{std::string(reason), std::string(recovery), false}.ToError();
}

}  // namespace

// Default for config.NewID when none is supplied; it simply forwards to base::RandomUUID.
base::Result<std::string> randomUUID() { return base::RandomUUID(); }

std::unique_ptr<PairingLifecycle> NewPairingLifecycle(PairingLifecycleConfig config) {
  // The clock is defaulted before construction so the authorization built below receives the same
  // clock through options.clock.
  if (!config.Now) config.Now = [] { return base::Now(); };
  std::unique_ptr<PairingLifecycle> lc(new PairingLifecycle(std::move(config)));
  // c refers to the lifecycle's own copy of the config, so setting Authorization here is what
  // Authorization() later returns.
  PairingLifecycleConfig& c = lc->config_;
  if (!c.Authorization) {
    // With neither an authorization nor a binding store there is nothing to build from. The object
    // is still returned, carrying ErrBindingState as its load error.
    if (!c.Bindings) {
      lc->load_error_ = ErrBindingState;
    } else {
      DeviceAuthorizationOptions options;
      options.clock = c.Now;
      options.ingest_grant_parser = ParseIngestGrant;
      // Built with the background context because construction has no caller context. Any error,
      // such as a malformed organization-switch marker in the tests, becomes load_error_ and
      // leaves Authorization null.
      auto built = NewDeviceAuthorization(base::Context::Background(), *c.Bindings, std::move(options));
      if (built) {
        c.Authorization = std::move(*built);
      } else {
        lc->load_error_ = built.error();
      }
    }
  }
  // Repair checks run only on a successfully built authorization. The marks change its Status
  // reason code, and Prepare refuses on that code.
  if (!lc->load_error_ && c.Authorization) {
    const std::optional<ActiveBinding> binding = c.Authorization->Binding();
    // LegacyDeviceID is optional; an empty function skips this check.
    if (binding && c.LegacyDeviceID && c.LegacyDeviceID(binding->DeviceID)) {
      c.Authorization->MarkDeviceIdentityRepair();
    }
    // An empty stored environment counts as different.
    if (binding && !c.BindingEnvironment.empty() && binding->Environment != c.BindingEnvironment) {
      c.Authorization->MarkBindingEnvironmentMismatch();
    }
  }
  if (!c.NewID) c.NewID = randomUUID;
  return lc;
}

// Serialised with Complete and Reset; on success the caller owns the key inside the returned
// preparation.
base::Result<PairingPreparation> PairingLifecycle::Prepare(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  const PairingLifecycleConfig& c = config_;
  // All four collaborators are required even though the resume path never calls System.
  if (!c.Bindings || c.Secrets == nullptr || !c.DeviceID || !c.System) return base::Fail(ErrBindingState);
  if (load_error_) return base::Fail(*load_error_);
  if (!c.Authorization) return base::Fail(ErrBindingState);
  DeviceAuthorization& da = *c.Authorization;

  const OnboardingStatus status = da.Status();
  // Refused before prepareKey, so no device key is created or touched while a repair is pending.
  if (status.ReasonCode == kDeviceIdentityRepairRequired || status.ReasonCode == kBindingEnvironmentMismatch) {
    return base::Fail(Failure(status.ReasonCode, kRecoveryPairAgain));
  }

  // From here the key wipes itself on every way out.
  PARVEL_ASSIGN_OR_RETURN(PreparedKey prepared, da.prepareKey(ctx, c.Secrets));
  auto device_id = c.DeviceID(ctx);
  // A device-identifier failure is reported as a non-retryable pairing failure asking for
  // foreground setup, not as ErrBindingState.
  if (!device_id) return base::Fail(Failure(kDeviceIdentityUnavailable, kRecoveryRetryForegroundSetup));

  const std::optional<ActiveBinding> binding = da.Binding();
  // Only an active binding is resumed; any other stored binding falls through to a new enrollment.
  if (binding && binding->Status == kBindingActive) {
    // A resume of the binding that is still active (after a sign-out, say).
    if (!EqualFoldASCII(*device_id, binding->DeviceID)) return base::Fail(ErrBindingState);
    auto key = c.NewID();
    if (!key || !IsLowerUUID(*key)) return base::Fail(ErrBindingState);
    PairingPreparation p;
    p.Request.IdempotencyKey = std::move(*key);
    // Uses the stored spelling of the identifier, not the one just read. For example, a lower-case
    // read still yields the stored upper-case form in the request.
    p.Request.DeviceID = binding->DeviceID;
    // Complete hands this generation to CommitBinding.
    p.Request.bindingGeneration = prepared.generation;
    p.PrivateKey = std::move(prepared.key);
    p.ResumeBinding = *binding;
    return p;
  }

  auto system = c.System(ctx);
  if (!system) return base::Fail(ErrBindingState);
  auto key = c.NewID();
  if (!key) return base::Fail(ErrBindingState);
  PARVEL_ASSIGN_OR_RETURN(EnrollmentRequest request,
                          NewPairingRequest(*device_id, *key, prepared.key, c.DaemonVersion, *system));
  request.bindingGeneration = prepared.generation;
  PairingPreparation p;
  p.Request = std::move(request);
  p.PrivateKey = std::move(prepared.key);
  return p;
}

// Serialised with Prepare and Reset; request must be one that Prepare produced against the current
// stored key.
base::Result<ActiveBinding> PairingLifecycle::Complete(const base::Context& ctx, const EnrollmentRequest& request,
                                                       const EnrollmentResponse& response) {
  std::lock_guard lock(mu_);
  PairingLifecycleConfig& c = config_;
  if (!c.Bindings) return base::Fail(ErrBindingState);
  if (load_error_) return base::Fail(*load_error_);
  if (!c.Authorization) return base::Fail(ErrBindingState);
  DeviceAuthorization& da = *c.Authorization;

  // The key is read back from the store rather than taken from the preparation, so a request made
  // with any other key fails the fingerprint check below.
  PARVEL_ASSIGN_OR_RETURN(base::SecretBytes key, LoadDeviceKey(ctx, c.Secrets));
  // A pairing made with another key than the one now stored is refused.
  const std::string fingerprint = DeviceKeyFingerprint(key);
  if (fingerprint.empty() || request.keyFingerprint() != fingerprint) return base::Fail(ErrBindingState);

  // The binding is timestamped with the configured clock and stamped with the configured
  // environment before any write.
  PARVEL_ASSIGN_OR_RETURN(ActiveBinding binding, NewActiveBinding(request, response, c.Now()));
  binding.Environment = c.BindingEnvironment;
  // Completing again for an installation already held is refused. That is why a repeated Complete
  // of the same request fails.
  if (auto held = da.Binding(); held && EqualFoldASCII(held->InstallationID, binding.InstallationID)) {
    return base::Fail(ErrBindingState);
  }
  // The environment record goes first: a binding is never stored without
  // the environment it was made for. A failed commit leaves it behind,
  // which is harmless (it names an installation that is not bound).
  PARVEL_RETURN_IF_ERROR(c.Bindings->saveEnvironment(ctx, binding));
  PARVEL_RETURN_IF_ERROR(da.CommitBinding(ctx, std::move(binding), request.bindingGeneration));
  // The binding was moved into CommitBinding, so the result is read back from the authorization.
  auto committed = da.Binding();
  if (!committed) return base::Fail(ErrBindingState);
  return *committed;
}

// Reads the store afresh without taking mu_ and without consulting the authorization.
base::Result<std::optional<ActiveBinding>> PairingLifecycle::Active(const base::Context& ctx) const {
  if (!config_.Bindings) return base::Fail(ErrBindingState);
  PARVEL_ASSIGN_OR_RETURN(BindingState stored, config_.Bindings->Load(ctx));
  return std::move(stored.Active);
}

base::Result<identity::ReassignmentStatus> PairingLifecycle::ReassignmentStatus(
    const base::Context& ctx, ReassignmentStatusClient* client) const {
  const PairingLifecycleConfig& c = config_;
  // Checks the secure store and the client before anything else; no key is read unless the held
  // binding is revoked.
  if (!c.Authorization || c.Secrets == nullptr || client == nullptr) return base::Fail(ErrBindingState);
  const std::optional<ActiveBinding> binding = c.Authorization->Binding();
  if (!binding || binding->Status != kBindingRevoked) return base::Fail(ErrBindingState);
  PARVEL_ASSIGN_OR_RETURN(base::SecretBytes key, LoadDeviceKey(ctx, c.Secrets));
  return client->ReassignmentStatus(ctx, *binding, key);
}

// A missing key counts as deleted, so a Reset can be repeated after the key is already gone. It
// takes no lock and is called from Reset under mu_.
base::Status PairingLifecycle::DeleteDeviceKey(const base::Context& ctx) {
  auto deleted = config_.Secrets->Delete(ctx, kDeviceKeyAccount);
  if (!deleted && !base::Is(deleted.error(), platform::ErrSecureValueNotFound)) return deleted;
  return base::Ok();
}

base::Status PairingLifecycle::Reset(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  const PairingLifecycleConfig& c = config_;
  if (!c.Bindings || c.Secrets == nullptr || !c.Authorization) return base::Fail(ErrBindingState);
  DeviceAuthorization& da = *c.Authorization;

  // Revoked devices cannot begin an organization switch, so they take this shorter path.
  if (da.Status().State == "revoked") {
    // Pairing again after a revocation.
    PARVEL_RETURN_IF_ERROR(DeleteDeviceKey(ctx));
    return da.clearRevokedBinding(ctx);
  }
  // Order: begin (writes the marker), quarantine, delete the key, clear the binding, complete. A
  // failure stops at that step, and a later Reset resumes from the stored marker.
  PARVEL_RETURN_IF_ERROR(da.beginOrganizationSwitch(ctx));
  PARVEL_RETURN_IF_ERROR(da.quarantineOrganizationSwitch(ctx));
  PARVEL_RETURN_IF_ERROR(DeleteDeviceKey(ctx));
  PARVEL_RETURN_IF_ERROR(da.clearOrganizationSwitchBinding(ctx));
  return da.completeOrganizationSwitch(ctx);
}

}  // namespace parvel::identity
