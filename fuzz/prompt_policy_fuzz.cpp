// The prompt policy: a token accepted keeps the policy rules (a lifetime of
// at most 60,000 ms ending after now, an enabled policy names a project and
// is available, the identifiers are the binding's). Byte 0 picks the form
// as in the ingest grant harness.
#include "fuzz/identity_fixture.h"
#include "fuzz/replay.h"
#include "internal/identity/prompt_policy.h"
#include "internal/identity/text_rules.h"

using namespace parvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string token = fuzz::FixtureToken(data, size, "parvel-prompt-policy+jws");
  const base::Time now = fuzz::FixtureNow();
  const identity::ActiveBinding binding = fuzz::FixtureBinding();
  auto policy = identity::ParsePromptPolicy(token, now, binding);
  if (!policy) {
    PARVEL_FUZZ_CHECK(base::Is(policy.error(), identity::ErrPromptPolicy));
    return 0;
  }
  const int64_t now_ms = identity::UnixMillis(now);
  PARVEL_FUZZ_CHECK(policy->IssuedAt >= 1 && policy->IssuedAt < policy->ExpiresAt);
  PARVEL_FUZZ_CHECK(policy->ExpiresAt - policy->IssuedAt <= 60000);
  PARVEL_FUZZ_CHECK(policy->ExpiresAt > now_ms && policy->IssuedAt <= now_ms + 5000);
  PARVEL_FUZZ_CHECK(!policy->Enabled || (policy->Available && policy->ProjectID));
  PARVEL_FUZZ_CHECK(policy->Revision >= 0 && policy->Version == 1);
  PARVEL_FUZZ_CHECK(policy->InstallationID == identity::ASCIILower(binding.InstallationID));
  PARVEL_FUZZ_CHECK(policy->Compact == token);
  // The capture windows pick this policy inside its lifetime only.
  identity::PromptCapturePolicies windows;
  windows.policies.push_back(*policy);
  PARVEL_FUZZ_CHECK(windows.At(policy->IssuedAt).Compact == token);
  PARVEL_FUZZ_CHECK(windows.At(policy->ExpiresAt).Compact.empty());
  return 0;
}
