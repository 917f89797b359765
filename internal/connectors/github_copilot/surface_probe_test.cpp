/*
 * Checks the Copilot Chat surface probe against real files in a fresh temporary home, with a fake
 * process table standing in for running programs. Each test writes manifests and VS Code install
 * files, runs the probe, and checks the one "ide" result's installed flag, running flag, version
 * and features. Later tests call the free helpers directly: the folder scan with a counting
 * reader, the strict version parser, version normalisation and the rule for picking the higher
 * discovery.
 */
#include "internal/connectors/github_copilot/surface_probe.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/connectors/lifecycle/metadata.h"
#include "internal/connectors/lifecycle/rules.h"
#include "internal/platform/fake/process_table.h"

namespace parvel::github_copilot {
namespace {

// Feature names as strings, so expected Features maps can be written as literals.
const std::string kOTel(lifecycle::kFeatureCopilotOTel);
const std::string kVSCode(lifecycle::kFeatureVSCodeSupported);

// The OTel property sits in the second configuration entry, after one with empty properties, so
// the probe must look past the first entry to report the feature as true.
std::string ManifestJson(const std::string& version, bool otel,
                         const std::string& publisher = "GitHub",
                         const std::string& name = "copilot-chat") {
  const std::string properties =
      otel ? R"({"github.copilot.chat.otel.enabled":{"type":"boolean"}})" : R"({"other":{}})";
  return R"({"name":")" + name + R"(","publisher":")" + publisher + R"(","version":")" + version +
         R"(","contributes":{"configuration":[{"title":"a","properties":{}},{"properties":)" +
         properties + "}]}}";
}

// user_ is the user's extension folder and vscode_ an install under
// "~/Applications/VSCode-linux-x64"; both sit inside the per-test home, which TearDown removes.
class CopilotProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-copilot-probe");
    ASSERT_TRUE(dir);
    home_ = *dir;
    user_ = home_ + "/.vscode/extensions";
    vscode_ = home_ + "/Applications/VSCode-linux-x64";
  }
  void TearDown() override { (void)base::RemoveAll(home_); }

  void Write(const std::string& path, const std::string& content) {
    ASSERT_TRUE(base::MakeDirs(base::ParentDir(path), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, content, {.mode = 0644, .sync_dir = false}));
  }
  void UserExtension(const std::string& version, bool otel) {
    Write(user_ + "/github.copilot-chat-" + version + "/package.json", ManifestJson(version, otel));
  }
  // product.json carries the bundle identifier that marks the folder as VS Code, and package.json
  // carries the version that decides the VS Code feature.
  void VSCode(const std::string& version,
              const std::string& identifier = std::string(kVSCodeIdentifier)) {
    Write(vscode_ + "/resources/app/product.json",
          R"({"darwinBundleIdentifier":")" + identifier + "\"}");
    Write(vscode_ + "/resources/app/package.json", R"({"version":")" + version + "\"}");
  }
  std::string Bundled() const { return vscode_ + "/resources/app/extensions/copilot/package.json"; }

  // Only home, the metadata reader and the fake processes are set; glob keeps its default.
  // Anything other than exactly one result yields a default result, so the later expectations fail
  // as well.
  lifecycle::ProbeResult Probe(const base::Context& ctx = base::Context::Background()) {
    SurfaceProbeConfig config;
    config.common.home = home_;
    config.common.read_application_metadata = lifecycle::ReadApplicationMetadata;
    config.common.processes = processes_;
    auto results = NewSurfaceProbe(config)->Discover(ctx);
    EXPECT_TRUE(results);
    if (!results || results->size() != 1) return {};
    return results->front();
  }

  std::string home_, user_, vscode_;
  std::shared_ptr<platform::fake::ProcessTable> processes_ =
      std::make_shared<platform::fake::ProcessTable>();
};

TEST_F(CopilotProbeTest, HighestUserExtensionWithItsFeature) {
  UserExtension("0.44.0", true);
  UserExtension("0.45.1", false);
  // Nothing is written under "/usr/share/code", so running comes from the process table alone.
  processes_->Add({"/usr/share/code/code", "/usr/share/code/code"});
  const auto result = Probe();
  EXPECT_EQ(result.key, (lifecycle::SurfaceKey{"github_copilot", "github-copilot", "ide"}));
  EXPECT_TRUE(result.installed);
  EXPECT_TRUE(result.running);
  EXPECT_EQ(result.version, "0.45.1");
  // No VS Code install exists here, so only the OTel key appears, and its false value is kept.
  EXPECT_EQ(result.features, (lifecycle::Features{{kOTel, false}}));
}

