// parvel-in-app-update: the app's in-app update steps from the command line,
// for tests and CI; never installed. The asset and its key come from a
// release.json of parvel-release; work folders go to the app's update temp
// folder, addresses follow the app's test origin (PARVEL_RELEASE_TEST_ORIGIN,
// PARVEL_RELEASE_TEST_CA_FILE).
//
//   parvel-in-app-update --release FILE download [--keep DIR]
//       Downloads and proves the release: prints "progress F" per progress
//       call ("progress none" for the last), then "verified". --keep copies
//       the proven image to DIR/Parvel.dmg before the work folder goes.
//   parvel-in-app-update --release FILE check-image IMAGE [--copy-to P]
//       The disk-image check of IMAGE: prints "ok".
//   parvel-in-app-update --release FILE serve IMAGE [--lifetime S]
//       IMAGE, its size and signature checked, served once on loopback:
//       prints the URL, then serves until SIGINT or SIGTERM, or S seconds.
//   parvel-in-app-update images
//       The attached images, one JSON object a line:
//       {"image","mount","device","fsid","read_only"}.
//
// Exit status: 0 done; 1 failed, the InAppUpdateError case ("invalidResponse",
// ...) or the error on standard error; 2 bad usage.
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/updates/in_app_update_disk_image.h"
#include "app/updates/in_app_update_download.h"
#include "app/updates/in_app_update_loopback.h"
#include "app/updates/update_temp_dir.h"
#include "internal/base/bundle_copy.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json_writer.h"
#include "internal/base/record.h"
#include "internal/installation/settings.h"
#include "internal/platform/linux/code_signing.h"
#include "tests/tools/bundle_path.h"
#include "tests/tools/release_record.h"
#include "tests/tools/tool_args.h"

namespace {

using namespace parvel;
using app::service_client::InAppUpdateAsset;

constexpr const char* kUsage =
    "usage: parvel-in-app-update --release FILE download [--keep DIR]\n"
    "       parvel-in-app-update --release FILE check-image IMAGE [--copy-to P]\n"
    "       parvel-in-app-update --release FILE serve IMAGE [--lifetime S]\n"
    "       parvel-in-app-update images\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Die(const base::Error& err) {
  if (auto which = app::updates::InAppUpdateErrorOf(err)) {
    std::fprintf(stderr, "%s\n", std::string(app::updates::InAppUpdateErrorName(*which)).c_str());
  } else {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
  }
  return 1;
}

struct Release {
  InAppUpdateAsset asset;
  std::string key;  // 32 raw bytes
};

base::Result<Release> ReadRelease(const std::string& path) {
  PARVEL_ASSIGN_OR_RETURN(const std::string text, base::ReadFileNoFollow(path, 1 << 20));
  PARVEL_ASSIGN_OR_RETURN(const tools::ReleaseRecord record,
                          base::FromJson<tools::ReleaseRecord>(text));
  const auto channel = app::service_client::InAppUpdateChannelFromText(record.channel);
  const auto key = base::Base64Decode(record.public_key);
  if (!channel || !key || key->size() != 32) return base::Fail("release.json: no channel or key");
  auto asset = InAppUpdateAsset::Make(*channel, record.version, record.url, record.size,
                                      record.ed_signature);
  if (!asset) {
    return base::Fail("release.json: not an asset of this origin (PARVEL_RELEASE_TEST_ORIGIN)");
  }
  return Release{std::move(*asset), std::move(*key)};
}

int Download(const Release& release, const std::string& keep) {
  app::updates::Progress progress = [](std::optional<double> fraction) {
    if (fraction) {
      std::printf("progress %s\n", fmt::format("{}", *fraction).c_str());
    } else {
      std::printf("progress none\n");
    }
    std::fflush(stdout);
  };
  auto update = app::updates::Prepare(base::Context::Background(), release.asset, release.key,
                                      progress, {});
  if (!update) return Die(update.error());
  if (!keep.empty()) {
    auto bytes = base::ReadFileNoFollow((*update)->archive());
    if (!bytes) return Die(bytes.error());
    if (auto st = base::MakeDirs(keep, 0700); !st) return Die(st.error());
    if (auto st = base::WriteFileAtomic(base::JoinPath(keep, app::updates::kArchiveName), *bytes);
        !st) {
      return Die(st.error());
    }
  }
  std::printf("verified\n");
  return 0;
}

