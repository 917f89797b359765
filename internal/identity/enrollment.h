// The records the device exchanges with the control plane when it pairs,
// how they are built and proved, the checks every party applies to them, and
// the strict JSON decoding of the control plane's replies.
//
// Builders and decoders refuse with errPairingRequest (or a JSON parser's
// own error); the valid* checks return false and never fail otherwise. All
// functions are pure and thread-safe.
#ifndef PARVEL_INTERNAL_IDENTITY_ENROLLMENT_H_
#define PARVEL_INTERNAL_IDENTITY_ENROLLMENT_H_

#include <boost/json/value.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/secret.h"

namespace parvel::identity {

// Operating systems the enrollment system may report. "linux" is this
// build's own.
inline constexpr std::string_view kOperatingSystemMacOS = "macos";
inline constexpr std::string_view kOperatingSystemWindows = "windows";
inline constexpr std::string_view kOperatingSystemLinux = "linux";

inline constexpr std::string_view kCreateProofPrefix = "parvel-device-pairing-create-v1";
inline constexpr std::string_view kClaimProofPrefix = "parvel-device-pairing-claim-v1";

struct EnrollmentPublicKey {
  std::string Algorithm;  // "Ed25519"
  std::string Format;     // "spki-der"
  std::string Value;      // standard base64 of the SPKI DER
  bool operator==(const EnrollmentPublicKey&) const = default;

  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("algorithm", &EnrollmentPublicKey::Algorithm),
                             base::Member("format", &EnrollmentPublicKey::Format),
                             base::Member("value", &EnrollmentPublicKey::Value));
  }
};

struct EnrollmentProof {
  std::string Algorithm;  // "Ed25519"
  std::string Value;      // standard base64 of the signature
  bool operator==(const EnrollmentProof&) const = default;

  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("algorithm", &EnrollmentProof::Algorithm),
                             base::Member("value", &EnrollmentProof::Value));
  }
};

struct EnrollmentSystem {
  std::string OperatingSystem;
  std::string OperatingSystemVersion;
  std::string OperatingSystemBuild;
  std::string Architecture;
  std::string ModelIdentifier;
  bool operator==(const EnrollmentSystem&) const = default;

  static constexpr auto JsonMembers() {
    using base::Member;
    using R = EnrollmentSystem;
    return base::MemberTable(Member("operatingSystem", &R::OperatingSystem),
                             Member("operatingSystemVersion", &R::OperatingSystemVersion),
                             Member("operatingSystemBuild", &R::OperatingSystemBuild),
                             Member("architecture", &R::Architecture),
                             Member("modelIdentifier", &R::ModelIdentifier));
  }
};

// The body of a pairing create.
struct EnrollmentRequest {
  uint64_t bindingGeneration = 0;  // never serialised
  std::string IdempotencyKey;      // never serialised; sent as a header
  std::string DeviceID;
  EnrollmentPublicKey PublicKey;
  EnrollmentProof Proof;
  std::string DaemonVersion;
  EnrollmentSystem System;

  // The fingerprint of the request's public key, or empty when its value is
  // not strict base64.
  std::string keyFingerprint() const;
  // The JSON body, every key written, in declared order.
  std::string ToJSON() const;

  static constexpr auto JsonMembers() {
    using base::Member;
    using R = EnrollmentRequest;
    return base::MemberTable(Member("deviceId", &R::DeviceID),
                             Member("publicKey", &R::PublicKey),
                             Member("proof", &R::Proof),
                             Member("daemonVersion", &R::DaemonVersion),
                             Member("system", &R::System));
  }
};

struct EnrollmentInstallation {
  std::string ID;
  std::string DeviceID;
  std::string Status;
  std::string EnrolledAt;
  std::string KeyFingerprint;
  bool operator==(const EnrollmentInstallation&) const = default;

  static constexpr auto JsonMembers() {
    using base::Member;
    using R = EnrollmentInstallation;
    return base::MemberTable(Member("id", &R::ID),
                             Member("deviceId", &R::DeviceID),
                             Member("status", &R::Status),
                             Member("enrolledAt", &R::EnrolledAt),
                             Member("keyFingerprint", &R::KeyFingerprint));
  }
};

// Read by its own rule wherever it appears (DecodeEnrollmentIdentity).
struct EnrollmentIdentity {
  std::string Auth0OrganizationID;
  std::string Auth0UserID;
  std::string OrganizationName;
  std::string UserDisplayName;  // optional
  bool operator==(const EnrollmentIdentity&) const = default;

  static constexpr auto JsonMembers() {
    using base::Member;
    using R = EnrollmentIdentity;
    return base::MemberTable(Member("auth0OrganizationId", &R::Auth0OrganizationID),
                             Member("auth0UserId", &R::Auth0UserID),
                             Member("organizationName", &R::OrganizationName),
                             Member("userDisplayName", &R::UserDisplayName, base::kOmitEmpty));
  }
};

