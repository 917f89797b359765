// What the installer's tests share: a private home, small signed builds of
// the app, release images of them attached through the extracting layer,
// and the build's code signing (or keys of the test's own where the build's
// cannot be read, as for the unprivileged CI user).
#ifndef PARVEL_INSTALLER_TEST_FIXTURE_H_
#define PARVEL_INSTALLER_TEST_FIXTURE_H_

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/updates/installer_payload.h"
#include "installer/install.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/scoped_env.h"
#include "internal/installation/settings.h"
#include "internal/platform/fake/extracting_disk_images.h"
#include "internal/platform/linux/code_signing.h"

namespace parvel::installer::testing {

// nftw callback that adds owner write to each folder and keeps its other bits, leaving files and
// links alone. Returning 0 keeps the walk going, and a failed chmod is ignored.
inline int AddOwnerWriteToFolders(const char* path, const struct stat* st, int type, FTW*) {
  if (type == FTW_D) (void)::chmod(path, (st->st_mode & 07777) | S_IWUSR);
  return 0;
}

// The extracting layer showing the image's own folder modes, as a mount
// does (extraction drops every write bit), with a hook on List.
class TestImages final : public platform::DiskImages {
 public:
  // The inner extracting layer keeps its records under registry.
  explicit TestImages(const std::string& registry) : inner_({.registry = registry}) {}
  base::Status Attach(const base::Context& ctx, const std::string& image,
                      const std::string& mount) override {
    // On a failed attach nothing under mount is touched.
    PARVEL_RETURN_IF_ERROR(inner_.Attach(ctx, image, mount));
    (void)::nftw(mount.c_str(), AddOwnerWriteToFolders, 32, FTW_PHYS);
    // The attach succeeds even if the walk or a chmod fails.
    return base::Ok();
  }
  base::Status Detach(const base::Context& ctx, const std::string& mount, bool force) override {
    // Counts every call, including ones the inner layer fails.
    ++detaches;
    return inner_.Detach(ctx, mount, force);
  }
  base::Result<std::vector<platform::AttachedImage>> List() override {
    ++lists;
    // The hook gets the count including this call (1 on the first List) and runs before the inner
    // listing, so anything it changes is seen in this very result.
    if (on_list) on_list(lists);
    auto listed = inner_.List();
    // Applied only to a successful listing with a non-empty prefix; a prefix p turns device d into
    // pd.
    if (listed && !device_prefix.empty()) {
      for (auto& a : *listed) a.device = device_prefix + a.device;
    }
    return listed;
  }

  // Calls to List so far.
  int lists = 0;
  // Calls to Detach so far.
  int detaches = 0;
  std::string device_prefix;  // put before every device listed
  // Optional hook run at the start of each List.
  std::function<void(int call)> on_list;

 private:
  platform::fake::ExtractingDiskImages inner_;
};

class InstallerFixture : public ::testing::Test {
 public:
  static constexpr const char* kApp = "Parvel Desktop APP.app";
  static constexpr const char* kService = "Contents/Helpers/ParvelService.app";

  // Everything is made under one temporary folder, so TearDown's single removal cleans it all. The
  // XDG variables are held with no value for the test's lifetime, and places_ is built from the
  // private HOME.
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-installer");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    home_ = tmp_ + "/home";
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    home_env_.emplace("HOME", home_);
    config_env_.emplace("XDG_CONFIG_HOME", std::nullopt);
    cache_env_.emplace("XDG_CACHE_HOME", std::nullopt);
    keys_ = PARVEL_CODESIGN_KEY_DIR;
    // When the build's team key can't be read, the tool makes a fresh key set under tmp_, and
    // signing and verifying then both use that set.
    if (::access((keys_ + "/team.key").c_str(), R_OK) != 0) {
      keys_ = tmp_ + "/keys";
      ASSERT_TRUE(base::RunCommand(base::Context::Background(), PARVEL_CODESIGN_TOOL,
                                   {"keygen", "--out", keys_}));
    }
    // Verification trusts the root key of whichever key folder was chosen, so apps signed by Sign
    // verify.
    auto signing = platform::linux_os::LinuxCodeSigning::FromRootKeyFile(keys_ + "/root.pub");
    ASSERT_TRUE(signing);
    signing_ = std::move(*signing);
    images_ = std::make_unique<TestImages>(tmp_ + "/registry");
    // Both places lie under the private HOME, so no test touches the real user's files.
    places_ = {home_ + "/Applications/" + kApp, home_ + "/.config/Parvel/Background Updates"};
    // target_ starts as the installed app's path.
    target_ = places_.app;
    mount_ = tmp_ + "/mnt";
    // The mount point must exist before AttachImage attaches to it.
    ASSERT_EQ(::mkdir(mount_.c_str(), 0700), 0);
  }
  void TearDown() override {
    // images_ is null only when SetUp stopped early.
    if (!images_) return;
    (void)Layer().Detach(base::Context::Background(), mount_, true);
    // Extracted images and bundle copies can hold folders without owner write, which would block
    // the removal.
    ASSERT_TRUE(base::RunCommand(base::Context::Background(), "/bin/chmod", {"-R", "u+w", tmp_}));
    ASSERT_TRUE(base::RemoveAll(tmp_));
  }