int CheckImage(const Release& release, const std::string& image, const std::string& copy_to) {
  auto signing =
      platform::linux_os::LinuxCodeSigning::FromRootKeyFile(installation::RootPublicKeyFile());
  if (!signing) return Die(signing.error());
  auto temp_dir = app::updates::UpdateTempDir();
  if (!temp_dir) return Die(temp_dir.error());
  auto images = app::updates::NewDiskImages();
  auto checked = app::updates::VerifyApplication(
      base::Context::Background(), **signing, *images, *temp_dir, tools::BundlePath(image),
      release.asset, release.key,
      copy_to.empty() ? std::nullopt : std::optional<std::string>(tools::BundlePath(copy_to)));
  if (!checked) return Die(checked.error());
  std::printf("ok\n");
  return 0;
}

int Serve(const Release& release, const std::string& image, std::chrono::seconds lifetime) {
  auto stopped = tools::ServeUntilStopped::Watch();
  if (!stopped) return Die(stopped.error());
  auto temp_dir = app::updates::UpdateTempDir();
  if (!temp_dir) return Die(temp_dir.error());
  auto folder = app::updates::CreateTempFolder(*temp_dir, app::updates::kDownloadFolderPrefix);
  if (!folder) return Die(folder.error());
  auto update = std::make_shared<app::updates::VerifiedInAppUpdate>(release.asset,
                                                                    std::move(*folder));
  auto bytes = base::ReadFileNoFollow(image);
  if (!bytes) return Die(bytes.error());
  if (auto st = base::WriteFileAtomic(update->archive(), *bytes); !st) return Die(st.error());
  if (auto st = app::updates::VerifyArchive(release.asset, update->archive(), release.key); !st) {
    return Die(st.error());
  }
  auto server = app::updates::InAppUpdateLoopback::Create(update);
  if (!server) return Die(server.error());
  update.reset();  // the server holds it
  auto url = (*server)->Start();
  if (!url) return Die(url.error());
  std::printf("%s\n", url->c_str());
  std::fflush(stdout);
  stopped->Wait(lifetime);
  (*server)->Stop();
  return 0;
}

int Images() {
  auto list = app::updates::NewDiskImages()->List();
  if (!list) return Die(list.error());
  for (const platform::AttachedImage& a : *list) {
    base::JsonWriter w;
    w.BeginObject();
    w.Key("image").String(a.image).Key("mount").String(a.mount).Key("device").String(a.device);
    w.Key("fsid").Uint(a.fsid).Key("read_only").Bool(a.read_only);
    w.EndObject();
    std::printf("%s\n", w.str().c_str());
  }
  return 0;
}

int Run(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "images") return Images();
  if (args.size() < 3 || args[0] != "--release") return Usage();
  const std::string& command = args[2];
  std::map<std::string, std::string> f;
  std::chrono::seconds lifetime{0};
  if (command == "download") {
    if (!tools::ParseFlags(args, 3, {"keep"}, f)) return Usage();
  } else if (command == "check-image" || command == "serve") {
    if (args.size() < 4 || !tools::ParseFlags(args, 4, {command == "serve" ? "lifetime" : "copy-to"}, f)) {
      return Usage();
    }
    const auto parsed = tools::ParseLifetime(f["lifetime"]);
    if (!parsed) return Usage();
    lifetime = *parsed;
  } else {
    return Usage();
  }
  auto release = ReadRelease(args[1]);
  if (!release) return Die(release.error());
  if (command == "download") return Download(*release, f["keep"]);
  if (command == "check-image") return CheckImage(*release, args[3], f["copy-to"]);
  return Serve(*release, args[3], lifetime);
}

}  // namespace

int main(int argc, char** argv) { return Run(std::vector<std::string>(argv + 1, argv + argc)); }
