/*
 * Exercises TrayUpdates against scripted ports and a ManualExecutor that the test drives by hand.
 * The fixture's ports count calls and can hold the service answer or the download. They also write
 * a real temp folder for each prepared image and open a real descriptor for the lock, so tests can
 * see when files and descriptors go away. Make subscribes to the strip and records every published
 * phase in phases_, and Until pumps posted work until a condition holds.
 */
#include "app/screens/tray_updates.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/platform/fake/memory_defaults.h"

namespace parvel::app::screens {
namespace {

using service_client::InAppUpdateAsset;
using service_client::InAppUpdateChannel;
using service_client::ServiceClient;
using service_client::ServiceClientError;
using service_client::ServiceError;

// Built for the production channel at version 1.0.6, which the staged_version expectations use.
InAppUpdateAsset Asset() {
  auto url = service_client::DmgURL(InAppUpdateChannel::kProd, "1.0.6");
  auto asset = InAppUpdateAsset::Make(InAppUpdateChannel::kProd, "1.0.6", *url, 100,
                                      base::Base64Encode(std::string(64, 's')));
  return *asset;
}

// The ports over scripted answers; prepare runs on the model's worker and
// may be held until the test lets it go or its context ends.
class TrayUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-tray-updates");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    defaults_ = std::make_shared<platform::fake::MemoryDefaults>();
  }
  void TearDown() override {
    // The model goes first so its destructor ends and joins any worker and drops the staged image
    // before the temp directory is removed.
    model_.reset();
    (void)base::RemoveAll(dir_);
  }