TEST_F(CopilotProbeTest, VSCodeVersionAndTheExtensionInsideIt) {
  // VS Code without Copilot Chat.
  VSCode("1.115.0");
  auto result = Probe();
  EXPECT_FALSE(result.installed);
  EXPECT_FALSE(result.running);
  // With no Copilot Chat, the version reads "unknown", yet the VS Code feature is still reported.
  EXPECT_EQ(result.version, "unknown");
  EXPECT_EQ(result.features, (lifecycle::Features{{kVSCode, true}}));

  // The same version in the user's folder and inside VS Code: the user's,
  // found first, stays.
  UserExtension("0.46.0", false);
  // Same version, different OTel value: the later candidate does not replace the earlier one, so
  // OTel stays false.
  Write(Bundled(), ManifestJson("0.46.0", true));
  result = Probe();
  EXPECT_EQ(result.version, "0.46.0");
  EXPECT_EQ(result.features, (lifecycle::Features{{kOTel, false}, {kVSCode, true}}));

  // A higher one inside VS Code wins, then one in its portable folder.
  Write(Bundled(), ManifestJson("0.47.0", true));
  EXPECT_EQ(Probe().version, "0.47.0");
  Write(vscode_ + "/data/extensions/github.copilot-chat-0.48.0/package.json",
        ManifestJson("0.48.0", true));
  result = Probe();
  EXPECT_EQ(result.version, "0.48.0");
  EXPECT_EQ(result.features, (lifecycle::Features{{kOTel, true}, {kVSCode, true}}));

  // VS Code's own version decides the second feature.
  for (const auto& [version, supported] : std::vector<std::pair<std::string, bool>>{
           {"1.114.9", false}, {"1.115.0.0", true}, {"1.116.2", true}, {"1.115.0.1", false}}) {
    VSCode(version);
    EXPECT_EQ(Probe().features.contains(kVSCode), supported) << version;
  }

  // Another application under VS Code's name is not looked into.
  VSCode("1.116.0", "com.example.editor");
  result = Probe();
  EXPECT_EQ(result.version, "0.46.0");
  EXPECT_FALSE(result.features.contains(kVSCode));
}

TEST_F(CopilotProbeTest, LinksAreRefusedAtEachPlace) {
  VSCode("1.115.0");
  Write(Bundled(), ManifestJson("0.50.0", true));
  ASSERT_EQ(Probe().version, "0.50.0");

  // The "copilot" folder of the bundled extension.
  const std::string real = home_ + "/real";
  const std::string copilot = base::ParentDir(Bundled());
  ASSERT_EQ(::rename(copilot.c_str(), real.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), copilot.c_str()), 0);
  // The user's folder is still empty here, so refusing the linked "copilot" folder leaves nothing
  // installed.
  EXPECT_FALSE(Probe().installed);

  // The user's extension folder, an extension in it, its manifest.
  UserExtension("0.45.0", true);
  ASSERT_TRUE(Probe().installed);
  const std::string moved = home_ + "/moved";
  ASSERT_EQ(::rename(user_.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), user_.c_str()), 0);
  EXPECT_FALSE(Probe().installed);
  ASSERT_EQ(::unlink(user_.c_str()), 0);
  ASSERT_TRUE(base::MakeDirs(user_, 0755));
  ASSERT_EQ(::symlink((moved + "/github.copilot-chat-0.45.0").c_str(),
                      (user_ + "/github.copilot-chat-0.45.0").c_str()),
            0);
  EXPECT_FALSE(Probe().installed);
  // The 0.45.0 folder is still a link, and the real 0.45.1 folder holds only a linked manifest, so
  // neither counts.
  ASSERT_TRUE(base::MakeDirs(user_ + "/github.copilot-chat-0.45.1", 0755));
  ASSERT_EQ(::symlink((moved + "/github.copilot-chat-0.45.0/package.json").c_str(),
                      (user_ + "/github.copilot-chat-0.45.1/package.json").c_str()),
            0);
  EXPECT_FALSE(Probe().installed);
}

TEST_F(CopilotProbeTest, ForeignAndMalformedManifestsAreSkipped) {
  // Skipped in turn: a folder with nothing after the dash, a lowercase publisher, the wrong name,
  // a pre-release version, a manifest over 1 MiB and a non-string version. Only 0.40.0 is left.
  Write(user_ + "/github.copilot-chat-/package.json", ManifestJson("0.60.0", true));
  Write(user_ + "/github.copilot-chat-a/package.json", ManifestJson("0.61.0", true, "github"));
  Write(user_ + "/github.copilot-chat-b/package.json",
        ManifestJson("0.62.0", true, "GitHub", "copilot"));
  Write(user_ + "/github.copilot-chat-c/package.json", ManifestJson("0.63.0-beta.1", true));
  Write(user_ + "/github.copilot-chat-d/package.json",
        ManifestJson("0.64.0", true).insert(1, R"("pad":")" + std::string(1 << 20, 'x') + "\","));
  Write(user_ + "/github.copilot-chat-e/package.json",
        R"({"name":"copilot-chat","publisher":"GitHub","version":7})");
  Write(user_ + "/github.copilot-chat-f/package.json", ManifestJson("0.40.0", true));
  const auto result = Probe();
  EXPECT_EQ(result.version, "0.40.0");
  // A manifest of exactly 1 MiB is read.
  std::string exact = ManifestJson("0.41.0", true);
  // The insert adds the padding plus 9 bytes: 7 for the opening `"pad":"` and 2 for the closing
  // `",`. Subtracting those 9 makes the total exactly kManifestLimit.
  exact.insert(1, R"("pad":")" + std::string(kManifestLimit - exact.size() - 9, 'x') + "\",");
  ASSERT_EQ(exact.size(), kManifestLimit);
  Write(user_ + "/github.copilot-chat-g/package.json", exact);
  EXPECT_EQ(Probe().version, "0.41.0");
}

