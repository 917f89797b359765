/*
 * Tests signing and verification end to end on real files in a temporary folder. Each test signs
 * bundles or lone executables with freshly generated keys, changes them on disk and checks which
 * verifications succeed and with which error kind. Some tests build signatures by hand with
 * libsodium, over the same domain prefixes, to act as a signer that checks less or to make a
 * version 1 certificate. The running-peer tests spawn a signed copy of /bin/sleep and identify it
 * through a pidfd, as a connection would.
 */
#include "internal/platform/linux/code_signing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sodium.h>

#include <boost/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json_read.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/linux/code_signature.h"
#include "internal/platform/linux/test_process.h"

namespace parvel::platform::linux_os {
namespace {

// A root and a team key certified by it.
struct Signer {
  // Every Signer generates a new root, so two Signers never accept each other's code; the team is
  // certified with the default usage, giving a version 2 developer-id certificate.
  explicit Signer(std::string_view team = "7QJ2LXK9VD") {
    KeyPair root = GenerateKeyPair();
    root_public = root.public_key;
    KeyPair team_key = GenerateKeyPair();
    cert = CertifyTeam(root.secret, team, team_key.public_key);
    // The secrets are moved only after CertifyTeam has used the root secret; root_secret is kept
    // for tests that certify further keys.
    team_secret = std::move(team_key.secret);
    root_secret = std::move(root.secret);
  }
  base::Status Sign(const std::string& path, std::string_view id) const {
    return SignCode(path, id, team_secret, cert);
  }
  std::string root_public;
  base::SecretBytes root_secret;
  base::SecretBytes team_secret;
  TeamCertificate cert;
};

class CodeSigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own temporary folder, removed in TearDown whatever the test left there.
    auto dir = base::MakeTempDir("parvel-codesign-test");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // A bundle with an executable, a resource and a link.
  std::string MakeBundle(const std::string& name) {
    // Resulting layout: Contents/MacOS/Tool with mode 0755, Contents/Info.plist,
    // Contents/Resources/a b.txt (a sealed path with a space) and Contents/Resources/link, whose
    // target ../Info.plist resolves to Contents/Info.plist and so stays inside the bundle.
    const std::string app = base::JoinPath(dir_, name);
    EXPECT_TRUE(base::MakeDirs(app + "/Contents/MacOS", 0755).has_value());
    EXPECT_TRUE(base::MakeDirs(app + "/Contents/Resources", 0755).has_value());
    EXPECT_TRUE(base::WriteFileAtomic(app + "/Contents/MacOS/Tool", "binary", {.mode = 0755}).has_value());
    EXPECT_TRUE(base::WriteFileAtomic(app + "/Contents/Info.plist", "<plist/>").has_value());
    EXPECT_TRUE(base::WriteFileAtomic(app + "/Contents/Resources/a b.txt", "text").has_value());
    EXPECT_EQ(symlink("../Info.plist", (app + "/Contents/Resources/link").c_str()), 0);
    return app;
  }

  std::string dir_;
};

TEST_F(CodeSigningTest, SignedBundleVerifiesAndAnyTamperingFails) {
  Signer signer;
  LinuxCodeSigning signing(signer.root_public);
  const std::string app = MakeBundle("Tool.app");
  ASSERT_TRUE(signer.Sign(app, "com.parvel.app").has_value());
  auto info = signing.CheckStaticCode(app);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->identifier, "com.parvel.app");
  EXPECT_EQ(info->team, "7QJ2LXK9VD");
  EXPECT_TRUE(info->anchored);
  // CodeDigest reads the digest without verifying, yet it must name the same manifest that
  // verification reported.
  EXPECT_EQ(CodeDigest(app), info->digest);

