/*
 * Runs the installer end to end against a local release feed, a squashfs image built from a
 * generated bundle, a fake disk-image service, and a signing fake that reads Info.plist. The
 * fixture builds a 1.0.5 host app and a 1.0.6 release image in a temp tree, and signs both the
 * image and the appcast with a generated key. Its Options wire the installer to a test main queue
 * and to an UpdateDriver whose step and relaunch hooks record the order of work into steps_.
 * Install runs one whole attempt and drains posted finishes until the completion fires. The tests
 * then check the host's version, the steps, the logged lines, the terminations and any leftover
 * files.
 */
#include "app/updates/in_app_update_installer.h"

#include <dirent.h>

#include <deque>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "app/updates/build_identity.h"
#include "app/updates/in_app_update_disk_image.h"
#include "app/updates/installer_payload.h"
#include "app/updates/lifecycle_build.h"
#include "app/updates/update_temp_dir.h"
#include "app/updates/worker_places.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/scoped_env.h"
#include "internal/platform/fake/extracting_disk_images.h"
#include "internal/updates/release_feed.h"
#include "tests/fakes/release_feed.h"
#include "tests/fakes/time_scale.h"

namespace parvel::app::updates {
namespace {

using service_client::InAppUpdateAsset;
using service_client::InAppUpdateChannel;
using ::parvel::updates::AppcastAttribute;
using ::parvel::updates::kAppcastNamespace;

// Names the host bundle under Applications and the hidden staged copies ".<name>.update-<id>" that
// sit beside it.
constexpr std::string_view kAppName = "Parvel Desktop APP.app";

// Code is signed as the identifier its Info.plist names, by the product's
// team: enough for the checks to tell bundles apart by what they hold.
class PlistSigning final : public platform::CodeSigning {
 public:
  // Reports a bundle as signed, by kSigningTeam, under its CFBundleIdentifier. A missing plist or
  // a missing identifier counts as not signed, so the app and its service agent differ only by
  // identifier.
  base::Result<platform::SigningInfo> CheckStaticCode(const std::string& path) override {
    auto info = Information(path);
    if (!info) return base::Fail(platform::ErrCodeNotSigned);
    const std::string* id = info->FindString("CFBundleIdentifier");
    if (id == nullptr) return base::Fail(platform::ErrCodeNotSigned);
    return platform::SigningInfo{*id, std::string(kSigningTeam), true, std::string(40, 'a'), true};
  }
  // No peer ever passes this check.
  base::Result<platform::SigningInfo> CheckPeer(const platform::IpcPeer&) override {
    return base::Fail(platform::ErrCodeNotSigned);
  }
};

// Values are inserted as raw XML, so callers wrap strings with S or pass "<true/>", "<integer>" or
// "<dict>" text themselves. std::map writes the keys in sorted order.
std::string Plist(const std::map<std::string, std::string>& info) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n";
  for (const auto& [k, v] : info) xml += "<key>" + k + "</key>" + v + "\n";
  return xml + "</dict></plist>\n";
}
std::string S(std::string_view text) { return "<string>" + std::string(text) + "</string>"; }

// The posted finish, run by the test as the main thread would.
class MainQueue {
 public:
  void Post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  // Each pass takes every queued task under the lock and runs them outside it, so a task can post
  // more work without deadlocking. It then checks done; fakes::Await repeats this within 30
  // seconds.
  bool RunUntil(const std::function<bool()>& done) {
    return fakes::Await([&] {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mu_);
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) t();
      return done();
    }, std::chrono::seconds(30));
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
};

class InAppInstallerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh tree: tmp_/tmp for the worker's temp folder, tmp_/Applications for the
  // host, and the image files. The release test-origin variable points feed lookups at the local
  // feed server for as long as origin_ lives.
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-in-app-install");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    temp_ = tmp_ + "/tmp";
    ASSERT_TRUE(base::MakeDirs(temp_, 0700));
    ASSERT_TRUE(base::MakeDirs(tmp_ + "/Applications", 0755));
    host_ = tmp_ + "/Applications/" + std::string(kAppName);
    auto feed = fakes::ReleaseFeed::Start();
    ASSERT_TRUE(feed);
    feed_ = std::move(*feed);
    origin_.emplace(std::string(::parvel::updates::kReleaseTestOriginVariable).c_str(),
                    feed_->Origin());
    // The key must exist before MakeApp runs, because MakeApp writes the public half into
    // SUPublicEDKey.
    auto key = fakes::FeedKey::Generate();
    ASSERT_TRUE(key);
    key_.emplace(std::move(*key));
    MakeApp(host_, "1.0.5");
    UseImage("1.0.6");
  }
  // The installer is released first so that its loopback server and verified folder go away. The
  // recursive chmod u+w lets RemoveAll delete entries that were left without write permission.
  void TearDown() override {
    installer_.reset();
    (void)base::RunCommand(base::Context::Background(), "/bin/chmod", {"-R", "u+w", tmp_});
    (void)base::RemoveAll(tmp_);
  }

  // Prod-channel plist values for the app: a signed feed is required, the update is verified
  // before extraction, and the entries give the feed URL and public key the framework checks
  // against.
  std::map<std::string, std::string> AppInfo(const std::string& version) {
    auto feed = service_client::Feed(InAppUpdateChannel::kProd);
    return {{"CFBundleIdentifier", S("com.parvel.app")},
            {"CFBundleShortVersionString", S(version)},
            {"CFBundleVersion", S(version)},
            {"ParvelUpdateEnvironment", S("prod")},
            {"SUFeedURL", S(feed.value_or(""))},
            {"SURequireSignedFeed", "<true/>"},
            {"SUVerifyUpdateBeforeExtraction", "<true/>"},
            {"SUSignedFeedFailureExpirationInterval", "<integer>0</integer>"},
            {"SUPublicEDKey", S(key_->PublicKeyBase64())}};
  }

  // Builds the bundle's Info.plist, the service bundle at kServiceBundle, and the launch-agent
  // plist whose environment names kControlPlaneVariable. An empty control_plane writes an empty
  // dict, which is the case the lifecycle check refuses. Entries in extra override AppInfo keys.
  void MakeApp(const std::string& bundle, const std::string& version,
               const std::map<std::string, std::string>& extra = {},
               std::string_view control_plane = "https://cp.example") {
    auto info = AppInfo(version);
    for (const auto& [k, v] : extra) info[k] = v;
    const std::string service = bundle + "/" + std::string(kServiceBundle);
    ASSERT_TRUE(base::MakeDirs(service + "/Contents", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(bundle + "/Contents/Info.plist", Plist(info), {.mode = 0644}));
    ASSERT_TRUE(base::MakeDirs(bundle + "/Contents/Library/LaunchAgents", 0755));
    const std::string environment =
        control_plane.empty() ? "<dict/>"
                              : "<dict><key>" + std::string(kControlPlaneVariable) + "</key>" +
                                    S(control_plane) + "</dict>";
    ASSERT_TRUE(base::WriteFileAtomic(bundle + "/" + std::string(kServiceAgentPlist),
                                      Plist({{std::string(kEnvironmentVariablesKey), environment}}),
                                      {.mode = 0644}));
    ASSERT_TRUE(base::WriteFileAtomic(
        service + "/Contents/Info.plist",
        Plist({{"CFBundleIdentifier", S("com.parvel.app.agent")},
               {"CFBundleShortVersionString", S(version)},
               {"CFBundleVersion", S(version)},
               {"ParvelUpdateEnvironment", S("prod")},
               {"SUPublicEDKey", S(key_->PublicKeyBase64())}}),
        {.mode = 0644}));
  }

  // The release image of version, signed, and its asset; its service
  // agent names control_plane.
  void UseImage(const std::string& version, std::string_view control_plane = "https://cp.example") {
    // A separate name for each variant keeps the no-control-plane image from overwriting the
    // normal one.
    const std::string name = version + (control_plane.empty() ? "-no-control-plane" : "");
    const std::string src = tmp_ + "/src-" + name;
    MakeApp(src + "/" + std::string(kImagePayloadApp), version, {}, control_plane);
    image_ = tmp_ + "/" + name + ".sqfs";
    // -noappend makes mksquashfs write a fresh image rather than add to an existing file.
    ASSERT_TRUE(base::RunCommand(base::Context::Background(), "/usr/bin/mksquashfs",
                                 {src, image_, "-quiet", "-no-progress", "-noappend"}));
    auto bytes = base::ReadFileNoFollow(image_);
    ASSERT_TRUE(bytes);
    // The signature covers the exact image bytes, and the asset's size is their count; Matches
    // compares both against the appcast item.
    auto signature = key_->Sign(*bytes);
    ASSERT_TRUE(signature);
    signature_ = *signature;
    auto url = service_client::DmgURL(InAppUpdateChannel::kProd, version);
    ASSERT_TRUE(url);
    asset_ = InAppUpdateAsset::Make(InAppUpdateChannel::kProd, version, *url,
                                    static_cast<int64_t>(bytes->size()),
                                    base::Base64Encode(signature_));
    ASSERT_TRUE(asset_);
  }

  // A feed item that describes the 1.0.6 asset exactly. Tests change one field to make an item
  // that must not match.
  fakes::FeedItem Matching() const {
    fakes::FeedItem item;
    item.channel = "prod";
    item.version = "1.0.6";
    item.url = asset_->URL();
    item.length = std::to_string(asset_->Size());
    item.ed_signature = base::Base64Encode(signature_);
    item.display_version = "1.0.6";
    return item;
  }

  // Signs the appcast with key_ unless another signer is given; the framework treats a feed signed
  // by another key as unsigned.
  void ServeFeed(const std::vector<fakes::FeedItem>& items, const fakes::FeedKey* signer = nullptr) {
    auto signed_feed = fakes::SignAppcast(signer ? *signer : *key_, fakes::Appcast(items));
    ASSERT_TRUE(signed_feed);
    feed_->Serve(fakes::ReleaseFeed::AppcastPath("prod"), {200, {}, *signed_feed});
  }

  // Copies the image into a fresh download folder under temp_, as the archive the loopback server
  // will serve.
  std::shared_ptr<VerifiedInAppUpdate> Verified() {
    auto folder = CreateTempFolder(temp_, kDownloadFolderPrefix);
    EXPECT_TRUE(folder);
    auto update = std::make_shared<VerifiedInAppUpdate>(*asset_, std::move(*folder));
    auto bytes = base::ReadFileNoFollow(image_);
    EXPECT_TRUE(base::WriteFileAtomic(update->archive(), *bytes, {.mode = 0600}));
    return update;
  }

  InAppUpdateInstallerOptions Options() {
    InAppUpdateInstallerOptions options;
    options.host_bundle = host_;
    // Finishes are queued rather than run, so they happen only when MainQueue::RunUntil drains
    // them on the test thread.
    options.post_main = [this](std::function<void()> task) { main_.Post(std::move(task)); };
    options.terminate = [this] { ++terminations_; };
    // The driver gets the test's temp folder, the plist signing fake and a fake disk-image service
    // that extracts into tmp_/registry. driver_ is kept so tests can read its settings after
    // InstallAndRelaunch.
    options.make_updater = [this](const std::string& host, UserDriver& driver,
                                  UpdaterDelegate& delegate) -> std::unique_ptr<Updater> {
      UpdateDriverOptions o;
      o.host_bundle = host;
      o.terminate_host = [this] { ++terminations_; };
      // The driver calls this from its own thread, so each step is recorded under steps_mu_. The
      // hook keeps the download URL and calls at_step_ outside the lock.
      o.on_step = [this](std::string_view step, std::string_view url) {
        {
          std::lock_guard lock(steps_mu_);
          steps_.push_back(std::string(step));
          if (step == "download") download_url_ = url;
        }
        if (at_step_) at_step_(step);
      };
      // Which build is in place when the relaunch is asked for or dropped.
      o.relaunch_at_exit = [this](bool on) {
        // Reads the host's version at that moment, giving "none" when the host is missing.
        const std::string in_place = HostVersion().value_or("none");
        std::lock_guard lock(steps_mu_);
        steps_.push_back((on ? "relaunch over " : "no relaunch over ") + in_place);
      };
      o.temp_dir = temp_;
      o.signing = std::make_shared<PlistSigning>();
      o.images = std::make_shared<platform::fake::ExtractingDiskImages>(
          platform::fake::ExtractingOptions{.registry = tmp_ + "/registry"});
      auto updater = std::make_unique<UpdateDriver>(std::move(o), driver, delegate);
      driver_ = updater.get();
      return updater;
    };
    return options;
  }

  // One whole attempt; the completion's value.
  std::optional<bool> Install() {
    // Returns nullopt when creation fails or the completion never fires.
    std::optional<bool> completed;
    auto installer = InAppUpdateInstaller::Create(
        Verified(), [&](bool done) { completed = done; }, Options());
    EXPECT_TRUE(installer);
    if (!installer) return std::nullopt;
    installer_ = *installer;
    installer_->InstallAndRelaunch();
    // By the time the completion has fired, the installer must already have dropped its framework.
    EXPECT_TRUE(main_.RunUntil([&] { return completed.has_value(); }));
    EXPECT_FALSE(installer_->HasUpdater());
    // These values are copied out now because the installer is released just below.
    local_url_ = installer_->LocalURL().value_or("");
    retried_ = installer_->DidRetryTermination();
    // The verified image goes with its last holder.
    installer_.reset();
    return completed;
  }

  std::optional<std::string> HostVersion() {
    auto info = Information(host_);
    if (!info) return std::nullopt;
    return Version(*info);
  }

  // Names beside the host and in the temp folder that an attempt leaves.
  std::vector<std::string> Leftovers() {
    // Collects staged copies named ".<name>.update-…" beside the host, and temp entries starting
    // with "Parvel-update". Any name found here means an attempt left something behind.
    std::vector<std::string> left;
    for (const std::string& dir : {tmp_ + "/Applications", temp_}) {
      DIR* d = ::opendir(dir.c_str());
      // A directory that can't be opened is treated as empty.
      while (dirent* e = d ? ::readdir(d) : nullptr) {
        std::string_view name = e->d_name;
        if (name.find(".update-") != std::string_view::npos || name.starts_with("Parvel-update")) {
          left.emplace_back(name);
        }
      }
      if (d) ::closedir(d);
    }
    return left;
  }

  std::string tmp_, temp_, host_, image_, signature_;
  std::unique_ptr<fakes::ReleaseFeed> feed_;
  std::optional<base::ScopedEnv> origin_;
  std::optional<fakes::FeedKey> key_;
  std::optional<InAppUpdateAsset> asset_;
  MainQueue main_;
  std::atomic<int> terminations_ = 0;
  std::mutex steps_mu_;
  std::vector<std::string> steps_;
  std::function<void(std::string_view step)> at_step_;
  std::string download_url_;
  std::string local_url_;
  bool retried_ = false;
  UpdateDriver* driver_ = nullptr;
  std::shared_ptr<InAppUpdateInstaller> installer_;
};

