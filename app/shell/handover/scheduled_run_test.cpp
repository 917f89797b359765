/*
 * Drives Schedule end to end in a temporary folder. MakeBundle writes folders shaped like app
 * bundles, and MakeRun replaces every ScheduledRun and binding function with one steered by
 * fixture fields: an identity made of version and code, a scripted feed answer, trays that quit
 * after a number of looks, a download that only reports progress and a verification that copies a
 * release folder. Each test sets fields, calls Schedule once or more, and judges by the installed
 * identity, the files left in the state folder, the outcome and check date in the memory defaults,
 * the log lines, the service commands asked for and the locks. Smaller tests at the end cover
 * StopSignalCancellation, DownloadProgressLogger and CanReplaceInstalledApplication alone.
 */
#include "app/shell/handover/scheduled_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/update_go_ahead.h"
#include "app/updates/build_identity.h"
#include "app/updates/in_app_update_error.h"
#include "app/updates/lifecycle_build.h"
#include "app/updates/update_outcomes.h"
#include "app/updates/workspace_lock.h"
#include "internal/base/files.h"
#include "internal/base/scoped_env.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/fake/memory_defaults.h"
#include "update-transaction/records.h"
#include "update-transaction/workspace.h"

namespace parvel::app::shell {
namespace {

using updates::EntryEvent;
using updates::EntryFailure;
using updates::MemoryUpdateLog;
using platform::LogLevel;
using namespace std::chrono_literals;

// The only key the fake identity accepts; any other makes it fail with ErrPreflight.
constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
// The outcome and last-check keys of the dev channel, read straight from the memory defaults.
constexpr char kOutcome[] = "Parvel.backgroundUpdates.lastOutcome.dev";
constexpr char kLastCheck[] = "Parvel.backgroundUpdates.lastCheck.dev";
constexpr char kNoLongerPending[] =
    "The prepared update is no longer pending; no version check or download was started";
constexpr char kSkip[] =
    "Skipping this update because it previously failed to start; waiting for a different build";

// Each field ends up in a plist or file that the run or the fake identity reads.
struct BundleSpec {
  std::string version;
  // Stands for the code hash: any change of the build changes it.
  std::string code;
  // Written as ParvelSupportsIdleBackgroundUpdates; false keeps a run from offering a tray an
  // exit.
  bool idle = true;
  // Written as ParvelBackgroundUpdateLayoutVersion; a run takes only 1.
  int layout = 1;
  // What the service's bundle and agent say; empty: as the app.
  std::string service_version{};
  // An empty control plane is what makes a candidate's lifecycle refuse it in the tests below.
  std::string control_plane = "http://127.0.0.1:9";
};

// A folder shaped like an app bundle for the fake identity below, with a
// service and its agent as the service commands read them.
void MakeBundle(const std::string& path, const BundleSpec& spec) {
  // The plist frame has one placeholder, filled with the dictionary's body.
  constexpr std::string_view kPlist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\"><dict>{}</dict></plist>\n";
  const std::string service = path + "/Contents/Helpers/ParvelService.app/Contents";
  const std::string agents = path + "/Contents/Library/LaunchAgents";
  ASSERT_TRUE(base::MakeDirs(service, 0755));
  ASSERT_TRUE(base::MakeDirs(agents, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(
      path + "/Contents/Info.plist",
      fmt::format(kPlist,
                  fmt::format("<key>CFBundleVersion</key><string>{0}</string>"
                              "<key>CFBundleShortVersionString</key><string>{0}</string>"
                              "<key>ParvelBackgroundUpdateLayoutVersion</key><integer>{1}</integer>"
                              "<key>ParvelSupportsIdleBackgroundUpdates</key><{2}/>",
                              spec.version, spec.layout, spec.idle ? "true" : "false")),
      {.mode = 0644}));
  // An empty service_version gives the service the app's own version; a different one gives a
  // service of another version.
  const std::string service_version =
      spec.service_version.empty() ? spec.version : spec.service_version;
  ASSERT_TRUE(base::WriteFileAtomic(
      service + "/Info.plist",
      fmt::format(kPlist, fmt::format("<key>CFBundleVersion</key><string>{0}</string>"
                                      "<key>CFBundleShortVersionString</key><string>{0}</string>",
                                      service_version)),
      {.mode = 0644}));
  ASSERT_TRUE(base::WriteFileAtomic(
      agents + "/com.parvel.app.agent.plist",
      fmt::format(kPlist, fmt::format("<key>EnvironmentVariables</key><dict>"
                                      "<key>PARVEL_CONTROL_PLANE_URL</key><string>{}</string>"
                                      "</dict>",
                                      spec.control_plane)),
      {.mode = 0644}));
  // The code file is the other half of the fake identity; changing it changes the build.
  ASSERT_TRUE(base::WriteFileAtomic(path + "/Contents/code", spec.code, {.mode = 0644}));
}

// "<version>|<code padded to 40 hexadecimal digits>", or the refusal.
base::Result<std::string> FakeIdentity(const std::string& bundle) {
  auto info = platform::linux_os::ReadPlist(bundle + "/Contents/Info.plist");
  auto code = base::ReadFileNoFollow(bundle + "/Contents/code");
  if (!info || !code) return base::Fail(updates::ErrPreflight);
  auto version = updates::Version(*info);
  if (!version) return base::Fail(updates::ErrPreflight);
  return fmt::format("{}|{:0>40}", *version, *code);
}

// The same text built from a spec, so expectations need not read a bundle.
std::string Identity(const BundleSpec& spec) { return fmt::format("{}|{:0>40}", spec.version, spec.code); }

class ScheduledRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) GTEST_SKIP() << "the update locks refuse the superuser";
    auto dir = base::MakeTempDir("parvel-scheduled-run");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    // The session's runtime folder, where the tray's environment is kept.
    ASSERT_TRUE(base::MakeDirs(tmp_ + "/run", 0700));
    // Restored when runtime_ is reset in TearDown.
    runtime_.emplace("XDG_RUNTIME_DIR", tmp_ + "/run");
    places_ = updates::WorkerPlaces::For(tmp_ + "/Applications", tmp_ + "/config");
    ASSERT_TRUE(base::MakeDirs(places_.workspace, 0700));
    // The run's state folder for the dev channel, as the assertions below expect it.
    state_ = places_.workspace + "/dev";
    // The installed app and the worker start as the old build; release/1.0.6 is what the fake
    // verification copies for version 1.0.6.
    MakeBundle(places_.installed, old_);
    MakeBundle(places_.worker, old_);
    MakeBundle(tmp_ + "/release/1.0.6", new_);
    // A feed answer offering 1.0.6 with size 100 and a signature text of fixed length; cases that
    // change it rebuild the same shape.
    check_output_ = fmt::format(R"({{"version":"1.0.6","size":100,"signature":"{}"}})",
                                std::string(86, 'A') + "==");
  }
  void TearDown() override {
    // On failure every log line is printed, to make the failing case readable.
    if (HasFailure()) {
      for (const std::string& t : Texts()) std::cerr << "log: " << t << "\n";
    }
    runtime_.reset();
    if (!tmp_.empty()) (void)base::RemoveAll(tmp_);
  }

