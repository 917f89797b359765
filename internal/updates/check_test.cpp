// The update checks against the release-feed fake on loopback, with feeds
// that openssl signs.
#include "internal/updates/check.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "tests/fakes/release_feed.h"

namespace parvel::updates {
namespace {

using fakes::FeedItem;
using fakes::ReleaseFeed;

// Empty when the build has no release naming for its processor; SetUp then skips every test.
const std::string kArch(kPlatformArch);
constexpr char kRepository[] = "parvel-test/releases";
// A release-asset path that AppcastCDNPath accepts, since redirects to it are followed below.
constexpr char kAssetPath[] =
    "/github-production-release-asset/781204563/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

class UpdateCheckTest : public ::testing::Test {
 protected:
  // One signing key and one fake server serve the whole suite; both are created once here and
  // deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    auto key = fakes::FeedKey::Generate();
    ASSERT_TRUE(key) << key.error().Text();
    key_ = new fakes::FeedKey(std::move(*key));
    auto feed = ReleaseFeed::Start();
    ASSERT_TRUE(feed) << feed.error().Text();
    feed_ = feed->release();
  }
  static void TearDownTestSuite() {
    delete feed_;
    delete key_;
  }
  void SetUp() override {
    if (kArch.empty()) GTEST_SKIP() << "no release naming for this processor";
    // Drops earlier responses and recorded requests, so each test's request counts start at zero.
    feed_->Clear();
    // Points the checks' hosts at the fake; tests that change this variable are undone by
    // TearDown.
    ASSERT_EQ(::setenv("PARVEL_RELEASE_TEST_ORIGIN", feed_->Origin().c_str(), 1), 0);
  }
  void TearDown() override { ::unsetenv("PARVEL_RELEASE_TEST_ORIGIN"); }

  static std::string Origin() { return feed_->Origin(); }
  // The published address of a release's disk image or zip.
  static std::string Dmg(const std::string& env, const std::string& version) {
    // For "prod", "1.4.0" on arm64 this is tag "prod-v1.4.0" with name "Parvel-1.4.0-arm64.dmg",
    // the disk-image name the check accepts.
    return fakes::AssetURL(Origin(), kDownloadsRepository, env + "-v" + version,
                           "Parvel-" + version + "-" + kArch + ".dmg");
  }
  static std::string Zip(const std::string& env, const std::string& version) {
    // The channel's zip, such as "Parvel-prod-1.4.0-arm64.zip" under the same tag.
    return fakes::AssetURL(Origin(), kDownloadsRepository, env + "-v" + version,
                           "Parvel-" + env + "-" + version + "-" + kArch + ".zip");
  }
  static FeedItem Item(const std::string& env, const std::string& version) {
    // The remaining fields keep the fake's defaults, including the length and signature the
    // expectations below rely on.
    FeedItem item;
    item.channel = env;
    item.version = version;
    item.url = Dmg(env, version);
    return item;
  }
  static std::string Signed(const std::string& xml) {
    // On failure the error is recorded and an empty body served, so the case fails on its own
    // expectations.
    auto body = fakes::SignAppcast(*key_, xml);
    EXPECT_TRUE(body) << body.error().Text();
    return body ? *body : "";
  }
  static void ServeAppcast(const std::string& env, const std::string& body, int status = 200) {
    feed_->Serve(ReleaseFeed::AppcastPath(env), {status, {}, body});
  }
  static base::Result<Result> CheckChannel(const std::string& env, const std::string& current) {
    // Uses the build's own platform, the only one CheckAppcast accepts.
    return CheckAppcast(base::Context::Background(), env, key_->PublicKeyBase64(), current,
                        kPlatformOS, kPlatformArch);
  }
  // Empty text for success, so one comparison covers both outcomes.
  static std::string ErrorText(const base::Result<Result>& r) { return r ? "" : r.error().Text(); }

