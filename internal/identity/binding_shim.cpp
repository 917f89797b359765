// TEMPORARY stand-ins; see binding_shim.h.
#include "internal/identity/binding_shim.h"

#include <boost/json.hpp>

#include "internal/base/json_writer.h"
#include "internal/base/time_text.h"

namespace parvel::identity {
namespace {

// Accepts hex digits in either case.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Returns an empty string when the key is missing or its value is not a string, so a wrong type is
// judged by the validators as an absent field.
std::string Str(const boost::json::object& o, const char* key) {
  if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return {};
}

// Checks shared by both binding forms; Environment is not examined.
bool CommonValid(const ActiveBinding& b) {
  if (!MatchesUUID(b.InstallationID) || !MatchesUUID(b.DeviceID)) return false;
  // Any lower-case ASCII letter rejects the device ID, so only upper-case hex passes.
  for (char c : b.DeviceID) {
    if (c >= 'a' && c <= 'z') return false;
  }
  // Exactly 71 characters starting with "sha256:", which leaves 64 characters after the prefix;
  // their content is not checked.
  if (b.KeyFingerprint.size() != 71 || b.KeyFingerprint.rfind("sha256:", 0) != 0) return false;
  if (b.Status == "active") {
    if (!b.TerminalReason.empty()) return false;
  } else if (b.Status == "revoked") {
    // A revoked binding needs a positive revision and one of the listed reasons; an active one
    // must carry no reason.
    if (b.Revision <= 0) return false;
    static const char* kReasons[] = {"revoked", "user_inactive", "membership_removed",
                                     "membership_inactive", "organization_inactive"};
    bool ok = false;
    for (auto* r : kReasons) ok = ok || b.TerminalReason == r;
    if (!ok) return false;
  } else {
    return false;
  }
  // Revision must be non-negative and no larger than this bound.
  if (b.Revision < 0 || b.Revision > 9007199254740991) return false;
  if (!base::ParseRFC3339(b.EnrolledAt)) return false;
  if (!b.LastConfirmedAt.empty() && !base::ParseRFC3339(b.LastConfirmedAt)) return false;
  return true;
}

}  // namespace

// The recovery text and retryable flag are discarded; only the reason reaches the wrapped
// ErrPairing, passed as both text arguments.
base::Error NewPairingFailure(std::string reason, std::string recovery, bool retryable) {
  (void)recovery;
  (void)retryable;
  return base::WrapText(ErrPairing, reason, reason);
}

// Expects 36 characters with dashes at offsets 8, 13, 18 and 23 and a hex digit of either case at
// every other offset.
bool MatchesUUID(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !IsHex(t[i])) return false;
  }
  return true;
}

bool validActiveBinding(const ActiveBinding& b) {
  if (!CommonValid(b) || !b.OrganizationID.empty() || !b.MemberID.empty()) return false;
  if (b.Status == "revoked" && b.Auth0OrganizationID.empty() && b.Auth0UserID.empty()) {
    return b.OrganizationName.empty() && b.UserDisplayName.empty();
  }
  // Only emptiness is checked for the identity-provider IDs and the organization name; no length
  // or encoding limits apply.
  return !b.Auth0OrganizationID.empty() && !b.Auth0UserID.empty() && !b.OrganizationName.empty();
}

bool validLegacyBinding(const ActiveBinding& b) {
  return CommonValid(b) && MatchesUUID(b.OrganizationID) && MatchesUUID(b.MemberID) &&
         !b.OrganizationName.empty() && b.Auth0OrganizationID.empty() && b.Auth0UserID.empty() &&
         b.UserDisplayName.empty();
}

bool validConfirmedBinding(const EnrollmentResponse& r, const ActiveBinding& b) {
  // Case-insensitive comparison, one byte at a time, through std::tolower.
  auto ieq = [](std::string_view x, std::string_view y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(x[i])) != std::tolower(static_cast<unsigned char>(y[i])))
        return false;
    }
    return true;
  };
  if (b.Status != "active" || !(validActiveBinding(b) || validLegacyBinding(b))) return false;
  // The reply's identity must have both IDs and an organization name, even when the binding is
  // legacy.
  if (r.Identity.Auth0OrganizationID.empty() || r.Identity.Auth0UserID.empty() ||
      r.Identity.OrganizationName.empty())
    return false;
  if (!MatchesUUID(r.Installation.ID) || !ieq(r.Installation.ID, b.InstallationID) ||
      !ieq(r.Installation.DeviceID, b.DeviceID))
    return false;
  if (r.Installation.Status != "active" || r.Installation.KeyFingerprint != b.KeyFingerprint) return false;
  // For a legacy binding the reply's identity IDs are not compared with the binding.
  if (!validLegacyBinding(b) && (r.Identity.Auth0OrganizationID != b.Auth0OrganizationID ||
                                 r.Identity.Auth0UserID != b.Auth0UserID))
    return false;
  // Times are compared after parsing, not as text; a value that fails to parse on either side
  // rejects the reply.
  auto t1 = base::ParseRFC3339(r.Installation.EnrolledAt);
  auto t2 = base::ParseRFC3339(b.EnrolledAt);
  return t1 && t2 && *t1 == *t2;
}

