#include "internal/platform/linux/code_signing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sodium.h>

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
  explicit Signer(std::string_view team = "7QJ2LXK9VD") {
    KeyPair root = GenerateKeyPair();
    root_public = root.public_key;
    KeyPair team_key = GenerateKeyPair();
    cert = CertifyTeam(root.secret, team, team_key.public_key);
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
    auto dir = base::MakeTempDir("parvel-codesign-test");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // A bundle with an executable, a resource and a link.
  std::string MakeBundle(const std::string& name) {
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
  EXPECT_EQ(CodeDigest(app), info->digest);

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
      {"retargeted link",
       [](const std::string& a) {
         unlink((a + "/Contents/Resources/link").c_str());
         (void)symlink("/etc/passwd", (a + "/Contents/Resources/link").c_str());
       }},
      {"edited manifest",
       [](const std::string& a) {
         const std::string sig = SignatureFileFor(a, true);
         std::string text = *base::ReadFileNoFollow(sig);
         const auto at = text.find("\"manifest\":\"") + 14;
         text[at] = text[at] == 'A' ? 'B' : 'A';
         (void)base::WriteFileAtomic(sig, text);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string copy = MakeBundle("Copy" + std::to_string(n++) + ".app");
    ASSERT_TRUE(signer.Sign(copy, "com.parvel.app").has_value());
    ASSERT_TRUE(signing.CheckStaticCode(copy).has_value());
    c.tamper(copy);
    auto r = signing.CheckStaticCode(copy);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrCodeSignatureInvalid)) << c.name << ": " << r.error().Text();
  }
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
  ASSERT_EQ(testing::Run({"/bin/cp", "-a", app, copy}).exit_code, 0);
  EXPECT_EQ(CodeDigest(copy), info->digest);
  EXPECT_EQ(signing.CheckStaticCode(copy)->digest, info->digest);

  ASSERT_TRUE(base::WriteFileAtomic(copy + "/Contents/Resources/more", "x").has_value());
  ASSERT_TRUE(signer.Sign(copy, "com.parvel.app").has_value());
  auto resigned = signing.CheckStaticCode(copy);
  ASSERT_TRUE(resigned.has_value());
  EXPECT_NE(resigned->digest, info->digest);
  EXPECT_EQ(CodeDigest(copy), resigned->digest);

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

  auto unsigned_code = signing.CheckStaticCode(tool);
  ASSERT_FALSE(unsigned_code.has_value());
  EXPECT_TRUE(base::Is(unsigned_code.error(), ErrCodeNotSigned));

  ASSERT_TRUE(stranger.Sign(tool, "com.parvel.app").has_value());
  auto r = signing.CheckStaticCode(tool);
  ASSERT_FALSE(r.has_value()) << "signed under another root";
  EXPECT_TRUE(base::Is(r.error(), ErrCodeSignatureInvalid));

  // A team key of ours presented with a certificate claiming another team.
  TeamCertificate forged = signer.cert;
  forged.team = "OTHERTEAM1";
  ASSERT_TRUE(SignCode(tool, "com.parvel.app", signer.team_secret, forged).has_value());
  EXPECT_FALSE(signing.CheckStaticCode(tool).has_value());

  ASSERT_TRUE(signer.Sign(tool, "com.parvel.app").has_value());
  EXPECT_TRUE(signing.CheckStaticCode(tool).has_value());

  // The signature is bound to the executable's name.
  ASSERT_EQ(rename(tool.c_str(), (tool + "2").c_str()), 0);
  ASSERT_EQ(rename((tool + ".sig").c_str(), (tool + "2.sig").c_str()), 0);
  EXPECT_FALSE(signing.CheckStaticCode(tool + "2").has_value());
}

// A running copy of a real program, signed as identifier.
class RunningPeer {
 public:
  RunningPeer(const std::string& exe) {
    pid_ = testing::Spawn({exe, "30"});
    pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  }
  ~RunningPeer() { Stop(); }
  void Stop() {
    if (pid_ > 0) {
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
  other_user.uid += 1;
  EXPECT_FALSE(signing.CheckPeer(other_user).has_value());

  // Once the process is gone its pid proves nothing.
  const IpcPeer gone = peer.Peer();
  peer.Stop();
  auto r = signing.CheckPeer(gone);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrPeerUnidentified));

  // An executable replaced on disk while running is not vouched for by the
  // new file's signature.
  RunningPeer again(exe);
  ASSERT_TRUE(signing.CheckPeer(again.Peer()).has_value());
  ASSERT_EQ(testing::Run({"/bin/cp", "/bin/sleep", exe + ".new"}).exit_code, 0);
  ASSERT_EQ(rename((exe + ".new").c_str(), exe.c_str()), 0);
  ASSERT_TRUE(signer.Sign(exe, "com.parvel.app").has_value());
  EXPECT_FALSE(signing.CheckPeer(again.Peer()).has_value());
}

TEST_F(CodeSigningTest, RunningPeerInsideABundleIsCheckedAgainstTheBundle) {
  Signer signer;
  LinuxCodeSigning signing(signer.root_public);
  const std::string app = MakeBundle("Helper.app");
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