  // The lambdas capture this and read the fixture fields when called, so a field changed between
  // or during runs takes effect.
  ScheduledRun MakeRun() {
    ScheduledRun run;
    UpdateBinding& b = run.binding;
    b.places = places_;
    b.bundle = places_.worker;
    b.identity = [](const std::string& bundle, InAppUpdateChannel, std::string_view key) {
      if (key != kKey) return base::Result<std::string>(base::Fail(updates::ErrPreflight));
      return FakeIdentity(bundle);
    };
    // Each call counts as one look. With tray_quits_after_ at 5, looks one to five return the tray
    // and the sixth empties the list, first accepting the open offer when tray_accepts_ is set. At
    // -1 the tray never quits.
    b.running_trays = [this] {
      ++tray_looks_;
      if (tray_quits_after_ >= 0 && tray_looks_ > tray_quits_after_ && !trays_.empty()) {
        trays_.clear();
        if (tray_accepts_) AcceptOffer();
      }
      return trays_;
    };
    b.may_replace = [] { return true; };
    b.is_newer_candidate = [this](const std::string& bundle) {
      return IsNewerCandidate(places_, bundle);
    };
    // Every command is recorded with its target. check returns the scripted answer, participation
    // "enabled", and the rest the installed identity, except start, which fails when that identity
    // begins with failing_start_; the default "none" matches no version used here.
    b.run_service = [this](const std::string& command,
                           const std::optional<std::string>& target) -> std::optional<std::string> {
      commands_.push_back(command + (target ? " " + *target : ""));
      if (command == "check") return check_output_;
      if (command == "participation") return "enabled";
      auto installed = FakeIdentity(places_.installed);
      if (!installed) return std::nullopt;
      if (command == "start" && installed->starts_with(failing_start_)) return std::nullopt;
      return *installed;
    };
    // Records which tray was asked and whether an offer already stood in the journal; the answer
    // is two entries separated by NUL bytes, 21 bytes with both terminators.
    b.tray_environment = [this](int64_t pid) -> std::optional<std::string> {
      // Whether the tray could already have taken an offer and quit.
      auto journal = base::ReadFileNoFollow(state_ + "/transaction.json");
      noted_.push_back({pid, journal && journal->find("trayOffer") != std::string::npos});
      return std::string("BROWSER=b\0DISPLAY=:3\0", 21);
    };
    // Records each relaunched build and the environment kept for the token it was given, read back
    // through a transaction over the installed app and the state folder.
    b.relaunch = [this](const std::string& build, const std::string& token) {
      relaunched_builds_.push_back(build);
      relaunched_with_ = BackgroundUpdateTransaction(places_.installed, state_, nullptr, nullptr,
                                                     nullptr)
                             .ReadTrayEnvironment(token);
      return true;
    };
    b.defaults = defaults_;
    run.install_parent = tmp_ + "/Applications";
    run.profile = [this] { return profile_; };
    run.is_authorized = [this] { return authorized_; };
    run.can_replace = [this] { return can_replace_; };
    // Blocking when a journal sits in the shared workspace or a blocking one in the state folder.
    run.blocks_tray_opening = [this] {
      return BackgroundUpdateTransaction::HasJournal(places_.workspace) ||
             BackgroundUpdateTransaction::HasBlockingJournal(state_);
    };
    // Counts downloads. A scripted error returns before any progress; otherwise 0.3, 0.6 and 1.0
    // log 25, 50 and 100 per cent, after_download_ may change the fixture mid-run, and the
    // verified update gets a fresh temporary folder.
    run.prepare = [this](const base::Context&, const service_client::InAppUpdateAsset& asset,
                         std::string_view, const updates::Progress& progress)
        -> base::Result<std::shared_ptr<updates::VerifiedInAppUpdate>> {
      ++downloads_;
      if (!download_error_.Text().empty()) return base::Fail(download_error_);
      for (double f : {0.3, 0.6, 1.0}) progress(f);
      progress(std::nullopt);
      if (after_download_) after_download_();
      (void)base::MakeDirs(tmp_ + "/tmp", 0700);
      auto folder = updates::CreateTempFolder(tmp_ + "/tmp", "Parvel-update-");
      if (!folder) return base::Fail(folder.error());
      return std::make_shared<updates::VerifiedInAppUpdate>(asset, std::move(*folder));
    };
    // The release folder is copied first and verify_error_ checked after, so a refused
    // verification leaves a copy the run itself has to remove.
    run.verify_application = [this](const base::Context&, const std::string&,
                                    const service_client::InAppUpdateAsset& asset,
                                    std::string_view, const std::string& copy_to) -> base::Status {
      std::error_code ec;
      std::filesystem::copy(tmp_ + "/release/" + asset.Version(), copy_to,
                            std::filesystem::copy_options::recursive, ec);
      if (ec) return base::Fail(base::SysError("copy", copy_to, ec.value()));
      if (!verify_error_.Text().empty()) return base::Fail(verify_error_);
      return base::Ok();
    };
    run.report = [this](const EntryEvent& e) { events_.push_back(e); };
    run.pid = static_cast<int32_t>(::getpid());
    // No hand-off line is written unless a test gives a pipe.
    run.handoff_fd = -1;
    // Short waits keep the tray tests fast; the timings in the assertions are counted against
    // these.
    run.tray_wait = 2s;
    run.tray_poll = 10ms;
    return run;
  }

