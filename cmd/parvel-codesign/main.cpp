// parvel-codesign: makes the keys that sign Parvel's code and signs it.
//
//   parvel-codesign keygen --out DIR [--team TEAM]
//       A root key and a team key certified by it: DIR/root.key, root.pub,
//       team.key, team.cert; and the key that signs local update feeds,
//       DIR/appcast.key. Keys already in DIR are kept, so a rebuild does not
//       invalidate what was signed before; a kept team key whose
//       certificate predates stated usages is certified again for signing
//       distributed applications.
//   parvel-codesign certify --root-key FILE --team TEAM --out DIR
//                           [--usage developer-id-application|none]
//       A new team key in DIR (team.key, team.cert) certified by the root,
//       by default for signing distributed applications.
//   parvel-codesign sign --key-dir DIR --identifier ID PATH
//       Signs a bundle folder or a lone executable with DIR/team.key and
//       DIR/team.cert.
//   parvel-codesign verify --root-pub FILE PATH
//       Checks PATH and prints "<identifier> <team>".
//   parvel-codesign cdhash PATH
//       Prints the digest that names the signed build at PATH (40 lower-case
//       hexadecimal digits), without checking the signature.
//   parvel-codesign feed-public-key --key FILE
//       Prints the public half of a key file (such as appcast.key) in
//       standard base64, as an update profile names it.
#include <sodium.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/platform/linux/code_signature.h"

namespace {

using namespace parvel;
using namespace parvel::platform::linux_os;

constexpr const char* kUsage =
    "usage: parvel-codesign keygen --out DIR [--team TEAM]\n"
    "       parvel-codesign certify --root-key FILE --team TEAM --out DIR\n"
    "                               [--usage developer-id-application|none]\n"
    "       parvel-codesign sign --key-dir DIR --identifier ID PATH\n"
    "       parvel-codesign verify --root-pub FILE PATH\n"
    "       parvel-codesign cdhash PATH\n"
    "       parvel-codesign feed-public-key --key FILE\n";

constexpr std::string_view kDefaultTeam = "7QJ2LXK9VD";

struct Args {
  std::map<std::string, std::string> flags;
  std::vector<std::string> positional;
};

bool ParseArgs(int argc, char** argv, Args& out) {
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--")) {
      if (i + 1 >= argc) return false;
      out.flags[a.substr(2)] = argv[++i];
    } else {
      out.positional.push_back(std::move(a));
    }
  }
  return true;
}

int Die(const base::Error& err) {
  std::fprintf(stderr, "parvel-codesign: %s\n", err.Text().c_str());
  return 1;
}