  // Each case changes one thing the signature seals: content, presence, entry type, permission
  // bits other than the owner's write bit, a link target, the format number or the manifest text.
  const struct {
    const char* name;
    std::function<void(const std::string&)> tamper;
  } cases[] = {
      {"changed file",
       [](const std::string& a) { (void)base::WriteFileAtomic(a + "/Contents/Info.plist", "<x/>"); }},
      {"changed executable",
       [](const std::string& a) { (void)base::WriteFileAtomic(a + "/Contents/MacOS/Tool", "binarY"); }},
      {"added file",
       [](const std::string& a) { (void)base::WriteFileAtomic(a + "/Contents/Resources/new", ""); }},
      {"removed file", [](const std::string& a) { unlink((a + "/Contents/Resources/a b.txt").c_str()); }},
      {"added empty folder",
       [](const std::string& a) { mkdir((a + "/Contents/Resources/empty").c_str(), 0755); }},
      {"group write on a file",
       [](const std::string& a) { chmod((a + "/Contents/Info.plist").c_str(), 0664); }},
      {"executable bit removed",
       [](const std::string& a) { chmod((a + "/Contents/MacOS/Tool").c_str(), 0644); }},
      {"bundle folder opened to the group",
       [](const std::string& a) { chmod(a.c_str(), 0775); }},
      {"file in a folder's place",
       [](const std::string& a) {
         (void)base::RemoveAll(a + "/Contents/Resources");
         (void)base::WriteFileAtomic(a + "/Contents/Resources", "");
       }},
      {"earlier signature format",
       [](const std::string& a) {
         const std::string sig = SignatureFileFor(a, true);
         std::string text = *base::ReadFileNoFollow(sig);
         // The text "format":2 is 10 characters long, so only the number changes and the file
         // stays valid JSON.
         text.replace(text.find("\"format\":2"), 10, "\"format\":1");
         (void)base::WriteFileAtomic(sig, text);
       }},
      {"retargeted link",
       [](const std::string& a) {
         unlink((a + "/Contents/Resources/link").c_str());
         (void)symlink("/etc/passwd", (a + "/Contents/Resources/link").c_str());
       }},
      {"edited manifest",
       [](const std::string& a) {
         const std::string sig = SignatureFileFor(a, true);
         std::string text = *base::ReadFileNoFollow(sig);
         // The key text "manifest":" is 12 characters long, so +14 lands on the third base64
         // character; swapping A and B there changes the decoded manifest, which the team
         // signature no longer covers.
         const auto at = text.find("\"manifest\":\"") + 14;
         text[at] = text[at] == 'A' ? 'B' : 'A';
         (void)base::WriteFileAtomic(sig, text);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case works on a fresh copy that verifies before tampering, so a failure can come only
    // from its own change.
    const std::string copy = MakeBundle("Copy" + std::to_string(n++) + ".app");
    ASSERT_TRUE(signer.Sign(copy, "com.parvel.app").has_value());
    ASSERT_TRUE(signing.CheckStaticCode(copy).has_value());
    c.tamper(copy);
    auto r = signing.CheckStaticCode(copy);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Every tampering, an earlier format included, must be ErrCodeSignatureInvalid rather than
    // ErrCodeNotSigned.
    EXPECT_TRUE(base::Is(r.error(), ErrCodeSignatureInvalid)) << c.name << ": " << r.error().Text();
  }
}

// A read-only copy (as on a mounted image) differs only in the owner's
// write bit, which is not sealed.
TEST_F(CodeSigningTest, ReadOnlyCopyStillVerifies) {
  Signer signer;
  LinuxCodeSigning signing(signer.root_public);
  const std::string app = MakeBundle("Tool.app");
  ASSERT_TRUE(signer.Sign(app, "com.parvel.app").has_value());
  // The empty suffix is the bundle folder itself; 07577 clears only the owner's write bit 0200, so
  // 0755 becomes 0555 and 0644 becomes 0444.
  for (const char* rel : {"", "/Contents/Info.plist", "/Contents/MacOS/Tool", "/Contents/Resources"}) {
    struct stat st{};
    ASSERT_EQ(stat((app + rel).c_str(), &st), 0);
    ASSERT_EQ(chmod((app + rel).c_str(), st.st_mode & 07577), 0);
  }
  auto info = signing.CheckStaticCode(app);
  EXPECT_TRUE(info.has_value()) << info.error().Text();
  // Write access is restored on both folders so TearDown can delete their entries, since removing
  // an entry needs write access to the folder holding it.
  ASSERT_EQ(chmod(app.c_str(), 0755), 0);
  ASSERT_EQ(chmod((app + "/Contents/Resources").c_str(), 0755), 0);
}

// Signs app as a signer that judged each link by its text alone would have:
// the manifest of the bundle as it is, plus links made after it.
void SignWithLinks(const Signer& signer, const std::string& app,
                   const std::vector<std::pair<std::string, std::string>>& links) {
  // Signs for real first, then decodes the manifest, creates each link on disk and appends it as a
  // link entry, which skips the check SignCode makes on where links lead.
  ASSERT_TRUE(signer.Sign(app, "com.parvel.app").has_value());
  const std::string sig_path = SignatureFileFor(app, true);
  auto sig = base::ParseOneJsonValue(*base::ReadFileNoFollow(sig_path));
  ASSERT_TRUE(sig.has_value());
  auto manifest_text = base::Base64Decode(sig->at("manifest").as_string());
  ASSERT_TRUE(manifest_text.has_value());
  auto manifest = base::ParseOneJsonValue(*manifest_text);
  ASSERT_TRUE(manifest.has_value());
  for (const auto& [rel, target] : links) {
    ASSERT_EQ(symlink(target.c_str(), (app + "/" + rel).c_str()), 0) << rel;
    manifest->at("entries").as_array().push_back(
        boost::json::object{{"path", rel}, {"type", "link"}, {"target", target}});
  }
  const std::string edited = boost::json::serialize(*manifest);
  // The team signature covers the manifest domain prefix followed by the edited manifest bytes;
  // the certificate is reused unchanged.
  const std::string message = "parvel-code-manifest-v1\n" + edited;
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), signer.team_secret.data());
  sig->as_object()["manifest"] = base::Base64Encode(edited);
  sig->as_object()["signature"] =
      base::HexEncode({reinterpret_cast<const char*>(signature), sizeof signature});
  ASSERT_TRUE(base::WriteFileAtomic(sig_path, boost::json::serialize(*sig)).has_value());
}

