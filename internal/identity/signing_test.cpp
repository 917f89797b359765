/*
 * Tests device request signing with fixed keys, a counting nonce and a fixed time, so that outputs
 * can be pinned. One test checks a golden request against openssl as an independent verifier. The
 * others cover authority and path forms, every refusal leaving the headers unchanged, prepared
 * identities matching the unprepared path, and distinct nonces from the system source. The
 * SigningTest fixture gives each test a fresh temporary directory for the files openssl reads and
 * writes, and removes it afterwards.
 */
#include "internal/identity/signing.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <string>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/identity/device_key.h"
#include "internal/identity/errors.h"
#include "internal/identity/identity_testing.h"

namespace parvel::identity {
namespace {

using testing::FixedKey;
using testing::RunChild;

constexpr std::string_view kBody = R"({"hello":"world"})";
// 2026-01-01T00:00:00.5Z: only whole seconds are signed.
const base::Time kNow =
    base::Time(std::chrono::seconds(1767225600)) + std::chrono::milliseconds(500);

// Writes 0, 1, 2 … 15, so the nonce parameter is always "AAECAwQFBgcICQoLDA0ODw" and signatures
// repeat exactly from run to run.
base::Status FixedNonce(std::span<unsigned char> out) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i);
  return base::Ok();
}

// The upper-case UUIDs let tests check that signing lower-cases them. The fingerprint is taken
// from the same key, so the pair passes PrepareDeviceSigning.
ActiveBinding BindingFor(const base::SecretBytes& key) {
  ActiveBinding b;
  b.InstallationID = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  b.DeviceID = "9B2D1C7A-5E4F-4A3B-8C2D-1E0F9A8B7C6D";
  b.KeyFingerprint = DeviceKeyFingerprint(key);
  return b;
}

// EXPECT rather than ASSERT because the helper returns a value. On a parse failure url stays
// default, and signing then refuses.
OutgoingRequest Post(std::string_view target) {
  OutgoingRequest r;
  r.method = "POST";
  auto parsed = boost::urls::parse_uri(target);
  EXPECT_TRUE(parsed) << target;
  if (parsed) r.url = *parsed;
  return r;
}

class SigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-signing-test");
    ASSERT_TRUE(dir);
    dir_ = *dir;
  }
  // Cleanup failure is ignored so it cannot fail a test that passed.
  void TearDown() override { (void)base::RemoveAll(dir_); }

  std::string Write(const std::string& name, std::string_view data) {
    std::string path = dir_ + "/" + name;
    EXPECT_TRUE(base::WriteFileAtomic(path, data));
    return path;
  }
  // The key as PKCS#8 DER and the public key openssl derives from it.
  std::string OpensslPublicKey(const base::SecretBytes& key) {
    static constexpr char kPKCS8Prefix[] =
        "\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20";
    // The fixed prefix is followed by the key's first 32 bytes. The result is held in SecretBytes
    // like the key itself.
    base::SecretBytes pkcs8(std::string(kPKCS8Prefix, 16) + std::string(key.view().substr(0, 32)));
    std::string priv = Write("key.der", pkcs8.view());
    std::string pub = dir_ + "/pub.der";
    // openssl's output goes to pkey.out, and only exit status 0 counts as success.
    EXPECT_EQ(RunChild({"openssl", "pkey", "-inform", "DER", "-in", priv, "-pubout", "-outform",
                        "DER", "-out", pub},
                       dir_ + "/pkey.out"),
              0);
    auto bytes = base::ReadFileNoFollow(pub);
    EXPECT_TRUE(bytes);
    // An empty string on a failed read makes the caller's size assertion fail instead of comparing
    // garbage.
    return bytes ? *bytes : std::string();
  }
  // Reads pub.der, so OpensslPublicKey must have run first in the same test. Returns openssl's
  // exit status: 0 means the signature verified. -rawin is what lets pkeyutl verify Ed25519 over
  // the raw message.
  int OpensslVerify(std::string_view message, std::string_view signature) {
    std::string data = Write("data", message);
    std::string sig = Write("sig", signature);
    return RunChild({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", dir_ + "/pub.der",
                     "-keyform", "DER", "-rawin", "-in", data, "-sigfile", sig},
                    dir_ + "/verify.out");
  }

  std::string dir_;
};

