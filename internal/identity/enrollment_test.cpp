/*
 * Exercises the enrollment builders, validators and decoders: building a signed pairing request
 * from a device key and checking it field by field, signing claim proofs, and checking polling
 * secrets, enrollment responses, identities, verification URIs and enrollment URL schemes. It also
 * covers decoding strict JSON replies. Request and Response build a matching request and response
 * pair from one fixed key. Most tests copy a known-good value, apply one mutation and expect
 * refusal. Builder and decoder refusals are expected to match errPairingRequest, while
 * PairingFailure values travel as errors that AsPairingFailure recovers.
 */
#include "internal/identity/enrollment.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/strict_json.h"
#include "internal/identity/device_key.h"
#include "internal/identity/errors.h"
#include "internal/identity/identity_testing.h"
#include "internal/identity/text_rules.h"

namespace parvel::identity {
namespace {

using testing::FixedKey;

constexpr std::string_view kDevice = "9B2D1C7A-5E4F-4A3B-8C2D-1E0F9A8B7C6D";
constexpr std::string_view kIdempotency = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
// Serves both as a valid polling secret and as the secret signed into the claim proof.
constexpr std::string_view kSecret = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3";  // 32 bytes

// Field order is operating system, version, build, architecture and model, as the ToJSON
// expectation below shows.
EnrollmentSystem LinuxSystem() { return {"linux", "12", "bookworm", "amd64", "Generic PC"}; }

// Uses EXPECT rather than ASSERT because a helper that returns a value cannot ASSERT; on failure
// it hands back an empty request so the calling test fails later instead of crashing.
EnrollmentRequest Request(const base::SecretBytes& key) {
  auto r = NewPairingRequest(kDevice, kIdempotency, key, "1.4.0", LinuxSystem());
  EXPECT_TRUE(r);
  return r ? *r : EnrollmentRequest{};
}

// Builds a response that validates against request: the installation carries the lower-cased
// device id and the fingerprint computed from the request's own public key.
EnrollmentResponse Response(const EnrollmentRequest& request) {
  EnrollmentResponse r;
  r.Installation = {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", ASCIILower(kDevice), "active",
                    "2026-01-01T00:00:00Z", request.keyFingerprint()};
  r.Identity = {"org_123", "auth0|user-1", "Example Org", "Ada"};
  return r;
}

TEST(EnrollmentTest, PairingRequestAndItsProof) {
  base::SecretBytes key = FixedKey(1);
  // Inputs carry surrounding blanks and a lower-case device id; the builder trims each field and
  // upper-cases the device id, as the checks below show.
  auto r = NewPairingRequest(" 9b2d1c7a-5e4f-4a3b-8c2d-1e0f9a8b7c6d\t",
                             std::string(kIdempotency) + " ", key, " 1.4.0 ", LinuxSystem());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->DeviceID, kDevice);
  EXPECT_EQ(r->IdempotencyKey, kIdempotency);
  EXPECT_EQ(r->DaemonVersion, "1.4.0");
  // An Ed25519 SPKI DER key is 44 bytes, which Base64 encodes as 15 four-character groups (60
  // characters, one '=' pad); the 64-byte signature encodes as 22 groups (88 characters, two
  // pads).
  EXPECT_EQ(r->PublicKey.Value.size(), 60u);
  EXPECT_EQ(r->Proof.Value.size(), 88u);
  EXPECT_EQ(r->keyFingerprint(), DeviceKeyFingerprint(key));
  EXPECT_TRUE(validPairingRequest(*r));

