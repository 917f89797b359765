// The connectors' bearer credentials: where each lives in the secure store,
// how it is read, moved off its legacy key and deleted, and the
// constant-time check of a presented bearer against all three.
//
// Every read, load, delete and verification takes one lock for the whole
// service, so a verification never sees a credential half moved or half
// deleted. Storing a new credential is the connectors' plain Put and does
// not take it. All functions are thread-safe.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_CREDENTIALS_H_
#define PARVEL_INTERNAL_OTELRECEIVER_CREDENTIALS_H_

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/platform/secure_store.h"

namespace parvel::otelreceiver {

inline constexpr std::string_view kCodex = "codex";
inline constexpr std::string_view kClaudeCode = "claude_code";
inline constexpr std::string_view kGitHubCopilot = "github_copilot";

struct CredentialReference {
  std::string_view connector_id;
  std::string_view reference;  // the current secure-store key
  std::string_view legacy;     // the key of earlier installations
};

// In verification order: the first connector whose credential matches wins.
inline constexpr std::array<CredentialReference, 3> kCredentialRefs{{
    {kCodex, "parvel/otel/codex/bearer", "parvel.otel.credential.codex"},
    {kClaudeCode, "parvel/otel/claude_code/bearer", "parvel.otel.credential.claude_code"},
    {kGitHubCopilot, "parvel/otel/github_copilot/bearer", "parvel.otel.credential.github_copilot"},
}};

// The current key of a connector's credential, or "" for an unknown one.
std::string_view CredentialRef(std::string_view connector_id);

// The stored credential, from the current key or else the legacy key, left
// where it is. An unknown connector or no store: ErrSecureValueNotFound;
// store errors pass through unchanged. An empty value under the current key
// is returned as it is.
base::Result<base::SecretBytes> ReadCredential(const base::Context& ctx,
                                               platform::SecureStore* store,
                                               std::string_view connector_id);
// The same, but a credential found only under the legacy key is moved to
// the current key (best effort; the value is returned either way).
base::Result<base::SecretBytes> LoadCredential(const base::Context& ctx,
                                               platform::SecureStore* store,
                                               std::string_view connector_id);
// Removes the credential under both keys. Nothing stored is a success; the
// errors of both keys are combined, each still recognisable with base::Is.
base::Status DeleteCredential(const base::Context& ctx, platform::SecureStore* store,
                              std::string_view connector_id);

// Which connector a presented bearer token belongs to.
class TokenVerifier {
 public:
  virtual ~TokenVerifier() = default;
  // The connector whose credential equals token, or none.
  virtual std::optional<std::string> Verify(const base::Context& ctx, std::string_view token) = 0;
};

// Whether a connector has a credential of its own; source routing asks it
// before it moves data to another connector.
class CredentialChecker {
 public:
  virtual ~CredentialChecker() = default;
  virtual bool HasCredential(const base::Context& ctx, std::string_view connector_id) = 0;
};

// The verifier over the service's secure store.
//
// When the store offers change stamps, the values it read are kept with the
// stamp taken before each read, and a key is read again only once its stamp
// differs: a rotated or deleted credential is never trusted stale, and a
// refused bearer costs a few file-status calls instead of file reads.
class SecureTokenVerifier final : public TokenVerifier, public CredentialChecker {
 public:
  explicit SecureTokenVerifier(std::shared_ptr<platform::SecureStore> store);
  ~SecureTokenVerifier() override;

  // Compares token with every stored credential, in time that depends
  // neither on where they differ nor on their lengths; the first match in
  // table order wins, and a legacy credential that matches moves to its
  // current key. No store, an empty token, or a credential that cannot be
  // read or is empty: no match for that row.
  std::optional<std::string> Verify(const base::Context& ctx, std::string_view token) override;
  // ReadCredential succeeds with a non-empty value.
  bool HasCredential(const base::Context& ctx, std::string_view connector_id) override;

 private:
  struct Cached {
    std::string stamp;
    std::optional<base::SecretBytes> value;  // none: the key holds nothing
  };
  class CachingStore;
  class Pass;

  std::shared_ptr<platform::SecureStore> store_;
  std::unique_ptr<CachingStore> cache_;  // used under the credential lock
};

std::unique_ptr<SecureTokenVerifier> NewSecureTokenVerifier(
    std::shared_ptr<platform::SecureStore> store);

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_CREDENTIALS_H_