  bool Go(bool resume_only = false, const base::Context& ctx = base::Context::Background()) {
    return Schedule(ctx, MakeRun(), resume_only);
  }

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& e : log_->Entries()) texts.push_back(e.text);
    return texts;
  }
  // Text and level must both match exactly.
  bool Logged(std::string_view text, LogLevel level = LogLevel::kDefault) const {
    for (const auto& e : log_->Entries()) {
      if (e.text == text && e.level == level) return true;
    }
    return false;
  }
  // Replaces the memory log, so only lines written after it count.
  void ClearLog() {
    log_.reset();
    log_.emplace();
  }
  std::optional<std::string> Outcome() { return defaults_->String(kOutcome); }
  // An error counts as existing, so a path that cannot be checked fails an EXPECT_FALSE.
  bool Exists(const std::string& path) { return base::Exists(path).value_or(true); }
  // Empty when the installed app cannot be identified, which matches no expected identity.
  std::string InstalledIdentity() { return FakeIdentity(places_.installed).value_or(""); }

  // A staged journal for the release, made by a run that found a tray
  // it could not ask to quit.
  void StageWithIdleTray() {
    // Bundles without idle support make the run stop after staging, with no exit offered to the
    // running tray.
    trays_ = {4242};
    MakeBundle(places_.installed, {old_.version, old_.code, /*idle=*/false});
    MakeBundle(places_.worker, {old_.version, old_.code, /*idle=*/false});
    ASSERT_TRUE(Go());
    ASSERT_TRUE(Exists(state_ + "/transaction.json"));
  }

  // A staged journal that a run resumes for a tray that may quit now, and
  // that run, whose hand-off line goes into a pipe.
  ScheduledRun ResumedRunOnAPipe() {
    StageWithIdleTray();
    // Idle support comes back, so the resumed run may offer an exit.
    MakeBundle(places_.installed, old_);
    MakeBundle(places_.worker, old_);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    handoff_read_.reset(fds[0]);
    handoff_write_.reset(fds[1]);
    ScheduledRun run = MakeRun();
    run.handoff_fd = handoff_write_.get();
    // Looks are counted from the resumed run on.
    tray_looks_ = 0;
    return run;
  }
  // What the resumed run wrote on its pipe, once it has ended.
  std::string HandoffWritten() {
    // Closing the write end first makes read return what is there, or end of file, instead of
    // blocking.
    handoff_write_.reset();
    char line[64] = {};
    const ssize_t n = ::read(handoff_read_.get(), line, sizeof line);
    return std::string(line, n > 0 ? static_cast<size_t>(n) : 0);
  }

  std::string tmp_;
  std::optional<base::ScopedEnv> runtime_;
  updates::WorkerPlaces places_;
  std::string state_;
  BundleSpec old_{"1.0.5", "a5"};
  BundleSpec new_{"1.0.6", "b6"};
  std::shared_ptr<platform::fake::MemoryDefaults> defaults_ =
      std::make_shared<platform::fake::MemoryDefaults>();
  std::optional<MemoryUpdateLog> log_{std::in_place};
  std::optional<BindingProfile> profile_ = BindingProfile{InAppUpdateChannel::kDev, kKey};
  bool authorized_ = true;
  bool can_replace_ = true;
  std::string check_output_;
  std::string failing_start_ = "none";
  // An empty text means no error is scripted.
  base::Error download_error_{""};
  base::Error verify_error_{""};
  // Accepts the open exit offer as the tray does: the journal keeps only
  // the token.
  void AcceptOffer() {
    // Only the expiry and the offering worker are cleared; the token stays, as the tray leaves it.
    auto journal = BackgroundUpdateTransaction::ReadJournal(state_);
    ASSERT_TRUE(journal && *journal && (*journal)->offer_expires);
    (*journal)->offer_expires.reset();
    (*journal)->offering_worker.reset();
    ASSERT_TRUE(base::WriteFileAtomic(state_ + "/transaction.json",
                                      update_transaction::EncodeJournal(**journal)));
  }

  std::function<void()> after_download_;
  base::UniqueFd handoff_read_, handoff_write_;
  std::vector<int64_t> trays_;
  int tray_looks_ = 0;
  std::vector<std::pair<int64_t, bool>> noted_;  // a tray, and whether an offer was open
  // The environment kept for the token the last relaunch was given.
  std::optional<std::vector<std::string>> relaunched_with_;
  // The build of each relaunch.
  std::vector<std::string> relaunched_builds_;
  // Number of looks before the tray quits; -1 means never.
  int tray_quits_after_ = -1;
  // The quitting tray accepted the open exit offer first.
  bool tray_accepts_ = false;
  int downloads_ = 0;
  std::vector<std::string> commands_;
  std::vector<EntryEvent> events_;
};

// One run takes the whole path: the replaced build is kept as Previous.app and the work files of
// the state folder are gone.
TEST_F(ScheduledRunTest, ChecksDownloadsStagesAndInstalls) {
  ASSERT_TRUE(Go());
  EXPECT_EQ(InstalledIdentity(), Identity(new_));
  EXPECT_EQ(FakeIdentity(state_ + "/Previous.app").value_or(""), Identity(old_));
  for (const char* name : {"transaction.json", "Candidate.app", "Incoming.app"}) {
    EXPECT_FALSE(Exists(state_ + "/" + name)) << name;
  }
  EXPECT_EQ(Outcome(), "committed");
  EXPECT_TRUE(defaults_->Date(kLastCheck).has_value());
  const std::vector<std::string> texts = Texts();
  const std::vector<std::string> in_order = {
      "Background updater started; scheduled to wake every 15 minutes (channel: DEV)",
      "Checking for updates… Requesting the DEV update feed; installed version: 1.0.5",
      "New version available: 1.0.6 (installed: 1.0.5)",
      "Downloading update 1.0.6…",
      "Downloading update… 25%",
      "Downloading update… 50%",
      "Downloading update… 100%",
      "Download complete; verifying the update signature and application…",
      "Update download verified; preparing it for installation…",
      "Update downloaded and verified; ready to install when Parvel is idle or closed",
      "Update installed successfully; Parvel is ready to use",
  };
  // The expected lines must appear in this order, but other lines may come between them: at
  // advances only on a match.
  size_t at = 0;
  for (const std::string& t : texts) {
    if (at < in_order.size() && t == in_order[at]) ++at;
  }
  EXPECT_EQ(at, in_order.size()) << "missing: " << in_order[std::min(at, in_order.size() - 1)];
  // Both locks are free again.
  auto again = updates::AcquireLockResult(places_.workspace, updates::kScheduleLockName);
  EXPECT_EQ(again.kind, updates::LockResult::Kind::kAcquired);
  auto tray = updates::AcquireLockResult(places_.workspace, updates::kTrayLockName);
  EXPECT_EQ(tray.kind, updates::LockResult::Kind::kAcquired);
}

