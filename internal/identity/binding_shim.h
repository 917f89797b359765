// TEMPORARY: stand-ins for the binding record, binding store and validation
// that the identity records branch provides. Removed when that branch is
// merged; nothing here is to outlive the merge.
#ifndef PARVEL_INTERNAL_IDENTITY_BINDING_SHIM_H_
#define PARVEL_INTERNAL_IDENTITY_BINDING_SHIM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace parvel::identity {

// Each error carries the code string shown; Load compares read failures against ErrStateNotFound
// to tell a missing record from a failed read.
inline const base::Error ErrBindingState("DEVICE_BINDING_STATE_INVALID");
inline const base::Error ErrAlreadyAuthenticated("ALREADY_AUTHENTICATED");
inline const base::Error ErrOnboardingInProgress("LOGIN_IN_PROGRESS");
inline const base::Error ErrDeviceAuthorization("DEVICE_AUTHORIZATION_INVALID");
inline const base::Error ErrIngestGrant("INGEST_GRANT_INVALID");
inline const base::Error ErrPairing("PAIRING_FAILED");
inline const base::Error ErrPromptPolicy("PROMPT_POLICY_INVALID");
inline const base::Error ErrStateNotFound("not found");

base::Error NewPairingFailure(std::string reason, std::string recovery, bool retryable);

struct ActiveBinding {
  std::string Environment;
  std::string InstallationID;
  std::string DeviceID;
  std::string OrganizationID;
  std::string OrganizationName;
  std::string MemberID;
  std::string Auth0OrganizationID;
  std::string Auth0UserID;
  std::string UserDisplayName;
  std::string KeyFingerprint;
  std::string Status;
  std::string EnrolledAt;
  std::string LastConfirmedAt;
  int64_t Revision = 0;
  std::string TerminalReason;
};

struct BindingState {
  int Version = 2;
  std::optional<ActiveBinding> Active;
  uint64_t Generation = 0;
};

// Key-value storage keyed by string paths; implementations supply Get, Put and Delete, each taking
// a context and reporting failure through its result.
class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual base::Result<std::string> Get(const base::Context& ctx, std::string_view key) = 0;
  virtual base::Status Put(const base::Context& ctx, std::string_view key, std::string_view value) = 0;
  virtual base::Status Delete(const base::Context& ctx, std::string_view key) = 0;
};

using QuarantineFunc =
    std::function<base::Status(const base::Context&, std::string_view destination, std::string_view reason)>;

// Holds the state store shared with its creator together with a quarantine callable, and reads and
// writes the binding record through that store.
class DeviceBindingStore {
 public:
  DeviceBindingStore(std::shared_ptr<StateStore> state, QuarantineFunc quarantine)
      : state_(std::move(state)), quarantine_(std::move(quarantine)) {}
  base::Result<BindingState> Load(const base::Context& ctx) const;
  base::Status save(const base::Context& ctx, const BindingState& record) const;
  // The pointer does not own the store; it stays valid only while this object or another owner
  // keeps the shared store alive.
  StateStore* state() const { return state_.get(); }
  const QuarantineFunc& quarantine() const { return quarantine_; }

 private:
  std::shared_ptr<StateStore> state_;
  QuarantineFunc quarantine_;
};

struct EnrollmentInstallation {
  std::string ID, DeviceID, Status, EnrolledAt, KeyFingerprint;
};
struct EnrollmentIdentity {
  std::string Auth0OrganizationID, Auth0UserID, OrganizationName, UserDisplayName;
};
struct EnrollmentResponse {
  EnrollmentInstallation Installation;
  EnrollmentIdentity Identity;
};

bool MatchesUUID(std::string_view text);
bool validActiveBinding(const ActiveBinding& b);
bool validLegacyBinding(const ActiveBinding& b);
bool validConfirmedBinding(const EnrollmentResponse& response, const ActiveBinding& b);
base::Status decodeStrictJSONObject(std::string_view bytes);

}  // namespace parvel::identity

#endif