  static std::string Read(const std::string& path) {
    auto text = base::ReadFileNoFollow(path);
    // A missing file and an empty file both give "".
    return text ? *text : "";
  }
  // A failed ASSERT here returns from Write only; the calling test keeps running.
  static void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    ASSERT_TRUE(base::MakeDirs(base::ParentDir(path), 0755));
    auto written = base::WriteFileAtomic(path, text, {.mode = mode});
    ASSERT_TRUE(written) << written.error().Text();
  }
  void Sign(const std::string& path, const char* identifier) {
    ASSERT_TRUE(base::RunCommand(base::Context::Background(), PARVEL_CODESIGN_TOOL,
                                 {"sign", "--key-dir", keys_, "--identifier", identifier, path}));
  }

  // A signed app of version at path, its service alike, with the staged
  // app's update profile (none for a production build).
  void MakeApp(const std::string& path, const std::string& version, bool profile = true) {
    // The staged app supplies the Info.plist texts; only their version and profile strings are
    // changed.
    const std::string staged = PARVEL_STAGE_HOME_APP;
    // Replaces every occurrence and resumes after the inserted text, so a replacement that
    // contains from is not matched again: replacing "a" with "aa" in "aa" gives "aaaa".
    auto replace = [](std::string& text, const std::string& from, const std::string& to) {
      for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
      }
    };
    auto with_version = [&](std::string info) {
      // Only exact string elements with that text change, so a staged Info.plist carrying another
      // version would keep it.
      replace(info, "<string>1.0.5</string>", "<string>" + version + "</string>");
      // A production build gets "prod" wherever the staged file says "dev".
      if (!profile) replace(info, "<string>dev</string>", "<string>prod</string>");
      return info;
    };
    const std::string service = path + "/" + kService;
    Write(path + "/Contents/Info.plist", with_version(Read(staged + "/Contents/Info.plist")));
    Write(service + "/Contents/Info.plist",
          with_version(Read(staged + "/" + kService + "/Contents/Info.plist")));
    // The app's executable prints its version, so a test can tell which build it runs.
    Write(path + "/Contents/MacOS/Parvel", "#!/bin/sh\necho " + version + "\n", 0755);
    Write(service + "/Contents/MacOS/ParvelService", "#!/bin/sh\nexit 0\n", 0755);
    Sign(service, "com.parvel.app.agent");
    Sign(path, "com.parvel.app");
  }

  // "" when the bundle's information can't be read or has no short version.
  std::string VersionAt(const std::string& app) {
    auto info = app::updates::Information(app);
    if (!info) return "";
    const std::string* v = info->FindString("CFBundleShortVersionString");
    return v ? *v : "";
  }
  std::string BuildOf(const std::string& app) {
    // "" unless the app verifies against signing_.
    auto update = app::updates::VerifiedInstallerUpdateOf(*signing_, app);
    return update ? update->build : "";
  }

  // An image with the payload of version (and whatever shape adds) attached
  // at mount_; the disk it is.
  InstallDisk AttachImage(const std::string& version = "1.0.6",
                          const std::function<void(const std::string& src)>& shape = {}) {
    // One source tree and one image file per version.
    const std::string src = tmp_ + "/src-" + version;
    MakeApp(src + "/Payload/" + kApp, version);
    // Runs after the payload is made and before the image is built, so it can add, remove or
    // change files.
    if (shape) shape(src);
    const std::string image = tmp_ + "/Parvel-" + version + ".sqfs";
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a void function.
    EXPECT_TRUE(base::RunCommand(base::Context::Background(), "/usr/bin/mksquashfs",
                                 {src, image, "-quiet", "-no-progress", "-noappend"}));
    // Goes through Layer(), so a subclass can attach through another layer.
    EXPECT_TRUE(Layer().Attach(base::Context::Background(), image, mount_));
    auto disk = InstallDisk::At(Layer(), mount_);
    EXPECT_TRUE(disk);
    // A default disk when the disk can't be read from the mount.
    return disk.value_or(InstallDisk{});
  }

  // The entries of dir whose names begin with prefix.
  static std::vector<std::string> Entries(const std::string& dir, std::string_view prefix) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload gives an empty list for a missing folder instead of throwing. Names
    // come in the iterator's order, which is not sorted.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::string name = e.path().filename();
      if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
  }

  // The layer images are attached with.
  virtual platform::DiskImages& Layer() { return *images_; }

  // Uses images_ directly, so overriding Layer() changes where images are attached, not what the
  // installer sees.
  Installer MakeInstaller() { return Installer(places_, *images_, *signing_); }

  // target_ starts as the app's place; mount_ is where AttachImage attaches.
  std::string tmp_, home_, keys_, mount_, target_;
  std::optional<base::ScopedEnv> home_env_, config_env_, cache_env_;
  // Made in SetUp from the chosen key folder's root key.
  std::unique_ptr<platform::CodeSigning> signing_;
  std::unique_ptr<TestImages> images_;
  // Where the installer puts the app and its background-updates folder.
  InstallPlaces places_;
};

}  // namespace parvel::installer::testing

#endif  // PARVEL_INSTALLER_TEST_FIXTURE_H_