// Refusals before the scheduler lock: one event, no lock file, no outcome.
TEST_F(ScheduledRunTest, RefusedPreconditionsTouchNothing) {
  struct Case {
    std::string name;
    std::function<void(ScheduledRun&)> change;
    EntryFailure failure;
  };
  const std::string legacy = places_.legacy;
  // Each case breaks one precondition that Schedule checks before taking the lock.
  const std::vector<Case> cases = {
      {"a prod build", [](ScheduledRun& r) { r.profile = [] { return std::optional<BindingProfile>(); }; },
       EntryFailure::kProfile},
      {"run from the installed app", [this](ScheduledRun& r) { r.binding.bundle = places_.installed; },
       EntryFailure::kInvalidLocation},
      {"installed elsewhere", [this](ScheduledRun& r) { r.install_parent = tmp_ + "/Other"; },
       EntryFailure::kInstallation},
      {"a dangling legacy link",
       [legacy](ScheduledRun&) { ASSERT_EQ(::symlink("/nonexistent", legacy.c_str()), 0); },
       EntryFailure::kInstallation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    ScheduledRun run = MakeRun();
    c.change(run);
    EXPECT_FALSE(Schedule(base::Context::Background(), run, false));
    EXPECT_EQ(events_, std::vector<EntryEvent>{EntryEvent::Rejected(c.failure)});
    // No lock file shows the refusal came before the scheduler lock.
    EXPECT_FALSE(Exists(places_.workspace + "/Schedule.lock"));
    EXPECT_EQ(defaults_->Get(kOutcome), std::nullopt);
    EXPECT_TRUE(commands_.empty());
    (void)::unlink(legacy.c_str());
  }
}

// A held lock is a busy lock and returns true; a lock file replaced by a symbolic link fails the
// lock's checks and returns false. Neither run asked the service anything.
TEST_F(ScheduledRunTest, TheSchedulerLockDecidesFirst) {
  {
    auto held = updates::AcquireLockResult(places_.workspace, updates::kScheduleLockName);
    ASSERT_EQ(held.kind, updates::LockResult::Kind::kAcquired);
    EXPECT_TRUE(Go());
    EXPECT_TRUE(Logged("Another update operation holds the scheduler lock; no update check started"));
  }
  // The held lock's scope has ended; its file is replaced by a link.
  ASSERT_EQ(::unlink((places_.workspace + "/Schedule.lock").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", (places_.workspace + "/Schedule.lock").c_str()), 0);
  EXPECT_FALSE(Go());
  EXPECT_TRUE(Logged(
      "The scheduler lock failed workspace, ownership, permission or system checks; no update "
      "check started",
      LogLevel::kError));
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(defaults_->Get(kOutcome), std::nullopt);
}

// Runs that end before any check, each with its line and without a
// download.
TEST_F(ScheduledRunTest, RunsThatDoNotCheck) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    bool resume;
    std::string line;
    std::optional<std::string> outcome;
  };
  // The manual installation 1799 s ago is still inside the waiting window; only the
  // not-replaceable case records an outcome.
  const std::vector<Case> cases = {
      {"resumed, nothing pending", [] {}, true, kNoLongerPending, std::nullopt},
      {"not authorized", [this] { authorized_ = false; }, false,
       "Automatic updates are paused or awaiting the system's approval; no update check was "
       "started",
       std::nullopt},
      {"manual install 1,799 s ago",
       [this] {
         (void)defaults_->Set("Parvel.backgroundUpdates.manualInstallStarted",
                              base::Now() - 1799s);
       },
       false, "Waiting for the manual installation to finish; no update check was started",
       std::nullopt},
      {"not replaceable in place", [this] { can_replace_ = false; }, false,
       "Automatic installation is unavailable at this location; please download and install the "
       "update manually",
       "manualRequired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an authorized, replaceable run with no manual installation and no
    // outcome.
    authorized_ = can_replace_ = true;
    (void)defaults_->Remove("Parvel.backgroundUpdates.manualInstallStarted");
    (void)defaults_->Remove(kOutcome);
    c.setup();
    commands_.clear();
    EXPECT_TRUE(Go(c.resume));
    EXPECT_TRUE(Logged(c.line));
    EXPECT_TRUE(commands_.empty());
    EXPECT_EQ(downloads_, 0);
    EXPECT_EQ(Outcome(), c.outcome);
    EXPECT_EQ(InstalledIdentity(), Identity(old_));
  }
}

// Together with the 1799 s case this puts the end of the manual-installation window between 1799
// and 1801 seconds.
TEST_F(ScheduledRunTest, AManualInstallOlderThanTheWindowNoLongerWaits) {
  (void)defaults_->Set("Parvel.backgroundUpdates.manualInstallStarted", base::Now() - 1801s);
  check_output_ = "";
  EXPECT_TRUE(Go());
  EXPECT_TRUE(Logged("Update check complete; no eligible automatic update to download"));
}

// An empty feed answer: one command, no download, the check time stored and no outcome.
TEST_F(ScheduledRunTest, NoEligibleReleaseStoresTheCheckOnly) {
  check_output_ = "";
  EXPECT_TRUE(Go());
  EXPECT_TRUE(Logged("Update check complete; no eligible automatic update to download"));
  EXPECT_EQ(commands_, std::vector<std::string>{"check"});
  EXPECT_EQ(downloads_, 0);
  // Stored as a date, not as text.
  EXPECT_TRUE(defaults_->Date(kLastCheck).has_value());
  EXPECT_EQ(defaults_->Get(kOutcome), std::nullopt);
}

// Failures after the scheduler lock: one error line naming the reason, an
// outcome, false, nothing left in the state folder, the lock free.
TEST_F(ScheduledRunTest, FailuresTakeTheFailurePath) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string reason;
    bool downloaded;
  };
  // downloaded tells whether the failure came after the download ran.
  const std::vector<Case> cases = {
      {"worker layout 0", [this] { MakeBundle(places_.worker, {"1.0.5", "a5", true, 0}); },
       "The update check or installation prerequisites could not be verified.", false},
      {"check output not JSON", [this] { check_output_ = "\x01"; },
       "The update checker returned invalid release metadata.", false},
      {"same version offered",
       [this] {
         check_output_ = fmt::format(R"({{"version":"1.0.5","size":100,"signature":"{}"}})",
                                     std::string(86, 'A') + "==");
       },
       "The update check or installation prerequisites could not be verified.", false},
      {"download unverified", [this] { download_error_ = updates::ErrUnverifiedArchive; },
       "The downloaded update could not be verified.", true},
      {"image refused", [this] { verify_error_ = updates::ErrInvalidApplication; },
       "The application did not pass update validation.", true},
      {"candidate layout 0",
       [this] { MakeBundle(tmp_ + "/release/1.0.6", {"1.0.6", "b6", true, 0}); },
       "The update check or installation prerequisites could not be verified.", true},
  };
  // Each case starts from the old worker, the new release and the usual feed answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeBundle(places_.worker, old_);
    MakeBundle(tmp_ + "/release/1.0.6", new_);
    check_output_ = fmt::format(R"({{"version":"1.0.6","size":100,"signature":"{}"}})",
                                std::string(86, 'A') + "==");
    download_error_ = verify_error_ = base::Error("");
    downloads_ = 0;
    c.setup();
    // A fresh log, so the reason line found is this case's own.
    ClearLog();
    EXPECT_FALSE(Go());
    EXPECT_EQ(Outcome(), "failed");
    EXPECT_EQ(downloads_, c.downloaded ? 1 : 0);
    EXPECT_TRUE(Logged("Automatic update could not complete: " + c.reason, LogLevel::kError));
    EXPECT_FALSE(Exists(state_ + "/Incoming.app"));
    EXPECT_FALSE(Exists(state_ + "/transaction.json"));
    EXPECT_EQ(InstalledIdentity(), Identity(old_));
  }
  // After every failure the scheduler lock is free again.
  auto lock = updates::AcquireLockResult(places_.workspace, updates::kScheduleLockName);
  EXPECT_EQ(lock.kind, updates::LockResult::Kind::kAcquired);
}