// No sealed link may lead out of the bundle, however it is spelled and
// through however many of the bundle's own links it is followed, nor pass
// through what nothing seals (the signature folder, where a link can be
// added after signing): signing refuses such a bundle, and so does
// verifying one signed by a signer that judged links by their text. Links
// that stay among sealed entries sign and verify.
TEST_F(CodeSigningTest, LinksLeavingTheBundleAreRefused) {
  Signer signer;
  LinuxCodeSigning signing(signer.root_public);
  using Links = std::vector<std::pair<std::string, std::string>>;  // path in the bundle, target
  // Each case makes links in a bundle and expects both signing and verification to fail with the
  // word in refusal in the error text, or both to succeed when refusal is nullptr.
  const struct {
    const char* name;
    Links links;
    const char* refusal;  // nullptr: signs and verifies
    // Links in the signature folder, which no signature seals: made before
    // signing, and after the signature by a signer that judged by text.
    Links unsealed = {};
  } cases[] = {
      {"absolute", {{"Contents/Resources/out", "/etc/passwd"}}, "leads out"},
      {"above the bundle", {{"Contents/Resources/out", "../../../outside"}}, "leads out"},
      {"back in through the bundle's name",
       {{"Contents/Resources/out", "../../../Tool.app/x"}},
       "leads out"},
      {"above through a missing folder", {{"Contents/Resources/out", "a/../../../.."}}, "leads out"},
      {"up to the bundle folder, then out through it",
       {{"Contents/Resources/up", "../.."}, {"Contents/Resources/escape", "up/../outside.txt"}},
       "leads out"},
      {"into a folder whose parent is not the text's",
       {{"Contents/Resources/deep", "../MacOS"}, {"Contents/Resources/l", "deep/../../.."}},
       "leads out"},
      {"to a link that leaves",
       {{"Contents/Resources/next", "up/.."}, {"Contents/Resources/up", "../.."},
        {"Contents/first", "Resources/next"}},
       "leads out"},
      {"through the signature folder",
       {{"Contents/Resources/escape", "../_CodeSignature/u/outside.txt"}},
       "leads out",
       {{"Contents/_CodeSignature/u", "../../.."}}},
      {"through the signature folder, nothing there",
       {{"Contents/Resources/escape", "../_CodeSignature/u/outside.txt"}},
       "leads out"},
      {"to the signature folder", {{"Contents/signature", "_CodeSignature"}}, "leads out"},
      {"to a part the bundle lacks", {{"Contents/Resources/dangling", "missing"}}, "leads out"},
      {"through a file", {{"Contents/Resources/file", "../Info.plist/.."}}, "leads out"},
      {"a loop", {{"Contents/Resources/a", "b"}, {"Contents/Resources/b", "./a"}}, "loops"},
      {"a link to itself", {{"Contents/Resources/self", "self"}}, "loops"},
      {"inside, through dots", {{"Contents/Resources/in", "../../Contents/./Info.plist"}}, nullptr},
      {"a chain that stays inside",
       {{"Contents/Resources/up", "../.."},
        {"Contents/Resources/plist", "up/Contents/Info.plist"},
        {"Contents/first", "Resources/plist"},
        {"Contents/tool", "Resources/up/Contents/MacOS/../MacOS/Tool"}},
       nullptr},
      {"deeper through a link, then back up",
       {{"Contents/Resources/deep", "../MacOS"}, {"Contents/Resources/l", "deep/../Info.plist"}},
       nullptr},
      {"the bundle folder itself", {{"Contents/Resources/top", "../.."}}, nullptr},
  };
  int n = 0;
  // Links are followed as the system follows them, not by their text: in "into a folder whose
  // parent is not the text's", l is deep/../../.., which by text ends at the bundle folder, but
  // deep is Contents/MacOS, so the three .. steps give Contents, the bundle folder, then the
  // folder outside.
  for (const auto& c : cases) {
    const std::string app = MakeBundle("Tool.app");
    // app is always named Tool.app and goes through the real SignCode to test refusal at signing;
    // signed_app has its own name and gets its links through SignWithLinks to test refusal at
    // verification.
    const std::string id = "Case" + std::to_string(n++) + ".app";
    const std::string signed_app = MakeBundle(id);
    for (const auto& [rel, target] : c.links) {
      ASSERT_EQ(symlink(target.c_str(), (app + "/" + rel).c_str()), 0) << c.name;
    }
    // Unsealed links go into the signature folder: for app before signing, for signed_app after
    // its signature is written, where nothing can seal them.
    auto add_unsealed = [&](const std::string& bundle) {
      for (const auto& [rel, target] : c.unsealed) {
        ASSERT_TRUE(base::MakeDirs(base::ParentDir(bundle + "/" + rel), 0755)) << c.name;
        ASSERT_EQ(symlink(target.c_str(), (bundle + "/" + rel).c_str()), 0) << c.name;
      }
    };
    add_unsealed(app);
    auto sign = signer.Sign(app, "com.parvel.app");
    SignWithLinks(signer, signed_app, c.links);
    add_unsealed(signed_app);
    auto verify = signing.CheckStaticCode(signed_app);
    // Both signing and verifying must name the expected refusal ("leads out" or "loops"), and
    // verification must report ErrCodeSignatureInvalid.
    if (c.refusal == nullptr) {
      EXPECT_TRUE(sign.has_value()) << c.name << ": " << sign.error().Text();
      EXPECT_TRUE(verify.has_value()) << c.name << ": " << verify.error().Text();
    } else {
      ASSERT_FALSE(sign.has_value()) << c.name;
      EXPECT_NE(sign.error().Text().find(c.refusal), std::string::npos) << sign.error().Text();
      ASSERT_FALSE(verify.has_value()) << c.name;
      EXPECT_TRUE(base::Is(verify.error(), ErrCodeSignatureInvalid)) << c.name;
      EXPECT_NE(verify.error().Text().find(c.refusal), std::string::npos) << verify.error().Text();
    }
    // Removed each round because the next case reuses the name Tool.app.
    ASSERT_TRUE(base::RemoveAll(app).has_value());
  }
}

