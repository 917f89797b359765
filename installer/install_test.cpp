/*
 * Exercises InstallDisk identity, Installer::InstallParvel and RepairRunningInstallerUpdate
 * against the InstallerFixture's fake disk images, app folders and update workspace. Each test
 * builds a target state, installs from an attached image, and checks several things: the result
 * value or error case, how often the confirmation callback ran, the target's version, and that no
 * staging folder is left in Applications. Table tests clear the workspace or the target before
 * each case, so cases never see each other's files. The legacy tests cover committed journals and
 * are skipped under the superuser.
 */
#include "installer/install.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "installer/litter.h"
#include "installer/test_fixture.h"
#include "internal/base/unique_fd.h"
#include "update-transaction/transaction.h"

namespace parvel::installer {
namespace {

using testing::InstallerFixture;
namespace fs = std::filesystem;

// asked_ counts confirmation calls across every Install call of one test, so expectations on it
// are cumulative.
class InstallParvelTest : public InstallerFixture {
 public:
  // InstallParvel, counting the confirmations.
  base::Result<bool> Install(const InstallDisk& disk, bool answer = true) {
    // The callback captures answer and asked_ by reference.
    return MakeInstaller().InstallParvel(disk, target_, [&] {
      ++asked_;
      return answer;
    });
  }
  // Creates the update workspace for the owner only; the Chmod repeats the mode so an existing
  // folder also ends up 0700.
  void MakeRoot() {
    ASSERT_TRUE(base::MakeDirs(places_.root, 0700));
    ASSERT_TRUE(base::Chmod(places_.root, 0700));
  }
  // Writes an update journal named transaction.json into folder, which is either the workspace
  // itself or a channel folder below it, with owner-only modes on both the folder and the file.
  void PutJournal(const std::string& folder, const std::string& json) {
    ASSERT_TRUE(base::MakeDirs(folder, 0700));
    ASSERT_TRUE(base::Chmod(folder, 0700));
    ASSERT_TRUE(base::WriteFileAtomic(folder + "/transaction.json", json, {.mode = 0600}));
  }
  // Staging folders beside the target share kStagingFolderPrefix; any entry left over means a run
  // did not clean up.
  void ExpectNoLitter() {
    EXPECT_EQ(Entries(home_ + "/Applications", kStagingFolderPrefix),
              std::vector<std::string>{});
  }