bool ValidTeam(std::string_view team) {
  if (team.empty()) return false;
  for (char c : team) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

base::Status WriteTeam(const std::string& dir, const base::SecretBytes& root_secret,
                       std::string_view team, std::string_view usage) {
  KeyPair team_key = GenerateKeyPair();
  PARVEL_RETURN_IF_ERROR(WriteKeyFile(base::JoinPath(dir, "team.key"), team_key.secret.view(), true));
  return WriteCertificateFile(base::JoinPath(dir, "team.cert"),
                              CertifyTeam(root_secret, team, team_key.public_key, usage));
}

// A team key kept from before certificates stated their usage gets one
// that does, for the same key and team.
base::Status Recertify(const std::string& dir, const base::SecretBytes& root_secret) {
  const std::string cert_path = base::JoinPath(dir, "team.cert");
  PARVEL_ASSIGN_OR_RETURN(const TeamCertificate cert, ReadCertificateFile(cert_path));
  if (cert.version != 1) return base::Ok();
  PARVEL_ASSIGN_OR_RETURN(const base::SecretBytes team_secret,
                          ReadSecretKeyFile(base::JoinPath(dir, "team.key")));
  if (PublicKeyOf(team_secret) != cert.public_key) {
    return base::Fail(base::Error("team.key does not match team.cert"));
  }
  return WriteCertificateFile(cert_path, CertifyTeam(root_secret, cert.team, cert.public_key));
}

base::Status Keygen(const std::string& dir, std::string_view team) {
  PARVEL_RETURN_IF_ERROR(base::EnsurePrivateDir(dir));
  const std::string root_key = base::JoinPath(dir, "root.key");
  PARVEL_ASSIGN_OR_RETURN(bool have_root, base::Exists(root_key));
  if (!have_root) {
    KeyPair root = GenerateKeyPair();
    PARVEL_RETURN_IF_ERROR(WriteKeyFile(root_key, root.secret.view(), true));
    PARVEL_RETURN_IF_ERROR(WriteKeyFile(base::JoinPath(dir, "root.pub"), root.public_key, false));
  }
  PARVEL_ASSIGN_OR_RETURN(bool have_team, base::Exists(base::JoinPath(dir, "team.cert")));
  PARVEL_ASSIGN_OR_RETURN(base::SecretBytes root_secret, ReadSecretKeyFile(root_key));
  if (!have_team || !have_root) {
    PARVEL_RETURN_IF_ERROR(WriteTeam(dir, root_secret, team, kDeveloperIdUsage));
  } else {
    PARVEL_RETURN_IF_ERROR(Recertify(dir, root_secret));
  }
  const std::string feed_key = base::JoinPath(dir, "appcast.key");
  PARVEL_ASSIGN_OR_RETURN(bool have_feed_key, base::Exists(feed_key));
  if (have_feed_key) return base::Ok();
  KeyPair feed = GenerateKeyPair();
  return WriteKeyFile(feed_key, feed.secret.view(), true);
}

int Run(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = argv[1];
  Args args;
  if (!ParseArgs(argc, argv, args)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto flag = [&](const char* name) -> std::string {
    auto it = args.flags.find(name);
    return it == args.flags.end() ? std::string() : it->second;
  };
  if (command == "keygen" && !flag("out").empty() && args.positional.empty()) {
    const std::string team = flag("team").empty() ? std::string(kDefaultTeam) : flag("team");
    if (!ValidTeam(team)) return Die(base::Error("invalid team identifier"));
    if (auto st = Keygen(flag("out"), team); !st) return Die(st.error());
    return 0;
  }
  if (command == "certify" && !flag("root-key").empty() && !flag("out").empty() &&
      args.positional.empty()) {
    if (!ValidTeam(flag("team"))) return Die(base::Error("invalid team identifier"));
    const std::string usage = flag("usage").empty() ? std::string(kDeveloperIdUsage) : flag("usage");
    if (usage != kDeveloperIdUsage && usage != kNoUsage) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    auto root = ReadSecretKeyFile(flag("root-key"));
    if (!root) return Die(root.error());
    if (auto st = base::EnsurePrivateDir(flag("out")); !st) return Die(st.error());
    if (auto st = WriteTeam(flag("out"), *root, flag("team"), usage); !st) return Die(st.error());
    return 0;
  }
  if (command == "sign" && !flag("key-dir").empty() && !flag("identifier").empty() &&
      args.positional.size() == 1) {
    auto key = ReadSecretKeyFile(base::JoinPath(flag("key-dir"), "team.key"));
    if (!key) return Die(key.error());
    auto cert = ReadCertificateFile(base::JoinPath(flag("key-dir"), "team.cert"));
    if (!cert) return Die(cert.error());
    if (auto st = SignCode(args.positional[0], flag("identifier"), *key, *cert); !st) {
      return Die(st.error());
    }
    return 0;
  }
  if (command == "verify" && !flag("root-pub").empty() && args.positional.size() == 1) {
    auto root = ReadPublicKeyFile(flag("root-pub"));
    if (!root) return Die(root.error());
    auto info = VerifyCode(args.positional[0], *root);
    if (!info) return Die(info.error());
    std::printf("%s %s\n", info->identifier.c_str(), info->team.c_str());
    return 0;
  }
  if (command == "cdhash" && args.flags.empty() && args.positional.size() == 1) {
    auto digest = CodeDigest(args.positional[0]);
    if (!digest) return Die(digest.error());
    std::printf("%s\n", digest->c_str());
    return 0;
  }
  if (command == "feed-public-key" && !flag("key").empty() && args.positional.empty()) {
    auto key = ReadSecretKeyFile(flag("key"));
    if (!key) return Die(key.error());
    // An Ed25519 secret key file holds the seed, then the public key.
    std::printf("%s\n", base::Base64Encode(key->view().substr(32)).c_str());
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fputs("parvel-codesign: libsodium unavailable\n", stderr);
    return 1;
  }
  return Run(argc, argv);
}