  TrayUpdatesPorts Ports(bool background = true) {
    TrayUpdatesPorts ports;
    ports.check_for_updates = [this](TrayUpdatesPorts::CheckDone done) {
      ++checks_;
      // A held answer is delivered later through held_check_. Otherwise done runs at once on the
      // test thread, and the model still posts it to the executor.
      if (hold_check_) {
        held_check_ = std::move(done);
      } else {
        done(answer_);
      }
    };
    ports.public_key = [this](InAppUpdateChannel) { return key_; };
    ports.prepare = [this](const base::Context& ctx, const InAppUpdateAsset& asset,
                           std::string_view key, const updates::Progress& progress)
        -> base::Result<std::shared_ptr<updates::VerifiedInAppUpdate>> {
      // Checks that the model passes on the key the public_key port returned.
      EXPECT_EQ(key, key_.value_or(""));
      // These two fractions, after the model's own zero, give the three downloading entries in
      // phases_.
      progress(0.5);
      progress(1.0);
      {
        std::unique_lock lock(mu_);
        // The model's cancel ends ctx without waking this variable: poll it.
        while (hold_prepare_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(5));
      }
      // A cancelled context ends prepare with ErrCanceled, and the model shows nothing because the
      // attempt is marked cancelled.
      if (ctx.Done()) return base::Fail(base::ErrCanceled);
      // No fraction moves the strip to verifying.
      progress(std::nullopt);
      if (!prepare_ok_) return base::Fail("image refused");
      // The path is kept in folder_ so tests can check that it disappears when the last owner of
      // the update goes.
      auto folder = updates::CreateTempFolder(dir_, updates::kDownloadFolderPrefix);
      if (!folder) return base::Fail(folder.error());
      folder_ = folder->path();
      return std::make_shared<updates::VerifiedInAppUpdate>(asset, std::move(*folder));
    };
    ports.make_installer = [this](std::shared_ptr<updates::VerifiedInAppUpdate> update,
                                  std::function<void(bool)> completion)
        -> base::Result<StartedInstaller> {
      ++installers_;
      if (!installer_ok_) return base::Fail("no loopback");
      completion_ = std::move(completion);
      // keep is the update itself, so the image lives as long as the model holds the installer;
      // starting only counts.
      return StartedInstaller{update, [this] { ++started_; }};
    };
    ports.acquire_schedule_lock = [this] {
      ++lock_attempts_;
      updates::LockResult result;
      result.kind = lock_kind_;
      if (lock_kind_ == updates::LockResult::Kind::kAcquired) {
        // /dev/null gives a real descriptor whose number is kept, so FdOpen can tell whether the
        // model closed it.
        lock_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        result.fd = base::UniqueFd(lock_fd_);
      }
      return result;
    };
    ports.blocks_tray_opening = [this] { return blocks_; };
    if (background) ports.background_update_defaults = defaults_;
    ports.now = [] { return base::Time(std::chrono::seconds(1'800'000'000)); };
    return ports;
  }

  void Make(TrayUpdatesPorts ports) {
    model_ = std::make_unique<TrayUpdates>(executor_, std::move(ports));
    // Replaces any earlier model and subscription. phases_ starts with the strip present on
    // subscription, which is why each expected sequence begins with kIdle.
    sub_ = model_->Strip().Subscribe([this](const UpdatesStrip& s) { phases_.push_back(s.phase); });
  }

  // Runs posted work until pred holds (or 10 s pass).
  bool Until(const std::function<bool()>& pred) {
    // At most 1000 rounds of waits up to 10 ms each, about 10 s, then the last result of pred is
    // returned.
    for (int i = 0; i < 1000 && !pred(); ++i) {
      executor_.WaitForPosted(std::chrono::milliseconds(10));
      executor_.RunDue();
    }
    return pred();
  }

  void Release() {
    {
      std::lock_guard lock(mu_);
      // Changed under mu_ so the waiting prepare sees it, and the notify wakes it without waiting
      // out its poll.
      hold_prepare_ = false;
    }
    cv_.notify_all();
  }

  // Check, download and verify until ready.
  void ToReady() {
    answer_ = service_client::InAppUpdateAvailable{Asset()};
    model_->StartCheck();
    ASSERT_TRUE(Until([&] { return model_->Current().phase == UpdatePhase::kReady; }));
  }

  // fcntl fails on a closed descriptor, so -1 means the model closed the lock.
  bool FdOpen(int fd) const { return ::fcntl(fd, F_GETFD) != -1; }

  std::string dir_;
  shell::ManualExecutor executor_;
  std::shared_ptr<platform::fake::MemoryDefaults> defaults_;
  ServiceClient::UpdateCheck answer_ = service_client::UpToDate{};
  bool hold_check_ = false;
  TrayUpdatesPorts::CheckDone held_check_;
  std::optional<std::string> key_ = std::string(32, 'k');
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_prepare_ = false;
  bool prepare_ok_ = true;
  bool installer_ok_ = true;
  bool blocks_ = false;
  updates::LockResult::Kind lock_kind_ = updates::LockResult::Kind::kAcquired;
  int lock_fd_ = -1;
  std::string folder_;
  std::function<void(bool)> completion_;
  int checks_ = 0, installers_ = 0, started_ = 0, lock_attempts_ = 0;
  std::vector<UpdatePhase> phases_;
  std::unique_ptr<TrayUpdates> model_;
  shell::Subscription sub_;
};

TEST_F(TrayUpdatesTest, CheckAnswersEndInIdleWithTheirText) {
  struct Case {
    const char* name;
    ServiceClient::UpdateCheck answer;
    std::optional<std::string> key;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"up to date", service_client::UpToDate{}, std::string(32, 'k'),
       std::string(update_texts::kUpToDate)},
      {"no compatible release", service_client::NoCompatibleRelease{}, std::string(32, 'k'),
       std::string(update_texts::kNoCompatibleRelease)},
      {"a release to download by hand",
       service_client::UpdateAvailable{"1.0.7", "https://example.invalid/x.zip"},
       std::string(32, 'k'), "Download Parvel Desktop APP 1.0.7"},
      {"incompatible version",
       std::unexpected(ServiceClientError::Typed(ServiceError{"incompatible_version", "x"})),
       std::string(32, 'k'), std::string(update_texts::kUnavailable)},
      {"another service error",
       std::unexpected(ServiceClientError::Typed(ServiceError{"internal", "retry"})),
       std::string(32, 'k'), std::string(update_texts::kCheckFailed)},
      {"unreadable answer", std::unexpected(base::Error("bad json")), std::string(32, 'k'),
       std::string(update_texts::kCheckFailed)},
      {"in-app update without a key", service_client::InAppUpdateAvailable{Asset()},
       std::nullopt, std::string(update_texts::kCheckFailed)},
  };
  // Each case gets a fresh model. The exact phase list shows that every answer goes from checking
  // straight back to idle, including the keyless in-app answer, which fails before any download.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_ = c.answer;
    key_ = c.key;
    Make(Ports());
    model_->StartCheck();
    ASSERT_TRUE(Until([&] { return model_->Current().phase == UpdatePhase::kIdle; }));
    EXPECT_EQ(model_->Current().CheckResultText(), c.text);
    EXPECT_TRUE(model_->Current().CheckEnabled());
    EXPECT_EQ(phases_, (std::vector{UpdatePhase::kIdle, UpdatePhase::kChecking,
                                    UpdatePhase::kIdle}));
    // folder_ stays empty because no case reaches prepare.
    EXPECT_TRUE(folder_.empty()) << "nothing is downloaded";
    phases_.clear();
  }
}

TEST_F(TrayUpdatesTest, ManagedCopyNeverChecksAndOneCheckRunsAtATime) {
  auto managed = Ports();
  managed.managed = true;
  Make(std::move(managed));
  EXPECT_FALSE(model_->Current().CheckEnabled());
  model_->StartCheck();
  EXPECT_EQ(checks_, 0);
  EXPECT_EQ(model_->Current().phase, UpdatePhase::kIdle);

  hold_check_ = true;
  Make(Ports());
  model_->StartCheck();
  // The second start is ignored because the first is still checking.
  model_->StartCheck();
  EXPECT_EQ(checks_, 1);
  EXPECT_FALSE(model_->Current().CheckEnabled());
  // A check cancelled while the service answers reports nothing.
  model_->Cancel();
  // Cancel left the strip in checking. This late answer ends the attempt through EndAttempt, which
  // goes idle without a text.
  held_check_(service_client::UpToDate{});
  ASSERT_TRUE(Until([&] { return model_->Current().phase == UpdatePhase::kIdle; }));
  EXPECT_EQ(model_->Current().CheckResultText(), std::nullopt);
}

TEST_F(TrayUpdatesTest, DownloadsVerifiesAndInstallsUnderTheLockWithTheMarker) {
  Make(Ports());
  ToReady();
  // The sequence is idle, checking, downloading at 0, 0.5 and 1.0, verifying, then ready; three
  // distinct progress values make three downloading entries.
  EXPECT_EQ(phases_, (std::vector{UpdatePhase::kIdle, UpdatePhase::kChecking,
                                  UpdatePhase::kDownloading, UpdatePhase::kDownloading,
                                  UpdatePhase::kDownloading, UpdatePhase::kVerifying,
                                  UpdatePhase::kReady}));
  EXPECT_EQ(model_->Current().staged_version, "1.0.6");
  EXPECT_FALSE(model_->Current().CheckEnabled());

  model_->Install();
  // Install sets the phase, the lock and the marker synchronously, but the installer itself starts
  // only on the next executor turn.
  EXPECT_EQ(model_->Current().phase, UpdatePhase::kInstalling);
  EXPECT_TRUE(model_->HoldsScheduleLock());
  EXPECT_TRUE(defaults_->Date(kManualInstallStartedKey));
  executor_.RunDue();
  EXPECT_EQ(started_, 1);
  // Ignored because the phase is installing and nothing is staged, so no second installer is made.
  model_->Install();  // not ready any more
  EXPECT_EQ(installers_, 1);

  // Called on the test thread; the model posts it, so Until runs InstallerDone.
  completion_(true);
  ASSERT_TRUE(Until([&] { return model_->Current().phase == UpdatePhase::kIdle; }));
  EXPECT_FALSE(model_->HoldsScheduleLock());
  EXPECT_FALSE(FdOpen(lock_fd_));
  EXPECT_TRUE(defaults_->Date(kManualInstallStartedKey)) << "a success leaves the marker";
  EXPECT_EQ(model_->Current().error_message, std::nullopt);
  // Runs the posted task holding the finished installer; dropping it releases the update and with
  // it the folder.
  executor_.RunDue();
  EXPECT_FALSE(base::Exists(folder_).value_or(true)) << "the image goes with the installer";
}

TEST_F(TrayUpdatesTest, FailedInstallationRemovesTheMarkerAndSaysSo) {
  Make(Ports());
  ToReady();
  model_->Install();
  completion_(false);
  ASSERT_TRUE(Until([&] { return model_->Current().phase == UpdatePhase::kIdle; }));
  EXPECT_EQ(model_->Current().error_message, update_texts::kInstallFailed);
  EXPECT_FALSE(defaults_->Get(kManualInstallStartedKey));
  EXPECT_FALSE(model_->HoldsScheduleLock());
  EXPECT_TRUE(model_->Current().CheckEnabled());
}

TEST_F(TrayUpdatesTest, RefusedLockDropsTheStagedUpdate) {
  struct Case {
    const char* name;
    updates::LockResult::Kind kind;
    bool blocks;
  };
  // The third case acquires the lock, but blocks_tray_opening makes the model close it, so it is
  // refused like the others.
  const Case cases[] = {
      {"busy", updates::LockResult::Kind::kBusy, false},
      {"unsafe", updates::LockResult::Kind::kUnsafe, false},
      {"a transaction keeps the tray out", updates::LockResult::Kind::kAcquired, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lock_kind_ = c.kind;
    blocks_ = c.blocks;
    Make(Ports());
    ToReady();
    const std::string folder = folder_;
    model_->Install();
    EXPECT_EQ(model_->Current().phase, UpdatePhase::kIdle);
    // The in-app answer leaves no stored result, so CheckResultText falls through to the error
    // text.
    EXPECT_EQ(model_->Current().CheckResultText(), std::string(update_texts::kAutomaticInProgress));
    EXPECT_TRUE(model_->Current().CheckEnabled());
    EXPECT_EQ(installers_, 0);
    EXPECT_FALSE(defaults_->Get(kManualInstallStartedKey));
    // Dropping staged_ released the last owner of the image, so its folder is gone.
    EXPECT_FALSE(base::Exists(folder).value_or(true));
    if (c.blocks) {
      EXPECT_FALSE(FdOpen(lock_fd_)) << "a blocking transaction closes the lock at once";
    }
  }
}

TEST_F(TrayUpdatesTest, WithoutBackgroundUpdatesNoLockOrMarker) {
  Make(Ports(/*background=*/false));
  ToReady();
  model_->Install();
  EXPECT_EQ(model_->Current().phase, UpdatePhase::kInstalling);
  // Without the defaults port, Install never asks for the lock.
  EXPECT_EQ(lock_attempts_, 0);
  EXPECT_FALSE(defaults_->Get(kManualInstallStartedKey));
  completion_(false);
  ASSERT_TRUE(Until([&] { return model_->Current().phase == UpdatePhase::kIdle; }));
  EXPECT_EQ(model_->Current().error_message, update_texts::kInstallFailed);
}

TEST_F(TrayUpdatesTest, InstallerThatCannotBeMadeReleasesEverything) {
  installer_ok_ = false;
  Make(Ports());
  ToReady();
  model_->Install();
  EXPECT_EQ(model_->Current().phase, UpdatePhase::kIdle);
  EXPECT_EQ(model_->Current().error_message, update_texts::kInstallerFailed);
  EXPECT_FALSE(model_->HoldsScheduleLock());
  EXPECT_FALSE(defaults_->Get(kManualInstallStartedKey));
}

TEST_F(TrayUpdatesTest, CancelOrFailureWhileDownloading) {
  // Cancel: back to idle with no text; the download ends at its checkpoint.
  hold_prepare_ = true;
  answer_ = service_client::InAppUpdateAvailable{Asset()};
  Make(Ports());
  model_->StartCheck();
  // prepare has reported its fractions and now waits, so the strip is downloading while the worker
  // is blocked.
  ASSERT_TRUE(Until([&] { return model_->Current().phase == UpdatePhase::kDownloading; }));
  // Cancel ends ctx. prepare notices within one 5 ms poll, and its cancelled result brings the
  // strip to idle without a text.
  model_->Cancel();
  ASSERT_TRUE(Until([&] { return model_->Current().phase == UpdatePhase::kIdle; }));
  EXPECT_EQ(model_->Current().CheckResultText(), std::nullopt);
  EXPECT_TRUE(model_->Current().CheckEnabled());

  // Cancel once ready: the staged image goes at once.
  Release();
  Make(Ports());
  ToReady();
  // With no attempt running, Cancel goes idle and drops the image at once, with no executor work.
  model_->Cancel();
  EXPECT_EQ(model_->Current().phase, UpdatePhase::kIdle);
  EXPECT_FALSE(base::Exists(folder_).value_or(true));

  // A refused image.
  prepare_ok_ = false;
  Make(Ports());
  model_->StartCheck();
  // prepare fails after verifying, so Prepared ends the attempt with the download-failed text.
  ASSERT_TRUE(Until([&] {
    return model_->Current().phase == UpdatePhase::kIdle && model_->Current().error_message;
  }));
  EXPECT_EQ(model_->Current().error_message, update_texts::kDownloadFailed);
}

TEST_F(TrayUpdatesTest, WillTerminateEndsTheDownloadAndRemovesTheImage) {
  Make(Ports());
  ToReady();
  // Notifies the observer that the constructor registered, which runs WillTerminate.
  updates::TerminationObservers::NotifyWillTerminate();
  // The phase stays ready while the image and staged_version go, and Install then refuses because
  // nothing is staged.
  EXPECT_EQ(model_->Current().phase, UpdatePhase::kReady);
  EXPECT_FALSE(base::Exists(folder_).value_or(true));
  EXPECT_EQ(model_->Current().staged_version, std::nullopt);
  model_->Install();
  EXPECT_EQ(installers_, 0);
}

}  // namespace
}  // namespace parvel::app::screens
