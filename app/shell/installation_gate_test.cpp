/*
 * Tests the installation gate against a real folder tree built in a fresh temporary root for each
 * test. The tests cover a table of bundle and install-parent layouts for State, an injected legacy
 * test that records its calls, the two path checks on files, folders and live and dangling links,
 * reading of the packaged service environment, and the state names. TearDown removes the root
 * after each test.
 */
#include "app/shell/installation_gate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "internal/base/files.h"

namespace parvel::app::shell {
namespace {

class InstallationGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-gate");
    ASSERT_TRUE(dir);
    // The temporary folder may itself sit below a link (/tmp on some
    // systems); the gate must see a real path.
    char real[PATH_MAX];
    // The gate compares paths as text and looks for links in every prefix, so the root must be
    // resolved; otherwise every case could find a link and report a move.
    ASSERT_NE(::realpath(dir->c_str(), real), nullptr);
    root_ = real;
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(root_)); }

  void MakeDir(const std::string& path) { ASSERT_TRUE(base::MakeDirs(path, 0755)); }
  // Creates link pointing at target; on failure the message names the link.
  void Link(const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  }
  void Write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::MakeDirs(base::ParentDir(path), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, text, {.mode = 0644, .sync_dir = false}));
  }

  std::string root_;
};

TEST_F(InstallationGateTest, States) {
  struct Case {
    std::string name;
    // setup returns the install parent; bundle maps that parent to the path given to State, which
    // may lie elsewhere.
    std::function<std::string()> setup;  // returns the install parent; the bundle is below it
    std::function<std::string(const std::string&)> bundle;
    InstallationState state;
  };
  auto installed = [](const std::string& parent) { return parent + "/Parvel Desktop APP.app"; };
  // Each case builds in its own subfolder of root_, so the layouts never interfere.
  const Case cases[] = {
      {"the installed bundle",
       [&] {
         MakeDir(root_ + "/a/Parvel Desktop APP.app");
         return root_ + "/a";
       },
       installed, InstallationState::kCanonical},
      {"legacy app present",
       [&] {
         MakeDir(root_ + "/b/Parvel Desktop APP.app");
         MakeDir(root_ + "/b/Parvel Control.app");
         return root_ + "/b";
       },
       installed, InstallationState::kLegacyInstallationPresent},
      {"legacy name a dangling link",
       [&] {
         MakeDir(root_ + "/c/Parvel Desktop APP.app");
         // The link points at a path that is never created, so only the link check in
         // DefaultLegacyPathExists finds it.
         Link(root_ + "/nowhere", root_ + "/c/Parvel Control.app");
         return root_ + "/c";
       },
       installed, InstallationState::kLegacyInstallationPresent},
      {"another folder, legacy app present",
       [&] {
         // The legacy app sits beside the canonical place, but a bundle elsewhere never reaches
         // the legacy check.
         MakeDir(root_ + "/d/Parvel Desktop APP.app");
         MakeDir(root_ + "/d/Parvel Control.app");
         MakeDir(root_ + "/Downloads/Parvel Desktop APP.app");
         return root_ + "/d";
       },
       [&](const std::string&) { return root_ + "/Downloads/Parvel Desktop APP.app"; },
       InstallationState::kMoveToApplications},
      {"other letter case",
       [&] {
         MakeDir(root_ + "/e/Parvel Desktop APP.app");
         // Both spellings exist on disk, so only the text comparison decides, not a missing
         // folder.
         MakeDir(root_ + "/e/parvel desktop app.app");
         return root_ + "/e";
       },
       [](const std::string& parent) { return parent + "/parvel desktop app.app"; },
       InstallationState::kMoveToApplications},
      {"trailing separator",
       [&] {
         // The folder is real; the bundle path differs only by its trailing separator.
         MakeDir(root_ + "/f/Parvel Desktop APP.app");
         return root_ + "/f";
       },
       [](const std::string& parent) { return parent + "/Parvel Desktop APP.app/"; },
       InstallationState::kMoveToApplications},
      {"the bundle is a link",
       [&] {
         MakeDir(root_ + "/real/Parvel Desktop APP.app");
         MakeDir(root_ + "/g");
         // Here the last prefix of the bundle path, the bundle itself, is the link.
         Link(root_ + "/real/Parvel Desktop APP.app", root_ + "/g/Parvel Desktop APP.app");
         return root_ + "/g";
       },
       installed, InstallationState::kMoveToApplications},
      {"the install parent is a link",
       [&] {
         MakeDir(root_ + "/real-h/Parvel Desktop APP.app");
         // Here the install parent is the link, so an earlier prefix trips ContainsSymbolicLink.
         Link(root_ + "/real-h", root_ + "/h");
         return root_ + "/h";
       },
       installed, InstallationState::kMoveToApplications},
      {"no install parent",
       [&] {
         // With an empty parent the gate has no canonical path, so any bundle path is sent to be
         // moved.
         MakeDir(root_ + "/Parvel Desktop APP.app");
         return std::string();
       },
       [](const std::string&) { return std::string("/Parvel Desktop APP.app"); },
       InstallationState::kMoveToApplications},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string parent = c.setup();
    // A new gate for each case, using the default legacy test.
    const InstallationGate gate(parent);
    EXPECT_EQ(gate.State(c.bundle(parent)), c.state);
  }
}