// Only tests that the bytes parse as a JSON object; no value is returned, and any failure is
// reported as PAIRING_REQUEST_INVALID.
base::Status decodeStrictJSONObject(std::string_view bytes) {
  boost::system::error_code ec;
  auto v = boost::json::parse(bytes, ec);
  if (ec || !v.is_object()) return base::Fail(base::Error("PAIRING_REQUEST_INVALID"));
  return base::Ok();
}

// A missing key gives an empty state with default version 2; any other read failure gives
// ErrBindingState.
base::Result<BindingState> DeviceBindingStore::Load(const base::Context& ctx) const {
  BindingState out;
  auto raw = state_->Get(ctx, "identity/device-binding/v1");
  if (!raw) {
    if (base::Is(raw.error(), ErrStateNotFound)) return out;
    return base::Fail(ErrBindingState);
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(*raw, ec);
  if (ec || !v.is_object()) return base::Fail(ErrBindingState);
  auto& o = v.as_object();
  // A version that is not an int64 is ignored and the default stays in place.
  if (auto* ver = o.if_contains("version"); ver && ver->is_int64()) out.Version = static_cast<int>(ver->as_int64());
  if (auto* g = o.if_contains("generation"); g && g->is_number()) out.Generation = g->to_number<uint64_t>();
  // Unknown members are ignored, and an "active" that is null or not an object leaves Active
  // unset.
  if (auto* a = o.if_contains("active"); a && a->is_object()) {
    auto& ao = a->as_object();
    ActiveBinding b;
    b.InstallationID = Str(ao, "installationId");
    b.DeviceID = Str(ao, "deviceId");
    b.OrganizationID = Str(ao, "organizationId");
    b.OrganizationName = Str(ao, "organizationName");
    b.MemberID = Str(ao, "memberId");
    b.Auth0OrganizationID = Str(ao, "auth0OrganizationId");
    b.Auth0UserID = Str(ao, "auth0UserId");
    b.UserDisplayName = Str(ao, "userDisplayName");
    b.KeyFingerprint = Str(ao, "keyFingerprint");
    b.Status = Str(ao, "status");
    b.EnrolledAt = Str(ao, "enrolledAt");
    b.LastConfirmedAt = Str(ao, "lastConfirmedAt");
    if (auto* r = ao.if_contains("revision"); r && r->is_int64()) b.Revision = r->as_int64();
    b.TerminalReason = Str(ao, "terminalReason");
    // Version 1 records are checked with the legacy rules, and every other version with the
    // current-form rules.
    bool ok = out.Version == 1 ? validLegacyBinding(b) : validActiveBinding(b);
    if (!ok) return base::Fail(ErrBindingState);
    out.Active = b;
  }
  return out;
}

// The record is always written as version 2, and Active must pass the current-form rules, so a
// legacy binding cannot be saved.
base::Status DeviceBindingStore::save(const base::Context& ctx, const BindingState& record) const {
  if (!state_) return base::Fail(ErrBindingState);
  if (record.Active && !validActiveBinding(*record.Active)) return base::Fail(ErrBindingState);
  base::JsonWriter w;
  w.BeginObject().Key("version").Int(2).Key("active");
  if (!record.Active) {
    w.Null();
  } else {
    const auto& b = *record.Active;
    w.BeginObject();
    w.Key("installationId").String(b.InstallationID);
    w.Key("deviceId").String(b.DeviceID);
    // organizationId and memberId are never written, and lastConfirmedAt is written even when
    // empty.
    w.Key("organizationName").String(b.OrganizationName);
    if (!b.Auth0OrganizationID.empty()) w.Key("auth0OrganizationId").String(b.Auth0OrganizationID);
    if (!b.Auth0UserID.empty()) w.Key("auth0UserId").String(b.Auth0UserID);
    if (!b.UserDisplayName.empty()) w.Key("userDisplayName").String(b.UserDisplayName);
    w.Key("keyFingerprint").String(b.KeyFingerprint);
    w.Key("status").String(b.Status);
    w.Key("enrolledAt").String(b.EnrolledAt);
    w.Key("lastConfirmedAt").String(b.LastConfirmedAt);
    if (b.Revision != 0) w.Key("revision").Int(b.Revision);
    if (!b.TerminalReason.empty()) w.Key("terminalReason").String(b.TerminalReason);
    w.EndObject();
  }
  // Generation 0 is omitted, so on reading it comes back as the default 0.
  if (record.Generation != 0) w.Key("generation").Uint(record.Generation);
  w.EndObject();
  return state_->Put(ctx, "identity/device-binding/v1", w.str());
}

}  // namespace parvel::identity