TEST_F(ScheduledRunTest, LegacyAndChannelJournalsTogetherAreInvalid) {
  StageWithIdleTray();
  // A staged channel journal plus a file at the workspace's journal path: the pair is refused, and
  // since the journals keep the tray closed the outcome is needsRepair.
  ASSERT_TRUE(base::WriteFileAtomic(places_.workspace + "/transaction.json", "{}"));
  EXPECT_FALSE(Go());
  EXPECT_TRUE(Logged(
      "Automatic update could not complete: Installation or recovery validation failed "
      "(invalidJournal).",
      LogLevel::kError));
  // The journals keep the tray closed.
  EXPECT_EQ(Outcome(), "needsRepair");
}

// A committed journal of the single-folder layout for the installed build
// is finished, and the same wake goes on to check.
TEST_F(ScheduledRunTest, ACommittedLegacyJournalIsFinishedAndTheRunGoesOn) {
  // A committed journal of the single-folder layout, from 1.0.4 to the installed 1.0.5, with the
  // replaced build beside it.
  const BundleSpec before{"1.0.4", std::string(40, 'c')};
  MakeBundle(places_.workspace + "/Previous.app", before);
  update_transaction::Journal journal;
  journal.phase = update_transaction::Phase::kCommitted;
  journal.from = Identity(before);
  journal.to = Identity(old_);
  ASSERT_TRUE(base::WriteFileAtomic(places_.workspace + "/transaction.json",
                                    update_transaction::EncodeJournal(journal), {.mode = 0600}));
  // An empty feed, so the same run's check finds nothing after the recovery.
  check_output_ = "";
  EXPECT_TRUE(Go());
  EXPECT_TRUE(Logged("Update installed successfully; Parvel is ready to use"));
  EXPECT_TRUE(Logged("Update check complete; no eligible automatic update to download"));
  EXPECT_EQ(Outcome(), "committed");
  EXPECT_FALSE(Exists(places_.workspace + "/transaction.json"));
  EXPECT_EQ(InstalledIdentity(), Identity(old_));
  // The replaced build moved on into the channel's folder.
  EXPECT_EQ(FakeIdentity(state_ + "/Previous.app").value_or(""), Identity(before));
}

TEST_F(ScheduledRunTest, ABuildThatFailedBeforeIsSkipped) {
  // Starting any 1.0.6 build fails, so the switch rolls back and the build is recorded as failed.
  failing_start_ = "1.0.6|";
  ASSERT_TRUE(Go());
  EXPECT_EQ(Outcome(), "rolledBack");
  EXPECT_EQ(InstalledIdentity(), Identity(old_));
  auto failed = base::ReadFileNoFollow(state_ + "/failed-build.json");
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "\"" + Identity(new_) + "\"");

  (void)defaults_->Remove(kLastCheck);
  // With the check due again, the same release is downloaded and its staging suppressed: the check
  // counts, the outcome stays rolledBack and nothing is left staged.
  EXPECT_TRUE(Go());
  EXPECT_TRUE(Logged(kSkip));
  EXPECT_TRUE(defaults_->Date(kLastCheck).has_value());
  EXPECT_EQ(Outcome(), "rolledBack");
  EXPECT_FALSE(Exists(state_ + "/Incoming.app"));
  EXPECT_FALSE(Exists(state_ + "/transaction.json"));
}

TEST_F(ScheduledRunTest, ChangesDuringTheDownloadStopThePreparation) {
  // Authorization is withdrawn during the download, so the recheck after it stops the preparation
  // without storing the check.
  after_download_ = [this] { authorized_ = false; };
  EXPECT_TRUE(Go());
  EXPECT_TRUE(Logged(
      "Update preparation stopped because permissions or the installed application changed, or "
      "a manual installation started; it will be checked again on a later scheduled run"));
  EXPECT_FALSE(Exists(state_ + "/transaction.json"));
  EXPECT_FALSE(Exists(state_ + "/Incoming.app"));
  EXPECT_FALSE(defaults_->Date(kLastCheck).has_value());
}