  static fakes::FeedKey* key_;
  static ReleaseFeed* feed_;
};
fakes::FeedKey* UpdateCheckTest::key_ = nullptr;
ReleaseFeed* UpdateCheckTest::feed_ = nullptr;

// Which item a feed's check chooses: one row per rule of the choice.
TEST_F(UpdateCheckTest, AppcastChoosesTheHighestCompatibleRelease) {
  // Copies the item, applies one change and returns the copy, so each row reads as a variation of
  // Item.
  auto with = [](FeedItem item, auto&& change) {
    change(item);
    return item;
  };
  // Any architecture other than this one; it only has to differ.
  const std::string other_arch = kArch == "amd64" ? "arm64" : "amd64";
  const std::string ns(kAppcastNamespace);
  // A row holds the served items, the running version and the expected state, version, address and
  // size.
  const struct {
    const char* name;
    std::vector<FeedItem> items;
    std::string current = "1.3.9";
    std::string state;
    std::string latest;  // empty: no release chosen
    // Empty: the disk image of the chosen version is expected.
    std::string asset_url = "";
    // The expected asset size unless a row names another.
    int64_t size = 1048576;
  } cases[] = {
      {"another channel's item is not considered",
       {Item("uat", "1.5.0"), Item("prod", "1.4.0")},
       "1.3.9",
       "update_available",
       "1.4.0"},
      {"equal versions keep the earlier item",
       {Item("prod", "1.4.0"),
        with(Item("prod", "1.4.0"), [&](auto& i) { i.url = Zip("prod", "1.4.0"); })},
       "1.3.9",
       "update_available",
       "1.4.0",
       Dmg("prod", "1.4.0")},
      {"a higher release at a wrong address is skipped",
       {with(Item("prod", "1.5.0"), [](auto& i) { i.url += "x"; }), Item("prod", "1.4.0")},
       "1.3.9",
       "update_available",
       "1.4.0"},
      {"a zip of the channel is a download",
       {with(Item("prod", "1.4.0"), [&](auto& i) { i.url = Zip("prod", "1.4.0"); })},
       "1.3.9",
       "update_available",
       "1.4.0",
       Zip("prod", "1.4.0")},
      {"a zip named for another channel is not",
       {with(Item("prod", "1.4.0"),
             [&](auto& i) {
               // The tag is prod's but the zip name carries uat, so neither accepted name matches.
               i.url = fakes::AssetURL(Origin(), kDownloadsRepository, "prod-v1.4.0",
                                       "Parvel-uat-1.4.0-" + kArch + ".zip");
             })},
       "1.3.9",
       "no_compatible_release",
       ""},
      {"this architecture as the one requirement",
       {with(Item("prod", "1.5.0"), [&](auto& i) { i.hardware_requirements = {kArch}; })},
       "1.3.9",
       "update_available",
       "1.5.0"},
      {"another architecture, or two requirements, are skipped",
       {with(Item("prod", "1.6.0"), [&](auto& i) { i.hardware_requirements = {other_arch}; }),
        with(Item("prod", "1.5.0"),
             [&](auto& i) {
               // Two requirements skip the item even when both name this architecture.
               i.hardware_requirements = {kArch, kArch};
             }),
        Item("prod", "1.4.0")},
       "1.3.9",
       "update_available",
       "1.4.0"},
      {"a download named for another architecture is skipped",
       {with(Item("prod", "1.5.0"),
             [&](auto& i) {
               // Same tag, but the disk-image name is built from the other architecture.
               i.url = fakes::AssetURL(Origin(), kDownloadsRepository, "prod-v1.5.0",
                                       "Parvel-1.5.0-" + other_arch + ".dmg");
             })},
       "1.3.9",
       "no_compatible_release",
       ""},
      {"length 0, a negative length, or no length give no download",
       {with(Item("prod", "1.5.0"), [](auto& i) { i.length = "0"; }),
        with(Item("prod", "1.5.1"), [](auto& i) { i.length = "-5"; }),
        with(Item("prod", "1.5.2"), [](auto& i) { i.length = ""; }),
        with(Item("prod", "1.5.3"), [](auto& i) { i.length = "12x"; }),
        with(Item("prod", "1.4.0"), [](auto& i) { i.length = "+7"; })},
       "1.3.9",
       "update_available",
       "1.4.0",
       "",
       7},
      {"the signature attribute twice, under two prefixes, gives no download",
       {with(Item("prod", "1.5.0"),
             [&](auto& i) {
               // A second prefix bound to the appcast namespace repeats edSignature under the same
               // expanded name, which makes the enclosure's attributes duplicate.
               i.extra_attributes =
                   "xmlns:t=\"" + ns + "\" t:edSignature=\"" + i.ed_signature + "\"";
             })},
       "1.3.9",
       "no_compatible_release",
       ""},
      {"a signature not of 64 bytes, or none, gives no download",
       {with(Item("prod", "1.5.0"), [](auto& i) { i.ed_signature = std::string(88, 'A'); }),
        with(Item("prod", "1.5.1"), [](auto& i) { i.ed_signature = ""; })},
       "1.3.9",
       "no_compatible_release",
       ""},
      {"an item needs one channel, one version and one enclosure",
       {with(Item("prod", "1.5.0"), [](auto& i) { i.channel = ""; }),
        with(Item("prod", "1.5.1"), [](auto& i) { i.version = ""; }),
        with(Item("prod", "1.5.2"), [](auto& i) { i.version = "1.5"; })},
       "1.3.9",
       "no_compatible_release",
       ""},
      {"the running version higher than the latest is up to date",
       {Item("prod", "1.9.9")},
       "2.0.0",
       "up_to_date",
       "1.9.9"},
      {"the running version itself is up to date",
       {Item("prod", "1.9.9")},
       "1.9.9",
       "up_to_date",
       "1.9.9"},
      {"an empty channel has no compatible release", {}, "1.3.9", "no_compatible_release", ""},
  };
  // Each row serves a freshly signed appcast at the prod path, replacing the previous one, and
  // checks the whole Result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeAppcast("prod", Signed(fakes::Appcast(c.items)));
    auto r = CheckChannel("prod", c.current);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->state, c.state);
    EXPECT_EQ(r->current_version, c.current);
    EXPECT_EQ(r->repository, kDownloadsRepository);
    EXPECT_EQ(r->environment, "prod");
    EXPECT_EQ(r->latest_version, c.latest);
    if (c.latest.empty()) {
      EXPECT_EQ(r->tag, "");
      EXPECT_FALSE(r->asset);
      continue;
    }
    EXPECT_EQ(r->tag, "prod-v" + c.latest);
    ASSERT_TRUE(r->asset);
    EXPECT_EQ(r->asset->url, c.asset_url.empty() ? Dmg("prod", c.latest) : c.asset_url);
    // The asset name is the last path segment of its URL.
    EXPECT_EQ(r->asset->name, r->asset->url.substr(r->asset->url.rfind('/') + 1));
    EXPECT_EQ(r->asset->size, c.size);
    // 86 characters plus two '=' is the base64 length of 64 bytes: 22 groups of four, the last
    // holding one byte. The 88 unpadded 'A's in an earlier row decode to 66 bytes.
    EXPECT_EQ(r->asset->ed_signature, std::string(86, 'A') + "==");
  }
}