// The form of an identity member: written by its table, read by
// DecodeEnrollmentIdentity.
struct EnrollmentIdentityForm {
  static void Write(base::JsonWriter& w, const EnrollmentIdentity& v) { base::WriteJson(w, v); }
  static base::Status Read(const boost::json::value& in, EnrollmentIdentity& out,
                           const base::JsonReadRules& rules);
  static bool Empty(const EnrollmentIdentity&) { return false; }
};

// The binding the control plane returns.
struct EnrollmentResponse {
  EnrollmentInstallation Installation;
  EnrollmentIdentity Identity;
  bool operator==(const EnrollmentResponse&) const = default;

  static constexpr auto JsonMembers() {
    return base::MemberTable(
        base::Member("installation", &EnrollmentResponse::Installation),
        base::Member("identity", &EnrollmentResponse::Identity, EnrollmentIdentityForm{}));
  }
};

// Reply of a pairing create.
struct PairingCreateReply {
  std::string PairingID;
  std::string UserCode;
  std::string PollingSecret;
  std::string VerificationURI;
  std::string ExpiresAt;
  int64_t IntervalSeconds = 0;

  static constexpr auto JsonMembers() {
    using base::Member;
    using R = PairingCreateReply;
    return base::MemberTable(Member("pairingId", &R::PairingID),
                             Member("userCode", &R::UserCode),
                             Member("pollingSecret", &R::PollingSecret),
                             Member("verificationUri", &R::VerificationURI),
                             Member("expiresAt", &R::ExpiresAt),
                             Member("intervalSeconds", &R::IntervalSeconds));
  }
};

// Reply of a claim or cancel.
struct PairingClaimReply {
  std::string State;
  int64_t IntervalSeconds = 0;
  std::optional<EnrollmentResponse> Binding;

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::Member;
    using R = PairingClaimReply;
    return base::MemberTable(Member("state", &R::State),
                             Member("intervalSeconds", &R::IntervalSeconds, kOmitEmpty),
                             Member("binding", &R::Binding, kOmitEmpty));
  }
};

// Builds the create body and its proof. The device identifier is trimmed
// and upper-cased, the idempotency key and version trimmed.
base::Result<EnrollmentRequest> NewPairingRequest(std::string_view device_id,
                                                  std::string_view idempotency_key,
                                                  const base::SecretBytes& device_key,
                                                  std::string_view daemon_version,
                                                  const EnrollmentSystem& system);

// The exact texts the proofs sign.
std::string createProofMessage(std::string_view device_id, std::string_view idempotency_key);
base::SecretBytes claimProofMessage(std::string_view pairing_id, std::string_view polling_secret);

// Standard base64 of the Ed25519 signature of the claim proof message.
base::Result<std::string> pairingClaimProof(std::string_view pairing_id,
                                            std::string_view polling_secret,
                                            const base::SecretBytes& device_key);

bool validPairingRequest(const EnrollmentRequest& request);
bool validEnrollmentResponse(const EnrollmentResponse& response, const EnrollmentRequest& request);
bool validEnrollmentIdentity(const EnrollmentIdentity& identity);
bool validOrganizationName(std::string_view name);
bool validEnrollmentSystem(const EnrollmentSystem& system);
bool validPollingSecret(std::string_view secret);
bool validVerificationURI(std::string_view text);
bool safeEnrollmentScheme(boost::urls::url_view url);
// Both texts parse as RFC 3339 and denote the same instant.
bool sameEnrollmentTime(std::string_view a, std::string_view b);

// The strict decode with errPairingRequest as its refusal.
base::Result<boost::json::value> decodeStrictJSON(std::string_view bytes);
// The exact-member rule over names, then the strict decode.
base::Result<boost::json::value> DecodeExactJSON(std::string_view bytes,
                                                 std::span<const std::string_view> names);
inline base::Result<boost::json::value> DecodeExactJSON(
    std::string_view bytes, std::initializer_list<std::string_view> names) {
  return DecodeExactJSON(bytes, std::span<const std::string_view>(names.begin(), names.size()));
}

// Record decoders over a strictly decoded value (member names matched
// without regard to letter case, unknown members refused).
base::Result<EnrollmentIdentity> DecodeEnrollmentIdentity(const boost::json::value& v);
base::Result<EnrollmentResponse> DecodeEnrollmentResponse(const boost::json::value& v);
base::Result<PairingCreateReply> DecodePairingCreateReply(std::string_view bytes);
base::Result<PairingClaimReply> DecodePairingClaimReply(std::string_view bytes);

}  // namespace parvel::identity

#endif  // PARVEL_INTERNAL_IDENTITY_ENROLLMENT_H_
