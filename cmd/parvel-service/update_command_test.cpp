/*
 * Tests the --check-updates command and the Info.plist readers behind it. The command-line table
 * passes a packaged-check factory that gives no check, so every status comes from parsing or from
 * that missing check. ProfileTest keeps one fake bundle under a temporary folder and rewrites its
 * Info.plist per case to compare ReadUpdateProfile, PackagedUpdateCheckFor,
 * ReadManagedDistribution and ServiceVersionFor. UpdateCommandOutputTest adds a local release-feed
 * fake and compares the printed output for an appcast, a release list and a refused request.
 */
#include "cmd/parvel-service/update_command.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cmd/parvel-service/capture_testing.h"
#include "cmd/parvel-service/settings.h"
#include "internal/base/files.h"
#include "internal/updates/release_feed.h"
#include "tests/fakes/release_feed.h"

namespace parvel::service {
namespace {

// The one-line usage that ends every usage error.
const std::string kUsage = "usage: ParvelService --check-updates [--repository owner/repo]\n";
// A key of 44 characters in standard base64; the profile cases cut it, extend it or change its end
// to test the length and decoding rules.
const std::string kKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// Behaves like a bundle with no usable profile.
UpdateCheck NoProfile() { return nullptr; }

// Only a first argument of exactly "--check-updates" is handled; every usage error ends with the
// usage line, and no case writes anything to out.
TEST(UpdateCommandTest, CommandLines) {
  const struct {
    std::vector<std::string> args;
    bool handled;
    int status;
    std::string err_ends_with;
  } cases[] = {
      {{}, false, 0, ""},
      {{"--verbose"}, false, 0, ""},
      {{"serve", "--check-updates"}, false, 0, ""},  // not the first argument
      {{"--check-updates"}, true, 1, "update check: update_profile_unavailable\n"},
      {{"--check-updates", "extra"}, true, 2, kUsage},
      {{"--check-updates", "--repository"}, true, 2, kUsage},
      {{"--check-updates", "--unknown"}, true, 2, kUsage},
      {{"--check-updates", "-h"}, true, 2, kUsage},
      {{"--check-updates", "--repository", "o/r", "extra"}, true, 2, kUsage},
      // The repository is judged before anything is fetched.
      {{"--check-updates", "--repository=-bad/name"},
       true,
       1,
       "update check: invalid_repository\n"},
      {{"--check-updates", "-repository", ""}, true, 1, "update check: invalid_repository\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Capture out, err;
    const UpdateCommandResult r = RunUpdateCommand(c.args, out.get(), err.get(), NoProfile);
    EXPECT_EQ(r.handled, c.handled);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(err.Text().ends_with(c.err_ends_with)) << err.Text();
    // A case that is not handled prints nothing at all.
    if (c.err_ends_with.empty()) {
      EXPECT_EQ(err.Text(), "");
    }
    EXPECT_EQ(out.Text(), "");
  }
  // The whole error text is compared once to fix its order: the message, the flag help, then the
  // usage line.
  Capture out, err;
  RunUpdateCommand({"--check-updates", "--repository"}, out.get(), err.get(), NoProfile);
  EXPECT_EQ(err.Text(),
            "flag needs an argument: -repository\n"
            "Usage of ParvelService --check-updates:\n"
            "  -repository string\n"
            "    \tpublic GitHub owner/repository for diagnostics\n" +
                kUsage);
}

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-profile");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    // Executables live under S.app/Contents/MacOS, so the readers find S.app as their bundle.
    ASSERT_TRUE(base::MakeDirs(dir_ + "/S.app/Contents/MacOS", 0700));
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }

  // The executable of a bundle whose Info.plist holds entries.
  std::string Bundle(const std::string& entries) {
    // Only the Info.plist is written; the returned executable path need not exist for the readers.
    const std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries +
        "</dict>\n</plist>\n";
    // Each call replaces the plist, so the cases of one test use the same bundle one after
    // another.
    EXPECT_TRUE(base::WriteFileAtomic(dir_ + "/S.app/Contents/Info.plist", plist));
    return dir_ + "/S.app/Contents/MacOS/ParvelService";
  }
  std::string dir_;
};

std::string Entry(const std::string& key, const std::string& value) {
  return "<key>" + key + "</key><string>" + value + "</string>\n";
}

// A profile is declared but unusable where the values pass the length and ASCII checks yet fail
// the packaged ones: "Prod", a 43-character key, a key with trailing bits. "staging" is longer
// than four characters and is not declared at all. Managed holds only for the exact lowercase
// marker; another value, another letter case or a non-string value leaves the profile in place.
TEST_F(ProfileTest, ProfileMatrix) {
  const std::string id = Entry("CFBundleIdentifier", "com.parvel.app.agent");
  const struct {
    const char* name;
    std::string entries;
    bool declared;  // ReadUpdateProfile gives a profile
    bool usable;    // PackagedUpdateCheckFor gives a check
    bool managed;
  } cases[] = {
      {"dev", id + Entry("ParvelUpdateEnvironment", "dev") + Entry("SUPublicEDKey", kKey), true,
       true, false},
      {"uat", id + Entry("ParvelUpdateEnvironment", "uat") + Entry("SUPublicEDKey", kKey), true,
       true, false},
      {"prod, another distribution",
       id + Entry("ParvelUpdateEnvironment", "prod") + Entry("SUPublicEDKey", kKey) +
           Entry("ParvelDistribution", "app-store"),
       true, true, false},
      {"a distribution that is not text",
       id + Entry("ParvelUpdateEnvironment", "prod") + Entry("SUPublicEDKey", kKey) +
           "<key>ParvelDistribution</key><true/>\n",
       true, true, false},
      {"managed",
       id + Entry("ParvelUpdateEnvironment", "prod") + Entry("SUPublicEDKey", kKey) +
           Entry("ParvelDistribution", "apple-business"),
       false, false, true},
      {"managed in another letter case",
       id + Entry("ParvelUpdateEnvironment", "prod") + Entry("SUPublicEDKey", kKey) +
           Entry("ParvelDistribution", "Apple-Business"),
       true, true, false},
      {"another bundle identifier",
       Entry("CFBundleIdentifier", "com.parvel.app") + Entry("ParvelUpdateEnvironment", "prod") +
           Entry("SUPublicEDKey", kKey),
       false, false, false},
      {"no bundle identifier",
       Entry("ParvelUpdateEnvironment", "prod") + Entry("SUPublicEDKey", kKey), false, false,
       false},
      {"channel Prod", id + Entry("ParvelUpdateEnvironment", "Prod") + Entry("SUPublicEDKey", kKey),
       true, false, false},
      {"channel staging",
       id + Entry("ParvelUpdateEnvironment", "staging") + Entry("SUPublicEDKey", kKey), false,
       false, false},
      {"channel with a non-ASCII letter",
       id + Entry("ParvelUpdateEnvironment", "d\xc3\xa9v") + Entry("SUPublicEDKey", kKey), false,
       false, false},
      {"channel not text",
       id + "<key>ParvelUpdateEnvironment</key><integer>1</integer>\n" +
           Entry("SUPublicEDKey", kKey),
       false, false, false},
      {"no channel", id + Entry("SUPublicEDKey", kKey), false, false, false},
      {"a key of 43 characters",
       id + Entry("ParvelUpdateEnvironment", "prod") + Entry("SUPublicEDKey", kKey.substr(0, 43)),
       true, false, false},
      {"a key of 45 characters",
       id + Entry("ParvelUpdateEnvironment", "prod") + Entry("SUPublicEDKey", kKey + "A"), false,
       false, false},
      {"a key with trailing bits",
       id + Entry("ParvelUpdateEnvironment", "prod") +
           Entry("SUPublicEDKey", kKey.substr(0, 42) + "p="),
       true, false, false},
      {"no key", id + Entry("ParvelUpdateEnvironment", "prod"), false, false, false},
  };
  for (const auto& c : cases) {
    const std::string executable = Bundle(c.entries);
    const auto profile = ReadUpdateProfile(executable);
    EXPECT_EQ(profile.has_value(), c.declared) << c.name;
    EXPECT_EQ(PackagedUpdateCheckFor(executable) != nullptr, c.usable) << c.name;
    EXPECT_EQ(ReadManagedDistribution(executable), c.managed) << c.name;
  }
  // An executable outside any bundle has no Info.plist, so it has no check.
  EXPECT_EQ(PackagedUpdateCheckFor(dir_ + "/ParvelService"), nullptr);  // outside a bundle
  // The profile holds both values exactly as written.
  const auto profile = ReadUpdateProfile(
      Bundle(id + Entry("ParvelUpdateEnvironment", "uat") + Entry("SUPublicEDKey", kKey)));
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->channel, "uat");
  EXPECT_EQ(profile->public_key, kKey);
}

// A release made from the same binaries is a newer build: the bundle's
// version counts, the compiled-in one only outside a bundle or without a
// usable version there.
TEST_F(ProfileTest, VersionComesFromTheBundle) {
  // Expected whenever the bundle's pair is missing, unequal or not canonical.
  const std::string compiled(kServiceVersion);
  auto versions = [](const std::string& short_version, const std::string& version) {
    return Entry("CFBundleShortVersionString", short_version) + Entry("CFBundleVersion", version);
  };
  const struct {
    const char* name;
    std::string entries;
    std::string expected;
  } cases[] = {
      {"both the same", versions("1.0.6", "1.0.6"), "1.0.6"},
      {"different texts", versions("1.0.6", "1.0.7"), compiled},
      {"not canonical", versions("1.0.06", "1.0.06"), compiled},
      {"not a version", versions("1.0", "1.0"), compiled},
      {"short version only", Entry("CFBundleShortVersionString", "1.0.6"), compiled},
      {"none", "", compiled},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServiceVersionFor(Bundle(c.entries)), c.expected) << c.name;
  }
  EXPECT_EQ(ServiceVersionFor(dir_ + "/ParvelService"), compiled);  // outside a bundle
}