// Items in other namespaces or under undeclared prefixes are not the
// channel's releases.
TEST_F(UpdateCheckTest, AppcastNamesCountByNamespace) {
  const std::string ns(kAppcastNamespace);
  // The signature attribute uses prefix p, so it counts only where p is bound to the appcast
  // namespace.
  const std::string enclosure = "<enclosure url=\"" + Dmg("prod", "1.5.0") +
                                "\" length=\"5\" p:edSignature=\"" + std::string(86, 'A') +
                                "==\"/>";
  const struct {
    const char* name;
    std::string item;
    bool chosen;
  } cases[] = {
      {"a prefix of the item's own",
       "<item xmlns:p=\"" + ns +
           "\"><p:channel>prod</p:channel><p:version>1.5.0"
           "</p:version>" +
           enclosure + "</item>",
       true},
      {"an undeclared prefix",
       "<item><p:channel>prod</p:channel><p:version>1.5.0</p:version>" + enclosure + "</item>",
       false},
      {"an item in a namespace",
       "<q:item xmlns:q=\"urn:q\" xmlns:p=\"" + ns +
           "\"><p:channel>prod</p:channel><p:version>1.5.0"
           "</p:version>" +
           enclosure + "</q:item>",
       false},
      {"an enclosure in a namespace",
       "<item xmlns:p=\"" + ns +
           "\"><p:channel>prod</p:channel><p:version>1.5.0"
           "</p:version><p:enclosure/></item>",
       false},
  };
  // Each row is a signed feed with one item. An unbound prefix does not fail the check; it only
  // leaves nothing chosen.
  for (const auto& c : cases) {
    ServeAppcast("prod", Signed("<rss><channel>" + c.item + "</channel></rss>"));
    auto r = CheckChannel("prod", "1.0.0");
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->latest_version, c.chosen ? "1.5.0" : "") << c.name;
  }
}

