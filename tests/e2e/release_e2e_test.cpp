// A newer release of the staged app, made by parvel-release and served over
// HTTPS by a server with its own CA, taken through the app's in-app update
// steps (parvel-in-app-update) and the service's update check: the real
// tools as child processes, the real image tools, openssl as the
// independent judge of the signatures.
#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/httpserver/raw_client_testing.h"
#include "internal/updates/appcast.h"
#include "tests/e2e/child.h"
#include "tests/fakes/release_server.h"

namespace parvel::e2e {
namespace {

// The version every release in this suite is made at; the service's update check and the feed are
// expected to report it back unchanged.
constexpr char kVersion[] = "1.0.6";
// Where the releases' service agent points (nothing listens there).
constexpr char kControlPlane[] = "http://127.0.0.1:9";
// Path prefix of the redirect target that the download accepts; a case below shows that a
// different segment after "/github-production-release-asset/" is refused with invalidResponse.
constexpr char kAssetPrefix[] = "/github-production-release-asset/781204563/";
// Lower-case UUID that names the accepted redirect target under kAssetPrefix; its upper-cased form
// is refused.
constexpr char kUUID[] = "0f8e2c4a-1b2c-4d5e-8f90-a1b2c3d4e5f6";
// A second target of the same form, which the server is told to redirect onward so that a second
// hop can be tested.
constexpr char kOtherUUID[] = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";
// Byte interval between the progress lines the download prints; for a 1,200,000-byte image the
// expected output has two lines, for 524288/1200000 and 1048576/1200000.
constexpr int64_t kProgressStep = 524288;
// DER prefix of an Ed25519 public key (SubjectPublicKeyInfo).
constexpr char kPublicKeyDERPrefix[] = "302a300506032b6570032100";

// One made release: its output folder and its parsed release.json.
struct Release {
  std::string dir;
  boost::json::object json;
  std::string Image() const {
    const std::string url(json.at("url").as_string());
    return dir + "/site" + url.substr(url.find('/', url.find("://") + 3));
  }
  // Reads a string field of release.json; at and as_string throw if the key is absent or does not
  // hold a string.
  std::string Str(const char* key) const { return std::string(json.at(key).as_string()); }
};

// The suite shares one temp folder, one release server and the made releases across tests through
// static members; each test gets its own HOME in home_, so the tools' caches and update temp
// folders start empty.
class ReleaseE2ETest : public ::testing::Test {
 protected:
  // The server starts before Make because every release is made with the server's origin passed as
  // --origin.
  static void SetUpTestSuite() {
    auto dir = base::MakeTempDir("parvel-release-e2e");
    ASSERT_TRUE(dir);
    // dir_ is set first, since OutOf and the server's site, TLS and log paths all derive from it.
    dir_ = *dir;
    auto server = fakes::ReleaseServer::Start(
        {.site = dir_ + "/main/site", .tls_dir = dir_ + "/tls", .log_file = dir_ + "/requests"});
    ASSERT_TRUE(server) << server.error().Text();
    // The raw pointer is kept in a static and deleted in TearDownTestSuite.
    server_ = server->release();
    // The empty defect name makes the unspoiled release under dir_/main; spoiled releases are made
    // later, only by the test that needs them.
    ASSERT_TRUE(Make({""}));
  }
  // Makes the releases once per process, side by side: only one test needs
  // the spoiled ones, and each make copies, strips and compresses a whole app.
  static bool Make(const std::vector<std::string>& defects) {
    // One async run per defect, so the makes go in parallel; results are collected below in the
    // order of defects.
    std::vector<std::future<base::Result<base::ProcessOutput>>> runs;
    for (const std::string& defect : defects) {
      // The lambda copies defect, so each thread holds its own name.
      runs.push_back(std::async(std::launch::async, [defect] {
        std::vector<std::string> args = {"make", "--from", PARVEL_STAGED_APP, "--version",
                                         kVersion, "--out", OutOf(defect), "--origin",
                                         server_->Origin(), "--control-plane", kControlPlane};
        // Only a non-empty defect adds --defect; the main release is made without one.
        if (!defect.empty()) args.insert(args.end(), {"--defect", defect});
        base::ProcessOptions options;
        // Keeps up to 4096 bytes of the tool's stderr for the failure message.
        options.max_stderr = 4096;
        return base::RunCommand(base::Context::Background(), PARVEL_RELEASE_TOOL, args, options);
      }));
    }
    bool all = true;
    for (size_t i = 0; i < defects.size(); ++i) {
      // get blocks until that make ends; every future is waited on, even after an earlier failure,
      // so no make is still running when Make returns.
      auto made = runs[i].get();
      EXPECT_TRUE(made) << defects[i] << ": " << made.error().Text();
      // A failed run becomes a failed read that carries the same error, so the single check below
      // covers both failures.
      auto text = made ? base::ReadFileNoFollow(OutOf(defects[i]) + "/release.json")
                       : base::Result<std::string>(std::unexpected(made.error()));
      EXPECT_TRUE(text) << defects[i];
      if (!text) {
        all = false;
        continue;
      }
      // Keyed by defect name, with "" for the main release; making the same name again replaces
      // its entry.
      releases_[defects[i]] = {OutOf(defects[i]), boost::json::parse(*text).as_object()};
    }
    // False if any release.json could not be read; the EXPECTs above have already recorded which
    // one.
    return all;
  }
  static std::string OutOf(const std::string& defect) {
    // "" maps to dir_/main; for example, "other-channel" maps to dir_/other-channel.
    return dir_ + "/" + (defect.empty() ? "main" : defect);
  }
  static void TearDownTestSuite() {
    // Stops the server by deleting it, then removes the folder that holds its site, TLS files and
    // request log.
    delete server_;
    server_ = nullptr;
    (void)base::RemoveAll(dir_);
  }
  void SetUp() override {
    // A fresh HOME for each test, so the cache, config and update temp folder start empty;
    // Leftovers reads that temp folder.
    auto home = base::MakeTempDir("parvel-release-home");
    ASSERT_TRUE(home);
    home_ = *home;
    // Resets the server's per-test state; the redirect test also calls this between cases.
    server_->Clear();
  }
  void TearDown() override { (void)base::RemoveAll(home_); }