TEST_F(ScheduledRunTest, AHeldStateFolderKeepsTheStageWaiting) {
  ASSERT_TRUE(base::MakeDirs(state_, 0700));
  auto tx = MakeTransaction(MakeRun().binding, InAppUpdateChannel::kDev, kKey, state_);
  // The test holds the state folder's transaction lock for the whole run, so Stage answers busy.
  auto held = tx.AcquireLock();
  ASSERT_TRUE(held && *held);
  EXPECT_TRUE(Go());
  EXPECT_TRUE(Logged("Update preparation is waiting for another update operation to finish"));
  EXPECT_FALSE(Exists(state_ + "/Incoming.app"));
  EXPECT_EQ(InstalledIdentity(), Identity(old_));
}

TEST_F(ScheduledRunTest, ATrayThatCannotBeAskedKeepsTheUpdatePrepared) {
  // The first run staged with a tray it could not ask, so the journal holds no offer.
  StageWithIdleTray();
  EXPECT_TRUE(Logged("Waiting for Parvel to be idle before installing the downloaded update"));
  auto journal = BackgroundUpdateTransaction::ReadJournal(state_);
  ASSERT_TRUE(journal && *journal);
  EXPECT_FALSE((*journal)->tray_offer.has_value());
  EXPECT_EQ(Outcome(), "staged");

  // The next run resumes the journal without asking for the release again.
  commands_.clear();
  // A resumed run goes straight to the hand-over: no check and no second download.
  EXPECT_TRUE(Go(/*resume_only=*/true));
  EXPECT_TRUE(Logged(
      "A prepared update is pending; resuming installation or recovery instead of requesting "
      "the update feed again"));
  EXPECT_EQ(downloads_, 1);
  EXPECT_EQ(std::count(commands_.begin(), commands_.end(), "check"), 0);

  // Once the tray is gone the switch is made.
  trays_.clear();
  // With no tray running the hand-over section is skipped and the switch is made.
  EXPECT_TRUE(Go());
  EXPECT_EQ(InstalledIdentity(), Identity(new_));
  EXPECT_EQ(Outcome(), "committed");
}

TEST_F(ScheduledRunTest, AnIdleTrayIsOfferedAnExitAndWaitedFor) {
  trays_ = {4242};
  // The tray quits on its sixth look, after accepting the offer.
  tray_quits_after_ = 5;
  tray_accepts_ = true;
  ASSERT_TRUE(Go());
  EXPECT_EQ(InstalledIdentity(), Identity(new_));
  EXPECT_EQ(Outcome(), "committed");
  EXPECT_GT(tray_looks_, 5);
  // Read once, before the offer could make it quit, and kept for the
  // relaunch until the commit.
  EXPECT_EQ(noted_, (std::vector<std::pair<int64_t, bool>>{{4242, false}}));
  // The environment comes back split at the NUL bytes.
  EXPECT_EQ(relaunched_with_, (std::vector<std::string>{"BROWSER=b", "DISPLAY=:3"}));
  // The kept environment is cleared once the commit is done.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_ + "/run/parvel"));
  EXPECT_FALSE(std::filesystem::exists(state_ + "/tray-environment"));
}

// An idle tray looks at the journal, under the state folder's lock, at
// every change of the folder; the staging is one. A look that holds the
// lock just as the run offers must not cost the offer: the tray would
// stay, the run would wait its whole time and leave the update prepared.
TEST_F(ScheduledRunTest, AnOfferThatFindsTheTraysLookUnderWayIsMadeOnceItEnds) {
  ScheduledRun run = MakeRun();
  std::jthread look;
  // Reading the tray's environment is the run's last step before it offers.
  run.binding.tray_environment = [&](int64_t) -> std::optional<std::string> {
    // Only the first call takes the lock; later calls return nothing.
    if (look.joinable()) return std::nullopt;
    auto tx = MakeTransaction(run.binding, InAppUpdateChannel::kDev, kKey, state_);
    auto held = std::make_shared<base::UniqueFd>();
    if (auto lock = tx.AcquireLock(); lock && *lock) *held = std::move(**lock);
    EXPECT_TRUE(*held);
    // The lock is released on another thread after 100 ms, while the run keeps retrying its offer
    // every 20 ms.
    look = std::jthread([held] {
      std::this_thread::sleep_for(100ms);
      held->reset();
    });
    return std::nullopt;
  };
  // The tray quits as soon as an offer is there to take.
  bool offered = false;
  // The tray stays until a look finds an offer expiry in the journal, then is gone for good.
  run.binding.running_trays = [&]() -> std::vector<int64_t> {
    auto journal = BackgroundUpdateTransaction::ReadJournal(state_);
    offered = offered || (journal && *journal && (*journal)->offer_expires);
    return offered ? std::vector<int64_t>{} : std::vector<int64_t>{4242};
  };
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Schedule(base::Context::Background(), run, /*resume_only=*/false));
  EXPECT_TRUE(offered);
  // The run ended within its wait, so the offer was made once the lock came free rather than at
  // the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, run.tray_wait);
  EXPECT_EQ(InstalledIdentity(), Identity(new_));
  EXPECT_EQ(Outcome(), "committed");
}

// The tray started a resumed run: it hears of the offer on its pipe.
TEST_F(ScheduledRunTest, AResumedRunTellsTheTrayOnItsPipe) {
  ScheduledRun run = ResumedRunOnAPipe();
  // The tray quits on its fourth look.
  tray_quits_after_ = 3;
  ASSERT_TRUE(Schedule(base::Context::Background(), run, /*resume_only=*/true));
  // The line the resumed run wrote to the tray's pipe once its offer was taken.
  EXPECT_EQ(HandoffWritten(), "parvel-prepared-handoff\n");
  EXPECT_EQ(InstalledIdentity(), Identity(new_));
  EXPECT_EQ(Outcome(), "committed");
}

TEST_F(ScheduledRunTest, ATrayHoldingItsLockKeepsTheUpdatePrepared) {
  // The test holds the tray lock and the tray never quits, so the run waits the full 2 s and then
  // finds the lock taken.
  auto tray = updates::AcquireLockResult(places_.workspace, updates::kTrayLockName);
  ASSERT_EQ(tray.kind, updates::LockResult::Kind::kAcquired);
  trays_ = {4242};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Go());
  // The whole wait, then the lock.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(Logged(
      "Installation is waiting for Parvel to close or become idle; the update is still prepared"));
  auto journal = BackgroundUpdateTransaction::ReadJournal(state_);
  ASSERT_TRUE(journal && *journal);
  // The offer stays in the journal, naming this process as the offering worker.
  EXPECT_TRUE((*journal)->tray_offer.has_value());
  EXPECT_EQ((*journal)->offering_worker, static_cast<int32_t>(::getpid()));
  EXPECT_EQ(InstalledIdentity(), Identity(old_));
}