  int asked_ = 0;
};

TEST_F(InstallParvelTest, DiskIdentityFollowsTheMountedImage) {
  const InstallDisk disk = AttachImage();
  EXPECT_EQ(disk.mount, mount_);
  EXPECT_TRUE(disk.image.starts_with("/"));
  // Only the mount point itself names the image.
  EXPECT_FALSE(InstallDisk::At(*images_, mount_ + "/Payload"));
  EXPECT_FALSE(InstallDisk::At(*images_, tmp_));
  // A volume no layer gives is none; a loop device is the desktop's, named
  // but left for the user to eject.
  images_->device_prefix = "/dev/disk";
  // A device starting with /dev/disk matches none of the prefixes IsImageDevice accepts, so At
  // finds nothing.
  EXPECT_FALSE(InstallDisk::At(*images_, mount_));
  images_->device_prefix = "/dev/loop";
  auto on_loop = InstallDisk::At(*images_, mount_);
  ASSERT_TRUE(on_loop);
  // On a loop device, Eject refuses before any detach, so the detach count stays zero.
  EXPECT_FALSE(on_loop->Eject(*images_));
  EXPECT_EQ(images_->detaches, 0);
  images_->device_prefix.clear();

  // Mounted again: another file-system id, and nothing is detached.
  ASSERT_TRUE(images_->Detach(base::Context::Background(), mount_, false));
  ASSERT_TRUE(images_->Attach(base::Context::Background(), disk.image, mount_));
  auto again = InstallDisk::At(*images_, mount_);
  ASSERT_TRUE(again);
  // The remount gets another filesystem id, so the old value compares unequal even though mount,
  // device and image may all match.
  EXPECT_NE(*again, disk);
  const int detaches = images_->detaches;
  // The stale value fails the At(...) != *this check inside Eject, so nothing is detached.
  EXPECT_FALSE(disk.Eject(*images_));
  EXPECT_EQ(images_->detaches, detaches);
  // The current value does detach, and afterwards the folder names no image at all.
  EXPECT_TRUE(again->Eject(*images_));
  EXPECT_FALSE(InstallDisk::At(*images_, mount_));
}

TEST_F(InstallParvelTest, FreshInstallWithoutWorkspaceTakesNoLockAndAsksNothing) {
  const InstallDisk disk = AttachImage();
  auto installed = Install(disk);
  ASSERT_TRUE(installed) << installed.error().Text();
  EXPECT_TRUE(*installed);
  // With no existing app there is nothing to replace, so the callback never runs.
  EXPECT_EQ(asked_, 0);
  EXPECT_EQ(VersionAt(target_), "1.0.6");
  EXPECT_TRUE(app::updates::VerifyParvel(*signing_, target_));
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/Applications").c_str(), &st), 0);
  // A missing Applications folder is created with mode 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // No workspace existed before the run and none is created, since no lock is taken without one.
  EXPECT_FALSE(fs::exists(places_.root));
  ExpectNoLitter();
}

TEST_F(InstallParvelTest, ReplacesAGenuineAppOnlyWhenConfirmed) {
  MakeApp(target_, "1.0.5");
  MakeRoot();
  const InstallDisk disk = AttachImage();
  auto declined = Install(disk, false);
  ASSERT_TRUE(declined) << declined.error().Text();
  EXPECT_FALSE(*declined);
  // Declining is a successful result holding false, not an error, and the 1.0.5 app stays.
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(VersionAt(target_), "1.0.5");
  ExpectNoLitter();

  auto replaced = Install(disk, true);
  ASSERT_TRUE(replaced) << replaced.error().Text();
  EXPECT_TRUE(*replaced);
  // One question per run, so the count reaches 2 after the second run.
  EXPECT_EQ(asked_, 2);
  EXPECT_EQ(VersionAt(target_), "1.0.6");
  ExpectNoLitter();
  struct stat st {};
  // The lock file stays in the workspace with mode 0600 after the run.
  ASSERT_EQ(::lstat((places_.root + "/Schedule.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The lock was let go.
  auto lock = LockInstallerUpdateState(places_.root);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->has_value());
}

// Each case leaves something at the target that is not a genuine app. The install must fail with
// ErrConflict before the confirmation is asked and must leave no staging folder.
TEST_F(InstallParvelTest, RefusesWhatIsNotAGenuineAppBeforeAsking) {
  struct Case {
    const char* name;
    std::function<void(InstallParvelTest&)> make;
    const base::Error& error;
  };
  const Case cases[] = {
      {"changed app",
       [](InstallParvelTest& t) {
         t.MakeApp(t.target_, "1.0.5");
         // Replacing the main executable of an otherwise genuine 1.0.5 app turns it into a
         // conflict.
         Write(t.target_ + "/Contents/MacOS/Parvel", "#!/bin/sh\necho changed\n", 0755);
       },
       ErrConflict},
      {"link to a genuine app",
       [](InstallParvelTest& t) {
         t.MakeApp(t.tmp_ + "/elsewhere.app", "1.0.5");
         ASSERT_TRUE(base::MakeDirs(t.home_ + "/Applications", 0755));
         // A link at the target pointing to a genuine app elsewhere is refused rather than
         // followed.
         ASSERT_EQ(::symlink((t.tmp_ + "/elsewhere.app").c_str(), t.target_.c_str()), 0);
       },
       ErrConflict},
      {"plain file", [](InstallParvelTest& t) { Write(t.target_, "not an app"); }, ErrConflict},
  };
  const InstallDisk disk = AttachImage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)RemoveTree(target_);
    // The target was removed just above, so each case builds on an empty path.
    c.make(*this);
    auto result = Install(disk);
    ASSERT_FALSE(result);
    EXPECT_TRUE(base::Is(result.error(), c.error)) << result.error().Text();
    EXPECT_EQ(asked_, 0);
    ExpectNoLitter();
  }
}

TEST_F(InstallParvelTest, RefusesAPayloadThatIsNotGenuine) {
  // Adding an unsealed file to the payload before the image is built makes the source fail as
  // ErrSource, before Applications is even created.
  const InstallDisk disk = AttachImage("1.0.6", [](const std::string& src) {
    Write(src + "/Payload/" + kApp + "/Contents/Resources/extra", "unsealed");
  });
  auto result = Install(disk);
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), ErrSource));
  EXPECT_FALSE(fs::exists(home_ + "/Applications"));
}