  // at throws if SetUpTestSuite did not make the main release.
  static const Release& Main() { return releases_.at(""); }
  // The update tool's work folder, under the XDG_CACHE_HOME that Env sets.
  std::string TempDir() const { return home_ + "/cache/parvel/tmp"; }

  // Child processes get only this environment: a fixed PATH, the test HOME and XDG folders, and
  // the server's origin; the CA file is added only when with_ca is set, so a run without it cannot
  // trust the server.
  std::vector<std::string> Env(bool with_ca = true) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home_,
                                    "XDG_CACHE_HOME=" + home_ + "/cache",
                                    "XDG_CONFIG_HOME=" + home_ + "/config",
                                    "PARVEL_RELEASE_TEST_ORIGIN=" + server_->Origin()};
    if (with_ca) env.push_back("PARVEL_RELEASE_TEST_CA_FILE=" + server_->CAFile());
    return env;
  }

  // Runs a tool with Env, up to 1 MiB of stdout, 64 KiB of stderr and a scaled 300 s timeout; if
  // the run itself fails, a test failure is recorded and exit status -1 is returned with empty
  // output, so callers' status checks fail instead of crashing.
  base::ProcessOutput Run(const std::string& program, const std::vector<std::string>& args,
                          bool with_ca = true) const {
    base::ProcessOptions options;
    options.env = Env(with_ca);
    options.max_stdout = 1 << 20;
    options.max_stderr = 1 << 16;
    options.timeout = Scaled(std::chrono::seconds(300));
    auto run = base::RunProcess(base::Context::Background(), program, args, options);
    EXPECT_TRUE(run) << program << ": " << run.error().Text();
    return run ? *run : base::ProcessOutput{"", "", -1};
  }
  base::ProcessOutput Update(std::vector<std::string> args, const Release& release = Main(),
                             bool with_ca = true) const {
    // Puts --release <dir>/release.json first, so the subcommand and its arguments follow this
    // global option.
    args.insert(args.begin(), {"--release", release.dir + "/release.json"});
    return Run(PARVEL_IN_APP_UPDATE_TOOL, args, with_ca);
  }