// What the command line prints, byte for byte, against the release-feed
// fake.
class UpdateCommandOutputTest : public ProfileTest {
 protected:
  // Skips where updates::kPlatformArch is empty, since asset names need it; the fake's origin goes
  // into PARVEL_RELEASE_TEST_ORIGIN, which TearDown removes.
  void SetUp() override {
    ProfileTest::SetUp();
    if (updates::kPlatformArch.empty()) GTEST_SKIP() << "no release naming for this processor";
    auto feed = fakes::ReleaseFeed::Start();
    ASSERT_TRUE(feed);
    feed_ = std::move(*feed);
    ASSERT_EQ(::setenv("PARVEL_RELEASE_TEST_ORIGIN", feed_->Origin().c_str(), 1), 0);
  }
  void TearDown() override {
    ::unsetenv("PARVEL_RELEASE_TEST_ORIGIN");
    ProfileTest::TearDown();
  }
  std::unique_ptr<fakes::ReleaseFeed> feed_;
};

// The appcast is signed with a key made for this test and the bundle declares that key's public
// half, so the profile and the feed share one key pair.
TEST_F(UpdateCommandOutputTest, PrintedOutputs) {
  const std::string arch(updates::kPlatformArch);
  const std::string origin = feed_->Origin();
  auto key = fakes::FeedKey::Generate();
  ASSERT_TRUE(key);
  fakes::FeedItem item;
  item.channel = "prod";
  item.version = "1.4.0";
  item.url = fakes::AssetURL(origin, updates::kDownloadsRepository, "prod-v1.4.0",
                             "Parvel-1.4.0-" + arch + ".dmg");
  // The length is given as text in the feed and appears as the number 52428800 in the expected
  // asset.
  item.length = "52428800";
  item.ed_signature = std::string(86, 'Q') + "==";
  auto body = fakes::SignAppcast(*key, fakes::Appcast({item}));
  ASSERT_TRUE(body);
  feed_->Serve(fakes::ReleaseFeed::AppcastPath("prod"), {200, {}, *body});
  const std::string executable = Bundle(Entry("CFBundleIdentifier", "com.parvel.app.agent") +
                                        Entry("ParvelUpdateEnvironment", "prod") +
                                        Entry("SUPublicEDKey", key->PublicKeyBase64()));

  Capture out, err;
  auto r = RunUpdateCommand({"--check-updates"}, out.get(), err.get(),
                            [&] { return PackagedUpdateCheckFor(executable); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(err.Text(), "");
  // The bytes of the indented form are the record's own (the end-to-end
  // test holds one whole); here, that this record is the one printed.
  updates::Result expected{
      "update_available",
      "1.0.5",
      "1.4.0",
      "prod-v1.4.0",
      std::string(updates::kDownloadsRepository),
      "prod",
      updates::Asset{"Parvel-1.4.0-" + arch + ".dmg", item.url, 52428800, item.ed_signature}};
  // The current version is the compiled-in one, as this bundle declares no version entries.
  EXPECT_EQ(out.Text(), updates::ToIndentedJson(expected) + "\n");

  // A list whose one release is for another platform.
  feed_->Serve(fakes::ReleaseFeed::ReleasesPath("parvel-test/releases", 1),
               {200, {}, R"([{"tag_name":"v2.0.0","assets":[]}])"});
  // This check uses NoProfile, so the bundle plays no part; the one release has no assets, so the
  // state is no_compatible_release.
  Capture out2, err2;
  r = RunUpdateCommand({"--check-updates", "--repository=parvel-test/releases"}, out2.get(),
                       err2.get(), NoProfile);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(err2.Text(), "");
  EXPECT_EQ(out2.Text(),
            "{\n"
            "  \"state\": \"no_compatible_release\",\n"
            "  \"current_version\": \"1.0.5\",\n"
            "  \"repository\": \"parvel-test/releases\"\n"
            "}\n");

  // A failed check prints only its error.
  feed_->Serve(fakes::ReleaseFeed::AppcastPath("prod"), {429, {}, ""});
  // The feed now answers 429 for the appcast: its error goes to err with status 1, and out stays
  // empty.
  Capture out3, err3;
  r = RunUpdateCommand({"--check-updates"}, out3.get(), err3.get(),
                       [&] { return PackagedUpdateCheckFor(executable); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(err3.Text(), "update check: github_access_denied_or_rate_limited\n");
  EXPECT_EQ(out3.Text(), "");
}

}  // namespace
}  // namespace parvel::service