  // The proof is over exactly this text, with the upper-case device id.
  auto proof = base::Base64Decode(r->Proof.Value);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(Ed25519Verify(DevicePublicKey(key),
                            "parvel-device-pairing-create-v1\n"
                            "9B2D1C7A-5E4F-4A3B-8C2D-1E0F9A8B7C6D\n"
                            "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                            *proof));

  // Member order and nesting are fixed, so the exact text is compared rather than a reparsed
  // value.
  EXPECT_EQ(
      r->ToJSON(),
      R"({"deviceId":"9B2D1C7A-5E4F-4A3B-8C2D-1E0F9A8B7C6D","publicKey":{"algorithm":"Ed25519",)"
      R"("format":"spki-der","value":")" +
          r->PublicKey.Value + R"("},"proof":{"algorithm":"Ed25519","value":")" + r->Proof.Value +
          R"("},"daemonVersion":"1.4.0","system":{"operatingSystem":"linux",)"
          R"("operatingSystemVersion":"12","operatingSystemBuild":"bookworm",)"
          R"("architecture":"amd64","modelIdentifier":"Generic PC"}})");
}

TEST(EnrollmentTest, PairingRequestRefusals) {
  base::SecretBytes key = FixedKey(1);
  // Keeps only the first half of the 64-byte libsodium secret key, which the builder must refuse.
  base::SecretBytes short_key(key.view().substr(0, 32));
  EnrollmentSystem bad_system = LinuxSystem();
  bad_system.OperatingSystem = "MacOS";
  // Only this first refusal is checked for its error kind; the others only check that no request
  // is built.
  EXPECT_TRUE(
      base::Is(NewPairingRequest("not-a-uuid", kIdempotency, key, "1", LinuxSystem()).error(),
               errPairingRequest));
  EXPECT_FALSE(NewPairingRequest(kDevice, "x", key, "1", LinuxSystem()));
  EXPECT_FALSE(NewPairingRequest(kDevice, kIdempotency, short_key, "1", LinuxSystem()));
  EXPECT_FALSE(NewPairingRequest(kDevice, kIdempotency, key, "  ", LinuxSystem()));
  // A 65-character version is refused; whitespace-only versions are refused on the line above.
  EXPECT_FALSE(NewPairingRequest(kDevice, kIdempotency, key, std::string(65, '1'), LinuxSystem()));
  // "MacOS" is refused while "macos" is accepted at the end of this test, so operating system
  // names must match in exact lower case.
  EXPECT_FALSE(NewPairingRequest(kDevice, kIdempotency, key, "1", bad_system));

  // Each case mutates a fresh copy of this valid request, so every refusal comes from exactly one
  // changed field.
  const EnrollmentRequest good = Request(key);
  struct Case {
    const char* name;
    void (*mutate)(EnrollmentRequest&);
  };
  const Case cases[] = {
      {"lower-case device id", [](EnrollmentRequest& r) { r.DeviceID = ASCIILower(r.DeviceID); }},
      {"unpadded public key",
       [](EnrollmentRequest& r) { r.PublicKey.Value.erase(r.PublicKey.Value.find('=')); }},
      {"proof over another idempotency key",
       [](EnrollmentRequest& r) { r.IdempotencyKey = "00000000-0000-4000-8000-000000000000"; }},
      {"format", [](EnrollmentRequest& r) { r.PublicKey.Format = "raw"; }},
      {"proof algorithm", [](EnrollmentRequest& r) { r.Proof.Algorithm = "ed25519"; }},
      {"version with blank", [](EnrollmentRequest& r) { r.DaemonVersion += " "; }},
      {"system version with blank",
       [](EnrollmentRequest& r) { r.System.OperatingSystemVersion += " "; }},
      {"operating system in other case",
       [](EnrollmentRequest& r) { r.System.OperatingSystem = "Linux"; }},
      {"public key of another algorithm",
       [](EnrollmentRequest& r) {
         std::string der = *base::Base64Decode(r.PublicKey.Value);
         der[8] = 0x71;  // 1.3.101.113, Ed448
         r.PublicKey.Value = base::Base64Encode(der);
       }},
  };
  // The case name is streamed into the failure message so a failing mutation can be identified.
  for (const auto& c : cases) {
    EnrollmentRequest r = good;
    c.mutate(r);
    EXPECT_FALSE(validPairingRequest(r)) << c.name;
  }
  EnrollmentSystem mac = LinuxSystem();
  mac.OperatingSystem = "macos";
  EXPECT_TRUE(validEnrollmentSystem(mac));
  mac.OperatingSystem = "windows";
  EXPECT_TRUE(validEnrollmentSystem(mac));
}

TEST(EnrollmentTest, ClaimProof) {
  base::SecretBytes key = FixedKey(2);
  const std::string pairing = "1d2c3b4a-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  // The claim proof is an Ed25519 signature over a fixed label, the pairing id and the polling
  // secret joined by newlines, returned Base64-encoded.
  auto proof = pairingClaimProof(pairing, kSecret, key);
  ASSERT_TRUE(proof);
  auto sig = base::Base64Decode(*proof);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(Ed25519Verify(DevicePublicKey(key),
                            "parvel-device-pairing-claim-v1\n"
                            "1d2c3b4a-5e6f-4a7b-8c9d-0e1f2a3b4c5d\n"
                            "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3",
                            *sig));
  // A non-UUID pairing id, a polling secret that fails validation, and a one-byte key are each
  // refused.
  EXPECT_TRUE(base::Is(pairingClaimProof("x", kSecret, key).error(), errPairingRequest));
  EXPECT_FALSE(pairingClaimProof(pairing, "short", key));
  EXPECT_FALSE(pairingClaimProof(pairing, kSecret, base::SecretBytes(std::string_view("k"))));
}

TEST(EnrollmentTest, PollingSecret) {
  EXPECT_TRUE(validPollingSecret(kSecret));
  // Same 43 allowed characters, but the last one carries unused bits.
  EXPECT_FALSE(validPollingSecret("AALSLaSXIbhLJXfBDJ7HSrPFQyFSDZQAUYtwAsjfRb7"));
  // A 44th character is refused even though it comes from the allowed set.
  EXPECT_FALSE(validPollingSecret(std::string(kSecret) + "A"));
  // Ends in '+', a character the check refuses.
  EXPECT_FALSE(validPollingSecret("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+"));
}

TEST(EnrollmentTest, EnrollmentResponseChecks) {
  base::SecretBytes key = FixedKey(3);
  const EnrollmentRequest request = Request(key);
  const EnrollmentResponse good = Response(request);
  // The fixture pair must validate first, or every refusal below would prove nothing.
  EXPECT_TRUE(validEnrollmentResponse(good, request));
  struct Case {
    const char* name;
    void (*mutate)(EnrollmentResponse&);
  };
  const Case cases[] = {
      {"upper-case fingerprint hex",
       [](EnrollmentResponse& r) {
         // substr(7) skips the seven characters of "sha256:", so only the hex part is upper-cased;
         // upper-case hex must be refused.
         r.Installation.KeyFingerprint =
             "sha256:" + ASCIIUpper(r.Installation.KeyFingerprint.substr(7));
       }},
      {"other device", [](EnrollmentResponse& r) { r.Installation.DeviceID[0] = 'A'; }},
      {"bad installation id", [](EnrollmentResponse& r) { r.Installation.ID = "x"; }},
      {"revoked", [](EnrollmentResponse& r) { r.Installation.Status = "revoked"; }},
      {"bad time", [](EnrollmentResponse& r) { r.Installation.EnrolledAt = "yesterday"; }},
      {"no user", [](EnrollmentResponse& r) { r.Identity.Auth0UserID.clear(); }},
  };
  for (const auto& c : cases) {
    EnrollmentResponse r = good;
    c.mutate(r);
    EXPECT_FALSE(validEnrollmentResponse(r, request)) << c.name;
  }
  // A request whose key value does not decode has no fingerprint to match.
  EnrollmentRequest broken = request;
  broken.PublicKey.Value = "!";
  EnrollmentResponse empty_fp = good;
  empty_fp.Installation.KeyFingerprint.clear();
  EXPECT_FALSE(validEnrollmentResponse(empty_fp, broken));

  // Offsets are applied before comparing: 02:00 at +02:00 is 00:00Z, and the zero fraction does
  // not matter. At +01:00 the same clock time is 01:00Z, so the next line differs.
  EXPECT_TRUE(sameEnrollmentTime("2026-01-01T02:00:00+02:00", "2026-01-01T00:00:00.000Z"));
  EXPECT_FALSE(sameEnrollmentTime("2026-01-01T02:00:00+01:00", "2026-01-01T00:00:00Z"));
  // Two empty times are not the same, so unparseable times never match each other.
  EXPECT_FALSE(sameEnrollmentTime("", ""));
}

TEST(EnrollmentTest, IdentityLengthsAndNames) {
  auto identity = [](std::string org_name, std::string display) {
    return EnrollmentIdentity{"org", "user", std::move(org_name), std::move(display)};
  };
  auto repeat = [](std::string_view unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  // Each "é" is two UTF-8 bytes; the display name passes at 201 repetitions and fails at 202.
  EXPECT_TRUE(validEnrollmentIdentity(identity("Org", repeat("é", 201))));
  EXPECT_FALSE(validEnrollmentIdentity(identity("Org", repeat("é", 202))));
  // The organization name passes at 100 repetitions and fails at 101; an empty display name is
  // accepted here.
  EXPECT_TRUE(validEnrollmentIdentity(identity(repeat("é", 100), "")));
  EXPECT_FALSE(validEnrollmentIdentity(identity(repeat("é", 101), "")));
  // Whitespace only, including the ideographic space, is refused, as are inner tabs, the NEL and
  // DEL controls and a byte that is not valid UTF-8.
  EXPECT_FALSE(validOrganizationName(" \t\u3000"));
  EXPECT_FALSE(validOrganizationName("Org\tName"));
  EXPECT_FALSE(validOrganizationName("Org\u0085"));
  EXPECT_FALSE(validOrganizationName("Org\x7f"));
  EXPECT_FALSE(validOrganizationName("Org\xff"));
  // Leading and trailing spaces and a no-break space are accepted, so the name is not required to
  // be trimmed.
  EXPECT_TRUE(validOrganizationName(" Org \u00a0"));
  // The organization id is refused at 51 characters and the user id at 256.
  EXPECT_FALSE(validEnrollmentIdentity({repeat("a", 51), "user", "Org", ""}));
  EXPECT_FALSE(validEnrollmentIdentity({"org", repeat("a", 256), "Org", ""}));
}

TEST(EnrollmentTest, IdentityDecoding) {
  struct Case {
    const char* json;
    bool ok;
  };
  // The display name may be absent but not empty or null; the organization name is required and
  // not null; member names are case-sensitive and unknown members are refused.
  const Case cases[] = {
      {R"({"auth0OrganizationId":"o","auth0UserId":"u","organizationName":"N"})", true},
      {R"({"auth0OrganizationId":"o","auth0UserId":"u","organizationName":"N","userDisplayName":"D"})",
       true},
      {R"({"auth0OrganizationId":"o","auth0UserId":"u","organizationName":"N","userDisplayName":""})",
       false},
      {R"({"auth0OrganizationId":"o","auth0UserId":"u","organizationName":null})", false},
      {R"({"auth0OrganizationId":"o","auth0UserId":"u"})", false},
      {R"({"auth0OrganizationId":"o","auth0UserId":"u","organizationName":"N","extra":"x"})",
       false},
      {R"({"auth0OrganizationId":"o","auth0UserId":"u","OrganizationName":"N"})", false},
      {R"({"auth0OrganizationId":"o","auth0UserId":"u","organizationName":"N","userDisplayName":null})",
       false},
      {"null", false},
  };
  for (const auto& c : cases) {
    auto v = decodeStrictJSON(c.json);
    ASSERT_TRUE(v) << c.json;
    auto id = DecodeEnrollmentIdentity(*v);
    EXPECT_EQ(id.has_value(), c.ok) << c.json;
    if (!id) {
      // Every decoding refusal must be the plain errPairingRequest.
      EXPECT_TRUE(base::Is(id.error(), errPairingRequest)) << c.json;
    }
  }
}

TEST(EnrollmentTest, StrictDecodingRefusesWithPairingRequestInvalid) {
  // Refused inputs are keys differing only in case, a lone low surrogate, a high surrogate not
  // followed by a low one, a second value after the first, and 66 levels of nesting.
  const std::string cases[] = {
      R"({"a":1,"A":2})",
      R"({"a":"\udc00"})",
      R"({"a":"\ud800x"})",
      "{} {}",
      std::string(66, '[') + std::string(66, ']'),
  };
  for (const auto& text : cases) {
    auto r = decodeStrictJSON(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(base::Is(r.error(), errPairingRequest)) << text;
    // The error text is the sentinel's own text, PAIRING_REQUEST_INVALID.
    EXPECT_EQ(r.error().Text(), "PAIRING_REQUEST_INVALID");
  }
  // Trailing whitespace, including a newline, is accepted after the single value.
  EXPECT_TRUE(decodeStrictJSON("{} \n"));

  // A member the record does not know.
  auto claim = DecodePairingClaimReply(R"({"state":"pending","surprise":1})");
  ASSERT_FALSE(claim);
  EXPECT_TRUE(base::Is(claim.error(), base::ErrJSONUnknownMember));

  // Exact members a and b.
  EXPECT_TRUE(DecodeExactJSON(R"({"a":1,"b":2})", {"a", "b"}));
  // A missing member, a null member and an extra member are each refused.
  for (const char* text : {R"({"a":1})", R"({"a":1,"b":null})", R"({"a":1,"b":2,"c":3})"}) {
    auto r = DecodeExactJSON(text, {"a", "b"});
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(base::Is(r.error(), errPairingRequest)) << text;
  }
}

TEST(EnrollmentTest, ReplyDecoding) {
  // Contents are not validated here: placeholder ids, secret and time decode as long as every
  // member has the right type.
  auto create = DecodePairingCreateReply(
      R"({"pairingId":"p","userCode":"ABCDE-FGHJK","pollingSecret":"s",)"
      R"("verificationUri":"https://x/daemon/connect","expiresAt":"t","intervalSeconds":5})");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->UserCode, "ABCDE-FGHJK");
  EXPECT_EQ(create->IntervalSeconds, 5);
  // A fractional interval is refused, and the other members are missing too.
  EXPECT_FALSE(DecodePairingCreateReply(R"({"intervalSeconds":1.5})"));

  auto claim = DecodePairingClaimReply(
      R"({"state":"approved","binding":{"installation":{"id":"i","deviceId":"d","status":"active",)"
      R"("enrolledAt":"t","keyFingerprint":"f"},"identity":{"auth0OrganizationId":"o",)"
      R"("auth0UserId":"u","organizationName":"N"}}})");
  ASSERT_TRUE(claim);
  ASSERT_TRUE(claim->Binding);
  EXPECT_EQ(claim->Binding->Installation.KeyFingerprint, "f");
  EXPECT_EQ(claim->Binding->Identity.OrganizationName, "N");
  // A pending state with a null binding decodes with no Binding.
  auto pending = DecodePairingClaimReply(R"({"state":"pending","binding":null})");
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->Binding);
  // An approved reply whose binding lacks an installation and most identity members is refused.
  EXPECT_FALSE(DecodePairingClaimReply(
      R"({"state":"approved","binding":{"identity":{"auth0OrganizationId":"o"}}})"));
}

TEST(EnrollmentTest, VerificationURIs) {
  EXPECT_TRUE(validVerificationURI("https://app.example.com/daemon/connect"));
  EXPECT_TRUE(validVerificationURI("https://app.example.com:8443/daemon/connect"));
  // The scheme is matched without regard to case, and an explicit port is allowed.
  EXPECT_TRUE(validVerificationURI("HTTPS://app.example.com/daemon/connect"));
  const std::string long_uri = "https://" + std::string(2049 - 23, 'a') + "/daemon/connect";
  ASSERT_EQ(long_uri.size(), 2049u);
  // Refused are plain http, a trailing slash, any query or fragment even when empty, user info, a
  // percent-encoded path, an empty host, a missing authority, the long URI and the empty string.
  const std::string refused[] = {
      "http://app.example.com/daemon/connect",
      "https://app.example.com/daemon/connect/",
      "https://app.example.com/daemon/connect?code=1",
      "https://app.example.com/daemon/connect?",
      "https://app.example.com/daemon/connect#x",
      "https://app.example.com/daemon/connect#",
      "https://user@app.example.com/daemon/connect",
      "https://app.example.com/daemon/%63onnect",
      "https:///daemon/connect",
      "https:app.example.com/daemon/connect",
      long_uri,
      "",
  };
  for (const auto& uri : refused) EXPECT_FALSE(validVerificationURI(uri)) << uri;
}

TEST(EnrollmentTest, EnrollmentSchemes) {
  struct Case {
    const char* url;
    bool safe;
  };
  // https is accepted for any host; http only for loopback: localhost in any case, any 127.x.y.z
  // address, ::1 and its IPv4-mapped form. A trailing-dot localhost, private addresses, ::2 and
  // other schemes are refused.
  const Case cases[] = {
      {"https://api.example.com", true},   {"http://localhost:8080", true},
      {"http://LocalHost", true},          {"http://127.0.0.1", true},
      {"http://127.9.8.7:1", true},        {"http://[::1]:80", true},
      {"http://[::ffff:127.0.0.1]", true}, {"http://api.example.com", false},
      {"http://10.0.0.1", false},          {"http://[::2]", false},
      {"http://localhost.", false},        {"ftp://localhost", false},
  };
  for (const auto& c : cases) {
    auto u = boost::urls::parse_uri(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(safeEnrollmentScheme(*u), c.safe) << c.url;
  }
}

TEST(EnrollmentTest, X509PublicKey) {
  base::SecretBytes key = FixedKey(4);
  // Round-trips the device's raw public key through its SPKI DER encoding.
  std::string der = Ed25519SPKI(DevicePublicKey(key));
  auto pk = x509PublicKey(der);
  ASSERT_TRUE(pk);
  EXPECT_EQ(*pk, DevicePublicKey(key));
  std::string ed448 = der;
  // The same byte change as in the refusal cases names another algorithm, which is refused as
  // errPairingRequest.
  ed448[8] = 0x71;
  EXPECT_TRUE(base::Is(x509PublicKey(ed448).error(), errPairingRequest));
  // A 43-byte copy with two bytes rewritten is refused as errPairingRequest, while a bare 40-byte
  // prefix fails with a different error, so the two outcomes are told apart.
  std::string short_key = der.substr(0, 43);
  short_key[1] = 0x29;
  short_key[10] = 0x20;
  EXPECT_TRUE(base::Is(x509PublicKey(short_key).error(), errPairingRequest));
  auto malformed = x509PublicKey(der.substr(0, 40));
  ASSERT_FALSE(malformed);
  EXPECT_FALSE(base::Is(malformed.error(), errPairingRequest));
  // Any trailing byte after the DER structure is refused.
  EXPECT_FALSE(x509PublicKey(der + "x"));
}

TEST(EnrollmentTest, PairingFailureTravelsAsAnError) {
  PairingFailure f{"PAIRING_TEMPORARILY_UNAVAILABLE", "check_network_and_retry", true};
  // ToError chains reason link, recovery link and ErrPairing, so the text is the reason code while
  // ErrPairing still matches.
  base::Error err = f.ToError();
  EXPECT_EQ(err.Text(), "PAIRING_TEMPORARILY_UNAVAILABLE");
  EXPECT_TRUE(base::Is(err, ErrPairing));
  EXPECT_EQ(AsPairingFailure(err), f);
  // AsPairingFailure walks the cause chain to the link whose direct cause is ErrPairing, so an
  // extra wrapper above the reason does not hide it.
  base::Error wrapped = base::Wrap(err, "LOGIN_UNAVAILABLE");
  EXPECT_EQ(AsPairingFailure(wrapped), f);
  PairingFailure g{"PAIRING_CONFLICT", "retry_pairing", false};
  EXPECT_EQ(AsPairingFailure(g.ToError()), g);
  // Bare ErrPairing has no link above it, and errPairingRequest never reaches ErrPairing, so
  // neither yields a failure.
  EXPECT_FALSE(AsPairingFailure(ErrPairing));
  EXPECT_FALSE(AsPairingFailure(errPairingRequest));
}

}  // namespace
}  // namespace parvel::identity
