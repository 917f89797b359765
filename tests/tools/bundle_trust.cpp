// parvel-bundle-trust: what the update code trusts of an app bundle, from
// the command line, for tests and CI; never installed.
//
//   parvel-bundle-trust [--root-pub FILE] COMMAND ...
//     identity BUNDLE CHANNEL KEY   the build identity (KEY in base64), or
//                                   "preflight" on standard error
//     installer-update BUNDLE       {"channel","key","build"} (key in base64),
//                                   or the failure on standard error
//     verify-parvel BUNDLE          "true" or "false"
//     code-hash BUNDLE              40 hexadecimal digits or "none"
//     public-key CHANNEL BUNDLE     the channel's update key in base64 or "none"
//     flags BUNDLE                  the capability flags as JSON
//     version TEXT...               "a b c" or "none" per text
//     copy SRC DST                  copies a bundle keeping its identity
//
// Signatures chain to the build's root key unless --root-pub names another.
// Exit status: 0 done; 1 refused or failed; 2 bad usage.
#include <cstdio>
#include <string>
#include <vector>

#include "app/service-client/wire_records.h"
#include "app/updates/build_identity.h"
#include "app/updates/installer_payload.h"
#include "app/updates/update_profile.h"
#include "internal/base/bundle_copy.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json_writer.h"
#include "internal/installation/settings.h"
#include "internal/platform/linux/code_signing.h"
#include "tests/tools/bundle_path.h"

namespace {

using namespace parvel;
using app::service_client::InAppUpdateChannel;

constexpr const char* kUsage =
    "usage: parvel-bundle-trust [--root-pub FILE] identity BUNDLE CHANNEL KEY\n"
    "       parvel-bundle-trust [--root-pub FILE] installer-update BUNDLE\n"
    "       parvel-bundle-trust [--root-pub FILE] verify-parvel BUNDLE\n"
    "       parvel-bundle-trust code-hash BUNDLE\n"
    "       parvel-bundle-trust public-key CHANNEL BUNDLE\n"
    "       parvel-bundle-trust flags BUNDLE\n"
    "       parvel-bundle-trust version TEXT...\n"
    "       parvel-bundle-trust copy SRC DST\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

using tools::BundlePath;

int Print(const std::string& text) {
  std::printf("%s\n", text.c_str());
  return 0;
}

int Flags(const std::string& bundle) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("layoutVersion").Int(app::updates::LayoutVersion(bundle));
  w.Key("supportsIdleUpdates").Bool(app::updates::SupportsIdleUpdates(bundle));
  w.Key("supportsIndependentUpdates").Bool(app::updates::SupportsIndependentUpdates(bundle));
  w.Key("devInterval");
  if (auto interval = app::updates::DevInterval(bundle)) {
    w.Int(*interval);
  } else {
    w.Null();
  }
  w.Key("checkPolicyVersion").Int(app::updates::CheckPolicyVersion(bundle));
  w.Key("preparedResumeCompatibility").Int(app::updates::PreparedResumeCompatibility(bundle));
  w.EndObject();
  return Print(std::move(w).Take());
}

int Run(std::vector<std::string> args) {
  std::string root_file = installation::RootPublicKeyFile();
  if (args.size() >= 2 && args[0] == "--root-pub") {
    root_file = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  const std::string& command = args[0];
  auto signing = [&] { return platform::linux_os::LinuxCodeSigning::FromRootKeyFile(root_file); };

  if (command == "identity" && args.size() == 4) {
    const auto channel = app::service_client::InAppUpdateChannelFromText(args[2]);
    const auto key = base::Base64Decode(args[3]);
    if (!channel || !key) return Usage();
    auto checker = signing();
    if (!checker) {
      std::fprintf(stderr, "%s\n", checker.error().Text().c_str());
      return 1;
    }
    auto identity = app::updates::Identity(**checker, BundlePath(args[1]), *channel, *key);
    if (!identity) {
      std::fprintf(stderr, "%s\n", identity.error().Text().c_str());
      return 1;
    }
    return Print(*identity);
  }
  if ((command == "installer-update" || command == "verify-parvel") && args.size() == 2) {
    auto checker = signing();
    if (!checker) {
      std::fprintf(stderr, "%s\n", checker.error().Text().c_str());
      return 1;
    }
    if (command == "verify-parvel") {
      return Print(app::updates::VerifyParvel(**checker, BundlePath(args[1])) ? "true" : "false");
    }
    auto update = app::updates::VerifiedInstallerUpdateOf(**checker, BundlePath(args[1]));
    if (!update) {
      std::fprintf(stderr, "%s\n", update.error().Text().c_str());
      return 1;
    }
    base::JsonWriter w;
    w.BeginObject().Key("channel").String(app::service_client::ChannelText(update->channel));
    w.Key("key").String(base::Base64Encode(update->key)).Key("build").String(update->build);
    w.EndObject();
    return Print(std::move(w).Take());
  }
  if (command == "code-hash" && args.size() == 2) {
    return Print(app::updates::CodeHash(BundlePath(args[1])).value_or("none"));
  }
  if (command == "public-key" && args.size() == 3) {
    const auto channel = app::service_client::InAppUpdateChannelFromText(args[1]);
    if (!channel) return Usage();
    auto info = app::updates::Information(BundlePath(args[2]));
    const auto key = app::updates::PublicKeyFor(
        *channel, info ? *info : platform::linux_os::PlistValue(platform::linux_os::PlistValue::Dictionary{}));
    return Print(key ? base::Base64Encode(*key) : "none");
  }
  if (command == "flags" && args.size() == 2) return Flags(BundlePath(args[1]));
  if (command == "version" && args.size() >= 2) {
    for (size_t i = 1; i < args.size(); ++i) {
      const auto parts = app::updates::VersionParts(args[i]);
      if (parts) {
        std::printf("%lld %lld %lld\n", static_cast<long long>((*parts)[0]),
                    static_cast<long long>((*parts)[1]), static_cast<long long>((*parts)[2]));
      } else {
        std::printf("none\n");
      }
    }
    return 0;
  }
  if (command == "copy" && args.size() == 3) {
    auto copied = base::CopyBundle(base::Context::Background(), BundlePath(args[1]), BundlePath(args[2]));
    if (!copied) {
      std::fprintf(stderr, "%s\n", copied.error().Text().c_str());
      return 1;
    }
    return 0;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) { return Run(std::vector<std::string>(argv + 1, argv + argc)); }
