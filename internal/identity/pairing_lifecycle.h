// PairingLifecycle ties pairing to the stored binding. At service start it
// builds the one DeviceAuthorization from the stored records and checks the
// stored binding against the configured environment; for each pairing
// attempt it prepares the material (device key, device identifier, system
// facts, the enrollment request or a resume of the existing binding); it
// stores an approved pairing's binding; it answers whether a revoked device
// may be reassigned; and for a rebind it clears the binding, after a
// revocation or as an organization switch.
//
// Thread-safety: Prepare, Complete and Reset are serialised by the
// lifecycle's mutex, held for their whole run (secure-store, state-store and
// device-authorization calls included). Authorization, Active and
// ReassignmentStatus take no lock of their own. Lock order: the lifecycle's
// mutex before the device authorization's locks; callers must not hold a
// lock the device authorization's hooks take.
#ifndef PARVEL_INTERNAL_IDENTITY_PAIRING_LIFECYCLE_H_
#define PARVEL_INTERNAL_IDENTITY_PAIRING_LIFECYCLE_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/identity/binding.h"
#include "internal/identity/binding_store.h"
#include "internal/identity/device_authorization.h"
#include "internal/identity/enrollment.h"
#include "internal/identity/reassignment.h"
#include "internal/platform/secure_store.h"

namespace parvel::identity {

struct PairingLifecycleConfig {
  // Stamped on new bindings and compared with the stored one; the
  // control-plane URL as configured (empty when unset).
  std::string BindingEnvironment;
  std::optional<DeviceBindingStore> Bindings;
  // Holds the device key; not owned, must outlive the lifecycle.
  platform::SecureStore* Secrets = nullptr;
  // This machine's device identifier.
  std::function<base::Result<std::string>(const base::Context&)> DeviceID;
  // Recognises device identifiers of an earlier identity scheme; may be
  // empty.
  std::function<bool(std::string_view)> LegacyDeviceID;
  // The system facts of the enrollment request.
  std::function<base::Result<EnrollmentSystem>(const base::Context&)> System;
  std::string DaemonVersion;
  // Makes idempotency keys; randomUUID when empty.
  std::function<base::Result<std::string>()> NewID;
  // The system clock when empty.
  Clock Now;
  // Built at construction when empty.
  std::shared_ptr<DeviceAuthorization> Authorization;
};

// What Prepare hands the pairing coordinator.
struct PairingPreparation {
  // A new pairing: the complete enrollment request. A resume: only the
  // idempotency key, the bound device identifier and the binding
  // generation.
  EnrollmentRequest Request;
  // The device key to use; wiped when the preparation is destroyed.
  base::SecretBytes PrivateKey;
  // A resume: a copy of the active binding.
  std::optional<ActiveBinding> ResumeBinding;
};

class PairingLifecycle {
 public:
  PairingLifecycle(const PairingLifecycle&) = delete;
  PairingLifecycle& operator=(const PairingLifecycle&) = delete;

  // Never fails: a failure to build the device authorization is kept and
  // returned by Prepare and Complete for the lifetime of the object.
  friend std::unique_ptr<PairingLifecycle> NewPairingLifecycle(PairingLifecycleConfig config);

  // The device authorization, or nullptr after a load failure. Shared with
  // every component that gates on the pairing.
  const std::shared_ptr<DeviceAuthorization>& Authorization() const { return config_.Authorization; }
  // The error of building the device authorization, if any.
  const std::optional<base::Error>& LoadError() const { return load_error_; }

  base::Result<PairingPreparation> Prepare(const base::Context& ctx);
  // Stores the binding of an approved pairing; returns it as committed.
  base::Result<ActiveBinding> Complete(const base::Context& ctx, const EnrollmentRequest& request,
                                       const EnrollmentResponse& response);
  // The binding as stored now (read afresh), or none.
  base::Result<std::optional<ActiveBinding>> Active(const base::Context& ctx) const;
  base::Result<identity::ReassignmentStatus> ReassignmentStatus(const base::Context& ctx,
                                                                ReassignmentStatusClient* client) const;
  // Clears the binding: after a revocation, or as an organization switch.
  // A Reset that stopped part-way may be called again and finishes the rest.
  base::Status Reset(const base::Context& ctx);

 private:
  explicit PairingLifecycle(PairingLifecycleConfig config) : config_(std::move(config)) {}
  base::Status DeleteDeviceKey(const base::Context& ctx);

  PairingLifecycleConfig config_;
  std::mutex mu_;
  std::optional<base::Error> load_error_;
};

std::unique_ptr<PairingLifecycle> NewPairingLifecycle(PairingLifecycleConfig config);

// A version-4 UUID from the system's secure random source, lower case.
base::Result<std::string> randomUUID();

}  // namespace parvel::identity

#endif  // PARVEL_INTERNAL_IDENTITY_PAIRING_LIFECYCLE_H_