TEST_F(InAppInstallerTest, InstallsOnlyTheVerifiedImageInOneExchange) {
  // A newer item of the same channel comes first; the matching one wins.
  fakes::FeedItem newer = Matching();
  newer.version = "1.0.7";
  newer.url = service_client::DmgURL(InAppUpdateChannel::kProd, "1.0.7").value_or("");
  newer.display_version = "1.0.7";
  // The 1.0.7 item's URL and versions don't match the asset, so BestValidUpdate must skip it and
  // take the second item.
  ServeFeed({newer, Matching()});
  MemoryUpdateLog log;

  EXPECT_EQ(Install(), true);
  EXPECT_EQ(HostVersion(), "1.0.6");
  // The relaunch is asked for before the new build is in place: the app
  // may quit on seeing it before the installer asks it to.
  EXPECT_EQ(steps_, (std::vector<std::string>{"feed", "found", "download", "staged",
                                              "relaunch over 1.0.5", "exchanged"}));
  // The framework downloaded from the loopback URL the installer published, not from the asset's
  // release URL.
  EXPECT_EQ(download_url_, local_url_);
  EXPECT_TRUE(download_url_.starts_with("http://127.0.0.1:")) << download_url_;
  EXPECT_EQ(terminations_, 2) << "asked once, and once more on the retry request";
  EXPECT_TRUE(retried_);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  // A successful attempt writes no log entries.
  EXPECT_TRUE(log.Entries().empty());
  // Only the feed went to the release host: the image came from loopback.
  for (const auto& r : feed_->Requests()) {
    EXPECT_EQ(r.target, fakes::ReleaseFeed::AppcastPath("prod"));
  }
}