TEST_F(InstallationGateTest, LegacyTestIsTheGivenOne) {
  MakeDir(root_ + "/Parvel Desktop APP.app");
  std::vector<std::string> asked;
  // The recording test always answers present, so the result also shows that it replaced the
  // default.
  const InstallationGate present(root_, [&](const std::string& path) {
    asked.push_back(path);
    return true;
  });
  EXPECT_EQ(present.State(root_ + "/Parvel Desktop APP.app"),
            InstallationState::kLegacyInstallationPresent);
  // Asked exactly once, for the legacy path derived from the install parent.
  EXPECT_EQ(asked, std::vector<std::string>{root_ + "/Parvel Control.app"});
  // Not asked for a bundle elsewhere.
  EXPECT_EQ(present.State(root_ + "/x/Parvel Desktop APP.app"),
            InstallationState::kMoveToApplications);
  // The second State call, for a path that is not canonical, added no call.
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(present.CanonicalBundlePath(), root_ + "/Parvel Desktop APP.app");
  EXPECT_EQ(present.LegacyBundlePath(), root_ + "/Parvel Control.app");
}

TEST_F(InstallationGateTest, PathTests) {
  MakeDir(root_ + "/dir/sub");
  Write(root_ + "/file", "");
  Link(root_ + "/dir", root_ + "/linked");
  // The dangling link's target is never created, and the checks below rely on that.
  Link(root_ + "/missing", root_ + "/dangling");
  EXPECT_TRUE(InstallationGate::DefaultLegacyPathExists(root_ + "/dir"));
  EXPECT_TRUE(InstallationGate::DefaultLegacyPathExists(root_ + "/file"));
  EXPECT_TRUE(InstallationGate::DefaultLegacyPathExists(root_ + "/linked"));
  EXPECT_TRUE(InstallationGate::DefaultLegacyPathExists(root_ + "/dangling"));
  // The missing target is neither present nor a link.
  EXPECT_FALSE(InstallationGate::DefaultLegacyPathExists(root_ + "/missing"));

  EXPECT_FALSE(InstallationGate::ContainsSymbolicLink(root_ + "/dir/sub"));
  // Parts that do not exist are not links; readlink fails there and the walk goes on.
  EXPECT_FALSE(InstallationGate::ContainsSymbolicLink(root_ + "/dir/unknown/deeper"));
  EXPECT_TRUE(InstallationGate::ContainsSymbolicLink(root_ + "/linked/sub"));
  EXPECT_TRUE(InstallationGate::ContainsSymbolicLink(root_ + "/dangling"));
  // Doubled and trailing separators are skipped, so "/linked" is still checked as a prefix.
  EXPECT_TRUE(InstallationGate::ContainsSymbolicLink(root_ + "//linked//"));
  EXPECT_FALSE(InstallationGate::ContainsSymbolicLink("/"));
  EXPECT_FALSE(InstallationGate::ContainsSymbolicLink(""));
}

TEST_F(InstallationGateTest, PackagedServiceEnvironment) {
  // The agent list's place inside the bundle, starting with a separator so that it can be
  // appended.
  const std::string agent = "/Contents/Library/LaunchAgents/com.parvel.app.agent.plist";
  auto plist = [](const std::string& dict) { return "<plist><dict>" + dict + "</dict></plist>"; };
  const struct {
    std::string name;
    std::optional<std::string> file;
    std::optional<ServiceEnvironment> environment;
  } cases[] = {
      {"variables",
       plist("<key>Label</key><string>com.parvel.app.agent</string>"
             "<key>EnvironmentVariables</key><dict>"
             "<key>PARVEL_CONTROL_PLANE_URL</key><string>https://cp.example</string>"
             "<key>PARVEL_ALLOW_REMOTE_DEV_INGEST</key><string>1</string></dict>"),
       ServiceEnvironment{{"PARVEL_CONTROL_PLANE_URL", "https://cp.example"},
                          {"PARVEL_ALLOW_REMOTE_DEV_INGEST", "1"}}},
      {"empty dictionary", plist("<key>EnvironmentVariables</key><dict/>"), ServiceEnvironment{}},
      {"one value not text",
       plist("<key>EnvironmentVariables</key><dict><key>A</key><string>a</string>"
             "<key>B</key><integer>1</integer></dict>"),
       std::nullopt},
      {"no key", plist("<key>Label</key><string>x</string>"), std::nullopt},
      {"key not a dictionary", plist("<key>EnvironmentVariables</key><string>A=1</string>"),
       std::nullopt},
      {"top level an array", "<plist><array/></plist>", std::nullopt},
      {"malformed", "<plist><dict>", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  // Each case writes below its own numbered folder, so a file from one case never leaks into the
  // next.
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bundle = root_ + "/" + std::to_string(i++) + "/Parvel Desktop APP.app";
    MakeDir(bundle);
    // The "missing" case writes no file at all.
    if (c.file) Write(bundle + agent, *c.file);
    // As the cases show, the environment is all or nothing: one value that is not text or a wrong
    // type gives nothing, while an empty dictionary gives an empty environment.
    EXPECT_EQ(InstallationGate::PackagedServiceEnvironment(bundle), c.environment);
  }
}

TEST(InstallationStateTest, Names) {
  EXPECT_EQ(InstallationStateName(InstallationState::kCanonical), "canonical");
  EXPECT_EQ(InstallationStateName(InstallationState::kLegacyInstallationPresent),
            "legacyInstallationPresent");
  EXPECT_EQ(InstallationStateName(InstallationState::kMoveToApplications), "moveToApplications");
  EXPECT_EQ(InstallationStateSnakeName(InstallationState::kLegacyInstallationPresent),
            "legacy_installation_present");
  EXPECT_EQ(InstallationStateSnakeName(InstallationState::kMoveToApplications),
            "move_to_applications");
}

}  // namespace
}  // namespace parvel::app::shell