  // The work folders left in the update temp folder.
  std::vector<std::string> Leftovers() const {
    // Only names that start with "Parvel-update-" count; a missing temp folder gives an empty
    // list.
    std::vector<std::string> names;
    if (DIR* d = ::opendir(TempDir().c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (std::string_view(e->d_name).starts_with("Parvel-update-")) names.push_back(e->d_name);
      }
      ::closedir(d);
    }
    return names;
  }

  // What openssl says of signature over the file at path under the feed key.
  static bool OpensslVerifies(const std::string& path, const std::string& signature) {
    // The DER key is the fixed SubjectPublicKeyInfo prefix followed by the raw key bytes from
    // release.json; -rawin makes openssl check the signature over the file's bytes as they are.
    auto key = base::HexDecode(kPublicKeyDERPrefix);
    auto raw = base::Base64Decode(Main().Str("public_key"));
    if (!key || !raw) return false;
    // Both files sit in dir_ and are overwritten by each call, so calls must not overlap.
    const std::string der = dir_ + "/feed.pub.der", sig = dir_ + "/sig";
    if (!base::WriteFileAtomic(der, *key + *raw) || !base::WriteFileAtomic(sig, signature)) {
      return false;
    }
    return static_cast<bool>(fakes::RunOpenssl({"pkeyutl", "-verify", "-pubin", "-inkey", der,
                                                "-keyform", "DER", "-rawin", "-in", path,
                                                "-sigfile", sig}));
  }

  // Empty on a read failure, which is also recorded as a test failure.
  static std::string ImageBytes() {
    auto bytes = base::ReadFileNoFollow(Main().Image());
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : "";
  }
  // The image's URL path on the server: its local path with dir_/main/site cut off, the form Serve
  // takes to override that path.
  static std::string ImagePath() {
    const std::string image = Main().Image();
    return image.substr((dir_ + "/main/site").size());
  }

  // dir_ and server_ are set once in SetUpTestSuite and released in TearDownTestSuite; releases_
  // grows with each Make.
  static inline std::string dir_;
  static inline fakes::ReleaseServer* server_ = nullptr;
  static inline std::map<std::string, Release> releases_;
  std::string home_;
};

// Three checks: unsquashfs lists both apps in the image, openssl accepts the image signature from
// release.json, and the feed's footer signature covers the bytes before the footer.
TEST_F(ReleaseE2ETest, TheImageAndTheFeedAreSignedReleases) {
  base::ProcessOptions options;
  options.max_stdout = 1 << 20;
  auto listing = base::RunCommand(base::Context::Background(), "/usr/bin/unsquashfs",
                                  {"-l", Main().Image()}, options);
  ASSERT_TRUE(listing) << listing.error().Text();
  // Entries are listed under squashfs-root; the trailing newline makes each match cover the whole
  // name.
  EXPECT_NE(listing->stdout_bytes.find("squashfs-root/Install Parvel.app\n"), std::string::npos);
  EXPECT_NE(listing->stdout_bytes.find("squashfs-root/Payload/Parvel Desktop APP.app\n"),
            std::string::npos);

  auto signature = base::Base64Decode(Main().Str("ed_signature"));
  ASSERT_TRUE(signature);
  EXPECT_TRUE(OpensslVerifies(Main().Image(), *signature));
  // The size recorded in release.json must equal the served bytes exactly.
  EXPECT_EQ(Main().json.at("size").as_int64(), static_cast<int64_t>(ImageBytes().size()));

  // The feed: the signed bytes before its footer.
  const std::string feed_path = Main().dir + "/site/parvel-app/parvel-desktop-releases/releases/"
                                             "download/dev-updates/appcast.xml";
  auto feed = base::ReadFileNoFollow(feed_path);
  ASSERT_TRUE(feed);
  // rfind takes the last footer, so its offset is also the length of the signed part.
  const size_t footer = feed->rfind("<!-- appcast-signatures:\n");
  ASSERT_NE(footer, std::string::npos);
  const std::string tail = feed->substr(footer);
  // 13 is the length of "edSignature: "; the base64 signature runs to the next newline.
  const size_t at = tail.find("edSignature: ") + 13;
  auto feed_signature = base::Base64Decode(tail.substr(at, tail.find('\n', at) - at));
  ASSERT_TRUE(feed_signature);
  // The footer records the signed length; a feed whose footer begins at byte 2048 must contain
  // "length: 2048\n".
  EXPECT_NE(tail.find("length: " + std::to_string(footer) + "\n"), std::string::npos);
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/signed-feed", feed->substr(0, footer)));
  EXPECT_TRUE(OpensslVerifies(dir_ + "/signed-feed", *feed_signature));
  EXPECT_NE(feed->find("<sparkle:version>1.0.6</sparkle:version>"), std::string::npos);
  // The feed's enclosure carries the same image signature as release.json.
  EXPECT_NE(feed->find("edSignature=\"" + Main().Str("ed_signature") + "\""), std::string::npos);
}

