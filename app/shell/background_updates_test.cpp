/*
 * Tests BackgroundUpdateService and CurrentAppLaunchSource. The eligibility fixture writes one
 * eligible uat bundle as three XML property lists, each built from a key-to-XML map. Each case
 * changes a copy of those maps, rewrites the bundle and expects no channel, and the next case
 * starts from the eligible maps again. Further tests check the stored setting against
 * MemoryDefaults and the updater agent against MemoryLaunchAgents. They also drive Unregister
 * through a scripted registration lambda, and set the launch-source variable with ScopedEnv.
 */
#include "app/shell/background_updates.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/scoped_env.h"
#include "internal/platform/fake/memory_defaults.h"
#include "internal/platform/fake/memory_launch_agents.h"

namespace parvel::app::shell {
namespace {

using platform::LaunchAgentStatus;
using service_client::InAppUpdateChannel;

// A property list's members as XML text, by key.
using Members = std::map<std::string, std::string>;

// The text is inserted without escaping, so callers pass only plain values.
std::string Str(std::string_view s) { return fmt::format("<string>{}</string>", s); }
const std::string kTrue = "<true/>";

// std::map keeps the members sorted by key, and values are raw XML fragments placed after each
// key.
std::string Plist(const Members& members) {
  std::string body;
  for (const auto& [key, value] : members) body += fmt::format("<key>{}</key>{}\n", key, value);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n{}</dict>"
      "</plist>\n",
      body);
}

// An eligible uat bundle, each of whose three property lists a case may
// change before it is written.
class EligibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-eligibility");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    bundle_ = dir_ + "/Parvel Desktop APP.app";
    // 32 key bytes; the "short key" case uses 31 and is refused.
    const std::string key = base::Base64Encode(std::string(32, '\x07'));
    auto feed = service_client::Feed(InAppUpdateChannel::kUat);
    ASSERT_TRUE(feed);
    app_ = {{"ParvelUpdateEnvironment", Str("uat")},
            {"SUFeedURL", Str(*feed)},
            {"SURequireSignedFeed", kTrue},
            {"SUVerifyUpdateBeforeExtraction", kTrue},
            {"SUSignedFeedFailureExpirationInterval", "<integer>0</integer>"},
            {"SUPublicEDKey", Str(key)},
            {"ParvelSupportsBackgroundUpdates", kTrue},
            {"ParvelBackgroundUpdateCompatibility", "<integer>1</integer>"},
            {"CFBundleVersion", Str("1.0.5")},
            {"CFBundleShortVersionString", Str("1.0.5")}};
    service_ = {{"CFBundleIdentifier", Str("com.parvel.app.agent")},
                {"ParvelUpdateEnvironment", Str("uat")},
                {"SUPublicEDKey", Str(key)},
                {"CFBundleVersion", Str("1.0.5")},
                {"CFBundleShortVersionString", Str("1.0.5")}};
    // Exactly the six members IsExactUpdaterPlist checks.
    updater_ = {{"Label", Str("com.parvel.app.updater")},
                {"BundleProgram", Str("Contents/MacOS/Parvel")},
                {"ProgramArguments",
                 "<array>" + Str("Parvel") + Str("--parvel-background-update") + "</array>"},
                {"ProcessType", Str("Background")},
                {"RunAtLoad", kTrue},
                {"StartInterval", "<integer>900</integer>"}};
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }

  void Write(const std::string& relative, std::string_view text) {
    const std::string path = bundle_ + "/" + relative;
    ASSERT_TRUE(base::MakeDirs(base::ParentDir(path), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, text, {.mode = 0644, .sync_dir = false}));
  }
  // All three lists are rewritten each time, so a previous case's change never lingers on disk.
  void WriteBundle() {
    Write("Contents/Info.plist", Plist(app_));
    Write("Contents/Helpers/ParvelService.app/Contents/Info.plist", Plist(service_));
    Write(kUpdaterPlist, Plist(updater_));
  }
  std::optional<InAppUpdateChannel> Channel() { return BackgroundUpdateService::Channel(bundle_); }

  static constexpr const char* kUpdaterPlist =
      "Contents/Library/LaunchAgents/com.parvel.app.updater.plist";
  std::string dir_, bundle_;
  Members app_, service_, updater_;
};