TEST_F(SigningTest, GoldenRequestVerifiesWithOpenssl) {
  base::SecretBytes key = FixedKey(1);
  std::string openssl_public = OpensslPublicKey(key);
  // Stops before the comparisons below if openssl failed or wrote something unexpected.
  ASSERT_EQ(openssl_public.size(), 44u);
  // The fingerprint is over exactly the SPKI that openssl prints.
  EXPECT_EQ(DeviceKeyFingerprint(key), "sha256:" + base::SHA256Hex(openssl_public));
  EXPECT_EQ(Ed25519SPKI(DevicePublicKey(key)), openssl_public);

  // The upper-case host and the default port 443 should both vanish from the signed authority. The
  // lower-case content-type set below should be replaced by signing.
  OutgoingRequest req = Post("https://API.Example.com:443/v1/x");
  req.headers.Set("content-type", "text/plain");
  req.headers.Set("Idempotency-Key", "k");
  ASSERT_TRUE(signDeviceRequest(&req, kBody, key, kNow, BindingFor(key), FixedNonce));

  // Pinned so that any change to fingerprint derivation shows up here, not only in the openssl
  // comparison.
  const std::string fingerprint =
      "sha256:646d6be49d9f0048f94f67749eca35156eed4f7a7be18e4fc4a94bfd44e300b0";
  EXPECT_EQ(DeviceKeyFingerprint(key), fingerprint);
  // expires is created plus kSignatureLifetimeSeconds: 1767225600 + 30 = 1767225630.
  const std::string params =
      R"(("@method" "@authority" "@path" "@query" "content-digest" "parvel-installation" )"
      R"("parvel-device");created=1767225600;expires=1767225630;nonce="AAECAwQFBgcICQoLDA0ODw";)"
      R"(keyid=")" +
      fingerprint + R"(";alg="ed25519";tag="parvel-device-v1")";
  const std::string digest = "sha-256=:k6I5cakU5erL8KjSUVTNownDwccvu5kU1Hxg88toFYg=:";
  const std::string signature_base =
      "\"@method\": POST\n"
      "\"@authority\": api.example.com\n"
      "\"@path\": /v1/x\n"
      "\"@query\": ?\n"
      "\"content-digest\": " +
      digest +
      "\n"
      "\"parvel-installation\": 3f2504e0-4f89-41d3-9a0c-0305e82c3301\n"
      "\"parvel-device\": 9b2d1c7a-5e4f-4a3b-8c2d-1e0f9a8b7c6d\n"
      "\"@signature-params\": " +
      params;

  const std::string signature_header(*req.headers.Get("Signature"));
  EXPECT_EQ(
      signature_header,
      "parvel=:xt4EvQBp9Xi23n8y6+VEPsdEpAtJaKzhJGOFeVva0N03Ke1+ZE1equlbJXlCNG0GIGZbFmIZta1mnv+"
      "7GBYBBQ==:");
  // 8 characters of "parvel=:", 88 of Base64 for a 64-byte Ed25519 signature, and the closing
  // colon.
  ASSERT_EQ(signature_header.size(), 8u + 88u + 1u);
  ASSERT_TRUE(signature_header.starts_with("parvel=:") && signature_header.ends_with(":"));
  auto signature = base::Base64Decode(signature_header.substr(8, 88));
  ASSERT_TRUE(signature);

  using Entries = std::vector<std::pair<std::string, std::string>>;
  // Idempotency-Key comes first because Set removed "content-type" and appended "Content-Type"
  // after it. The six signing headers follow in the order signDeviceRequest sets them.
  EXPECT_EQ(req.headers.entries(),
            (Entries{{"Idempotency-Key", "k"},
                     {"Content-Type", "application/json"},
                     {"Content-Digest", digest},
                     {"Parvel-Installation", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
                     {"Parvel-Device", "9b2d1c7a-5e4f-4a3b-8c2d-1e0f9a8b7c6d"},
                     {"Signature-Input", "parvel=" + params},
                     {"Signature", signature_header}}));
  // openssl dgst -sha256 -binary | base64, of kBody.
  EXPECT_EQ(digest, "sha-256=:k6I5cakU5erL8KjSUVTNownDwccvu5kU1Hxg88toFYg=:");

  // A verifier no one here wrote accepts the signature over exactly this
  // base, and refuses it over any other.
  EXPECT_EQ(OpensslVerify(signature_base, *signature), 0);
  // One extra trailing byte in the base must make openssl exit nonzero. This proves the check
  // above is not passing vacuously.
  EXPECT_NE(OpensslVerify(signature_base + " ", *signature), 0);
}