// Nested code verifies on its own: an inner bundle or a lone helper changed
// under an outer signature made afterwards fails the outer bundle; removed
// before the outer signature, it is simply absent.
TEST_F(CodeSigningTest, NestedCodeVerifiesOnItsOwn) {
  Signer signer;
  Signer stranger;
  LinuxCodeSigning signing(signer.root_public);
  // Builds an outer bundle holding a signed inner bundle under Contents/Helpers and a lone helper
  // with its own .sig beside it.
  auto make = [&](const std::string& name) {
    const std::string app = MakeBundle(name);
    const std::string inner = app + "/Contents/Helpers/Inner.app";
    EXPECT_TRUE(base::MakeDirs(inner + "/Contents/MacOS", 0755).has_value());
    EXPECT_TRUE(base::WriteFileAtomic(inner + "/Contents/MacOS/Inner", "inner", {.mode = 0755}).has_value());
    EXPECT_TRUE(base::WriteFileAtomic(app + "/Contents/Helpers/lone", "lone", {.mode = 0755}).has_value());
    // The inner code is signed first, so its _CodeSignature folder and lone.sig already exist when
    // the outer bundle is sealed.
    EXPECT_TRUE(signer.Sign(inner, "com.parvel.app.agent").has_value());
    EXPECT_TRUE(signer.Sign(app + "/Contents/Helpers/lone", "com.parvel.lone").has_value());
    return app;
  };
  // Each change happens before the outer bundle is signed, so the outer seal matches the files and
  // a failure comes from the nested check; with Inner.app removed there is no nested bundle left
  // to check.
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
    bool verifies;
  } cases[] = {
      {"unchanged", [](const std::string&) {}, true},
      {"inner file changed",
       [](const std::string& a) {
         (void)base::WriteFileAtomic(a + "/Contents/Helpers/Inner.app/Contents/MacOS/Inner", "x",
                                     {.mode = 0755});
       },
       false},
      {"inner file opened to the group",
       [](const std::string& a) {
         // 0775 adds group write, a sealed bit, to a file covered by the inner bundle's own
         // signature.
         chmod((a + "/Contents/Helpers/Inner.app/Contents/MacOS/Inner").c_str(), 0775);
       },
       false},
      {"lone helper changed",
       [](const std::string& a) {
         (void)base::WriteFileAtomic(a + "/Contents/Helpers/lone", "x", {.mode = 0755});
       },
       false},
      {"inner signed under another root",
       [&](const std::string& a) {
         (void)stranger.Sign(a + "/Contents/Helpers/Inner.app", "com.parvel.app.agent");
       },
       false},
      {"inner unsigned",
       [](const std::string& a) {
         (void)base::RemoveAll(a + "/Contents/Helpers/Inner.app/Contents/_CodeSignature");
       },
       false},
      {"inner removed",
       [](const std::string& a) { (void)base::RemoveAll(a + "/Contents/Helpers/Inner.app"); },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string app = make("Outer" + std::to_string(n++) + ".app");
    c.change(app);
    ASSERT_TRUE(signer.Sign(app, "com.parvel.app").has_value()) << c.name;
    auto r = signing.CheckStaticCode(app);
    EXPECT_EQ(r.has_value(), c.verifies) << c.name << ": " << (r ? "" : r.error().Text());
  }
}

