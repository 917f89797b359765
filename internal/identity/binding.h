// The binding: the record of the one installation the device is paired
// with, its validation rules, and the record that holds it in the state
// store.
//
// Every check here is a pure predicate; NewActiveBinding refuses with
// ErrBindingState.
#ifndef PARVEL_INTERNAL_IDENTITY_BINDING_H_
#define PARVEL_INTERNAL_IDENTITY_BINDING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time_text.h"
#include "internal/identity/enrollment.h"

namespace parvel::identity {

inline constexpr std::string_view kBindingActive = "active";
inline constexpr std::string_view kBindingRevoked = "revoked";

struct ActiveBinding {
  // The control-plane base URL the binding was made against; kept in its
  // own record, never in the binding's JSON.
  std::string Environment;
  std::string InstallationID;
  std::string DeviceID;        // upper case
  std::string OrganizationID;  // legacy bindings only
  std::string OrganizationName;
  std::string MemberID;  // legacy bindings only
  std::string Auth0OrganizationID;
  std::string Auth0UserID;
  std::string UserDisplayName;
  std::string KeyFingerprint;
  std::string Status;  // "active" or "revoked"
  std::string EnrolledAt;
  std::string LastConfirmedAt;
  int64_t Revision = 0;
  std::string TerminalReason;  // revoked bindings only

  bool operator==(const ActiveBinding&) const = default;

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::Member;
    using R = ActiveBinding;
    return base::MemberTable(Member("installationId", &R::InstallationID),
                             Member("deviceId", &R::DeviceID),
                             Member("organizationId", &R::OrganizationID, kOmitEmpty),
                             Member("organizationName", &R::OrganizationName),
                             Member("memberId", &R::MemberID, kOmitEmpty),
                             Member("auth0OrganizationId", &R::Auth0OrganizationID, kOmitEmpty),
                             Member("auth0UserId", &R::Auth0UserID, kOmitEmpty),
                             Member("userDisplayName", &R::UserDisplayName, kOmitEmpty),
                             Member("keyFingerprint", &R::KeyFingerprint),
                             Member("status", &R::Status),
                             Member("enrolledAt", &R::EnrolledAt),
                             Member("lastConfirmedAt", &R::LastConfirmedAt),
                             Member("revision", &R::Revision, kOmitEmpty),
                             Member("terminalReason", &R::TerminalReason, kOmitEmpty));
  }
};

// The record under "identity/device-binding/v1". Its stored form also
// knows "pending", which earlier releases wrote and this one never does
// (see binding_store.h).
struct BindingState {
  int64_t Version = 2;
  std::optional<ActiveBinding> Active;
  uint64_t Generation = 0;

  bool operator==(const BindingState&) const = default;
};

bool validBindingMetadata(const ActiveBinding& b);
// A valid current binding (identity-provider form).
bool validActiveBinding(const ActiveBinding& b);
bool validLegacyBinding(const ActiveBinding& b);
// Active, and a valid current or legacy binding.
bool validResumableBinding(const ActiveBinding& b);

// An installation confirmation (or resume) reply that repeats this binding.
bool validConfirmedBinding(const EnrollmentResponse& response, const ActiveBinding& binding);

// The binding that an approved pairing yields; see the lifecycle for who sets
// Environment and commits it.
base::Result<ActiveBinding> NewActiveBinding(const EnrollmentRequest& request,
                                             const EnrollmentResponse& response, base::Time now);

// The binding's JSON object in declared order, empty optional members left
// out.
std::string EncodeActiveBinding(const ActiveBinding& b);
// {"version":2,"active":...,"generation":n}, generation left out when 0.
std::string EncodeBindingState(const BindingState& state);

}  // namespace parvel::identity

#endif  // PARVEL_INTERNAL_IDENTITY_BINDING_H_
