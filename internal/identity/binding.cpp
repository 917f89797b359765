/*
 * Validates device-binding records and builds a new one from an approved enrollment reply.
 * validBindingMetadata holds the checks common to both record forms. validActiveBinding adds the
 * identity-provider fields, validLegacyBinding adds the organization and member UUIDs, and
 * validResumableBinding accepts either form but only while its status is active.
 * validConfirmedBinding matches a server reply against a stored resumable binding.
 * NewActiveBinding copies a validated reply into a binding that must then pass validActiveBinding
 * itself.
 */
#include "internal/identity/binding.h"

#include <array>

#include "internal/identity/errors.h"
#include "internal/identity/text_rules.h"

namespace parvel::identity {
namespace {

// Largest integer an IEEE double holds exactly, so a revision up to this bound survives a round
// trip through a JSON number.
constexpr uint64_t kMaxRevision = (uint64_t{1} << 53) - 1;

// The only reasons a revoked binding may carry; matching is exact and case-sensitive.
constexpr std::array<std::string_view, 5> kTerminalReasons = {
    "revoked", "user_inactive", "membership_removed", "membership_inactive",
    "organization_inactive"};

bool ParsesAsTime(std::string_view s) { return base::ParseRFC3339(s).has_value(); }

// Invalid UTF-8 fails outright, so the limit counts code points, not bytes.
bool CodePointsAtMost(std::string_view s, size_t max) {
  return ValidUTF8(s) && CodePointCount(s) <= max;
}

bool KnownTerminalReason(std::string_view reason) {
  for (std::string_view r : kTerminalReasons) {
    if (r == reason) return true;
  }
  return false;
}

}  // namespace

// Environment may be empty, since it is stored apart from the binding JSON; when present it must
// be at most 2048 bytes with no leading or trailing space.
bool validBindingMetadata(const ActiveBinding& b) {
  if (!b.Environment.empty() &&
      (b.Environment.size() > 2048 || HasSurroundingSpace(b.Environment))) {
    return false;
  }
  if (!Matches(uuidPattern(), b.InstallationID)) return false;
  // The device ID must already be upper case, so a lower-case ID that matches the UUID pattern is
  // still refused.
  if (!Matches(uuidPattern(), b.DeviceID) || b.DeviceID != ASCIIUpper(b.DeviceID)) return false;
  if (!Matches(fingerprintPattern(), b.KeyFingerprint)) return false;
  // A binding is either active with no reason, or revoked with a positive revision and a known
  // reason; any other status fails.
  bool active = b.Status == kBindingActive && b.TerminalReason.empty();
  bool revoked =
      b.Status == kBindingRevoked && b.Revision > 0 && KnownTerminalReason(b.TerminalReason);
  if (!active && !revoked) return false;
  // A negative revision wraps to a huge unsigned value, e.g. -1 becomes 2^64-1, so this one test
  // refuses negatives as well as oversized values.
  if (static_cast<uint64_t>(b.Revision) > kMaxRevision) return false;
  return ParsesAsTime(b.EnrolledAt) &&
         (b.LastConfirmedAt.empty() || ParsesAsTime(b.LastConfirmedAt));
}

// Legacy organization and member IDs must be absent in the current form.
bool validActiveBinding(const ActiveBinding& b) {
  if (!validBindingMetadata(b) || !b.OrganizationID.empty() || !b.MemberID.empty()) return false;
  // A revoked binding stripped of both identity-provider IDs is valid only if the names are gone
  // too; with just one ID present it falls through and fails below.
  if (b.Status == kBindingRevoked && b.Auth0OrganizationID.empty() && b.Auth0UserID.empty()) {
    return b.OrganizationName.empty() && b.UserDisplayName.empty();
  }
  // Limits are in code points: 50 for the organization ID, 255 for the user ID and 201 for an
  // optional display name.
  return !b.Auth0OrganizationID.empty() && CodePointsAtMost(b.Auth0OrganizationID, 50) &&
         !b.Auth0UserID.empty() && CodePointsAtMost(b.Auth0UserID, 255) &&
         validOrganizationName(b.OrganizationName) &&
         (b.UserDisplayName.empty() || CodePointsAtMost(b.UserDisplayName, 201));
}

// Legacy form: organization and member IDs are UUIDs, the name is 1 to 100 bytes without
// surrounding space, and no identity-provider field is set.
bool validLegacyBinding(const ActiveBinding& b) {
  return validBindingMetadata(b) && Matches(uuidPattern(), b.OrganizationID) &&
         Matches(uuidPattern(), b.MemberID) && !b.OrganizationName.empty() &&
         b.OrganizationName.size() <= 100 && !HasSurroundingSpace(b.OrganizationName) &&
         b.Auth0OrganizationID.empty() && b.Auth0UserID.empty() && b.UserDisplayName.empty();
}

// Revoked bindings are never resumable, whatever their form.
bool validResumableBinding(const ActiveBinding& b) {
  return b.Status == kBindingActive && (validActiveBinding(b) || validLegacyBinding(b));
}

bool validConfirmedBinding(const EnrollmentResponse& response, const ActiveBinding& binding) {
  const EnrollmentInstallation& in = response.Installation;
  if (!validEnrollmentIdentity(response.Identity) || !validResumableBinding(binding)) {
    return false;
  }
  // IDs are compared ignoring ASCII case, because the stored device ID is upper-cased while the
  // reply may use any case.
  if (!Matches(uuidPattern(), in.ID) || !EqualFoldASCII(in.ID, binding.InstallationID) ||
      !EqualFoldASCII(in.DeviceID, binding.DeviceID)) {
    return false;
  }
  if (in.Status != kBindingActive || in.KeyFingerprint != binding.KeyFingerprint) return false;
  // Legacy bindings carry no identity-provider IDs, so only current-form bindings must repeat the
  // reply's organization and user exactly.
  if (!validLegacyBinding(binding) &&
      (response.Identity.Auth0OrganizationID != binding.Auth0OrganizationID ||
       response.Identity.Auth0UserID != binding.Auth0UserID)) {
    return false;
  }
  // Enrollment times are compared through sameEnrollmentTime rather than as raw strings.
  return sameEnrollmentTime(in.EnrolledAt, binding.EnrolledAt);
}

// Environment is left empty here, and Revision and TerminalReason keep their defaults.
base::Result<ActiveBinding> NewActiveBinding(const EnrollmentRequest& request,
                                             const EnrollmentResponse& response, base::Time now) {
  if (!validEnrollmentResponse(response, request)) return base::Fail(ErrBindingState);
  ActiveBinding b;
  b.InstallationID = response.Installation.ID;
  // Upper-casing here satisfies the upper-case rule in validBindingMetadata whatever case the
  // server used.
  b.DeviceID = ASCIIUpper(response.Installation.DeviceID);
  b.KeyFingerprint = response.Installation.KeyFingerprint;
  b.Status = response.Installation.Status;
  b.EnrolledAt = response.Installation.EnrolledAt;
  b.Auth0OrganizationID = response.Identity.Auth0OrganizationID;
  b.Auth0UserID = response.Identity.Auth0UserID;
  b.OrganizationName = response.Identity.OrganizationName;
  b.UserDisplayName = response.Identity.UserDisplayName;
  // Each new binding starts confirmed at the moment it was created.
  b.LastConfirmedAt = base::FormatRecordTime(now);
  // A reply whose installation status is "revoked" yields revision 0 and no reason, so the
  // metadata check refuses it here.
  if (!validActiveBinding(b)) return base::Fail(ErrBindingState);
  return b;
}

// Environment is not in the member table, so it never appears in this JSON.
std::string EncodeActiveBinding(const ActiveBinding& b) { return base::ToJson(b); }

}  // namespace parvel::identity