TEST_F(EligibilityTest, OnlyTheExactShapeOfAnUpdatingBuildIsEligible) {
  struct Case {
    std::string name;
    std::function<void(Members& app, Members& service, Members& updater)> change;
  };
  const Case cases[] = {
      {"prod",
       [](Members& a, Members& s, Members&) {
         // Both sides change, so the service still matches the app and only the channel itself is
         // refused.
         a["ParvelUpdateEnvironment"] = s["ParvelUpdateEnvironment"] = Str("prod");
       }},
      {"compatibility Boolean",
       [](Members& a, Members&, Members&) { a["ParvelBackgroundUpdateCompatibility"] = kTrue; }},
      {"compatibility real",
       [](Members& a, Members&, Members&) {
         a["ParvelBackgroundUpdateCompatibility"] = "<real>1.0</real>";
       }},
      {"compatibility 2",
       [](Members& a, Members&, Members&) {
         a["ParvelBackgroundUpdateCompatibility"] = "<integer>2</integer>";
       }},
      {"no background support",
       [](Members& a, Members&, Members&) { a.erase("ParvelSupportsBackgroundUpdates"); }},
      {"unsigned feed allowed",
       [](Members& a, Members&, Members&) { a["SURequireSignedFeed"] = "<false/>"; }},
      {"other feed", [](Members& a, Members&, Members&) { a["SUFeedURL"] = Str("https://x/"); }},
      {"short key",
       [](Members& a, Members& s, Members&) {
         // Set on both sides so the service copy still matches, leaving the key length as the only
         // difference.
         a["SUPublicEDKey"] = s["SUPublicEDKey"] = Str(base::Base64Encode(std::string(31, 'k')));
       }},
      {"app versions differ",
       [](Members& a, Members&, Members&) { a["CFBundleShortVersionString"] = Str("1.0.4"); }},
      {"service short version differs",
       [](Members&, Members& s, Members&) { s["CFBundleShortVersionString"] = Str("1.0.4"); }},
      {"service version differs",
       [](Members&, Members& s, Members&) {
         // The service's two versions stay equal to each other but differ from the app's "1.0.5".
         s["CFBundleVersion"] = s["CFBundleShortVersionString"] = Str("1.0.6");
       }},
      {"service environment case",
       [](Members&, Members& s, Members&) { s["ParvelUpdateEnvironment"] = Str("UAT"); }},
      {"service key differs",
       [](Members&, Members& s, Members&) {
         s["SUPublicEDKey"] = Str(base::Base64Encode(std::string(32, '\x08')));
       }},
      {"service identifier",
       [](Members&, Members& s, Members&) { s["CFBundleIdentifier"] = Str("com.parvel.app"); }},
      {"extra updater key", [](Members&, Members&, Members& u) { u["KeepAlive"] = kTrue; }},
      {"interval 3600",
       [](Members&, Members&, Members& u) { u["StartInterval"] = "<integer>3600</integer>"; }},
      {"arguments swapped",
       [](Members&, Members&, Members& u) {
         u["ProgramArguments"] =
             "<array>" + Str("--parvel-background-update") + Str("Parvel") + "</array>";
       }},
      {"managed",
       [](Members& a, Members&, Members&) { a["ParvelDistribution"] = Str("apple-business"); }},
  };
  WriteBundle();
  EXPECT_EQ(Channel(), InAppUpdateChannel::kUat);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // After the swaps, app_ holds the copy the case changes and app keeps the eligible original,
    // which is copied back after the check.
    Members app = app_, service = service_, updater = updater_;
    std::swap(app, app_);
    std::swap(service, service_);
    std::swap(updater, updater_);
    c.change(app_, service_, updater_);
    WriteBundle();
    EXPECT_EQ(Channel(), std::nullopt);
    app_ = app, service_ = service, updater_ = updater;
  }
  // The restored maps give the eligible bundle again, showing that no case leaked into the next.
  WriteBundle();
  EXPECT_EQ(Channel(), InAppUpdateChannel::kUat);
}

TEST_F(EligibilityTest, TheUpdaterListMustLieInTheBundleWhichMayBeReachedByALink) {
  WriteBundle();
  const std::string link = dir_ + "/linked.app";
  ASSERT_EQ(::symlink(bundle_.c_str(), link.c_str()), 0);
  // The bundle is reached through a link, and both resolved paths still agree.
  EXPECT_EQ(BackgroundUpdateService::Channel(link), InAppUpdateChannel::kUat);

  // The list is written under another name and renamed over the real one; the added 4096 spaces
  // push it past the size cap.
  Write(std::string(kUpdaterPlist) + ".big", Plist(updater_) + std::string(4096, ' '));
  ASSERT_EQ(::rename((bundle_ + "/" + kUpdaterPlist + ".big").c_str(),
                     (bundle_ + "/" + kUpdaterPlist).c_str()),
            0);
  EXPECT_EQ(Channel(), std::nullopt);

  const std::string outside = dir_ + "/updater.plist";
  ASSERT_TRUE(base::WriteFileAtomic(outside, Plist(updater_), {.mode = 0644, .sync_dir = false}));
  const std::string path = bundle_ + "/" + kUpdaterPlist;
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // A valid list outside the bundle, linked in its place, is refused.
  ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
  EXPECT_EQ(Channel(), std::nullopt);
}