TEST_F(InAppInstallerTest, EveryFailureLeavesTheHostAndLogsOnce) {
  auto longer = Matching();
  // One byte over the asset's size: Matches rejects this item, so the framework finds no valid
  // update and the code is ParvelUpdater 4.
  longer.length = std::to_string(asset_->Size() + 1);
  auto other_key = fakes::FeedKey::Generate();
  ASSERT_TRUE(other_key);
  struct Case {
    const char* name;
    std::vector<fakes::FeedItem> items;
    const fakes::FeedKey* signer;
    std::string host_version;
    std::string logged;
  };
  // The expected codes come from the installer's table: 4 for no update found and 3 for an
  // unsigned feed. A 1.0.6 host also gets 4, because the matching item is not newer than it.
  const Case cases[] = {
      {"the item's length differs by one byte", {longer}, nullptr, "1.0.5",
       "In-app installation ended with ParvelUpdater 4"},
      {"a feed signed by another key", {Matching()}, &*other_key, "1.0.5",
       "In-app installation ended with ParvelUpdater 3"},
      {"not newer than the host", {Matching()}, nullptr, "1.0.6",
       "In-app installation ended with ParvelUpdater 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The host is rebuilt for each case so that every case starts from its own version.
    ASSERT_TRUE(base::RemoveAll(host_));
    MakeApp(host_, c.host_version);
    ServeFeed(c.items, c.signer);
    MemoryUpdateLog log;
    terminations_ = 0;
    EXPECT_EQ(Install(), false);
    EXPECT_EQ(HostVersion(), c.host_version);
    // No failing case reaches the termination step.
    EXPECT_EQ(terminations_, 0);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    EXPECT_EQ(log.Entries(), (std::vector<MemoryUpdateLog::Entry>{
                                 {platform::LogLevel::kError, c.logged, "updates"}}));
  }
}

// A signed release whose service agent names no control plane: once in
// place its service could neither start nor give way, so the copy is
// refused before it is offered as ready, and the log says why.
TEST_F(InAppInstallerTest, ACopyItsOwnLifecycleRefusesIsNeverOffered) {
  // The image is rebuilt with an empty control plane. Matching still describes it, because asset_
  // and signature_ are replaced as well.
  UseImage("1.0.6", /*control_plane=*/"");
  ServeFeed({Matching()});
  MemoryUpdateLog log;
  EXPECT_EQ(Install(), false);
  // The attempt stops after the download: there is no "staged" step and no relaunch request.
  EXPECT_EQ(steps_, (std::vector<std::string>{"feed", "found", "download"}));
  EXPECT_EQ(HostVersion(), "1.0.5");
  EXPECT_EQ(terminations_, 0);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  // InAppUpdateError 2 is kInvalidApplication's enum position, and it is logged after the refusal
  // line.
  EXPECT_EQ(log.Entries(),
            (std::vector<MemoryUpdateLog::Entry>{
                {platform::LogLevel::kError,
                 "The downloaded update will not be installed: the app's service agent names no "
                 "control plane",
                 "updates"},
                {platform::LogLevel::kError, "In-app installation ended with InAppUpdateError 2",
                 "updates"}}));
}

TEST_F(InAppInstallerTest, AFailedExchangeWithdrawsTheRelaunch) {
  ServeFeed({Matching()});
  const std::string moved = host_ + ".moved";
  // Moving the host away once the copy is staged makes the exchange fail with ENOENT, which is
  // logged as errno 2.
  at_step_ = [&](std::string_view step) {
    if (step == "staged") {
      ASSERT_EQ(::rename(host_.c_str(), moved.c_str()), 0);
    }
  };
  MemoryUpdateLog log;
  EXPECT_EQ(Install(), false);
  // The relaunch is requested and then withdrawn; both entries read "none" because the host has
  // already been moved away.
  EXPECT_EQ(steps_, (std::vector<std::string>{"feed", "found", "download", "staged",
                                              "relaunch over none", "no relaunch over none"}));
  EXPECT_EQ(terminations_, 0);
  EXPECT_EQ(log.Entries(), (std::vector<MemoryUpdateLog::Entry>{
                               {platform::LogLevel::kError,
                                "In-app installation ended with errno 2", "updates"}}));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  // The host is put back to show that it was left at 1.0.5.
  ASSERT_EQ(::rename(moved.c_str(), host_.c_str()), 0);
  EXPECT_EQ(HostVersion(), "1.0.5");
}

TEST_F(InAppInstallerTest, AKilledCyclesCopyIsRemovedByTheNext) {
  // What a cycle killed after its copy leaves: a staged copy beside the
  // host, and a link of that shape that is not ours to remove.
  const std::string copy = tmp_ + "/Applications/." + std::string(kAppName) +
                           ".update-0A1B2C3D-0000-4000-8000-000000000000";
  // A real directory with a staged-copy name, which the next cycle must delete.
  MakeApp(copy, "1.0.6");
  const std::string link = tmp_ + "/Applications/." + std::string(kAppName) +
                           ".update-0A1B2C3D-0000-4000-8000-000000000001";
  // A symlink with the same name shape, pointing at the test tree; the cycle must leave it in
  // place.
  ASSERT_EQ(::symlink(tmp_.c_str(), link.c_str()), 0);
  ServeFeed({Matching()});
  EXPECT_EQ(Install(), true);
  // value_or(true) makes a failed existence check count as still present, so an error can't pass
  // this check.
  EXPECT_FALSE(base::Exists(copy).value_or(true));
  EXPECT_TRUE(base::Exists(link).value_or(false));
  ASSERT_EQ(::unlink(link.c_str()), 0);
}

TEST_F(InAppInstallerTest, MatchesOnlyTheVerifiedAsset) {
  auto installer = InAppUpdateInstaller::Create(Verified(), [](bool) {}, Options());
  ASSERT_TRUE(installer);
  // Parses the appcast text and converts it with FrameworkItems, giving the one UpdateItem that
  // should match.
  auto items = FrameworkItems(*::parvel::updates::ParseAppcast(fakes::Appcast({Matching()})));
  ASSERT_EQ(items.size(), 1u);
  const UpdateItem good = items[0];
  EXPECT_TRUE((*installer)->Matches(good));

  struct Case {
    const char* name;
    std::function<void(UpdateItem&)> spoil;
  };
  // Each case changes a single field that the match depends on, and each must be rejected on its
  // own.
  const Case cases[] = {
      {"unverified feed", [](UpdateItem& i) { i.signing_validation_status = {}; }},
      {"no channel", [](UpdateItem& i) { i.channel.reset(); }},
      {"another channel", [](UpdateItem& i) { i.channel = "dev"; }},
      {"another version", [](UpdateItem& i) { i.version_string = "1.0.7"; }},
      {"display version differs", [](UpdateItem& i) { i.display_version_string = "1.0.7"; }},
      {"no file", [](UpdateItem& i) { i.file_url.reset(); }},
      {"another file", [](UpdateItem& i) { *i.file_url += "?x"; }},
      {"one byte longer", [](UpdateItem& i) { ++i.content_length; }},
      {"no enclosure", [](UpdateItem& i) { i.enclosure.reset(); }},
      {"no signature",
       [](UpdateItem& i) {
         std::erase_if(*i.enclosure, [](const AppcastAttribute& a) {
           return a.name.local == "edSignature";
         });
       }},
      {"another signature",
       [](UpdateItem& i) {
         for (auto& a : *i.enclosure) {
           // 64 "z" bytes, once encoded, differ from the real signature's Base64.
           if (a.name.local == "edSignature") a.value = base::Base64Encode(std::string(64, 'z'));
         }
       }},
      {"delta", [](UpdateItem& i) { i.is_delta_update = true; }},
      {"information only", [](UpdateItem& i) { i.is_information_only_update = true; }},
  };
  std::vector<UpdateItem> spoiled;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateItem item = good;
    c.spoil(item);
    EXPECT_FALSE((*installer)->Matches(item));
    spoiled.push_back(item);
  }
  // The first matching item in feed order, never a spoiled one.
  EXPECT_FALSE((*installer)->BestValidUpdate(spoiled));
  spoiled.push_back(good);
  // With the good item appended, it is the one returned, however many rejected items come before
  // it.
  EXPECT_TRUE((*installer)->BestValidUpdate(spoiled));
  EXPECT_EQ((*installer)->AllowedChannels(), std::set<std::string>{"prod"});
  EXPECT_EQ((*installer)->FeedURL(), service_client::Feed(InAppUpdateChannel::kProd).value_or("?"));
}