TEST_F(SigningTest, AuthorityAndPathForms) {
  base::SecretBytes key = FixedKey(2);
  std::string public_key = DevicePublicKey(key);
  struct Case {
    const char* target;
    const char* authority;
    const char* path;
  };
  // Each row gives the expected signed authority and path. A default port is dropped only when it
  // matches the scheme, so 8443 and 9000 stay. Bracketed IPv6 literals keep their brackets, and
  // percent-encoding in the path is kept.
  const Case cases[] = {
      {"https://API.Example.com:8443/v1/x", "api.example.com:8443", "/v1/x"},
      {"https://api.example.com", "api.example.com", "/"},
      {"https://api.example.com/a%2Fb", "api.example.com", "/a%2Fb"},
      {"http://LocalHost:80/p", "localhost", "/p"},
      {"http://LOCALHOST:8080/p", "localhost:8080", "/p"},
      {"http://127.0.0.1/p", "127.0.0.1", "/p"},
      {"http://[::1]:9000/p", "[::1]:9000", "/p"},
  };
  for (const auto& c : cases) {
    OutgoingRequest req = Post(c.target);
    ASSERT_TRUE(signDeviceRequest(&req, kBody, key, kNow, BindingFor(key), FixedNonce)) << c.target;
    // substr(7) drops "parvel=" to recover the params exactly as signed.
    std::string params(req.headers.Get("Signature-Input")->substr(7));
    std::string base_text = std::string("\"@method\": POST\n\"@authority\": ") + c.authority +
                            "\n\"@path\": " + c.path + "\n\"@query\": ?\n\"content-digest\": " +
                            std::string(*req.headers.Get("Content-Digest")) +
                            "\n\"parvel-installation\": 3f2504e0-4f89-41d3-9a0c-0305e82c3301" +
                            "\n\"parvel-device\": 9b2d1c7a-5e4f-4a3b-8c2d-1e0f9a8b7c6d" +
                            "\n\"@signature-params\": " + params;
    std::string sig_header(*req.headers.Get("Signature"));
    auto sig = base::Base64Decode(sig_header.substr(8, 88));
    ASSERT_TRUE(sig);
    // Verifying against a base rebuilt from the expected authority and path checks both forms at
    // once.
    EXPECT_TRUE(Ed25519Verify(public_key, base_text, *sig)) << c.target;
  }
}

TEST_F(SigningTest, RefusalsLeaveTheRequestUntouched) {
  base::SecretBytes key = FixedKey(3);
  base::SecretBytes other = FixedKey(4);
  base::SecretBytes short_key(key.view().substr(0, 32));
  const ActiveBinding good = BindingFor(key);
  ActiveBinding bad_id = good;
  bad_id.InstallationID = "not-a-uuid";
  ActiveBinding other_key = BindingFor(other);
  auto failing_random = [](std::span<unsigned char>) -> base::Status {
    return base::Fail("short read");
  };

  struct Case {
    const char* name;
    // Every field has a working default, so each case below changes exactly one thing from a
    // request that would sign.
    std::string target = "https://api.example.com/v1/x";
    std::string method = "POST";
    std::string body = std::string(kBody);
    const base::SecretBytes* key = nullptr;
    base::Time now = kNow;
    const ActiveBinding* binding = nullptr;
    std::string header = {};
    std::string host = {};
    bool fail_random = false;
  };
  std::vector<Case> cases = {
      {.name = "empty body", .body = ""},
      {.name = "lower-case method", .method = "post"},
      {.name = "GET", .method = "GET"},
      {.name = "bare ?", .target = "https://api.example.com/v1/x?"},
      {.name = "query", .target = "https://api.example.com/v1/x?a=1"},
      {.name = "fragment", .target = "https://api.example.com/v1/x#f"},
      {.name = "empty fragment", .target = "https://api.example.com/v1/x#"},
      {.name = "user information", .target = "https://u:p@api.example.com/v1/x"},
      {.name = "plain http off loopback", .target = "http://api.example.com/v1/x"},
      {.name = "plain http to 128.0.0.1", .target = "http://128.0.0.1/v1/x"},
      {.name = "opaque", .target = "https:api.example.com"},
      {.name = "other scheme", .target = "ftp://api.example.com/x"},
      {.name = "Authorization header", .header = "authorization"},
      {.name = "Content-Encoding header", .header = "CONTENT-ENCODING"},
      {.name = "epoch", .now = base::Time{}},
      {.name = "before epoch", .now = base::Time(std::chrono::seconds(-5))},
      {.name = "key of another binding", .binding = &other_key},
      {.name = "short key", .key = &short_key},
      {.name = "bad installation id", .binding = &bad_id},
      {.name = "other host override", .host = "evil.example.com"},
      {.name = "random source fails", .fail_random = true},
  };
  for (const auto& c : cases) {
    OutgoingRequest req = Post(c.target);
    req.method = c.method;
    req.host = c.host;
    // A preset header makes the before/after comparison meaningful. A refusal that replaced it or
    // added any header would show as a difference.
    req.headers.Set("Content-Type", "text/plain");
    if (!c.header.empty()) req.headers.Set(c.header, "x");
    const HeaderList before = req.headers;
    RandomSource random = FixedNonce;
    // Only this case swaps in a source that fails. All others use FixedNonce, so a random failure
    // cannot mask another refusal.
    if (c.fail_random) random = failing_random;
    auto st = signDeviceRequest(&req, c.body, c.key ? *c.key : key, c.now,
                                c.binding ? *c.binding : good, random);
    // ASSERT rather than EXPECT, because a success would have filled st's value and st.error()
    // below could not be read.
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(base::Is(st.error(), ErrDeviceRequest)) << c.name;
    // The error's text is part of what callers see, so it is pinned along with its identity.
    EXPECT_EQ(st.error().Text(), "DEVICE_REQUEST_INVALID") << c.name;
    EXPECT_EQ(req.headers, before) << c.name;
  }
  EXPECT_FALSE(signDeviceRequest(nullptr, kBody, key, kNow, good, FixedNonce));

  // A host override that differs only in letter case.
  OutgoingRequest req = Post("https://api.example.com:8443/v1/x");
  req.host = "API.example.com:8443";
  EXPECT_TRUE(signDeviceRequest(&req, kBody, key, kNow, good, FixedNonce));
}