// The feed tool writes what the update checks read: signed, every item's
// extension elements and enclosure attributes as given.
TEST_F(ReleaseE2ETest, TheAppcastToolSignsItsItems) {
  // The first item sets every optional field and the second only channel and version, so both
  // written values and defaults are checked.
  ASSERT_TRUE(base::WriteFileAtomic(
      home_ + "/items.json",
      R"([{"channel":"uat","version":"2.0.0","display_version":"2.0 beta","arch":"amd64",)"
      R"("url":"https://127.0.0.1:1/a.dmg","length":42,"ed_signature":"c2ln","delta":"1.9.0",)"
      R"("information_only":true},{"channel":"dev","version":"1.0.7"}])"));
  const auto made = Run(PARVEL_RELEASE_TOOL, {"appcast", "--key-dir", PARVEL_CODESIGN_KEY_DIR,
                                              "--items", home_ + "/items.json", "--out",
                                              home_ + "/feed/appcast.xml"});
  ASSERT_EQ(made.exit_status, 0) << made.stderr_bytes;
  auto feed = base::ReadFileNoFollow(home_ + "/feed/appcast.xml");
  ASSERT_TRUE(feed);
  auto key = base::Base64Decode(Main().Str("public_key"));
  ASSERT_TRUE(key);
  // VerifiedAppcastPayload checks the footer signature under the release key and returns the
  // signed part; only that part is parsed.
  const auto payload = updates::VerifiedAppcastPayload(*key, *feed);
  ASSERT_TRUE(payload);
  auto items = updates::ParseAppcast(*payload);
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].channels, std::vector<std::string>{"uat"});
  EXPECT_EQ((*items)[0].versions, std::vector<std::string>{"2.0.0"});
  EXPECT_EQ((*items)[0].hardware_requirements, std::vector<std::string>{"amd64"});
  ASSERT_EQ((*items)[0].enclosures.size(), 1u);
  // Display version, delta, information-only and the enclosure attributes are checked as text in
  // the signed payload.
  for (const std::string_view text :
       {"<sparkle:displayVersion>2.0 beta</sparkle:displayVersion>",
        "<sparkle:delta>1.9.0</sparkle:delta>", "<sparkle:informationOnly/>",
        "url=\"https://127.0.0.1:1/a.dmg\" length=\"42\" sparkle:edSignature=\"c2ln\""}) {
    EXPECT_NE(payload->find(text), std::string_view::npos) << text;
  }
  EXPECT_EQ((*items)[1].versions, std::vector<std::string>{"1.0.7"});
  // The second item names no arch, so it has no hardware requirement.
  EXPECT_TRUE((*items)[1].hardware_requirements.empty());

  // Bad usage of every tool exits 2 and makes nothing.
  const struct {
    const char* tool;
    std::vector<std::string> args;
  } bad[] = {
      {PARVEL_RELEASE_TOOL, {}},
      {PARVEL_RELEASE_TOOL, {"make", "--from", PARVEL_STAGED_APP, "--out", home_ + "/r"}},
      {PARVEL_RELEASE_TOOL, {"make", "--from", PARVEL_STAGED_APP, "--version", "1.0", "--out",
                             home_ + "/r"}},
      {PARVEL_RELEASE_TOOL, {"make", "--from", PARVEL_STAGED_APP, "--version", "1.0.6", "--out",
                             home_ + "/r", "--control-plane", kControlPlane, "--defect", "other"}},
      // A release whose service names no control plane, unless asked for.
      {PARVEL_RELEASE_TOOL, {"make", "--from", PARVEL_STAGED_APP, "--version", "1.0.6", "--out",
                             home_ + "/r"}},
      {PARVEL_RELEASE_TOOL, {"appcast", "--items", home_ + "/items.json"}},
      {PARVEL_RELEASE_SERVER_TOOL, {"--tls", home_ + "/tls"}},
      {PARVEL_RELEASE_SERVER_TOOL, {"--site", home_, "--lifetime", "0"}},
      {PARVEL_IN_APP_UPDATE_TOOL, {"download"}},
      {PARVEL_IN_APP_UPDATE_TOOL, {"--release", home_ + "/release.json", "serve"}},
      {PARVEL_IN_APP_UPDATE_TOOL, {"--release", home_ + "/release.json", "download", "--copy-to",
                                   home_}},
  };
  // Every bad invocation must exit 2; the argument count tells the cases apart in failure
  // messages.
  for (const auto& b : bad) {
    EXPECT_EQ(Run(b.tool, b.args).exit_status, 2) << b.tool << " " << b.args.size();
  }
  // None of the make cases created their --out folder.
  EXPECT_FALSE(*base::Exists(home_ + "/r"));
}