TEST(BackgroundUpdatesSettingTest, OnlyAStoredFalseTurnsThemOff) {
  platform::fake::MemoryDefaults defaults;
  EXPECT_TRUE(BackgroundUpdateService::IsEnabled(defaults));
  // A stored string is not a Boolean, so updates stay on.
  ASSERT_TRUE(defaults.Set(kBackgroundUpdatesEnabledKey, std::string("false")));
  EXPECT_TRUE(BackgroundUpdateService::IsEnabled(defaults));
  ASSERT_TRUE(defaults.Set(kBackgroundUpdatesEnabledKey, false));
  EXPECT_FALSE(BackgroundUpdateService::IsEnabled(defaults));
}

TEST(UpdaterAgentTest, RegistersAndUnregistersOnlyWhenNeeded) {
  platform::fake::MemoryLaunchAgents agents;
  const base::Context ctx = base::Context::Background();
  const std::string plist(platform::kUpdaterAgentPlistName);
  agents.SetStatus(plist, LaunchAgentStatus::kRequiresApproval);
  // Awaiting approval counts as registered, so no layer call is made.
  EXPECT_TRUE(BackgroundUpdateService::RegisterLocal(ctx, agents, "/b"));
  EXPECT_TRUE(agents.Calls().empty());
  agents.SetStatus(plist, LaunchAgentStatus::kNotRegistered);
  EXPECT_TRUE(BackgroundUpdateService::RegisterLocal(ctx, agents, "/b"));
  // The second call makes no layer call; the log below holds a single register.
  EXPECT_TRUE(BackgroundUpdateService::RegisterLocal(ctx, agents, "/b"));
  EXPECT_EQ(agents.Calls(), (std::vector<std::string>{"register " + plist}));

  // A failure that leaves the agent registered is passed on.
  agents.FailNextUnregister(base::Error("busy"));
  // The first unregister fails and leaves the agent registered, so the error is passed on. The
  // second succeeds, and the third finds the agent already gone and makes no call, giving three
  // calls in all.
  EXPECT_FALSE(BackgroundUpdateService::UnregisterLocal(ctx, agents, "/b"));
  EXPECT_TRUE(BackgroundUpdateService::UnregisterLocal(ctx, agents, "/b"));
  EXPECT_TRUE(BackgroundUpdateService::UnregisterLocal(ctx, agents, "/b"));
  EXPECT_EQ(agents.Calls().size(), 3u);
}

TEST(UpdaterAgentTest, TurningUpdatesOffNeedsTheAgentGone) {
  std::optional<int32_t> answer;
  auto registration = [&](std::string_view command) {
    EXPECT_EQ(command, "disable");
    return answer;
  };
  // 0 and 3 are the values Unregister treats as not registered or not found.
  for (const int32_t status : {0, 3}) {
    answer = status;
    EXPECT_TRUE(BackgroundUpdateService::Unregister(registration));
  }
  for (const std::optional<int32_t> status :
       {std::optional<int32_t>(1), std::optional<int32_t>(2), std::optional<int32_t>()}) {
    answer = status;
    auto done = BackgroundUpdateService::Unregister(registration);
    ASSERT_FALSE(done);
    EXPECT_TRUE(base::Is(done.error(), ErrBackgroundUpdatesUnavailable));
  }
}

TEST(AppLaunchSourceTest, OnlyTheLoginItemsMarkCounts) {
  // Only the exact text counts; a trailing space or an empty value gives kManual.
  for (const auto& [value, source] : std::vector<std::pair<const char*, AppLaunchSource>>{
           {"login_item", AppLaunchSource::kLoginItem},
           {"login_item ", AppLaunchSource::kManual},
           {"", AppLaunchSource::kManual}}) {
    base::ScopedEnv env("PARVEL_LAUNCH_SOURCE", value);
    EXPECT_EQ(CurrentAppLaunchSource(), source) << value;
    // Each read removes the variable from the environment.
    EXPECT_EQ(std::getenv("PARVEL_LAUNCH_SOURCE"), nullptr);
  }
}

}  // namespace
}  // namespace parvel::app::shell