// Each case makes the update workspace unusable for locking. Every case must end with
// ErrUpdateInProgress, no question asked, and the 1.0.5 app untouched.
TEST_F(InstallParvelTest, UpdateLockRefusesUnsafeOrBusyWorkspaces) {
  MakeApp(target_, "1.0.5");
  const InstallDisk disk = AttachImage();
  struct Case {
    const char* name;
    std::function<void(InstallParvelTest&)> make;
  };
  // holder lives outside the table so the lock taken in the first case stays held through that
  // case's Install call; it is reset before each case.
  base::UniqueFd holder;
  const Case cases[] = {
      {"held by an update",
       [&](InstallParvelTest& t) {
         t.MakeRoot();
         holder = base::UniqueFd(::open((t.places_.root + "/Schedule.lock").c_str(),
                                        O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         // A non-blocking exclusive flock on Schedule.lock stands in for a running update holding
         // it.
         ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
       }},
      {"workspace 0755",
       [](InstallParvelTest& t) {
         t.MakeRoot();
         // A workspace readable by others is refused the same way as a busy one.
         ASSERT_TRUE(base::Chmod(t.places_.root, 0755));
       }},
      {"workspace a link",
       [](InstallParvelTest& t) {
         ASSERT_TRUE(base::MakeDirs(t.tmp_ + "/real-root", 0700));
         // The parent is created first so the symlink can take the workspace's own name.
         ASSERT_TRUE(base::MakeDirs(base::ParentDir(t.places_.root), 0700));
         ASSERT_EQ(::symlink((t.tmp_ + "/real-root").c_str(), t.places_.root.c_str()), 0);
       }},
      {"lock file with a second link",
       [](InstallParvelTest& t) {
         t.MakeRoot();
         Write(t.places_.root + "/Schedule.lock", "", 0600);
         // A second hard link gives Schedule.lock a link count of two.
         ASSERT_EQ(::link((t.places_.root + "/Schedule.lock").c_str(),
                          (t.places_.root + "/other").c_str()),
                   0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)RemoveTree(places_.root);
    holder.reset();
    c.make(*this);
    auto result = Install(disk);
    ASSERT_FALSE(result);
    EXPECT_TRUE(base::Is(result.error(), ErrUpdateInProgress)) << result.error().Text();
    EXPECT_EQ(asked_, 0);
    EXPECT_EQ(VersionAt(target_), "1.0.5");
  }
}

TEST_F(InstallParvelTest, JournalsBlockANewInstallUnlessStagedWithoutOffer) {
  const InstallDisk disk = AttachImage();
  const std::string staged =
      R"({"format":1,"phase":"staged","from":"1.0.5|a","to":"1.0.6|b","targetVersion":"1.0.6"})";
  // Cuts the closing brace off staged and appends a trayOffer field holding an upper-case UUID
  // text.
  const std::string accepted = staged.substr(0, staged.size() - 1) +
                               R"(,"trayOffer":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"})";
  const std::string committed =
      R"({"format":1,"phase":"committed","from":"1.0.5|a","to":"1.0.6|b"})";
  struct Case {
    const char* name;
    const char* folder;  // below the workspace; "" for the workspace itself
    std::string journal;
    bool installs;
  };
  // Only a staged journal without an offer, in a channel folder, lets a new install proceed. An
  // offer, a committed phase, unparsable text, or a journal in the workspace root each block the
  // install with ErrUpdateRecoveryRequired.
  const Case cases[] = {
      {"staged without offer in dev", "dev", staged, true},
      {"staged with accepted offer in dev", "dev", accepted, false},
      {"committed in uat", "uat", committed, false},
      {"unreadable in dev", "dev", "{", false},
      {"staged in the workspace itself", "", staged, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)RemoveTree(places_.root);
    (void)RemoveTree(target_);
    MakeRoot();
    // An empty folder name puts the journal in the workspace itself.
    PutJournal(*c.folder ? places_.root + "/" + c.folder : places_.root, c.journal);
    auto result = Install(disk);
    if (c.installs) {
      ASSERT_TRUE(result) << result.error().Text();
      EXPECT_EQ(VersionAt(target_), "1.0.6");
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(base::Is(result.error(), ErrUpdateRecoveryRequired)) << result.error().Text();
      EXPECT_FALSE(fs::exists(target_));
    }
    EXPECT_EQ(asked_, 0);
    ExpectNoLitter();
  }
}

TEST_F(InstallParvelTest, ChangesDuringTheCopyLeaveTheTargetAsItWas) {
  const InstallDisk disk = AttachImage();
  // The second look at the image comes after the copy.
  images_->on_list = [&](int call) {
    // The hook gets the fake's List call count and acts only on the second call, which the comment
    // above places after the copy.
    if (call != 2) return;
    ASSERT_TRUE(images_->Detach(base::Context::Background(), mount_, false));
    // The remount gives the image a new filesystem id, so the second look no longer matches disk
    // and the install fails as ErrSource.
    ASSERT_TRUE(images_->Attach(base::Context::Background(), disk.image, mount_));
  };
  auto remounted = Install(disk);
  ASSERT_FALSE(remounted);
  EXPECT_TRUE(base::Is(remounted.error(), ErrSource)) << remounted.error().Text();
  EXPECT_FALSE(fs::exists(target_));
  ExpectNoLitter();

  const InstallDisk now = *InstallDisk::At(*images_, mount_);
  // The call count is reset so the next hook fires on this install's own second List.
  images_->lists = 0;
  images_->on_list = [&](int call) {
    // A file appearing at the target during the copy is left as found, and the run fails as
    // ErrToolFailed.
    if (call == 2) Write(target_ + "/Contents/Info.plist", "appeared");
  };
  auto appeared = Install(now);
  ASSERT_FALSE(appeared);
  EXPECT_TRUE(base::Is(appeared.error(), ErrToolFailed)) << appeared.error().Text();
  EXPECT_EQ(Read(target_ + "/Contents/Info.plist"), "appeared");
  ExpectNoLitter();
}

TEST_F(InstallParvelTest, ACopyPastItsLimitFailsAsATool) {
  const InstallDisk disk = AttachImage();
  Installer installer = MakeInstaller();
  // A limit of 1 ns has passed before any copy can finish, so the run fails as a tool error with
  // neither a target nor a staging folder left.
  installer.SetCopyLimit(std::chrono::nanoseconds(1));
  auto result = installer.InstallParvel(disk, target_, [] { return true; });
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), ErrToolFailed)) << result.error().Text();
  EXPECT_FALSE(fs::exists(target_));
  ExpectNoLitter();
}

