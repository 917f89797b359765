// A temporary update workspace with an installed app and a scripted
// machine around it, for the tests of the tray's updater pieces.
#ifndef PARVEL_APP_SHELL_RESUME_UPDATER_FIXTURE_H_
#define PARVEL_APP_SHELL_RESUME_UPDATER_FIXTURE_H_

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/resume/updater_host.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/platform/fake/memory_defaults.h"
#include "internal/platform/fake/memory_launch_agents.h"
#include "update-transaction/records.h"

namespace parvel::app::shell::testing {

// The hash used on both sides of the staged journal, after 1.0.5 and 1.0.6.
inline constexpr std::string_view kHash = "0123456789abcdef0123456789abcdef01234567";

// The update key shared by every build and profile here; AppInfo writes it base64-encoded as
// SUPublicEDKey, and profile returns it raw.
inline std::string Key() { return std::string(32, '\x07'); }

// Each field fills one Info.plist key through AppInfo; a test changes one field to make a build
// differ from the default.
struct BuildFlags {
  std::string channel = "dev";
  int layout = 1;
  int resume = 1;
  bool idle = true;
  bool independent = true;
  int interval = 900;
  int policy = 1;
};

// The Info.plist of a build 1.0.5 with flags.
inline std::string AppInfo(const BuildFlags& f) {
  // A channel text that is not recognised gives no channel, and SUFeedURL is then written empty.
  auto channel = service_client::InAppUpdateChannelFromText(f.channel);
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.parvel.app</string>
<key>CFBundleShortVersionString</key><string>1.0.5</string>
<key>CFBundleVersion</key><string>1.0.5</string>
<key>ParvelUpdateEnvironment</key><string>{}</string>
<key>SUFeedURL</key><string>{}</string>
<key>SURequireSignedFeed</key><true/>
<key>SUVerifyUpdateBeforeExtraction</key><true/>
<key>SUSignedFeedFailureExpirationInterval</key><integer>0</integer>
<key>SUPublicEDKey</key><string>{}</string>
<key>ParvelBackgroundUpdateLayoutVersion</key><integer>{}</integer>
<key>ParvelPreparedUpdateResumeCompatibility</key><integer>{}</integer>
<key>ParvelSupportsIdleBackgroundUpdates</key><{}/>
<key>ParvelSupportsIndependentBackgroundUpdates</key><{}/>
<key>ParvelDEVUpdateCheckInterval</key><integer>{}</integer>
<key>ParvelUpdateCheckPolicyVersion</key><integer>{}</integer>
</dict></plist>
)",
      f.channel, channel ? *service_client::Feed(*channel) : "", base::Base64Encode(Key()),
      f.layout, f.resume, f.idle ? "true" : "false", f.independent ? "true" : "false", f.interval,
      f.policy);
}

class UpdaterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The update locks refuse root, so the whole fixture is skipped when running as root.
    if (::geteuid() == 0) GTEST_SKIP() << "the update locks refuse root";
    auto dir = base::MakeTempDir("parvel-updater");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    // Every place lies under the temporary directory, and the running bundle is the installed app
    // itself.
    host_.places = updates::WorkerPlaces::For(tmp_ + "/Applications", tmp_ + "/config");
    host_.bundle = host_.places.installed;
    host_.defaults = defaults_;
    host_.agents = agents_;
    WriteBuild(host_.places.installed, BuildFlags());
    host_.contains_symbolic_link = [](std::string_view) { return false; };
    host_.legacy_path_exists = [](const std::string&) { return false; };
    host_.profile = [](const std::string&) -> std::optional<BindingProfile> {
      return BindingProfile{InAppUpdateChannel::kDev, Key()};
    };
    // Identity fails for bundles listed in bad_identity_; every other bundle gets the same 1.0.5
    // identity, built on the same hash as kHash.
    host_.identity = [this](const std::string& bundle, InAppUpdateChannel,
                            std::string_view) -> base::Result<std::string> {
      if (bad_identity_.contains(bundle)) return base::Fail(base::Error("preflight"));
      return std::string("1.0.5|0123456789abcdef0123456789abcdef01234567");
    };
    // Empty until StagedJournal records a folder; the callbacks passed to the transaction give
    // fixed answers.
    host_.current_transaction = [this]() -> std::optional<BackgroundUpdateTransaction> {
      if (!transaction_) return std::nullopt;
      return BackgroundUpdateTransaction(
          host_.places.installed, *transaction_,
          [](const std::string&) { return base::Result<std::string>("x"); },
          [](const std::optional<std::string>&, bool) { return true; },
          [](bool) { return true; });
    };
    // A real lock in the temporary workspace, so lock contention behaves as it would on the
    // machine.
    host_.acquire_lock = [this](std::string_view name) {
      return updates::AcquireLockResult(host_.places.workspace, name);
    };
    host_.blocks_tray_opening = [this] { return blocks_; };
    // Records the replacing flag and writes a default build as Worker.app, so later steps find an
    // Info.plist there.
    host_.prepare_worker = [this](InAppUpdateChannel, std::string_view,
                                  bool replacing) -> base::Status {
      prepared_.push_back(replacing);
      WriteBuild(host_.places.worker, BuildFlags());
      return base::Ok();
    };
    // Records each run's arguments joined by spaces and returns worker_status_, which is 1 unless
    // a test sets it.
    host_.run_worker = [this](const base::Context&, const std::vector<std::string>& args) {
      runs_.push_back(fmt::format("{}", fmt::join(args, " ")));
      return worker_status_;
    };
    // The parent pid equals the default trusted_pid_, so the parent counts as the trusted
    // installed app until a test changes trusted_pid_.
    host_.parent_pid = [] { return int64_t{4242}; };
    host_.trusted_installed_process = [this](int64_t pid) { return pid == trusted_pid_; };
  }
  void TearDown() override {
    if (!tmp_.empty()) (void)base::RemoveAll(tmp_);
  }

  static void WriteBuild(const std::string& bundle, const BuildFlags& flags) {
    ASSERT_TRUE(base::MakeDirs(bundle + "/Contents/MacOS", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(bundle + "/Contents/Info.plist", AppInfo(flags)));
  }
  // A state folder with a journal of the dev channel in phase.
  void StagedJournal(update_transaction::Phase phase = update_transaction::Phase::kStaged) {
    // The journal moves the dev channel from 1.0.5 to 1.0.6, both with kHash.
    const std::string dev = host_.places.workspace + "/dev";
    ASSERT_TRUE(base::MakeDirs(dev, 0700));
    update_transaction::Journal journal;
    journal.phase = phase;
    journal.from = fmt::format("1.0.5|{}", kHash);
    journal.to = fmt::format("1.0.6|{}", kHash);
    journal.target_version = "1.0.6";
    ASSERT_TRUE(base::WriteFileAtomic(dev + "/transaction.json",
                                      update_transaction::EncodeJournal(journal)));
    // Set only after the journal is written, since a failed ASSERT returns before this line and
    // current_transaction then reports none.
    transaction_ = dev;
  }

  std::string tmp_;
  UpdaterHost host_;
  std::shared_ptr<platform::fake::MemoryDefaults> defaults_ =
      std::make_shared<platform::fake::MemoryDefaults>();
  std::shared_ptr<platform::fake::MemoryLaunchAgents> agents_ =
      std::make_shared<platform::fake::MemoryLaunchAgents>();
  // The dev state folder once StagedJournal has run; no transaction before that.
  std::optional<std::string> transaction_;
  std::set<std::string> bad_identity_;
  bool blocks_ = false;
  // One entry per prepare_worker call, holding its replacing flag.
  std::vector<bool> prepared_;
  // One entry per run_worker call: the arguments joined by spaces.
  std::vector<std::string> runs_;
  int32_t worker_status_ = 1;
  int64_t trusted_pid_ = 4242;
};

}  // namespace parvel::app::shell::testing

#endif  // PARVEL_APP_SHELL_RESUME_UPDATER_FIXTURE_H_