TEST_F(UpdateCheckTest, AppcastFailures) {
  const std::string good_xml = fakes::Appcast({Item("prod", "1.4.0")});
  const std::string good = Signed(good_xml);
  std::string altered = good;
  // Changes the first character of the first "1.4.0" in the XML, using the same index in the
  // signed body.
  altered[good_xml.find("1.4.0")] = '2';
  auto other_key = fakes::FeedKey::Generate();
  ASSERT_TRUE(other_key);
  // Same XML, correct format, different signer.
  const std::string foreign = *fakes::SignAppcast(*other_key, good_xml);
  // Exactly the cap is read; one byte more is refused before anything else.
  const std::string at_cap = std::string(kMaxResponseBytes, ' ');
  // The at-cap body is read whole and then fails verification, while one more byte fails as a
  // response. The different errors show where each stopped.
  const std::string over_cap = std::string(kMaxResponseBytes + 1, ' ');
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {"one altered byte of the signed part", 200, altered, "invalid_appcast_signature"},
      {"signed by another key", 200, foreign, "invalid_appcast_signature"},
      {"no signature", 200, good_xml, "invalid_appcast_signature"},
      {"a body of exactly the cap", 200, at_cap, "invalid_appcast_signature"},
      {"a body over the cap", 200, over_cap, "invalid_appcast_response"},
      {"signed but not XML", 200, Signed("not xml"), "invalid_appcast_response"},
      {"signed but with text after the root", 200, Signed("<rss><channel/></rss>x"),
       "invalid_appcast_response"},
      {"signed but with an attribute twice", 200,
       Signed("<rss><channel><item><enclosure url=\"a\" url=\"a\"/></item></channel></rss>"),
       "invalid_appcast_response"},
      {"404", 404, "", "appcast_unavailable"},
      {"410", 410, "", "appcast_unavailable"},
      {"403", 403, "", "github_access_denied_or_rate_limited"},
      {"429", 429, "", "github_access_denied_or_rate_limited"},
      {"500", 500, good, "github_unavailable"},
      {"204", 204, "", "github_unavailable"},
      {"a redirect without a place", 302, "", "github_unavailable"},
  };
  // Every row is served at the prod appcast path with its own status, and the check runs with
  // current version 1.3.9.
  for (const auto& c : cases) {
    ServeAppcast("prod", c.body, c.status);
    EXPECT_EQ(ErrorText(CheckChannel("prod", "1.3.9")), c.error) << c.name;
  }

  // Nothing on this port answers.
  feed_->Clear();
  // Nothing answers on port 1, so no status arrives at all.
  ASSERT_EQ(::setenv("PARVEL_RELEASE_TEST_ORIGIN", "http://127.0.0.1:1", 1), 0);
  EXPECT_EQ(ErrorText(CheckChannel("prod", "1.3.9")), "request_failed");
}