// What a team certificate states of its usage reaches SigningInfo; a
// version 1 certificate still verifies, without the marker, and a usage
// cannot be edited into a certificate.
TEST_F(CodeSigningTest, CertificateUsageIsTheDeveloperIdMarker) {
  Signer signer;
  LinuxCodeSigning signing(signer.root_public);
  const std::string tool = base::JoinPath(dir_, "tool");
  ASSERT_TRUE(base::WriteFileAtomic(tool, "binary", {.mode = 0755}).has_value());
  KeyPair team = GenerateKeyPair();
  ASSERT_EQ(PublicKeyOf(team.secret), team.public_key);

  // CertifyTeam with its default usage makes a developer-id certificate, which verification
  // reports as developer_id.
  ASSERT_TRUE(SignCode(tool, "id", team.secret,
                       CertifyTeam(signer.root_secret, "7QJ2LXK9VD", team.public_key)).has_value());
  auto info = signing.CheckStaticCode(tool);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_TRUE(info->developer_id);

  TeamCertificate none =
      CertifyTeam(signer.root_secret, "7QJ2LXK9VD", team.public_key, kNoUsage);
  ASSERT_TRUE(SignCode(tool, "id", team.secret, none).has_value());
  info = signing.CheckStaticCode(tool);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->developer_id);

  // The usage is covered by the root's signature: SignCode accepts the edited certificate as
  // given, but verification then fails.
  TeamCertificate edited = none;
  edited.usage = std::string(kDeveloperIdUsage);
  ASSERT_TRUE(SignCode(tool, "id", team.secret, edited).has_value());
  EXPECT_FALSE(signing.CheckStaticCode(tool).has_value());

  // A certificate of the first version: the root signed the team and key
  // alone.
  const std::string v1_message = "parvel-team-certificate-v1\n7QJ2LXK9VD\n" + team.public_key;
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(v1_message.data()),
                       v1_message.size(), signer.root_secret.data());
  TeamCertificate v1{"7QJ2LXK9VD", team.public_key,
                     std::string(reinterpret_cast<const char*>(sig), sizeof sig), 1, ""};
  ASSERT_TRUE(SignCode(tool, "id", team.secret, v1).has_value());
  info = signing.CheckStaticCode(tool);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_TRUE(info->anchored);
  EXPECT_FALSE(info->developer_id);
  const std::string cert_file = base::JoinPath(dir_, "team.cert");
  // Writing and reading the certificate file must keep version 1 and the signature bytes
  // unchanged.
  ASSERT_TRUE(WriteCertificateFile(cert_file, v1).has_value());
  auto read = ReadCertificateFile(cert_file);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->version, 1);
  EXPECT_EQ(read->signature, v1.signature);
}

