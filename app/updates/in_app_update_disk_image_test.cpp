/*
 * Tests VerifyApplication end to end. Each case builds a squashfs image from a source tree and
 * attaches it through the extracting fake, and a wrapper then declares the mounted payload signed
 * in a fake signer. After every call, Check also asserts that no image is still listed and no
 * counted folder is left in the temp folder, so accepting and refusing runs both prove the
 * cleanup. The defect table starts from a release that passes and changes one property-list value
 * or one file. It expects the invalid-application kind and, where the lifecycle refuses, its exact
 * text.
 */
#include "app/updates/in_app_update_disk_image.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "app/updates/build_identity.h"
#include "app/updates/lifecycle_build.h"
#include "app/updates/update_temp_dir.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/scoped_env.h"
#include "internal/platform/fake/extracting_disk_images.h"
#include "internal/platform/fake/fake_code_signing.h"

namespace parvel::app::updates {
namespace {

using service_client::InAppUpdateAsset;
using service_client::InAppUpdateChannel;
using Info = std::map<std::string, std::string>;  // key -> plist value element

// The extracting layer, and the payload's code declared signed as the test
// says once it is on the mount.
class SigningImages final : public platform::DiskImages {
 public:
  // The mount folder is new for each call, so the signing facts can only be declared once Attach
  // has chosen it. declare_ runs only after the inner attach succeeds.
  SigningImages(platform::DiskImages& inner, std::function<void(const std::string& mount)> declare)
      : inner_(inner), declare_(std::move(declare)) {}
  base::Status Attach(const base::Context& ctx, const std::string& image,
                      const std::string& mount) override {
    PARVEL_RETURN_IF_ERROR(inner_.Attach(ctx, image, mount));
    declare_(mount);
    return base::Ok();
  }
  // Detach and List pass straight through, so Check can ask the inner fake whether any image is
  // still attached.
  base::Status Detach(const base::Context& ctx, const std::string& mount, bool force) override {
    return inner_.Detach(ctx, mount, force);
  }
  base::Result<std::vector<platform::AttachedImage>> List() override { return inner_.List(); }

 private:
  platform::DiskImages& inner_;
  std::function<void(const std::string&)> declare_;
};

// Values go in raw as XML elements, so callers wrap text with S or pass a ready element such as
// <true/> or <integer>.
std::string Plist(const Info& info) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n";
  for (const auto& [k, v] : info) xml += "<key>" + k + "</key>" + v + "\n";
  return xml + "</dict></plist>\n";
}
std::string S(std::string_view text) { return "<string>" + std::string(text) + "</string>"; }

// The packaged service agent's property list, naming control_plane unless
// it is empty.
std::string AgentPlist(std::string_view control_plane) {
  // With an empty control_plane, the EnvironmentVariables dictionary is written with no entries,
  // which the lifecycle treats as naming no control plane.
  Info environment;
  if (!control_plane.empty()) environment[std::string(kControlPlaneVariable)] = S(control_plane);
  std::string dict = "<dict>";
  for (const auto& [k, v] : environment) dict += "<key>" + k + "</key>" + v;
  return Plist({{std::string(kEnvironmentVariablesKey), dict + "</dict>"}});
}

class DiskImageCheckTest : public ::testing::Test {
 protected:
  // The app and service lists agree on version 1.0.6, the dev channel and the Base64 key, and the
  // asset is made for the same channel and version. Each defect case edits copies of these lists.
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-image-check");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    temp_ = tmp_ + "/tmp";
    ASSERT_TRUE(base::MakeDirs(temp_, 0700));
    key_ = std::string(32, '\x07');
    auto feed = service_client::Feed(InAppUpdateChannel::kDev);
    ASSERT_TRUE(feed);
    app_info_ = {{"CFBundleIdentifier", S("com.parvel.app")},
                 {"CFBundleShortVersionString", S("1.0.6")},
                 {"CFBundleVersion", S("1.0.6")},
                 {"ParvelUpdateEnvironment", S("dev")},
                 {"SUFeedURL", S(*feed)},
                 {"SURequireSignedFeed", "<true/>"},
                 {"SUVerifyUpdateBeforeExtraction", "<true/>"},
                 {"SUSignedFeedFailureExpirationInterval", "<integer>0</integer>"},
                 {"SUPublicEDKey", S(base::Base64Encode(key_))}};
    service_info_ = {{"CFBundleIdentifier", S("com.parvel.app.agent")},
                     {"CFBundleShortVersionString", S("1.0.6")},
                     {"CFBundleVersion", S("1.0.6")},
                     {"ParvelUpdateEnvironment", S("dev")},
                     {"SUPublicEDKey", S(base::Base64Encode(key_))}};
    auto url = service_client::DmgURL(InAppUpdateChannel::kDev, "1.0.6");
    ASSERT_TRUE(url);
    asset_ = InAppUpdateAsset::Make(InAppUpdateChannel::kDev, "1.0.6", *url, 100,
                                    base::Base64Encode(std::string(64, 'x')));
    ASSERT_TRUE(asset_);
  }
  void TearDown() override {
    // Copies out of an extracted image keep its missing write bits.
    ASSERT_TRUE(base::RunCommand(base::Context::Background(), "/bin/chmod", {"-R", "u+w", tmp_}));
    ASSERT_TRUE(base::RemoveAll(tmp_));
  }