TEST_F(UpdateCheckTest, ArgumentsAndOriginAreCheckedBeforeAnyRequest) {
  const std::string key = key_->PublicKeyBase64();
  const base::Context ctx = base::Context::Background();
  const struct {
    const char* name;
    std::string env, key, current, os, arch, error;
  } cases[] = {
      {"channel staging", "staging", key, "1.0.0", "linux", kArch, "invalid_update_profile"},
      {"channel Prod", "Prod", key, "1.0.0", "linux", kArch, "invalid_update_profile"},
      {"a key of 31 bytes", "prod", std::string(42, 'A') + "==", "1.0.0", "linux", kArch,
       "invalid_update_profile"},
      {"a key without padding", "prod", key.substr(0, 43), "1.0.0", "linux", kArch,
       "invalid_update_profile"},
      {"a running version of two parts", "prod", key, "1.0", "linux", kArch,
       "invalid_current_version"},
      {"darwin", "prod", key, "1.0.0", "darwin", "arm64", "unsupported_platform"},
      {"windows", "prod", key, "1.0.0", "windows", "amd64", "unsupported_platform"},
  };
  // Every row fails an argument check, which comes before both host resolution and any request.
  for (const auto& c : cases) {
    auto r = CheckAppcast(ctx, c.env, c.key, c.current, c.os, c.arch);
    EXPECT_EQ(ErrorText(r), c.error) << c.name;
  }
  ServeAppcast("prod", Signed(fakes::Appcast({Item("prod", "1.4.0")})));
  // A non-loopback host, https and an empty origin are each refused for both checks before
  // anything is sent.
  for (const char* origin : {"http://example.com:80", "https://127.0.0.1:443", ""}) {
    ASSERT_EQ(::setenv("PARVEL_RELEASE_TEST_ORIGIN", origin, 1), 0);
    EXPECT_EQ(ErrorText(CheckChannel("prod", "1.0.0")), "request_failed") << origin;
    EXPECT_EQ(ErrorText(Check(ctx, kRepository, "1.0.0", "linux", kArch)), "request_failed");
  }
  // The appcast served above was never requested.
  EXPECT_TRUE(feed_->Requests().empty());
}