// The workspace, even with a switching journal, belongs only to the default target. Installing
// elsewhere ignores it and creates no lock file.
TEST_F(InstallParvelTest, AnotherTargetHasNoWorkspace) {
  MakeRoot();
  PutJournal(places_.root, R"({"format":1,"phase":"switching","from":"a","to":"b"})");
  const InstallDisk disk = AttachImage();
  const std::string other = tmp_ + "/Other/" + kApp;
  ASSERT_TRUE(base::MakeDirs(tmp_ + "/Other", 0755));
  auto result = MakeInstaller().InstallParvel(disk, other, [] { return true; });
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(VersionAt(other), "1.0.6");
  EXPECT_FALSE(fs::exists(places_.root + "/Schedule.lock"));
}

// --- Committed updates of the legacy layout (the transaction refuses the
// superuser).

class LegacyInstallTest : public InstallParvelTest {
 public:
  void SetUp() override {
    // The skip comes before the fixture's SetUp, so a skipped test builds nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "the update transaction refuses the superuser";
    InstallParvelTest::SetUp();
  }
  // 1.0.6 installed from a committed {1.0.5 -> 1.0.6} journal, 1.0.5 as
  // the candidate and 1.0.4 as the previous app.
  void CommittedLegacy(bool production = false) {
    MakeApp(target_, "1.0.6", !production);
    MakeRoot();
    MakeApp(places_.root + "/Candidate.app", "1.0.5");
    MakeApp(places_.root + "/Previous.app", "1.0.4");
    // from and to are the build ids of the candidate and the installed app, read back with
    // BuildOf, so the journal describes the files just made.
    PutJournal(places_.root, R"({"format":1,"phase":"committed","from":")" +
                                 BuildOf(places_.root + "/Candidate.app") + R"(","to":")" +
                                 BuildOf(target_) + R"("})");
  }
  // A finished update removes the journal, moves the 1.0.5 candidate into Previous.app, and
  // archives the old 1.0.4 previous app exactly once under Legacy Archive.
  void ExpectFinished() {
    EXPECT_FALSE(fs::exists(places_.root + "/transaction.json"));
    EXPECT_EQ(VersionAt(places_.root + "/Previous.app"), "1.0.5");
    auto archived = Entries(places_.root + "/Legacy Archive", "Previous.app.");
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(VersionAt(places_.root + "/Legacy Archive/" + archived[0]), "1.0.4");
  }
};