  // An image of the payload; shape changes the source tree first.
  std::string MakeImage(const std::string& name, const Info& app, const Info& service,
                        const std::function<void(const std::string& src)>& shape = {}) {
    // Writes the app list, the service list under Contents/Helpers and an agent list that names a
    // control plane. shape runs after that, so it can replace or remove any of them before the
    // tree is packed. -noappend makes each image from this tree alone.
    const std::string src = tmp_ + "/src-" + name;
    const std::string bundle = src + "/" + std::string(kImagePayloadApp);
    EXPECT_TRUE(base::MakeDirs(bundle + "/Contents/Helpers/ParvelService.app/Contents", 0755));
    EXPECT_TRUE(base::WriteFileAtomic(bundle + "/Contents/Info.plist", Plist(app), {.mode = 0644}));
    EXPECT_TRUE(base::WriteFileAtomic(bundle + "/Contents/Helpers/ParvelService.app/Contents/Info.plist",
                                      Plist(service), {.mode = 0644}));
    EXPECT_TRUE(base::MakeDirs(bundle + "/Contents/Library/LaunchAgents", 0755));
    EXPECT_TRUE(base::WriteFileAtomic(bundle + "/" + std::string(kServiceAgentPlist),
                                      AgentPlist("https://cp.example"), {.mode = 0644}));
    if (shape) shape(src);
    const std::string image = tmp_ + "/" + name + ".sqfs";
    EXPECT_TRUE(base::RunCommand(base::Context::Background(), "/usr/bin/mksquashfs",
                                 {src, image, "-quiet", "-no-progress", "-noappend"}));
    return image;
  }

  // A fresh signer is made per call. With service_signed false the service path has no signing
  // facts at all, so the service check fails while the app's still passes.
  base::Status Check(const std::string& image, bool service_signed = true,
                     std::optional<std::string> copy_to = std::nullopt) {
    platform::fake::ExtractingDiskImages extract({.registry = tmp_ + "/registry"});
    platform::fake::FakeCodeSigning signing;
    SigningImages images(extract, [&](const std::string& mount) {
      const std::string app = base::JoinPath(mount, kImagePayloadApp);
      signing.SetCode(app, {"com.parvel.app", std::string(kSigningTeam), true, "", true});
      if (service_signed) {
        signing.SetCode(base::JoinPath(app, kServiceBundle),
                        {"com.parvel.app.agent", std::string(kSigningTeam), true, "", true});
      }
    });
    auto result = VerifyApplication(base::Context::Background(), signing, images, temp_, image,
                                    *asset_, key_, copy_to);
    auto listed = extract.List();
    EXPECT_TRUE(listed && listed->empty());
    // Counts leftover entries whose names start with "Parvel-"; a count above 0 means a folder
    // survived the call.
    DIR* d = ::opendir(temp_.c_str());
    int left = 0;
    while (dirent* e = ::readdir(d)) left += std::string_view(e->d_name).starts_with("Parvel-");
    ::closedir(d);
    EXPECT_EQ(left, 0) << "a mount folder was left behind";
    return result;
  }

  std::string tmp_, temp_, key_;
  Info app_info_, service_info_;
  std::optional<InAppUpdateAsset> asset_;
};

// The first run only checks. The second copies out. The third fails because copy_to already
// exists, and the error has no in-app update kind, since it comes from the file system rather than
// a refusal of the image. The fourth succeeds, so the earlier attaches left the image usable.
TEST_F(DiskImageCheckTest, AcceptsTheReleaseAndCopiesItOnce) {
  const std::string image = MakeImage("good", app_info_, service_info_);
  ASSERT_TRUE(Check(image));
  const std::string copy = tmp_ + "/copy.app";
  ASSERT_TRUE(Check(image, true, copy));
  EXPECT_TRUE(base::IsRegularFileNoFollow(copy + "/Contents/Info.plist"));
  auto again = Check(image, true, copy);
  ASSERT_FALSE(again);
  EXPECT_FALSE(InAppUpdateErrorOf(again.error())) << again.error().Text();
  EXPECT_TRUE(Check(image, true, tmp_ + "/copy2.app"));
}