// The one redirect the appcast request may follow: the first, to an asset
// path of the downloads repository on the release-asset host.
TEST_F(UpdateCheckTest, AppcastRedirect) {
  // The body is valid and signed, so a row's error comes from the redirect decision alone.
  const std::string body = Signed(fakes::Appcast({Item("prod", "1.4.0")}));
  feed_->Serve(kAssetPath, {200, {}, body});
  const std::string asset = Origin() + kAssetPath;
  const std::string host = Origin().substr(7);
  const struct {
    const char* name;
    std::string location;
    std::string error;  // empty: followed, and the feed read
  } cases[] = {
      {"to the asset path", asset, ""},
      {"to the asset path with a query", asset + "?token=abc", ""},
      {"relative to the feed", kAssetPath, ""},
      {"with a fragment", asset + "#x", "github_unavailable"},
      {"with user information", "http://u@" + host + kAssetPath, "github_unavailable"},
      {"over https", "https://" + host + kAssetPath, "github_unavailable"},
      {"to another host",
       "http://localhost:" + Origin().substr(Origin().rfind(':') + 1) + kAssetPath,
       "github_unavailable"},
      {"to another repository's assets",
       Origin() + "/github-production-release-asset/1/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
       "github_unavailable"},
      {"an upper-case identifier",
       Origin() + "/github-production-release-asset/781204563/0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
       "github_unavailable"},
      {"an escaped path",
       Origin() + "/github-production-release-asset/781204563/0f1e2d3c%2D4b5a-"
                  "6978-8796-a5b4c3d2e1f0",
       "github_unavailable"},
      {"a longer path", asset + "/x", "github_unavailable"},
      {"to the feed again", Origin() + ReleaseFeed::AppcastPath("prod"), "github_unavailable"},
  };
  // Every redirect status is tried with every target.
  for (int status : {301, 302, 303, 307, 308}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(status));
      feed_->Clear();
      feed_->Serve(kAssetPath, {200, {}, body});
      // Also served with the query, which a followed redirect keeps.
      feed_->Serve(std::string(kAssetPath) + "?token=abc", {200, {}, body});
      feed_->Serve(ReleaseFeed::AppcastPath("prod"), {status, {{"Location", c.location}}, ""});
      auto r = CheckChannel("prod", "1.3.9");
      EXPECT_EQ(ErrorText(r), c.error);
      const auto requests = feed_->Requests();
      // A followed redirect makes exactly two requests; a refused one stops after the first.
      ASSERT_EQ(requests.size(), c.error.empty() ? 2u : 1u);
      for (const auto& request : requests) {
        std::vector<std::string> names;
        for (const auto& h : request.headers) names.push_back(h.name);
        // Both requests carry the same headers in the same order: Host plus the two fetchAppcast
        // sets, and nothing more.
        EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept", "User-Agent"}));
        EXPECT_EQ(request.headers[1].value,
                  "application/rss+xml, application/xml, application/octet-stream");
        EXPECT_EQ(request.headers[2].value, "Parvel-Release-Checker");
      }
    }
  }

  // Only the first redirect is followed.
  feed_->Clear();
  feed_->Serve(ReleaseFeed::AppcastPath("prod"), {302, {{"Location", asset}}, ""});
  // The asset path redirects again; only one hop is taken, so this 302 is judged as a status.
  feed_->Serve(kAssetPath, {302, {{"Location", asset}}, ""});
  EXPECT_EQ(ErrorText(CheckChannel("prod", "1.3.9")), "github_unavailable");
  EXPECT_EQ(feed_->Requests().size(), 2u);
  // The redirected answer is judged like the first.
  feed_->Serve(kAssetPath, {404, {}, ""});
  EXPECT_EQ(ErrorText(CheckChannel("prod", "1.3.9")), "appcast_unavailable");
}

// Adds a "body" key that Release does not list, to show unlisted keys are ignored.
std::string ReleaseJSON(const std::string& tag, const std::string& assets, bool draft = false,
                        bool prerelease = false) {
  return "{\"tag_name\":\"" + tag + "\",\"draft\":" + (draft ? "true" : "false") +
         ",\"prerelease\":" + (prerelease ? "true" : "false") + ",\"assets\":[" + assets +
         "],\"body\":\"ignored\"}";
}

// Adds an "id" key ReleaseAsset does not list. The defaults of size 2048 and state "uploaded" make
// an acceptable asset.
std::string AssetJSON(const std::string& name, const std::string& url, int64_t size = 2048,
                      const std::string& state = "uploaded") {
  return "{\"name\":\"" + name + "\",\"browser_download_url\":\"" + url +
         "\",\"size\":" + std::to_string(size) + ",\"state\":\"" + state + "\",\"id\":7}";
}