TEST_F(LegacyInstallTest, AReplacementFinishesACommittedUpdateOfTheSameChannel) {
  CommittedLegacy();
  const InstallDisk disk = AttachImage("1.0.7");
  // The 1.0.7 install first finishes the committed update, then replaces the app.
  auto result = Install(disk);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_TRUE(*result);
  ExpectFinished();
  EXPECT_EQ(VersionAt(target_), "1.0.7");
}

TEST_F(LegacyInstallTest, AProductionAppCannotFinishIt) {
  CommittedLegacy(/*production=*/true);
  const InstallDisk disk = AttachImage("1.0.7");
  auto result = Install(disk);
  // With a production app, the committed update is left as it is: the journal stays and the app
  // keeps 1.0.6.
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), ErrUpdateRecoveryRequired)) << result.error().Text();
  EXPECT_TRUE(fs::exists(places_.root + "/transaction.json"));
  EXPECT_EQ(VersionAt(target_), "1.0.6");
}

TEST_F(LegacyInstallTest, RepairFinishesOnlyACommittedLegacyJournalAndTouchesNoApp) {
  MakeApp(target_, "1.0.6");
  MakeRoot();
  const InstallDisk disk = AttachImage("1.0.7");
  // A committed journal in a channel folder is not the legacy layout, so the repair below reports
  // kUnavailable and takes no lock.
  PutJournal(places_.root + "/dev", R"({"format":1,"phase":"committed","from":"a","to":"b"})");
  int asked = 0;
  // Each callback made by confirm adds to the shared asked through a reference.
  auto confirm = [&](bool answer) {
    return [&asked, answer] {
      ++asked;
      return answer;
    };
  };
  auto none = MakeInstaller().RepairRunningInstallerUpdate(disk, target_, confirm(true));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, InstallerRepairResult::kUnavailable);
  EXPECT_FALSE(fs::exists(places_.root + "/Schedule.lock"));
  ASSERT_TRUE(RemoveTree(places_.root));
  (void)RemoveTree(target_);

  CommittedLegacy();
  auto canceled = MakeInstaller().RepairRunningInstallerUpdate(disk, target_, confirm(false));
  ASSERT_TRUE(canceled) << canceled.error().Text();
  // Declining keeps the journal and reports kCanceled rather than an error.
  EXPECT_EQ(*canceled, InstallerRepairResult::kCanceled);
  EXPECT_TRUE(fs::exists(places_.root + "/transaction.json"));

  auto repaired = MakeInstaller().RepairRunningInstallerUpdate(disk, target_, confirm(true));
  ASSERT_TRUE(repaired) << repaired.error().Text();
  EXPECT_EQ(*repaired, InstallerRepairResult::kRepaired);
  // Two questions, from the canceled and the repaired runs; the kUnavailable run asked nothing.
  EXPECT_EQ(asked, 2);
  ExpectFinished();
  // Repair changes only the workspace: the installed app stays 1.0.6 and the image stays attached.
  EXPECT_EQ(VersionAt(target_), "1.0.6");
  EXPECT_TRUE(InstallDisk::At(*images_, mount_));
}

}  // namespace
}  // namespace parvel::installer