// The digest names the signed build: the same for a byte copy, another for
// the same code re-signed with one more file, and it is the start of the
// SHA-256 of the manifest.
TEST_F(CodeSigningTest, DigestNamesTheSignedBuild) {
  Signer signer;
  LinuxCodeSigning signing(signer.root_public);
  const std::string app = MakeBundle("Tool.app");
  ASSERT_TRUE(signer.Sign(app, "com.parvel.app").has_value());
  auto info = signing.CheckStaticCode(app);
  ASSERT_TRUE(info.has_value());
  // 40 lowercase hex digits: the first 20 of the 32 bytes of SHA-256 over the decoded manifest, as
  // checked below.
  EXPECT_EQ(info->digest.size(), 40u);
  EXPECT_EQ(info->digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto signature = base::ParseOneJsonValue(*base::ReadFileNoFollow(SignatureFileFor(app, true)));
  ASSERT_TRUE(signature.has_value());
  auto manifest = base::Base64Decode(signature->at("manifest").as_string());
  ASSERT_TRUE(manifest.has_value());
  unsigned char hash[32];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(manifest->data()),
                     manifest->size());
  EXPECT_EQ(info->digest, base::HexEncode({reinterpret_cast<const char*>(hash), 20}));

  const std::string copy = base::JoinPath(dir_, "Copy.app");
  // cp -a copies contents, modes and links, so the manifest, and with it the digest, is the same
  // at the new path.
  ASSERT_EQ(testing::Run({"/bin/cp", "-a", app, copy}).exit_code, 0);
  EXPECT_EQ(CodeDigest(copy), info->digest);
  EXPECT_EQ(signing.CheckStaticCode(copy)->digest, info->digest);

  // One more file means one more manifest entry, so re-signing yields a different manifest and
  // digest.
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/Contents/Resources/more", "x").has_value());
  ASSERT_TRUE(signer.Sign(copy, "com.parvel.app").has_value());
  auto resigned = signing.CheckStaticCode(copy);
  ASSERT_TRUE(resigned.has_value());
  EXPECT_NE(resigned->digest, info->digest);
  EXPECT_EQ(CodeDigest(copy), resigned->digest);

  // A bundle without a signature file has no digest to read, which gives ErrCodeNotSigned.
  auto none = CodeDigest(MakeBundle("Unsigned.app"));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrCodeNotSigned));
}