TEST_F(UpdateCheckTest, ReleaseListTakesTheHighestPublishedRelease) {
  const std::string name = "parvel-agent-linux-" + kArch + ".zip";
  auto url = [&](const std::string& tag) {
    return fakes::AssetURL(Origin(), kRepository, tag, name);
  };
  // Each release breaks one rule except 1.0.0 and the first v1.2.3. 9.9.9 is a draft, 9.9.8 a
  // prerelease and 9.9.7 not uploaded. 9.9.6 has size 0, 9.9.5 points at another tag's address and
  // 9.9.3 names a disk image linux never expects. The second v1.2.3 only equals the first, V2.0.0
  // keeps its capital prefix, and a null entry is tolerated.
  const std::string page =
      "[" + ReleaseJSON("v9.9.9", AssetJSON(name, url("v9.9.9")), /*draft=*/true) + "," +
      ReleaseJSON("v9.9.8", AssetJSON(name, url("v9.9.8")), false, /*prerelease=*/true) + "," +
      ReleaseJSON("v9.9.7", AssetJSON(name, url("v9.9.7"), 2048, "open")) + "," +
      ReleaseJSON("v9.9.6", AssetJSON(name, url("v9.9.6"), 0)) + "," +
      ReleaseJSON("v9.9.5", AssetJSON(name, url("v9.9.4"))) + "," +
      ReleaseJSON("v9.9.3", AssetJSON("Parvel-9.9.3-arm64.dmg", url("v9.9.3"))) + "," +
      ReleaseJSON("1.0.0", AssetJSON(name, url("1.0.0"))) + "," +
      ReleaseJSON("v1.2.3", AssetJSON("notes.txt", url("v1.2.3")) + "," +
                                AssetJSON(name, url("v1.2.3"), 4096)) +
      "," + ReleaseJSON("v1.2.3", AssetJSON(name, url("v1.2.3"), 1)) + "," +
      ReleaseJSON("V2.0.0", AssetJSON(name, url("V2.0.0"))) + "," + "null]";
  // Surrounding whitespace exercises the trimming before the '[' test.
  feed_->Serve(ReleaseFeed::ReleasesPath(kRepository, 1), {200, {}, "\n " + page + "\n"});
  auto r = Check(base::Context::Background(), kRepository, "1.0.5", "linux", kArch);
  ASSERT_TRUE(r) << r.error().Text();
  // The first v1.2.3 wins with its 4096-byte asset, passing over notes.txt. 1.2.3 over the running
  // 1.0.5 is update_available, and this JSON form shows no environment and no signature.
  EXPECT_EQ(base::ToJson(*r), R"({"state":"update_available","current_version":"1.0.5",)"
                              R"("latest_version":"1.2.3","tag":"v1.2.3","repository":")" +
                                  std::string(kRepository) + R"(","asset":{"name":")" + name +
                                  R"(","download_url":")" + url("v1.2.3") + R"(","size":4096}})");

  const auto requests = feed_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // One request only: the page held 11 entries, fewer than 100, so the walk ends after page 1.
  EXPECT_EQ(requests[0].target, "/repos/parvel-test/releases/releases?per_page=100&page=1");
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : requests[0].headers) headers.emplace_back(h.name, h.value);
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"Host", Origin().substr(7)},
                         {"Accept", "application/vnd.github+json"},
                         {"X-GitHub-Api-Version", "2022-11-28"},
                         {"User-Agent", "Parvel-Release-Checker"}}));

  // The platforms of the release list, each with its own name.
  const std::string tag = "v3.0.0";
  // Includes the macos and windows zips accepted as the alternative name.
  const struct {
    std::string os, arch, name;
  } platforms[] = {
      {"darwin", "arm64", "Parvel-3.0.0-arm64.dmg"},
      {"darwin", "arm64", "parvel-agent-macos-arm64.zip"},
      {"windows", "amd64", "Parvel-Control-3.0.0-x64-setup.exe"},
      {"windows", "amd64", "parvel-agent-windows-amd64.zip"},
      {"linux", "arm64", "parvel-agent-linux-arm64.zip"},
  };
  for (const auto& p : platforms) {
    // The asset address keeps the tag and swaps in the platform's file name.
    feed_->Serve(ReleaseFeed::ReleasesPath(kRepository, 1),
                 {200,
                  {},
                  "[" +
                      ReleaseJSON(tag, AssetJSON(p.name, url(tag).replace(url(tag).rfind('/') + 1,
                                                                          name.size(), p.name))) +
                      "]"});
    auto found = Check(base::Context::Background(), kRepository, "3.0.0", p.os, p.arch);
    ASSERT_TRUE(found) << p.name << ": " << found.error().Text();
    // Running 3.0.0 against release 3.0.0 is up to date.
    EXPECT_EQ(found->state, "up_to_date") << p.name;
    ASSERT_TRUE(found->asset) << p.name;
    EXPECT_EQ(found->asset->name, p.name);
  }
}