TEST_F(DiskImageCheckTest, RefusesEveryDefect) {
  struct Case {
    const char* name;
    Info app_changes, service_changes;
    bool service_signed = true;
    std::function<void(const std::string& src)> shape{};
    // What the build's own lifecycle says of it, when that is the refusal.
    std::optional<std::string> why{};
  };
  // 32 key bytes are 30 plus 2 over, so the Base64 text ends in one '=' that this loop strips. The
  // service must carry the padded text exactly.
  std::string unpadded = base::Base64Encode(key_);
  while (unpadded.back() == '=') unpadded.pop_back();
  const std::string unsure = "the app's version and build number differ or cannot be read";
  // A change with an empty value erases that key, as the loops below apply. Cases with why set are
  // refused by the lifecycle; the others pass it and fail ProveRelease's own checks. "other
  // version" moves both bundles to 1.0.7, so only the comparison with the asset fails.
  const Case cases[] = {
      {"other version",
       {{"CFBundleShortVersionString", S("1.0.7")}, {"CFBundleVersion", S("1.0.7")}},
       {{"CFBundleShortVersionString", S("1.0.7")}, {"CFBundleVersion", S("1.0.7")}}},
      {"bundle version differs", {{"CFBundleVersion", S("1.0.5")}}, {}, true, {}, unsure},
      {"version as a number",
       {{"CFBundleVersion", "<integer>106</integer>"}}, {}, true, {}, unsure},
      {"other channel", {{"ParvelUpdateEnvironment", S("uat")}}, {}},
      {"other key", {{"SUPublicEDKey", S(base::Base64Encode(std::string(32, '\x08')))}}, {}},
      {"service version",
       {},
       {{"CFBundleShortVersionString", S("1.0.5")}, {"CFBundleVersion", S("1.0.5")}},
       true,
       {},
       "the app (1.0.6) and its service (1.0.5) are different versions"},
      {"service versions differ", {}, {{"CFBundleShortVersionString", S("1.0.5")}}, true, {},
       "the app (1.0.6) and its service (unknown) are different versions"},
      {"service without environment", {}, {{"ParvelUpdateEnvironment", ""}}},
      {"service key unpadded", {}, {{"SUPublicEDKey", S(unpadded)}}},
      {"service unsigned", {}, {}, false},
      {"payload a link",
       {},
       {},
       true,
       [](const std::string& src) {
         // Moving the bundle aside and leaving a relative link in its place makes the app's
         // resolved path differ from the image root joined with the name.
         const std::string payload = src + "/" + std::string(kImagePayloadApp);
         ASSERT_EQ(::rename(payload.c_str(), (src + "/Real.app").c_str()), 0);
         ASSERT_EQ(::symlink("../Real.app", payload.c_str()), 0);
       }},
      {"service agent names no control plane",
       {},
       {},
       true,
       [](const std::string& src) {
         // Rewriting the agent list with no control plane gives the same lifecycle refusal as
         // removing it in the next case.
         ASSERT_TRUE(base::WriteFileAtomic(
             src + "/" + std::string(kImagePayloadApp) + "/" + std::string(kServiceAgentPlist),
             AgentPlist(""), {.mode = 0644}));
       },
       "the app's service agent names no control plane"},
      {"no service agent",
       {},
       {},
       true,
       [](const std::string& src) {
         const std::string agent =
             src + "/" + std::string(kImagePayloadApp) + "/" + std::string(kServiceAgentPlist);
         ASSERT_EQ(::unlink(agent.c_str()), 0);
       },
       "the app's service agent names no control plane"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Info app = app_info_, service = service_info_;
    for (const auto& [k, v] : c.app_changes) v.empty() ? (void)app.erase(k) : (void)(app[k] = v);
    for (const auto& [k, v] : c.service_changes) {
      v.empty() ? (void)service.erase(k) : (void)(service[k] = v);
    }
    // Each case gets its own image name, so sources and images of earlier cases are never reused.
    auto result = Check(MakeImage("defect" + std::to_string(n++), app, service, c.shape),
                        c.service_signed);
    ASSERT_FALSE(result);
    EXPECT_EQ(InAppUpdateErrorOf(result.error()), InAppUpdateError::kInvalidApplication)
        << result.error().Text();
    // Cases refused outside the lifecycle must carry no lifecycle refusal at all.
    EXPECT_EQ(LifecycleRefusalOf(result.error()), c.why) << result.error().Text();
  }
}

// A text file cannot be attached, so the error has the disk-image kind. Check's cleanup assertions
// still run, which shows the mount folder is removed when the attach fails.
TEST_F(DiskImageCheckTest, NotAnImageIsADiskImageError) {
  const std::string text = tmp_ + "/notes.txt";
  ASSERT_TRUE(base::WriteFileAtomic(text, "just text\n"));
  auto result = Check(text);
  ASSERT_FALSE(result);
  EXPECT_EQ(InAppUpdateErrorOf(result.error()), InAppUpdateError::kDiskImage);
}

}  // namespace
}  // namespace parvel::app::updates