TEST_F(InAppInstallerTest, AnswersTheFrameworkWithoutAPerson) {
  auto created = InAppUpdateInstaller::Create(Verified(), [](bool) {}, Options());
  ASSERT_TRUE(created);
  InAppUpdateInstaller& installer = **created;
  const UpdateItem good =
      FrameworkItems(*::parvel::updates::ParseAppcast(fakes::Appcast({Matching()})))[0];
  UpdateItem other = good;
  other.version_string = "1.0.7";

  // Before the server is ready nothing is installed and every download
  // goes nowhere.
  std::optional<UserUpdateChoice> choice;
  auto reply = [&](UserUpdateChoice c) { choice = c; };
  // Before InstallAndRelaunch, local_url_ is empty, so even the matching item is dismissed and its
  // download goes to /dev/null.
  installer.ShowUpdateFound(good, UpdateState{}, reply);
  EXPECT_EQ(choice, UserUpdateChoice::kDismiss);
  DownloadRequest request{"https://elsewhere.invalid/x.dmg", RequestCachePolicy{}};
  installer.WillDownloadUpdate(good, request);
  EXPECT_EQ(request.url, "file:///dev/null");
  EXPECT_EQ(request.cache_policy, RequestCachePolicy::kReloadIgnoringLocalCache);

  installer.InstallAndRelaunch();  // the feed is not served: the cycle fails later
  ASSERT_TRUE(installer.LocalURL());
  // Once the server is up, only the matching item is pointed at the loopback URL.
  installer.WillDownloadUpdate(good, request);
  EXPECT_EQ(request.url, *installer.LocalURL());
  installer.WillDownloadUpdate(other, request);
  EXPECT_EQ(request.url, "file:///dev/null");
  installer.ShowUpdateFound(good, UpdateState{}, reply);
  EXPECT_EQ(choice, UserUpdateChoice::kInstall);
  // A matching item that is already past the not-downloaded stage is still dismissed.
  installer.ShowUpdateFound(good, UpdateState{.stage = UpdateStage::kDownloaded}, reply);
  EXPECT_EQ(choice, UserUpdateChoice::kDismiss);
  installer.ShowUpdateFound(other, UpdateState{}, reply);
  EXPECT_EQ(choice, UserUpdateChoice::kDismiss);
  installer.ShowReadyToInstallAndRelaunch(reply);
  EXPECT_EQ(choice, UserUpdateChoice::kInstall);
  std::optional<UpdatePermissionAnswer> permission;
  installer.ShowUpdatePermissionRequest([&](UpdatePermissionAnswer a) { permission = a; });
  ASSERT_TRUE(permission);
  EXPECT_FALSE(permission->automatic_update_checks);
  EXPECT_FALSE(permission->send_system_profile);

  int retries = 0;
  // A call with application_terminated set to true never retries; of the two false calls, only the
  // first runs its callback.
  installer.ShowInstallingUpdate(true, [&] { ++retries; });
  installer.ShowInstallingUpdate(false, [&] { ++retries; });
  installer.ShowInstallingUpdate(false, [&] { ++retries; });
  EXPECT_EQ(retries, 1);
  // driver_ was set by the Options factory during InstallAndRelaunch, which switched these
  // settings off right after Start.
  EXPECT_FALSE(driver_->AutomaticallyChecksForUpdates());
  EXPECT_FALSE(driver_->AutomaticallyDownloadsUpdates());
  EXPECT_FALSE(driver_->SendsSystemProfile());
}

TEST_F(InAppInstallerTest, ManagedHostFailsCreationBeforeAnythingExists) {
  ASSERT_TRUE(base::RemoveAll(host_));
  // The host is marked with a ParvelDistribution entry, and Create must refuse it as managed.
  MakeApp(host_, "1.0.5", {{"ParvelDistribution", S("apple-business")}});
  bool made_updater = false;
  auto options = Options();
  // Records whether it is called; the test expects it never to run.
  options.make_updater = [&](const std::string&, UserDriver&, UpdaterDelegate&) {
    made_updater = true;
    return std::unique_ptr<Updater>();
  };
  auto installer = InAppUpdateInstaller::Create(Verified(), [](bool) {}, options);
  ASSERT_FALSE(installer);
  // The refusal maps to the Cocoa domain and the feature-unsupported code.
  EXPECT_EQ(ErrorDomainAndCode(installer.error()),
            (std::pair<std::string, int64_t>{"NSCocoaErrorDomain", 3328}));
  EXPECT_FALSE(made_updater);
}

}  // namespace
}  // namespace parvel::app::updates
