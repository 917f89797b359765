/*
 * Exercises PrepareWorker on a fake installed bundle with a fake code signer. SetUp writes an
 * installed app with layout 1 and marker "one" in its executable. It then signs the installed path
 * and WorkerNext with one digest so their identities match. Tests change one input and read the
 * worker's marker and whether WorkerNext exists to see what happened.
 */
#include "app/updates/worker_copy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "app/updates/build_identity.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/platform/fake/fake_code_signing.h"

namespace parvel::app::updates {
namespace {

using service_client::InAppUpdateChannel;

// Both bundles get this digest so their identities match; a mismatch row switches to 40 'f'
// characters.
constexpr std::string_view kDigest = "0123456789abcdef0123456789abcdef01234567";

// 32 bytes, the update key size; the same key goes into the plist as Base64 and into
// PrepareWorker.
std::string Key() { return std::string(32, '\x07'); }

// An Info.plist of a dev build 1.0.5 with the given layout version.
std::string AppInfo(int layout) {
  // The profile meets every dev condition PublicKeyFor checks: matching feed, both flags true,
  // expiration 0.
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.parvel.app</string>
<key>CFBundleShortVersionString</key><string>1.0.5</string>
<key>CFBundleVersion</key><string>1.0.5</string>
<key>ParvelUpdateEnvironment</key><string>dev</string>
<key>SUFeedURL</key><string>{}</string>
<key>SURequireSignedFeed</key><true/>
<key>SUVerifyUpdateBeforeExtraction</key><true/>
<key>SUSignedFeedFailureExpirationInterval</key><integer>0</integer>
<key>SUPublicEDKey</key><string>{}</string>
<key>ParvelSupportsBackgroundUpdates</key><true/>
<key>ParvelBackgroundUpdateCompatibility</key><integer>1</integer>
<key>ParvelBackgroundUpdateLayoutVersion</key><integer>{}</integer>
</dict></plist>
)",
                     *service_client::Feed(InAppUpdateChannel::kDev), base::Base64Encode(Key()),
                     layout);
}

// The nested service bundle carries the same version, environment and key.
std::string ServiceInfo() {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.parvel.app.agent</string>
<key>CFBundleShortVersionString</key><string>1.0.5</string>
<key>CFBundleVersion</key><string>1.0.5</string>
<key>ParvelUpdateEnvironment</key><string>dev</string>
<key>SUPublicEDKey</key><string>{}</string>
</dict></plist>
)",
                     base::Base64Encode(Key()));
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class WorkerCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-worker-copy");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    places_ = WorkerPlaces::For(tmp_ + "/Applications", tmp_ + "/config");
    ASSERT_TRUE(base::MakeDirs(places_.workspace, 0700));
    MakeInstalled(1, "one");
    // The fake signer vouches for the installed app and its copies alike.
    for (const std::string& bundle : {places_.installed, places_.WorkerNext()}) {
      Sign(bundle, kDigest);
    }
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(tmp_)); }

  void MakeInstalled(int layout, std::string_view marker) {
    const std::string service = base::JoinPath(places_.installed, kServiceBundle);
    ASSERT_TRUE(base::MakeDirs(service + "/Contents/MacOS", 0755));
    ASSERT_TRUE(base::MakeDirs(places_.installed + "/Contents/MacOS", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(places_.installed + "/Contents/Info.plist", AppInfo(layout)));
    ASSERT_TRUE(base::WriteFileAtomic(service + "/Contents/Info.plist", ServiceInfo()));
    ASSERT_TRUE(base::WriteFileAtomic(AppExecutableOf(places_.installed), marker));
  }
  void Sign(const std::string& bundle, std::string_view digest) {
    signing_.SetCode(bundle, {std::string(kAppIdentifier), std::string(kSigningTeam), true,
                              std::string(digest), true});
    signing_.SetCode(base::JoinPath(bundle, kServiceBundle),
                     {std::string(kServiceIdentifier), std::string(kSigningTeam), true,
                      std::string(digest), true});
  }
  base::Status Prepare(bool replacing) {
    return PrepareWorker(signing_, places_, InAppUpdateChannel::kDev, Key(), replacing);
  }
  // An Exists error counts as still present, so such an error fails the test.
  bool NextExists() { return base::Exists(places_.WorkerNext()).value_or(true); }
  std::string WorkerMarker() { return Read(AppExecutableOf(places_.worker)); }

  std::string tmp_;
  WorkerPlaces places_;
  platform::fake::FakeCodeSigning signing_;
};

TEST_F(WorkerCopyTest, MakesThenOnlyExchangesTheWorker) {
  // A stray copy of an interrupted preparation goes first.
  ASSERT_TRUE(base::MakeDirs(places_.WorkerNext() + "/Contents", 0700));
  ASSERT_TRUE(Prepare(false)) << "first";
  EXPECT_EQ(WorkerMarker(), "one");
  EXPECT_FALSE(NextExists());

  MakeInstalled(1, "two");
  // Without replacing, an existing worker makes the no-replace rename fail: ErrPreflight, the old
  // marker stays and the copy is removed.
  auto again = Prepare(false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrPreflight));
  EXPECT_EQ(WorkerMarker(), "one");
  EXPECT_FALSE(NextExists());

  // The exchange puts "two" in place, and the previous worker, now at WorkerNext, is removed.
  ASSERT_TRUE(Prepare(true));
  EXPECT_EQ(WorkerMarker(), "two");
  EXPECT_FALSE(NextExists());
}

TEST_F(WorkerCopyTest, RefusalsLeaveTheWorkerAndNoCopy) {
  ASSERT_TRUE(Prepare(false));
  struct Case {
    const char* name;
    std::function<void()> change, restore;
  };
  const Case cases[] = {
      {"copy of another build", [&] { Sign(places_.WorkerNext(), std::string(40, 'f')); },
       [&] { Sign(places_.WorkerNext(), kDigest); }},
      {"layout other than 1", [&] { MakeInstalled(2, "two"); },
       [&] { MakeInstalled(1, "one"); }},
      {"installed not signed", [&] { Sign(places_.installed, "not a digest"); },
       [&] { Sign(places_.installed, kDigest); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto prepared = Prepare(true);
    ASSERT_FALSE(prepared);
    EXPECT_TRUE(base::Is(prepared.error(), ErrPreflight));
    EXPECT_EQ(WorkerMarker(), "one");
    EXPECT_FALSE(NextExists());
    c.restore();
  }
  // A link where the copy would go is neither followed nor removed.
  ASSERT_EQ(::symlink((tmp_ + "/elsewhere").c_str(), places_.WorkerNext().c_str()), 0);
  auto prepared = Prepare(true);
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(base::Is(prepared.error(), ErrPreflight));
  // value_or(true) again makes an Exists error fail the check.
  EXPECT_FALSE(base::Exists(tmp_ + "/elsewhere").value_or(true));
  EXPECT_EQ(WorkerMarker(), "one");
}

}  // namespace
}  // namespace parvel::app::updates
