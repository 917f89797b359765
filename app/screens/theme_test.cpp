/*
 * Checks the theme's pure mappings, and checks the package label against real files. The first
 * test runs every step, plus an absent one, through StepCaption and ProgressCapsuleColor from one
 * table. The fixture builds a temporary bundle whose Info.plist and launch-agent plist are
 * rewritten between calls. Each InstalledPackageLabel call therefore reads the files exactly as
 * they were just written.
 */
#include "app/screens/theme.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/files.h"

namespace parvel::app::screens {
namespace {

TEST(ThemeTest, StepsCaptionsAndCapsules) {
  using S = ParvelTrayStep;
  // Short names for the three capsule colours, so each case reads as its bar from left to right.
  const Rgb up = colors::kUpcomingStep, cur = colors::kCurrentStep, done = colors::kGreen;
  const struct {
    std::optional<S> step;
    std::string caption;
    std::array<Rgb, 3> capsules;
  } cases[] = {
      {S::kSignIn, "Step 1 \u00b7 Sign in", {cur, up, up}},
      {S::kStarting, "Step 1 \u00b7 Starting", {cur, up, up}},
      {S::kCopyCode, "Step 2 \u00b7 Copy code", {done, cur, up}},
      {S::kConfirming, "Step 3 \u00b7 Confirming", {done, done, cur}},
      {S::kRecovery, "Recovery", {up, up, up}},
      {S::kSignedOut, "Recovery \u00b7 Signed out", {up, up, up}},
      {S::kFailed, "Recovery \u00b7 Pairing failed", {up, up, up}},
      {S::kExpired, "Recovery \u00b7 Code expired", {up, up, up}},
      {S::kRevoked, "Recovery \u00b7 Access revoked", {up, up, up}},
      {std::nullopt, "", {up, up, up}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption);
    // The absent step has no caption to check, only its capsules.
    if (c.step) {
      EXPECT_EQ(StepCaption(*c.step), c.caption);
    }
    // The index is streamed into the failure so that a wrong capsule is named.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ProgressCapsuleColor(c.step, i), c.capsules[i]) << i;
  }
  // Upcoming capsules must stay distinguishable from the ordinary line colour.
  EXPECT_NE(colors::kUpcomingStep, colors::kLine);
}

class PackageLabelTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory. The bundle path inside it is not created until a
  // write needs it.
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-label");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    bundle_ = dir_ + "/Parvel Desktop APP.app";
  }
  // Removes everything the test wrote, so the next test starts with no plist.
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }
  void Write(const std::string& relative, const std::string& text) {
    // Parent directories are made first, because the bundle directory does not exist before the
    // first write.
    ASSERT_TRUE(base::MakeDirs(base::ParentDir(bundle_ + "/" + relative), 0755));
    ASSERT_TRUE(
        base::WriteFileAtomic(bundle_ + "/" + relative, text, {.mode = 0644, .sync_dir = false}));
  }
  void Version(const std::string& value) {
    // The value is spliced in raw, so a case can supply a non-string element and see the version
    // treated as unavailable.
    Write("Contents/Info.plist",
          "<plist><dict><key>CFBundleShortVersionString</key>" + value + "</dict></plist>");
  }
  void Environment(const std::string& entries) {
    Write(
        "Contents/Library/LaunchAgents/com.parvel.app.agent.plist",
        "<plist><dict><key>EnvironmentVariables</key><dict>" + entries + "</dict></dict></plist>");
  }
  // One plist key/string pair. Cases concatenate several of these into the environment dictionary.
  static std::string Var(const std::string& name, const std::string& value) {
    return "<key>" + name + "</key><string>" + value + "</string>";
  }

  std::string dir_, bundle_;
};

TEST_F(PackageLabelTest, VersionAndTheOneEnvironment) {
  // Before any file exists, both parts of the label are unavailable.
  EXPECT_EQ(InstalledPackageLabel(bundle_), "Version unavailable \u00b7 Unknown environment");
  // An integer element is not read as a short version string.
  Version("<integer>3</integer>");
  EXPECT_EQ(InstalledPackageLabel(bundle_), "Version unavailable \u00b7 Unknown environment");
  Version("<string>1.4.2</string>");
  const struct {
    std::string entries;
    std::string label;
  } cases[] = {
      {Var("PARVEL_ALLOW_REMOTE_DEV_INGEST", "1"), "v1.4.2 \u00b7 DEV"},
      {Var("PARVEL_ALLOW_UAT_INGEST", "1") + Var("OTHER", "1"), "v1.4.2 \u00b7 UAT"},
      {Var("PARVEL_ALLOW_PROD_INGEST", "1") + Var("PARVEL_ALLOW_UAT_INGEST", "0"),
       "v1.4.2 \u00b7 PROD"},
      {Var("PARVEL_ALLOW_UAT_INGEST", "1") + Var("PARVEL_ALLOW_PROD_INGEST", "1"),
       "v1.4.2 \u00b7 Unknown environment"},
      {Var("PARVEL_ALLOW_PROD_INGEST", "true"), "v1.4.2 \u00b7 Unknown environment"},
      {Var("PARVEL_ALLOW_PROD_INGEST", " 1"), "v1.4.2 \u00b7 Unknown environment"},
      {"", "v1.4.2 \u00b7 Unknown environment"},
  };
  // Each case overwrites the same agent plist, so no entries from an earlier case carry into the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    Environment(c.entries);
    EXPECT_EQ(InstalledPackageLabel(bundle_), c.label);
  }
}

}  // namespace
}  // namespace parvel::app::screens