// A candidate its own service commands would refuse is never switched in:
// a download is not staged, and one staged before is discarded, before a
// running tray is asked to quit or the service is touched; the run fails,
// naming why.
TEST_F(ScheduledRunTest, ACandidateItsOwnLifecycleRefusesIsDiscardedBeforeTheHandOver) {
  struct Case {
    std::string name;
    BundleSpec candidate;
    std::string why;
    bool staged_before;
    // The download's own image check refused it.
    bool by_image_check = false;
  };
  // Empty service version and control plane refuse through the control plane; "1.0.5" as service
  // version refuses through the version mismatch.
  const std::vector<Case> cases = {
      {"no control plane", {"1.0.6", "b6", true, 1, "", ""},
       "the app's service agent names no control plane", false},
      {"no control plane, found by the image check", {"1.0.6", "b6", true, 1, "", ""},
       "the app's service agent names no control plane", false, true},
      {"a service of another version", {"1.0.6", "b6", true, 1, "1.0.5"},
       "the app (1.0.6) and its service (1.0.5) are different versions", false},
      {"staged before, no control plane", {"1.0.6", "b6", true, 1, "", ""},
       "the app's service agent names no control plane", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    download_error_ = base::Error("");
    // For a staged-before case a good release is staged first, and the staged candidate is then
    // replaced by the refused bundle.
    if (c.staged_before) {
      MakeBundle(tmp_ + "/release/1.0.6", new_);
      StageWithIdleTray();
      MakeBundle(places_.installed, old_);
      MakeBundle(places_.worker, old_);
      MakeBundle(state_ + "/Candidate.app", c.candidate);
    } else {
      MakeBundle(tmp_ + "/release/1.0.6", c.candidate);
    }
    // The refusal is made to come from the download's image check, wrapped as
    // ErrInvalidApplication.
    if (c.by_image_check) {
      auto refused = updates::LifecycleBuildOf(tmp_ + "/release/1.0.6");
      ASSERT_FALSE(refused);
      download_error_ = base::WrapKind(updates::ErrInvalidApplication, refused.error());
    }
    trays_ = {4242};
    commands_.clear();
    noted_.clear();
    (void)defaults_->Remove(kOutcome);
    ClearLog();
    EXPECT_FALSE(Go());
    EXPECT_TRUE(Logged("The downloaded update will not be installed: " + c.why, LogLevel::kError));
    EXPECT_TRUE(Logged(
        "Automatic update could not complete: The update check or installation prerequisites "
        "could not be verified.",
        LogLevel::kError));
    EXPECT_EQ(Outcome(), "failed");
    // Neither the service nor the tray was asked anything.
    EXPECT_EQ(commands_, c.staged_before ? std::vector<std::string>{}
                                         : std::vector<std::string>{"check"});
    // No tray environment was read, so no tray was approached.
    EXPECT_TRUE(noted_.empty());
    for (const char* name : {"transaction.json", "Candidate.app", "Incoming.app"}) {
      EXPECT_FALSE(Exists(state_ + "/" + name)) << name;
    }
    EXPECT_EQ(InstalledIdentity(), Identity(old_));
  }
}

// One the tray already quit for is not switched either: the installation
// defers, and the tray comes back on the installed build.
TEST_F(ScheduledRunTest, ACandidateRefusedAfterTheTrayQuitDefersAndReopensIt) {
  // A staged journal is given an offer token by hand, as if the tray had already quit for it, and
  // the candidate is replaced by one its lifecycle refuses.
  StageWithIdleTray();
  trays_.clear();
  auto journal = BackgroundUpdateTransaction::ReadJournal(state_);
  ASSERT_TRUE(journal && *journal);
  (*journal)->tray_offer = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  ASSERT_TRUE(base::WriteFileAtomic(state_ + "/transaction.json",
                                    update_transaction::EncodeJournal(**journal)));
  MakeBundle(state_ + "/Candidate.app", {"1.0.6", "b6", true, 1, "", ""});
  commands_.clear();
  EXPECT_FALSE(Go());
  EXPECT_TRUE(Logged(
      "The downloaded update will not be installed: the app's service agent names no control "
      "plane",
      LogLevel::kError));
  // The run defers, relaunches the installed build and never quiesces the service for 1.0.6.
  EXPECT_EQ(Outcome(), "deferred");
  EXPECT_EQ(relaunched_builds_, std::vector<std::string>{Identity(old_)});
  EXPECT_EQ(std::count(commands_.begin(), commands_.end(), "quiesce 1.0.6"), 0);
  EXPECT_FALSE(Exists(state_ + "/transaction.json"));
  EXPECT_FALSE(Exists(state_ + "/Candidate.app"));
  EXPECT_EQ(InstalledIdentity(), Identity(old_));
}

// The run's clock of the tray's deadline, each reading 100 ms after the
// last; at its first reading it takes the state folder's lock, as a tray's
// look at the journal does, and lets it go once release_after has passed.
struct SteppingClock {
  // Far beyond any run here, so by default the lock is never released by time.
  std::chrono::steady_clock::duration release_after = std::chrono::hours(1);
  std::chrono::steady_clock::duration now{};
  int readings = 0;
  std::optional<base::UniqueFd> held;
};

void UseSteppingClock(ScheduledRun& run, const std::string& state,
                      const std::shared_ptr<SteppingClock>& clock) {
  auto tx = MakeTransaction(run.binding, InAppUpdateChannel::kDev, kKey, state);
  // The first reading is the deadline's, taken before the first offer; each reading advances the
  // clock by 100 ms.
  run.monotonic = [clock, tx] {
    if (clock->readings++ == 0) {
      auto lock = tx.AcquireLock();
      EXPECT_TRUE(lock && *lock);
      if (lock && *lock) clock->held = std::move(**lock);
    }
    // Checked on every reading, so the release happens at the first reading at or after
    // release_after.
    if (clock->now >= clock->release_after) clock->held.reset();
    const auto reading = clock->now;
    clock->now += 100ms;
    return std::chrono::steady_clock::time_point(reading);
  };
}

// The tray has one deadline from the run's first attempt to offer: the time
// the offer waited for the state folder's lock is not given again to the
// tray.
TEST_F(ScheduledRunTest, TheTrayHasOneDeadlineFromTheFirstOffer) {
  // The deadline is 2 s from reading 0; offers find the lock held until the reading at 1.5 s, and
  // the tray, which never quits, gets only what remains until 2 s, so the clock ends between 2 s
  // and 2.3 s.
  trays_ = {4242};
  ScheduledRun run = MakeRun();
  auto clock = std::make_shared<SteppingClock>();
  clock->release_after = 1500ms;
  UseSteppingClock(run, state_, clock);
  EXPECT_TRUE(Schedule(base::Context::Background(), run, /*resume_only=*/false));
  auto journal = BackgroundUpdateTransaction::ReadJournal(state_);
  ASSERT_TRUE(journal && *journal);
  EXPECT_TRUE((*journal)->offer_expires.has_value());
  // Waited until the deadline, and no longer.
  EXPECT_GE(clock->now, run.tray_wait);
  EXPECT_LE(clock->now, run.tray_wait + 300ms);
  EXPECT_EQ(InstalledIdentity(), Identity(old_));
}

// An offer that never found the lock free was not made: the tray that
// started the run hears nothing, and nothing is waited for.
TEST_F(ScheduledRunTest, WithoutAnOfferThereIsNoLineAndNoWait) {
  // With release_after at its default the lock stays held; offers answer busy until the deadline
  // and no offer is made.
  ScheduledRun run = ResumedRunOnAPipe();
  auto clock = std::make_shared<SteppingClock>();
  UseSteppingClock(run, state_, clock);
  EXPECT_TRUE(Schedule(base::Context::Background(), run, /*resume_only=*/true));
  EXPECT_EQ(HandoffWritten(), "");
  // Only the look that found the tray.
  EXPECT_EQ(tray_looks_, 1);
  // No token in the journal confirms that no offer was made.
  auto journal = BackgroundUpdateTransaction::ReadJournal(state_);
  ASSERT_TRUE(journal && *journal);
  EXPECT_FALSE((*journal)->tray_offer.has_value());
  EXPECT_EQ(InstalledIdentity(), Identity(old_));
}

TEST_F(ScheduledRunTest, CancellationEndsTheTrayWait) {
  trays_ = {4242};
  // Cancelled 100 ms in, while the run waits for the tray within its 2 s wait.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::jthread stopper([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  EXPECT_FALSE(Go(false, ctx));
  EXPECT_TRUE(
      Logged("Automatic update could not complete: The update was cancelled.", LogLevel::kError));
  EXPECT_EQ(Outcome(), "failed");
  EXPECT_EQ(InstalledIdentity(), Identity(old_));
  auto lock = updates::AcquireLockResult(places_.workspace, updates::kScheduleLockName);
  EXPECT_EQ(lock.kind, updates::LockResult::Kind::kAcquired);
}

TEST(StopSignalCancellationTest, TermAndIntEndTheContextWhileItLives) {
  // Each signal is raised in the process; with the guard alive it only cancels the context, so
  // Sleep ends early with ErrCanceled.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    {
      StopSignalCancellation stop(cancel);
      ASSERT_EQ(::raise(signal), 0);
      EXPECT_FALSE(ctx.Sleep(10s));
      EXPECT_TRUE(base::Is(ctx.Err().error(), base::ErrCanceled));
    }
    // The previous disposition is back.
    struct sigaction now{};
    ASSERT_EQ(::sigaction(signal, nullptr, &now), 0);
    // The default disposition, which the test process had before the guard.
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

TEST(DownloadProgressLoggerTest, LogsEachQuarterOnce) {
  MemoryUpdateLog log;
  auto progress = DownloadProgressLogger();
  // 0.1 and 0.24 round down to 0 and log nothing; 0.26 logs 25, 0.5 logs 50, 0.51 is still 50, and
  // 1.0 logs 100, with no 75 since no fraction fell in that quarter.
  for (double f : {0.1, 0.24, 0.26, 0.5, 0.51, 1.0}) progress(f);
  std::vector<std::string> texts;
  for (const auto& e : log.Entries()) texts.push_back(e.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Downloading update… 25%", "Downloading update… 50%",
                                              "Downloading update… 100%"}));
}