// Prepared once, the pair signs exactly as it does unprepared, and refuses
// what signing refuses: a key that is not the prepared one, a binding whose
// fingerprint or identifiers do not fit.
TEST_F(SigningTest, PreparedIdentitySignsTheSame) {
  base::SecretBytes key = FixedKey(5);
  const ActiveBinding binding = BindingFor(key);
  const DeviceSigningIdentity prepared = PrepareDeviceSigning(key, binding);
  OutgoingRequest a = Post("https://api.example.com/v1/x");
  OutgoingRequest b = Post("https://api.example.com/v1/x");
  // With FixedNonce and the same time, the unprepared and prepared paths must give identical
  // header lists. A precomputed digest must give them too.
  ASSERT_TRUE(signDeviceRequest(&a, kBody, key, kNow, binding, FixedNonce));
  ASSERT_TRUE(signDeviceRequest(&b, kBody, {}, key, kNow, prepared, FixedNonce));
  EXPECT_EQ(a.headers, b.headers);
  OutgoingRequest digested = Post("https://api.example.com/v1/x");
  ASSERT_TRUE(
      signDeviceRequest(&digested, kBody, ContentDigest(kBody), key, kNow, prepared, FixedNonce));
  EXPECT_EQ(a.headers, digested.headers);

  base::SecretBytes other = FixedKey(6);
  ActiveBinding wrong_fingerprint = binding;
  wrong_fingerprint.KeyFingerprint = DeviceKeyFingerprint(other);
  ActiveBinding bad_device = binding;
  bad_device.DeviceID = "not-a-uuid";
  OutgoingRequest c = Post("https://api.example.com/v1/x");
  // Passing a different key with another key's preparation fails the public key comparison.
  EXPECT_FALSE(signDeviceRequest(&c, kBody, {}, other, kNow, prepared, FixedNonce));
  EXPECT_FALSE(signDeviceRequest(&c, kBody, {}, key, kNow,
                                 PrepareDeviceSigning(key, wrong_fingerprint), FixedNonce));
  EXPECT_FALSE(signDeviceRequest(&c, kBody, {}, key, kNow, PrepareDeviceSigning(key, bad_device),
                                 FixedNonce));
  // A default identity has usable false and must be refused before anything else.
  EXPECT_FALSE(signDeviceRequest(&c, kBody, {}, key, kNow, DeviceSigningIdentity{}, FixedNonce));
  // Checks that none of the four refusals above left a Signature on c.
  EXPECT_FALSE(c.headers.Has("Signature"));
}

TEST_F(SigningTest, EachSigningHasItsOwnNonce) {
  base::SecretBytes key = FixedKey(5);
  OutgoingRequest a = Post("https://api.example.com/v1/x");
  OutgoingRequest b = Post("https://api.example.com/v1/x");
  // The system random source is used here. Digest and time are equal, so only the nonce can make
  // Signature-Input and Signature differ.
  ASSERT_TRUE(SignDeviceRequest(&a, kBody, key, kNow, BindingFor(key)));
  ASSERT_TRUE(SignDeviceRequest(&b, kBody, key, kNow, BindingFor(key)));
  EXPECT_EQ(a.headers.Get("Content-Digest"), b.headers.Get("Content-Digest"));
  EXPECT_NE(a.headers.Get("Signature-Input"), b.headers.Get("Signature-Input"));
  EXPECT_NE(a.headers.Get("Signature"), b.headers.Get("Signature"));
}

}  // namespace
}  // namespace parvel::identity