TEST_F(CodeSigningTest, OnlyTheRootsCertificateMakesATeam) {
  Signer signer;
  Signer stranger;
  const std::string tool = base::JoinPath(dir_, "tool");
  ASSERT_TRUE(base::WriteFileAtomic(tool, "binary", {.mode = 0755}).has_value());
  LinuxCodeSigning signing(signer.root_public);

  // A lone tool without tool.sig beside it is unsigned rather than invalid.
  auto unsigned_code = signing.CheckStaticCode(tool);
  ASSERT_FALSE(unsigned_code.has_value());
  EXPECT_TRUE(base::Is(unsigned_code.error(), ErrCodeNotSigned));

  ASSERT_TRUE(stranger.Sign(tool, "com.parvel.app").has_value());
  auto r = signing.CheckStaticCode(tool);
  ASSERT_FALSE(r.has_value()) << "signed under another root";
  EXPECT_TRUE(base::Is(r.error(), ErrCodeSignatureInvalid));

  // A team key of ours presented with a certificate claiming another team.
  TeamCertificate forged = signer.cert;
  // Changing the certificate's team breaks the root's signature over it, although the team key
  // that signs the manifest is genuine.
  forged.team = "OTHERTEAM1";
  ASSERT_TRUE(SignCode(tool, "com.parvel.app", signer.team_secret, forged).has_value());
  EXPECT_FALSE(signing.CheckStaticCode(tool).has_value());

  ASSERT_TRUE(signer.Sign(tool, "com.parvel.app").has_value());
  EXPECT_TRUE(signing.CheckStaticCode(tool).has_value());

  // The signature is bound to the executable's name.
  ASSERT_EQ(rename(tool.c_str(), (tool + "2").c_str()), 0);
  // Renaming the .sig along with the executable keeps it where verification looks, so the failure
  // comes from the name change itself rather than from a missing signature.
  ASSERT_EQ(rename((tool + ".sig").c_str(), (tool + "2.sig").c_str()), 0);
  EXPECT_FALSE(signing.CheckStaticCode(tool + "2").has_value());
}