// In byte order the first 32 names are 10 through 41, so 0.41.0 wins and folders 42 to 49 are
// never opened.
TEST_F(CopilotProbeTest, OnlyTheFirstThirtyTwoFoldersAreRead) {
  // Names sort as 10..49: the highest version sits in the last one.
  for (int i = 10; i < 50; ++i) {
    Write(user_ + "/github.copilot-chat-" + std::to_string(i) + "/package.json",
          ManifestJson("0." + std::to_string(i) + ".0", false));
  }
  int read = 0;
  auto counting = [&](const std::string& path) {
    ++read;
    return readExtensionManifest(path);
  };
  const auto found = discoverIDEAtExtensionRoot(base::Context::Background(), user_, Glob, counting);
  EXPECT_EQ(read, 32);
  EXPECT_EQ(found.version, "0.41.0");
  EXPECT_EQ(Probe().version, "0.41.0");

  // A failing glob gives an empty discovery rather than an error.
  auto failing = [](const std::string&) -> base::Result<std::vector<std::string>> {
    return base::Fail("no");
  };
  EXPECT_FALSE(
      discoverIDEAtExtensionRoot(base::Context::Background(), user_, failing, counting).installed);
}

// Cancellation is the one failure the probe returns as an error, rather than folding it into an
// empty result.
TEST_F(CopilotProbeTest, EndedContextIsAnError) {
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  SurfaceProbeConfig config;
  config.common.home = home_;
  auto results = NewSurfaceProbe(config)->Discover(ended);
  ASSERT_FALSE(results);
  EXPECT_TRUE(base::Is(results.error(), base::ErrCanceled));
}

TEST(CopilotVersionTest, StrictVersionsAndComparison) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The largest signed 64-bit value is accepted and one above it is refused.
  for (const Case& c :
       {Case{"0.45.1", true}, Case{"0.0.0", true}, Case{"9223372036854775807.0.0", true},
        Case{"9223372036854775808.0.0", false}, Case{"01.2.3", false}, Case{"1.2", false},
        Case{"1.2.3.4", false}, Case{"1.2.3-beta", false}, Case{"1.2.3+build", false},
        Case{"1..3", false}, Case{"-1.2.3", false}, Case{"", false}}) {
    EXPECT_EQ(parseSemver(c.text).has_value(), c.ok) << c.text;
  }
  EXPECT_EQ(parseSemver("10.2.30")->String(), "10.2.30");
  EXPECT_EQ(normalizeWindowsVersion("1.115.0.0"), "1.115.0");
  EXPECT_EQ(normalizeWindowsVersion("1.115.0.1"), "1.115.0.1");
  EXPECT_EQ(normalizeWindowsVersion("1.115.0"), "1.115.0");

  const SurfaceDiscovery none;
  const SurfaceDiscovery a{true, "0.45.0", {{kOTel, false}}};
  const SurfaceDiscovery b{true, "0.45.0", {{kOTel, true}}};
  const SurfaceDiscovery c{true, "0.45.1", {}};
  const SurfaceDiscovery odd{true, "0.46.0-rc", {}};
  EXPECT_EQ(higherCopilotChatDiscovery(none, a), a);
  // Equal versions keep the current discovery, even when the features differ.
  EXPECT_EQ(higherCopilotChatDiscovery(a, b), a) << "equal versions keep the current";
  EXPECT_EQ(higherCopilotChatDiscovery(a, c), c);
  EXPECT_EQ(higherCopilotChatDiscovery(c, a), c);
  // A version the strict parser refuses never replaces a valid one, and any valid one replaces it.
  EXPECT_EQ(higherCopilotChatDiscovery(a, odd), a);
  EXPECT_EQ(higherCopilotChatDiscovery(odd, a), a);
  EXPECT_EQ(higherCopilotChatDiscovery(a, none), a);
}

}  // namespace
}  // namespace parvel::github_copilot
