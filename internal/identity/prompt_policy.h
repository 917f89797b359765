// The prompt reporting policy: a short-lived signed token from the control
// plane that says whether prompt content may be captured, and for which
// project. The device authorization keeps the current one and the capture
// windows derived from it (see DeviceAuthorization's prompt operations).
//
// The token's signature is not verified here: the service holds no key of
// the issuer and passes the token on unchanged with each prompt upload. Its
// form and claims are checked against the binding. All functions here are
// pure and thread-safe.
#ifndef PARVEL_INTERNAL_IDENTITY_PROMPT_POLICY_H_
#define PARVEL_INTERNAL_IDENTITY_PROMPT_POLICY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time_text.h"
#include "internal/identity/binding.h"

namespace parvel::identity {

inline constexpr size_t kMaxPolicyTokenChars = 8192;
// Capture windows kept for one scope and revision.
inline constexpr size_t kMaxCaptureWindows = 8;

struct PromptPolicy {
  int64_t Version = 0;
  std::string Audience;
  std::string InstallationID;
  std::string DeviceID;
  std::string OrganizationID;
  std::string UserID;
  bool Available = false;
  bool Enabled = false;
  std::optional<std::string> ProjectID;
  int64_t Revision = 0;
  int64_t IssuedAt = 0;   // Unix milliseconds
  int64_t ExpiresAt = 0;  // Unix milliseconds
  // The token text; empty for "no policy".
  std::string Compact;

  bool operator==(const PromptPolicy&) const = default;

  // The token's claims; "projectId" is present and null for no project.
  static constexpr auto JsonMembers() {
    using base::Member;
    using R = PromptPolicy;
    return base::MemberTable(Member("version", &R::Version),
                             Member("audience", &R::Audience),
                             Member("installationId", &R::InstallationID),
                             Member("deviceId", &R::DeviceID),
                             Member("auth0OrganizationId", &R::OrganizationID),
                             Member("auth0UserId", &R::UserID),
                             Member("available", &R::Available),
                             Member("enabled", &R::Enabled),
                             Member("projectId", &R::ProjectID),
                             Member("revision", &R::Revision),
                             Member("issuedAt", &R::IssuedAt),
                             Member("expiresAt", &R::ExpiresAt));
  }
};

// Same installation, and both carry the same project.
bool SameScope(const PromptPolicy& a, const PromptPolicy& b);

// The enabled policies of one scope and revision, newest first.
struct PromptCapturePolicies {
  std::vector<PromptPolicy> policies;

  // The newest window with IssuedAt <= capture_ms < ExpiresAt, or an empty
  // policy.
  PromptPolicy At(int64_t capture_ms) const;
  bool operator==(const PromptCapturePolicies&) const = default;
};

// Checks a policy token at now against binding; every refusal is
// ErrPromptPolicy. The upload transport also calls it with now set to a
// prompt's capture time, to check the token stored with it.
base::Result<PromptPolicy> ParsePromptPolicy(std::string_view token, base::Time now,
                                             const ActiveBinding& binding);

// Unix milliseconds of t (rounded down).
int64_t UnixMillis(base::Time t);

// The three segments of a compact JWS, each decoded: refuses more than
// max_chars, any other number of segments, and a segment that is empty,
// padded or not written canonically; the signature must be 64 bytes. Shared
// with the ingest grant.
struct CompactJWS {
  std::string header;
  std::string payload;
  std::string signature;
};
std::optional<CompactJWS> SplitCompactJWS(std::string_view token, size_t max_chars);

// The key id of a compact JWS header that holds exactly "alg" = "EdDSA",
// "kid" (1 to 100 code points of UTF-8) and "typ" = type; nothing otherwise.
std::optional<std::string> CompactJWSKeyID(std::string_view header, std::string_view type);

// Writes the runtime debug trace line of a refused prompt policy; write
// failures are ignored.
void writePromptPolicyFailureDiagnostic();

}  // namespace parvel::identity

#endif  // PARVEL_INTERNAL_IDENTITY_PROMPT_POLICY_H_