TEST_F(UpdateCheckTest, ReleaseListPagesAndFailures) {
  const std::string name = "parvel-agent-linux-" + kArch + ".zip";
  std::string full = "[";
  // A hundred releases tagged "nightly": none parses as a version, but the page is full, so the
  // walk must ask for the next.
  for (int i = 0; i < 100; ++i) full += (i ? "," : "") + ReleaseJSON("nightly", "");
  full += "]";
  const base::Context ctx = base::Context::Background();

  // A full page asks for the next; the release on page 2 is found.
  feed_->Serve(ReleaseFeed::ReleasesPath(kRepository, 1), {200, {}, full});
  feed_->Serve(ReleaseFeed::ReleasesPath(kRepository, 2),
               {200,
                {},
                "[" +
                    ReleaseJSON("v1.1.0", AssetJSON(name, fakes::AssetURL(Origin(), kRepository,
                                                                          "v1.1.0", name))) +
                    "]"});
  auto r = Check(ctx, kRepository, "1.1.0", "linux", kArch);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->state, "up_to_date");
  // The release-list check has no channel, so environment stays empty.
  EXPECT_EQ(r->environment, "");
  EXPECT_EQ(feed_->Requests().size(), 2u);

  // Ten full pages and no end.
  for (int page = 1; page <= 11; ++page) {
    feed_->Serve(ReleaseFeed::ReleasesPath(kRepository, page), {200, {}, full});
  }
  EXPECT_EQ(ErrorText(Check(ctx, kRepository, "1.0.0", "linux", kArch)), "release_page_limit");

  const struct {
    const char* name;
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {"an empty list", 200, " [] ", ""},
      {"an object", 200, "{}", "invalid_release_response"},
      {"null", 200, "null", "invalid_release_response"},
      {"a list of numbers", 200, "[1]", "invalid_release_response"},
      {"a size that is not an integer", 200, "[" + ReleaseJSON("v1.0.0", "{\"size\":1.5}") + "]",
       "invalid_release_response"},
      {"a draft flag as text", 200, R"([{"draft":"no"}])", "invalid_release_response"},
      {"trailing data", 200, "[] []", "invalid_release_response"},
      {"a body over the cap", 200, "[" + std::string(kMaxResponseBytes, ' ') + "]",
       "invalid_release_response"},
      {"401", 401, "", "repository_unavailable"},
      {"404", 404, "", "repository_unavailable"},
      {"403", 403, "", "github_access_denied_or_rate_limited"},
      {"429", 429, "", "github_access_denied_or_rate_limited"},
      {"a redirect", 301, "", "github_unavailable"},
      {"500", 500, "[]", "github_unavailable"},
  };
  // Each row is the only page. An empty expected error means success, as with an empty list giving
  // no compatible release.
  for (const auto& c : cases) {
    feed_->Clear();
    feed_->Serve(ReleaseFeed::ReleasesPath(kRepository, 1), {c.status, {}, c.body});
    EXPECT_EQ(ErrorText(Check(ctx, kRepository, "1.0.0", "linux", kArch)), c.error) << c.name;
  }

  // Malformed owners, names made only of dots, missing or extra segments, a space and the empty
  // string are all refused before any request.
  for (const char* repository : {"-bad/name", "owner/..", "owner/.", "owner", "owner/", "/repo",
                                 "owner/repo/x", "own er/repo", ""}) {
    EXPECT_EQ(ErrorText(Check(ctx, repository, "1.0.0", "linux", kArch)), "invalid_repository")
        << repository;
  }
  // A leading zero is refused by ParseVersion.
  EXPECT_EQ(ErrorText(Check(ctx, kRepository, "01.0.0", "linux", kArch)),
            "invalid_current_version");
  // x86_64 is not an arch name the release list uses, and darwin is served only on arm64.
  EXPECT_EQ(ErrorText(Check(ctx, kRepository, "1.0.0", "linux", "x86_64")), "unsupported_platform");
  EXPECT_EQ(ErrorText(Check(ctx, kRepository, "1.0.0", "darwin", "amd64")), "unsupported_platform");
}

}  // namespace
}  // namespace parvel::updates