// A running copy of a real program, signed as identifier.
class RunningPeer {
 public:
  RunningPeer(const std::string& exe) {
    // The executable is a copy of /bin/sleep, so the argument 30 keeps it running through the
    // test; the pidfd is opened right after spawning, as a connection would take it.
    pid_ = testing::Spawn({exe, "30"});
    pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  }
  ~RunningPeer() { Stop(); }
  void Stop() {
    if (pid_ > 0) {
      // Killed and reaped, but the pidfd stays open, so a Peer taken earlier still holds a valid
      // pidfd for a process that no longer exists.
      kill(pid_, SIGKILL);
      testing::Wait(pid_);
      pid_ = -1;
    }
  }
  IpcPeer Peer() const { return {pid_, geteuid(), getegid(), pidfd_.get()}; }

 private:
  pid_t pid_ = -1;
  base::UniqueFd pidfd_;
};

TEST_F(CodeSigningTest, RunningPeerIsIdentifiedByItsExecutable) {
  Signer signer;
  LinuxCodeSigning signing(signer.root_public);
  const std::string exe = base::JoinPath(dir_, "sleeper");
  ASSERT_EQ(testing::Run({"/bin/cp", "/bin/sleep", exe}).exit_code, 0);
  ASSERT_TRUE(signer.Sign(exe, "com.parvel.app").has_value());

  RunningPeer peer(exe);
  auto info = signing.CheckPeer(peer.Peer());
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->identifier, "com.parvel.app");

  // A new signature is a new identity, not a stale cache entry.
  ASSERT_TRUE(signer.Sign(exe, "com.parvel.memory-hook").has_value());
  info = signing.CheckPeer(peer.Peer());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->identifier, "com.parvel.memory-hook");

  IpcPeer other_user = peer.Peer();
  // A uid other than the effective user's is refused before any file is read.
  other_user.uid += 1;
  EXPECT_FALSE(signing.CheckPeer(other_user).has_value());

  // Once the process is gone its pid proves nothing.
  const IpcPeer gone = peer.Peer();
  peer.Stop();
  // After Stop the pid is reaped, so either /proc/<pid>/exe cannot be opened or the pidfd signal
  // fails; both paths give ErrPeerUnidentified.
  auto r = signing.CheckPeer(gone);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrPeerUnidentified));

  // An executable replaced on disk while running is not vouched for by the
  // new file's signature.
  RunningPeer again(exe);
  ASSERT_TRUE(signing.CheckPeer(again.Peer()).has_value());
  ASSERT_EQ(testing::Run({"/bin/cp", "/bin/sleep", exe + ".new"}).exit_code, 0);
  // rename puts a new inode at the path while the process keeps running the old one, so the path's
  // identity no longer matches the running image, even once the new file is signed.
  ASSERT_EQ(rename((exe + ".new").c_str(), exe.c_str()), 0);
  ASSERT_TRUE(signer.Sign(exe, "com.parvel.app").has_value());
  EXPECT_FALSE(signing.CheckPeer(again.Peer()).has_value());
}

TEST_F(CodeSigningTest, RunningPeerInsideABundleIsCheckedAgainstTheBundle) {
  Signer signer;
  LinuxCodeSigning signing(signer.root_public);
  const std::string app = MakeBundle("Helper.app");
  // A path of the form Contents/MacOS/Helper makes LocateCode pick the bundle folder, so the
  // bundle's signature decides.
  const std::string exe = app + "/Contents/MacOS/Helper";
  ASSERT_EQ(testing::Run({"/bin/cp", "/bin/sleep", exe}).exit_code, 0);
  ASSERT_TRUE(signer.Sign(app, "com.parvel.memory-hook").has_value());

  RunningPeer peer(exe);
  auto info = signing.CheckPeer(peer.Peer());
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->identifier, "com.parvel.memory-hook");
  EXPECT_EQ(info->digest, CodeDigest(app));

  // Without the bundle's signature the same executable is unsigned code.
  ASSERT_EQ(unlink(SignatureFileFor(app, true).c_str()), 0);
  auto r = signing.CheckPeer(peer.Peer());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrCodeNotSigned));
}

}  // namespace
}  // namespace parvel::platform::linux_os
