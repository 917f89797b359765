// The ingest grant: a token accepted keeps every claim the grant rules
// promise, above all a lifetime of at most 60 s that ends after now. Byte 0
// picks the form: even, the rest is the payload JSON of an otherwise
// well-formed token; odd, the rest is the whole token text.
#include "fuzz/identity_fixture.h"
#include "fuzz/replay.h"
#include "internal/identity/ingest_grant.h"
#include "internal/identity/text_rules.h"

using namespace parvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string token = fuzz::FixtureToken(data, size, "parvel-ingest-grant+jws");
  const base::Time now = fuzz::FixtureNow();
  const identity::ActiveBinding binding = fuzz::FixtureBinding();
  auto grant = identity::ParseIngestGrant(token, now, binding, fuzz::FixtureAuthorization());
  if (!grant) {
    PARVEL_FUZZ_CHECK(base::Is(grant.error(), identity::ErrIngestGrant));
    return 0;
  }
  const __int128 issued = grant->issuedAt.time_since_epoch().count();
  const __int128 expires = grant->ExpiresAt.time_since_epoch().count();
  const __int128 at = now.time_since_epoch().count();
  PARVEL_FUZZ_CHECK(issued < expires && expires - issued <= 60'000'000'000);
  PARVEL_FUZZ_CHECK(expires > at && issued <= at + 5'000'000'000);
  PARVEL_FUZZ_CHECK(grant->Compact == token);
  PARVEL_FUZZ_CHECK(grant->installationID == identity::ASCIILower(binding.InstallationID));
  PARVEL_FUZZ_CHECK(grant->deviceID == identity::ASCIILower(binding.DeviceID));
  PARVEL_FUZZ_CHECK(grant->organizationID == binding.Auth0OrganizationID &&
                    grant->userID == binding.Auth0UserID);
  PARVEL_FUZZ_CHECK(grant->fingerprint == binding.KeyFingerprint && grant->revision == 2);
  return 0;
}