TEST(CanReplaceInstalledApplicationTest, OnlyTheUsersOwnFolderBesideTheWorkspace) {
  if (::geteuid() == 0) GTEST_SKIP() << "root passes every access check";
  auto dir = base::MakeTempDir("parvel-can-replace");
  ASSERT_TRUE(dir);
  const auto places = updates::WorkerPlaces::For(*dir + "/Applications", *dir + "/config");
  ASSERT_TRUE(base::MakeDirs(places.workspace, 0700));
  ASSERT_TRUE(base::MakeDirs(*dir + "/Applications", 0755));
  const std::string& app = places.installed;
  struct Case {
    std::string name;
    std::function<void()> make;
    bool answer;
  };
  // Only a plain folder of the user's own, with a parent the user may write, is replaceable.
  const std::vector<Case> cases = {
      {"missing", [] {}, false},
      {"a folder", [&] { ASSERT_TRUE(base::MakeDirs(app, 0755)); }, true},
      {"a file", [&] { ASSERT_TRUE(base::WriteFileAtomic(app, "")); }, false},
      {"a link to a folder",
       [&] {
         ASSERT_TRUE(base::MakeDirs(*dir + "/real.app", 0755));
         ASSERT_EQ(::symlink((*dir + "/real.app").c_str(), app.c_str()), 0);
       },
       false},
      {"a parent without write",
       [&] {
         ASSERT_TRUE(base::MakeDirs(app, 0755));
         ASSERT_EQ(::chmod((*dir + "/Applications").c_str(), 0555), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_EQ(CanReplaceInstalledApplication(places), c.answer);
    // Permissions are restored each case so the app path can be removed.
    ASSERT_EQ(::chmod((*dir + "/Applications").c_str(), 0755), 0);
    (void)base::RemoveAll(app);
  }
  // A workspace on another device: /dev/shm is a file system of its own.
  auto other = places;
  ASSERT_TRUE(base::MakeDirs(app, 0755));
  struct stat shm{}, here{};
  // Checked only when /dev/shm is on another device than the app.
  if (::stat("/dev/shm", &shm) == 0 && ::stat(app.c_str(), &here) == 0 &&
      shm.st_dev != here.st_dev) {
    other.workspace = "/dev/shm";
    EXPECT_FALSE(CanReplaceInstalledApplication(other));
  }
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace parvel::app::shell
