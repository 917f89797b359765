/*
 * Tests ParseIngestGrant by changing one claim or one piece of the token at a time, and then tests
 * how the device authorization handles a grant it holds. Each table case builds a valid grant for
 * a keyed binding at T0, applies its edit, and expects either a parsed grant or ErrIngestGrant.
 * TokenShape does the same for segment count, base64 form, length limits, and the exact header and
 * payload members. The last two tests take a connected device through policy syncs, upload
 * contexts, refusals, clock moves and a sign-out, and check which uploads are cancelled and when
 * the held grant stops being usable.
 */
#include "internal/identity/ingest_grant.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/identity/pairing_testing.h"

namespace parvel::identity {
namespace {

// Revision 2 matches the default grant claims; the case "revision one less" sets 1 and is refused.
Authorization GrantAuthorization() { return ActiveAuthorization(T0(), 2); }

TEST(ParseIngestGrantTest, ClaimsAndForm) {
  const KeyedBinding kb = MakeKeyedBinding();
  const base::Time now = T0();
  struct Case {
    const char* name;
    std::function<void(GrantClaims&)> edit;
    bool ok;
  };
  // Builds an edit that places issuedAt at now+ahead and expiresAt one lifetime later. For
  // example, issued(4s, 30s) gives now+4 s to now+34 s.
  auto issued = [&](std::chrono::nanoseconds ahead, std::chrono::nanoseconds lifetime) {
    return [=](GrantClaims& g) {
      g.issued_at = base::FormatRecordTime(now + ahead);
      g.expires_at = base::FormatRecordTime(now + ahead + lifetime);
    };
  };
  // Cases come in pairs on each side of a limit: 60 s against 60.001 s of lifetime, and 4 s
  // against 6 s ahead for the 5 s allowance. Expiry equal to now is refused because expiry must be
  // strictly later.
  const Case cases[] = {
      {"as issued", [](GrantClaims&) {}, true},
      {"lifetime exactly 60 s", issued(0s, 60s), true},
      {"lifetime 60.001 s", issued(0s, 60001ms), false},
      {"issued 4 s ahead", issued(4s, 30s), true},
      {"issued 6 s ahead", issued(6s, 30s), false},
      {"expires now", issued(-30s, 30s), false},
      {"expires before issued", [&](GrantClaims& g) { g.expires_at = base::FormatRecordTime(now - 1s); }, false},
      // 584 years apart: the difference does not fit a nanosecond count.
      {"lifetime past the nanosecond range",
       [](GrantClaims& g) {
         g.issued_at = "1678-01-01T00:00:00Z";
         g.expires_at = "2262-01-01T00:00:00Z";
       },
       false},
      {"upper-case installation id", [](GrantClaims& g) { g.installation_id = ASCIIUpper(g.installation_id); }, false},
      {"upper-case device id", [](GrantClaims& g) { g.device_id = ASCIIUpper(g.device_id); }, false},
      {"other installation", [](GrantClaims& g) { g.installation_id = kOtherInstallationID; }, false},
      {"key id differs from kid", [](GrantClaims& g) { g.key_id = "k2"; }, false},
      {"prompt audience", [](GrantClaims& g) { g.audience = "parvel-prompt-reporting"; }, false},
      {"state revoked", [](GrantClaims& g) { g.state = "revoked"; }, false},
      {"revision 0", [](GrantClaims& g) { g.revision = 0; }, false},
      {"revision one less", [](GrantClaims& g) { g.revision = 1; }, false},
      {"version 2", [](GrantClaims& g) { g.version = 2; }, false},
      {"algorithm", [](GrantClaims& g) { g.algorithm = "RS256"; }, false},
      {"other organization", [](GrantClaims& g) { g.organization_id = "org_999"; }, false},
      {"user of 256 characters", [](GrantClaims& g) { g.user_id = std::string(256, 'u'); }, false},
      {"fingerprint of another key",
       [](GrantClaims& g) { g.fingerprint = "sha256:" + std::string(64, 'b'); }, false},
      {"spki of another key", [](GrantClaims& g) { g.spki = MakeKeyedBinding().spki_base64; }, false},
      {"spki without its header", [](GrantClaims& g) { g.spki = base::Base64Encode(std::string(44, 'x')); }, false},
      {"four fractional digits",
       [&](GrantClaims& g) { g.issued_at = "2026-12-14T10:00:00.0001Z"; }, false},
      {"three fractional digits",
       [&](GrantClaims& g) { g.issued_at = "2026-12-14T10:00:00.001Z"; }, true},
      {"offset hour 24", [&](GrantClaims& g) { g.issued_at = "2026-12-15T10:00:00+24:00"; }, false},
      {"numeric offset", [&](GrantClaims& g) { g.issued_at = "2026-12-14T11:00:00+01:00"; }, true},
      {"typ of the prompt policy", [](GrantClaims& g) { g.typ = "parvel-prompt-policy+jws"; }, false},
      {"kid of 101 characters", [](GrantClaims& g) { g.kid = g.key_id = std::string(101, 'k'); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh valid claims, so one edit never carries into the next case.
    GrantClaims claims(kb, now);
    c.edit(claims);
    auto parsed = ParseIngestGrant(claims.Token(), now, kb.binding, GrantAuthorization());
    EXPECT_EQ(parsed.has_value(), c.ok);
    if (!parsed) {
      // Whichever check fails, the error must be ErrIngestGrant.
      EXPECT_TRUE(base::Is(parsed.error(), ErrIngestGrant));
    }
  }

  // The default grant lives 30 s, and its installation ID is the binding's ID in lower case.
  auto ok = ParseIngestGrant(GrantClaims(kb, now).Token(), now, kb.binding, GrantAuthorization());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ExpiresAt, now + 30s);
  EXPECT_EQ(ok->installationID, ASCIILower(kInstallationID));
  EXPECT_EQ(ok->revision, 2);
}

TEST(ParseIngestGrantTest, TokenShape) {
  const KeyedBinding kb = MakeKeyedBinding();
  const GrantClaims claims(kb, T0());
  // The pieces are assembled by hand so each segment can be broken on its own. A 64-byte signature
  // passes, while 63 or 65 bytes fail.
  const std::string header = B64URL(JoseHeader("parvel-ingest-grant+jws"));
  const std::string payload = B64URL(claims.Payload());
  const std::string sig = B64URL(std::string(64, 's'));
  auto parse = [&](const std::string& token) {
    return ParseIngestGrant(token, T0(), kb.binding, GrantAuthorization()).has_value();
  };
  // The unbroken token must pass, so each failure below comes from its single change.
  EXPECT_TRUE(parse(header + "." + payload + "." + sig));
  EXPECT_FALSE(parse(header + "." + payload));
  EXPECT_FALSE(parse(header + "." + payload + "." + sig + "." + sig));
  EXPECT_FALSE(parse(header + "." + payload + "." + sig + "="));     // padded
  EXPECT_FALSE(parse(header + "." + payload + ".." + sig));          // empty segment
  EXPECT_FALSE(parse(header + "." + payload + "." + B64URL(std::string(63, 's'))));
  EXPECT_FALSE(parse(header + "." + payload + "." + B64URL(std::string(65, 's'))));
  // A segment with non-zero trailing bits decodes to the same bytes but is
  // not canonical.
  std::string odd = B64URL(std::string(64, 's'));
  // The last byte 's' leaves two bits, padded with four zero bits, which encode as 'w' (48). 'x'
  // (49) sets one of those trailing bits.
  ASSERT_EQ(odd.back(), 'w');
  odd.back() = 'x';
  EXPECT_FALSE(parse(header + "." + payload + "." + odd));
  // Over 8192 characters: padded out with a long kid the claims repeat.
  GrantClaims big(kb, T0());
  // A 100-character kid, repeated as keyId, is still accepted; the table's 101-character kid is
  // refused.
  big.kid = big.key_id = std::string(100, 'k');
  EXPECT_TRUE(parse(big.Token()));
  // One character past kMaxGrantTokenChars.
  EXPECT_FALSE(parse(std::string(8193, 'a')));

  // Header members: exactly alg, kid and typ.
  const std::string extra = B64URL(R"({"alg":"EdDSA","kid":"k1","typ":"parvel-ingest-grant+jws","x":1})");
  EXPECT_FALSE(parse(extra + "." + payload + "." + sig));
  // Only the header's alg differs here, and the token is refused.
  EXPECT_FALSE(parse(B64URL(JoseHeader("parvel-ingest-grant+jws", "ES256")) + "." + payload + "." + sig));
  // Payload members: an extra or a null one.
  std::string with_extra = claims.Payload();
  // Inserted just after the opening brace, so the payload stays valid JSON with one unknown
  // member.
  with_extra.insert(1, R"("extra":1,)");
  EXPECT_FALSE(parse(header + "." + B64URL(with_extra) + "." + sig));
  std::string with_null = claims.Payload();
  // 16 is the length of "state":"active" including its quotes.
  with_null.replace(with_null.find(R"("state":"active")"), 16, R"("state":null)");
  EXPECT_FALSE(parse(header + "." + B64URL(with_null) + "." + sig));
}

TEST(IngestGrantTest, UseContextAndRefusal) {
  ConnectedDevice dev;
  const DeviceRequest request = dev.Request();
  // ConnectedDevice starts out holding a usable grant, dev.grant.
  auto [held, usable] = dev.da->IngestGrant(request);
  ASSERT_TRUE(usable);
  EXPECT_EQ(held.Compact, dev.grant);

  // The upload context ends at the earlier of the grant's expiry (30 s) and
  // the authorization's valid-until time (here 10 s).
  PolicySync sync;
  sync.Authorization = ActiveAuthorization(dev.env.clock.Now(), 2, 10s);
  sync.IngestAdmissionGrant = GrantClaims(dev.kb, dev.env.clock.Now(), 20s).Token();
  // Applying the sync replaces the held grant with the new token.
  ASSERT_TRUE(dev.da->ApplyPolicy(base::Context::Background(), request, sync));
  auto upload = dev.da->IngestContext(base::Context::Background(), request);
  ASSERT_TRUE(upload);
  ASSERT_TRUE(upload->context.Deadline());
  // Measured on the real clock, because the context timer runs in real time; the range (9 s, 10 s]
  // allows for the time already spent.
  const auto left = *upload->context.Deadline() - base::Context::Clock::now();
  EXPECT_GT(left, 9s);
  EXPECT_LE(left, 10s);
  EXPECT_EQ(upload->grant.Compact, sync.IngestAdmissionGrant);

  // A refusal of an older token leaves the newer one and its upload alone.
  dev.da->RejectIngestGrant(request, dev.grant);
  EXPECT_TRUE(dev.da->IngestGrant(request).second);
  EXPECT_FALSE(upload->context.Done());
  // Refusing the held token drops it and ends its uploads.
  dev.da->RejectIngestGrant(request, sync.IngestAdmissionGrant);
  EXPECT_FALSE(dev.da->IngestGrant(request).second);
  // The held upload was cancelled through its entry in grant_sends_.
  EXPECT_TRUE(upload->context.Done());
  EXPECT_TRUE(base::Is(dev.da->IngestContext(base::Context::Background(), request).error(), ErrIngestGrant));
  // Releasing the lease after its context was cancelled must still work.
  upload->release.Release();
}

TEST(IngestGrantTest, ReplacedOrExpiredGrantEndsUploads) {
  ConnectedDevice dev;
  const DeviceRequest request = dev.Request();
  auto first = dev.da->IngestContext(base::Context::Background(), request);
  ASSERT_TRUE(first);
  // The same token again keeps the upload; a new one cancels it.
  ASSERT_TRUE(dev.Sync({}));
  EXPECT_FALSE(first->context.Done());
  dev.env.clock.Advance(1s);
  // One second later the new grant has a different issuedAt, so its token differs from the held
  // one.
  ASSERT_TRUE(dev.Sync({}, GrantClaims(dev.kb, dev.env.clock.Now()).Token()));
  EXPECT_TRUE(first->context.Done());

  // Past its expiry a held grant is not usable.
  dev.env.clock.Advance(30s);
  EXPECT_FALSE(dev.da->IngestGrant(request).second);
  // A stale request (after a sign-out) gets nothing either.
  dev.env.clock.Advance(-30s);
  ASSERT_TRUE(dev.da->IngestGrant(request).second);
  // Sign-out raises the epoch and clears the authorization, so the earlier request no longer
  // qualifies.
  ASSERT_TRUE(dev.da->SignOut(base::Context::Background()));
  EXPECT_FALSE(dev.da->IngestGrant(request).second);
  EXPECT_FALSE(dev.da->IngestContext(base::Context::Background(), request).has_value());
}

}  // namespace
}  // namespace parvel::identity