TEST_F(ReleaseE2ETest, DownloadProvesTheReleaseAndKeepsNothingBehind) {
  // --keep copies the verified image to home_/kept/Parvel.dmg.
  const auto got = Update({"download", "--keep", home_ + "/kept"});
  ASSERT_EQ(got.exit_status, 0) << got.stderr_bytes;
  const int64_t size = Main().json.at("size").as_int64();
  std::string expected;
  // One line per whole kProgressStep up to size, as a fraction of size in fmt's shortest form;
  // "progress none" and "verified" follow.
  for (int64_t n = kProgressStep; n <= size; n += kProgressStep) {
    // The same shortest form the tool prints.
    expected += fmt::format("progress {}\n", static_cast<double>(n) / static_cast<double>(size));
  }
  EXPECT_EQ(got.stdout_bytes, expected + "progress none\nverified\n");
  auto kept = base::ReadFileNoFollow(home_ + "/kept/Parvel.dmg");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept == ImageBytes());
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  // The test CA is the only one that admits the server.
  const auto untrusted = Update({"download"}, Main(), /*with_ca=*/false);
  EXPECT_EQ(untrusted.exit_status, 1);
  EXPECT_TRUE(untrusted.stderr_bytes.starts_with("network error ")) << untrusted.stderr_bytes;
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(ReleaseE2ETest, DownloadFollowsOneProperRedirectAndRefusesTheRest) {
  const std::string image = ImageBytes();
  const std::string origin = server_->Origin();
  const std::string authority = origin.substr(std::string("https://").size());
  const std::string port = authority.substr(authority.find(':') + 1);
  // The one redirect path that passes.
  const std::string good = std::string(kAssetPrefix) + kUUID;
  // The redirect targets serve the image itself.
  for (const std::string& uuid : {std::string(kUUID), std::string(kOtherUUID)}) {
    // Both UUID targets are written as real files under main/site, so any redirect that is
    // followed finds the image.
    ASSERT_TRUE(base::MakeDirs(dir_ + "/main/site" + kAssetPrefix, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/main/site" + kAssetPrefix + uuid, image, {.mode = 0644}));
  }
  std::string upper(kUUID);
  // An upper-cased copy of kUUID for the case-sensitivity case.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string flipped = image;
  // Flipping one bit in the middle keeps the size, so only signature verification can catch it;
  // that gives unverifiedArchive, not invalidResponse.
  flipped[flipped.size() / 2] ^= 0x01;
  // A 302 with only a Location header and an empty body.
  auto redirect = [](const std::string& location) {
    return fakes::Reply{302, {{"Location", location}}, ""};
  };

  const struct Case {
    const char* name;
    fakes::Reply reply;
    std::string error;  // empty: verified
  } cases[] = {
      {"to the release asset, with a query", redirect(origin + good + "?sig=a%2Fb&x=1"), ""},
      {"to another port", redirect("https://127.0.0.1:" + std::to_string(std::stoi(port) + 1) + good),
       "invalidResponse"},
      {"to another repository id", redirect(origin + "/github-production-release-asset/1/" + kUUID),
       "invalidResponse"},
      {"with user information", redirect("https://user@" + authority + good), "invalidResponse"},
      {"with a fragment", redirect(origin + good + "#part"), "invalidResponse"},
      {"over http", redirect("http://" + authority + good), "invalidResponse"},
      {"to an upper-case UUID", redirect(origin + kAssetPrefix + upper), "invalidResponse"},
      {"a second hop", redirect(origin + kAssetPrefix + kOtherUUID), "invalidResponse"},
      {"a body one byte longer", {200, {}, image + "x"}, "invalidResponse"},
      {"a body one byte shorter", {200, {}, image.substr(0, image.size() - 1)}, "invalidResponse"},
      {"status 206", {206, {{"Content-Range", "bytes 0-"}}, image}, "invalidResponse"},
      {"a flipped byte", {200, {}, flipped}, "unverifiedArchive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Clear();
    // Each case replaces the reply for the image path; other paths are served from the site
    // folder.
    server_->Serve(ImagePath(), c.reply);
    // The second hop's first target redirects again, to a target that
    // would pass on its own.
    server_->Serve(std::string(kAssetPrefix) + kOtherUUID, redirect(origin + good));
    const auto got = Update({"download"});
    if (c.error.empty()) {
      EXPECT_EQ(got.exit_status, 0) << got.stderr_bytes;
      EXPECT_TRUE(got.stdout_bytes.ends_with("verified\n"));
    } else {
      EXPECT_EQ(got.exit_status, 1);
      // A failed download writes only the error name and a newline to stderr.
      EXPECT_EQ(got.stderr_bytes, c.error + "\n");
    }
    // Passing and failing downloads alike leave no work folder.
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
  // Every download asked for identity encoding.
  for (const auto& r : server_->Requests()) {
    // Looks through the requests logged since the last Clear; a request without Accept-Encoding
    // fails at once.
    const auto it = std::find_if(r.headers.begin(), r.headers.end(),
                                 [](const auto& h) { return h.name == "Accept-Encoding"; });
    ASSERT_NE(it, r.headers.end());
    EXPECT_EQ(it->value, "identity");
  }
}

TEST_F(ReleaseE2ETest, ImageCheckProvesTheAppAndAlwaysDetaches) {
  const std::string image = Main().Image();
  // check-image prints "ok" for the main release's image.
  EXPECT_EQ(Update({"check-image", image}).stdout_bytes, "ok\n");

  const std::string copy = home_ + "/Parvel Desktop APP.app";
  // --copy-to extracts the app; the bundle trust tool, asked on the dev channel with the release
  // key, must report the identity recorded in release.json.
  const auto copied = Update({"check-image", image, "--copy-to", copy});
  ASSERT_EQ(copied.exit_status, 0) << copied.stderr_bytes;
  const auto identity =
      Run(PARVEL_BUNDLE_TRUST_TOOL, {"identity", copy, "dev", Main().Str("public_key")});
  EXPECT_EQ(identity.stdout_bytes, Main().Str("identity") + "\n") << identity.stderr_bytes;
  // A second copy to the same place is refused with an error that mentions "exists".
  const auto again = Update({"check-image", image, "--copy-to", copy});
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_NE(again.stderr_bytes.find("exists"), std::string::npos) << again.stderr_bytes;

  // Make builds each defect as its own release; every one must be rejected as invalidApplication.
  const std::vector<std::string> defects = {"payload-symlink", "service-key-unpadded",
                                           "other-channel", "service-version",
                                           "no-control-plane"};
  ASSERT_TRUE(Make(defects));
  for (const std::string& defect : defects) {
    const Release& spoiled = releases_.at(defect);
    const auto got = Update({"check-image", spoiled.Image()}, spoiled);
    EXPECT_EQ(got.exit_status, 1) << defect;
    EXPECT_EQ(got.stderr_bytes, "invalidApplication\n") << defect;
  }
  // A text file is not a disk image, which gives diskImage, not invalidApplication.
  ASSERT_TRUE(base::WriteFileAtomic(home_ + "/notes.txt", "not an image\n"));
  const auto text = Update({"check-image", home_ + "/notes.txt"});
  EXPECT_EQ(text.exit_status, 1);
  EXPECT_EQ(text.stderr_bytes, "diskImage\n");

  // Nothing of these checks stays attached or on disk.
  const auto images = Run(PARVEL_IN_APP_UPDATE_TOOL, {"images"});
  // The images listing must not name this test's temp folder, so no image from these checks stays
  // attached.
  EXPECT_EQ(images.stdout_bytes.find(TempDir()), std::string::npos) << images.stdout_bytes;
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(ReleaseE2ETest, TheServiceSeesTheReleaseAsNewerAndItsPayloadAsCurrent) {
  // Path of the service binary inside an app bundle.
  const std::string service = "/Contents/Helpers/ParvelService.app/Contents/MacOS/ParvelService";
  // The bundle under installed/ must see the release as an update and report asset fields equal to
  // release.json.
  const auto installed =
      Run(Main().dir + "/installed/Parvel Desktop APP.app" + service, {"--check-updates"});
  ASSERT_EQ(installed.exit_status, 0) << installed.stderr_bytes;
  const auto result = boost::json::parse(installed.stdout_bytes).as_object();
  EXPECT_EQ(result.at("state"), "update_available");
  EXPECT_EQ(result.at("latest_version"), kVersion);
  const auto& asset = result.at("asset").as_object();
  EXPECT_EQ(asset.at("download_url"), Main().json.at("url"));
  EXPECT_EQ(asset.at("size"), Main().json.at("size"));
  EXPECT_EQ(asset.at("ed_signature"), Main().json.at("ed_signature"));

  // The app copied out of the image is the release itself, so it reports its own version as
  // current.
  const std::string copy = home_ + "/Parvel Desktop APP.app";
  ASSERT_EQ(Update({"check-image", Main().Image(), "--copy-to", copy}).exit_status, 0);
  const auto payload = Run(copy + service, {"--check-updates"});
  ASSERT_EQ(payload.exit_status, 0) << payload.stderr_bytes;
  const auto current = boost::json::parse(payload.stdout_bytes).as_object();
  EXPECT_EQ(current.at("current_version"), kVersion);
  EXPECT_EQ(current.at("state"), "up_to_date");
}

// The loopback server started by the tool; its URL split for raw requests.
// Stopped as the app stops it, so its work folder goes.
struct Served {
  std::unique_ptr<Child> child;
  // Stays 0 when the URL line could not be read.
  uint16_t port = 0;
  std::string path;
  Served() = default;
  Served(Served&&) = default;
  // Sends SIGTERM and expects exit 0 within 20 s; a child that is not running is left alone.
  ~Served() {
    if (!child || !child->Running()) return;
    child->Signal(SIGTERM);
    EXPECT_EQ(child->Wait(std::chrono::seconds(20)), 0);
  }
};

TEST_F(ReleaseE2ETest, ServeAnswersOneExactRequestAndClosesTheRest) {
  // Starts the serve subcommand and waits until its first stdout line, the URL, ends or the child
  // stops.
  auto serve = [&](const std::string& out) {
    EXPECT_TRUE(base::MakeDirs(out, 0700));
    Served s;
    s.child = std::make_unique<Child>(
        PARVEL_IN_APP_UPDATE_TOOL,
        std::vector<std::string>{"--release", Main().dir + "/release.json", "serve",
                                 Main().Image(), "--lifetime", "300"},
        Env(), out);
    EXPECT_TRUE(Await([&] { return s.child->Stdout().ends_with("\n") || !s.child->Running(); }));
    const std::string url = s.child->Stdout();
    constexpr std::string_view kPrefix = "http://127.0.0.1:";
    EXPECT_TRUE(url.starts_with(kPrefix)) << url << s.child->Stderr();
    if (!url.starts_with(kPrefix)) return s;
    const size_t slash = url.find('/', kPrefix.size());
    s.port = static_cast<uint16_t>(std::stoi(url.substr(kPrefix.size(), slash - kPrefix.size())));
    s.path = url.substr(slash, url.size() - slash - 1);
    return s;
  };
  // Sends one request line with a Host header, expects ReadToEnd to return 0, and returns all
  // bytes received; "" means the connection was closed with no answer.
  auto request = [](const Served& s, const std::string& line) {
    httpserver::RawClient client(s.port);
    EXPECT_TRUE(client.connected());
    client.Send(line + "\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(client.ReadToEnd(), 0) << line;
    return client.pending();
  };

  {
    Served s = serve(home_ + "/first");
    ASSERT_NE(s.port, 0);
    std::string lower = s.path;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // "Parvel.dmg" is 10 characters; the last 10 characters of the lowered path are replaced with
    // it.
    lower.replace(lower.size() - 10, 10, "Parvel.dmg");
    // HTTP/1.0, a lower-case method, a query, a trailing slash and a change of case each get
    // closed with nothing sent.
    for (const std::string& line :
         {"GET " + s.path + " HTTP/1.0", "get " + s.path + " HTTP/1.1",
          "GET " + s.path + "?x=1 HTTP/1.1", "GET " + s.path + "/ HTTP/1.1",
          "GET " + lower + " HTTP/1.1"}) {
      EXPECT_EQ(request(s, line), "") << line;
    }
    const std::string image = ImageBytes();
    // The exact head expected before the image bytes.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(image.size()) +
                             "\r\nContent-Type: application/octet-stream\r\nCache-Control: "
                             "no-store\r\nConnection: close\r\n\r\n";
    EXPECT_TRUE(request(s, "GET " + s.path + " HTTP/1.1") == head + image);
    // After one answer, a repeat of the same exact request gets nothing.
    EXPECT_EQ(request(s, "GET " + s.path + " HTTP/1.1"), "");
  }
  {
    Served s = serve(home_ + "/second");
    ASSERT_NE(s.port, 0);
    // Four connections to a second server, held open.
    std::vector<std::unique_ptr<httpserver::RawClient>> open;
    for (int i = 0; i < 4; ++i) {
      open.push_back(std::make_unique<httpserver::RawClient>(s.port));
      ASSERT_TRUE(open.back()->connected());
    }
    // The four are tracked before the fifth arrives: each has sent a byte.
    for (auto& c : open) ASSERT_TRUE(c->Send("G"));
    httpserver::RawClient fifth(s.port);
    ASSERT_TRUE(fifth.connected());
    const auto started = std::chrono::steady_clock::now();
    // ReadToEnd is limited to a scaled 10 s.
    EXPECT_EQ(fifth.ReadToEnd(std::chrono::milliseconds(Scaled(std::chrono::seconds(10)))), 0);
    // Closed at once, long before the others' 15 s lifetime.
    EXPECT_LT(std::chrono::steady_clock::now() - started, Scaled(std::chrono::seconds(10)));
  }
  // Both serve children were stopped by Served's destructor, so no work folder remains.
  EXPECT_EQ(Leftovers().size(), 0u);
}

}  // namespace
}  // namespace parvel::e2e
