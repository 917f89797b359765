/*
 * Tests the installer's entry point together with its operand parsing, alert texts and UUID check.
 * The free tests run tables through ParseUnsignedOperand, ParseSignedOperand, AlertText and
 * IsUuidText. EntryTest wires an EntryEnvironment to recording fakes: RecordingAlerts answers
 * dialogs, DeclaredProcesses reports the listed executables as this user's processes, and
 * start_copy and open_app only record what they are given. Each test attaches a release image,
 * points env_.executable at a launcher or at a temporary copy, calls Run, and checks which alerts
 * appeared, what the copy would be started with, the installed version, whether the image is still
 * attached and whether the copy folder was removed.
 */
#include "installer/entry.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/updates/update_temp_dir.h"
#include "installer/install_error.h"
#include "internal/updates/release_feed.h"
#include "installer/litter.h"
#include "installer/test_fixture.h"

namespace parvel::installer {
namespace {

// Copy folders are named kCopyFolderPrefix followed by this text, so the entry code finds a
// well-formed UUID in the name unless a case removes it on purpose.
constexpr char kUuidForTest[] = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// Every row gives the expected result of both parsers. "-0" is 0 for both because "-" is allowed
// with 0 alone, "-1" fails as unsigned but passes as signed, and "2147483648" fits in 64 bits but
// is one past INT32_MAX.
TEST(OperandsTest, ParseAsTheCopyAcceptsThem) {
  struct Case {
    const char* text;
    std::optional<uint64_t> as_unsigned;
    std::optional<int32_t> as_signed;
  };
  const Case cases[] = {
      {"7", 7, 7},
      {"+7", 7, 7},
      {"-0", 0, 0},
      {"-1", std::nullopt, -1},
      {"-3", std::nullopt, -3},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {" 7", std::nullopt, std::nullopt},
      {"7 ", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", 2147483648u, std::nullopt},
      {"-2147483648", std::nullopt, INT32_MIN},
  };
  for (const Case& c : cases) {
    // Names the failing text in the output, since one loop covers every row.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseUnsignedOperand(c.text), c.as_unsigned);
    EXPECT_EQ(ParseSignedOperand(c.text), c.as_signed);
  }
}

// A wrapped ErrUpdateInProgress still maps to its own text, and an error with no InstallError case
// gets the ErrToolFailed text.
TEST(InstallErrorTest, EachCaseHasItsTextAndOthersReadAsToolFailed) {
  // The mount hint embeds kPlatformArch in the image's file name, so the expected text is built
  // from the same constant.
  EXPECT_EQ(AlertText(ErrSource),
            "Open Install Parvel directly from the mounted Parvel disk image. To mount the image "
            "you downloaded, run this command, then open Install Parvel in ~/ParvelDisk:\n\n"
            "mkdir -p ~/ParvelDisk && squashfuse ~/Downloads/Parvel-<version>-" +
                std::string(updates::kPlatformArch) + ".dmg ~/ParvelDisk");
  EXPECT_EQ(AlertText(ErrConflict),
            "Parvel couldn't safely replace the app already in Applications. Close Parvel and "
            "check that the existing app is a genuine copy of Parvel.");
  EXPECT_EQ(AlertText(base::Wrap(ErrUpdateInProgress, "lock")),
            "A background update is in progress. Wait for it to finish, then try again.");
  EXPECT_EQ(AlertText(ErrUpdateRecoveryRequired),
            "An unfinished or unverified background update is protecting the installed app. "
            "Open Parvel to complete recovery, then try again. If recovery cannot finish, "
            "contact support.");
  EXPECT_EQ(AlertText(ErrToolFailed),
            "Check that you have permission to install apps in Applications, then try again.");
  EXPECT_EQ(AlertText(base::Error("mkdir: permission denied")), AlertText(ErrToolFailed));
}

TEST(UuidTextTest, AcceptsOnlyTheHyphenatedForm) {
  EXPECT_TRUE(IsUuidText("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
  EXPECT_TRUE(IsUuidText("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
  EXPECT_FALSE(IsUuidText("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", /*upper_only=*/true));
  // This string has the same length as a valid one but its hyphens sit in the wrong places, so
  // hyphen positions are checked and not only the overall shape.
  EXPECT_FALSE(IsUuidText("0F1E2D3C4B5A-6978-8796-A5B4C3D2E1F0-"));
  EXPECT_FALSE(IsUuidText("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1FG"));
  EXPECT_FALSE(IsUuidText("not-a-uuid"));
}

}  // namespace
}  // namespace parvel::installer

namespace parvel::installer {
namespace {

using testing::InstallerFixture;
namespace fs = std::filesystem;

// One recorded dialog; the defaulted == lets a test compare the whole sequence of dialogs at once.
struct Shown {
  std::string title, text;
  std::vector<std::string> buttons;
  bool operator==(const Shown&) const = default;
};

// Alerts answered with the first button unless told otherwise.
class RecordingAlerts final : public Alerts {
 public:
  // Counts calls, so a test can require that the process came to the foreground exactly once, or
  // never when nothing is shown.
  void BecomeForeground() override { ++foreground; }
  bool Dialog(std::string_view title, std::string_view text,
              const std::vector<std::string>& buttons) override {
    shown.push_back({std::string(title), std::string(text), buttons});
    // Each entry in answers stands for one dialog answered with first_next; once answers is empty,
    // every dialog gets true. With answers {false} and first_next false, the first dialog declines
    // and any later one accepts.
    return answers.empty() ? true : (answers.erase(answers.begin()), first_next);
  }
  int foreground = 0;
  std::vector<Shown> shown;
  std::vector<bool> answers;
  bool first_next = true;
};

// The processes a test declares, each run by this user.
class DeclaredProcesses final : public platform::Processes {
 public:
  uint64_t Identity(int64_t, std::string_view) override { return 0; }
  bool Alive(int64_t, uint64_t) override { return false; }
  // Pids are 100 plus the index into executables, so two executables list as {100, 101}. The first
  // empty_lists calls list nothing, which makes an app appear only after the first look.
  base::Result<std::vector<int64_t>> List() override {
    std::vector<int64_t> pids;
    if (empty_lists > 0) {
      --empty_lists;
      return pids;
    }
    for (size_t i = 0; i < executables.size(); ++i) pids.push_back(100 + static_cast<int64_t>(i));
    return pids;
  }
  // A pid outside the declared range fails as ErrProcessGone; otherwise the held process carries
  // the full record, executable included.
  base::Result<std::unique_ptr<platform::HeldProcess>> Hold(int64_t pid) override {
    auto record = Record(pid);
    if (!record) return base::Fail(platform::ErrProcessGone);
    return std::unique_ptr<platform::HeldProcess>(std::make_unique<Held>(pid, *record));
  }
  // As the real one, the record read without holding names no executable.
  std::optional<platform::ProcessRecord> Read(int64_t pid) override {
    auto record = Record(pid);
    // Only a held process reveals the executable, so code that decides by executable has to hold
    // the process first.
    if (record) record->executable.clear();
    return record;
  }
  std::vector<std::string> executables;
  int empty_lists = 0;  // the first lists show no process

 private:
  class Held final : public platform::HeldProcess {
   public:
    // A held process never exits, and signalling it succeeds without effect.
    Held(int64_t pid, platform::ProcessRecord record) : pid_(pid), record_(std::move(record)) {}
    int64_t Pid() const override { return pid_; }
    const platform::ProcessRecord& Record() const override { return record_; }
    bool Exited() override { return false; }
    base::Status Signal(int) override { return base::Ok(); }
    platform::IpcPeer Peer() const override { return {}; }

   private:
    int64_t pid_;
    platform::ProcessRecord record_;
  };
  std::optional<platform::ProcessRecord> Record(int64_t pid) const {
    // Maps a pid back to its index, so 101 gives executables[1]. A pid below 100 wraps to a huge
    // size_t and fails the bound check below.
    const size_t i = static_cast<size_t>(pid - 100);
    if (i >= executables.size()) return std::nullopt;
    // Every declared process belongs to the effective user running the test.
    return platform::ProcessRecord{::geteuid(), 1, executables[i]};
  }
};

class EntryTest : public InstallerFixture {
 public:
  // Copy folders are expected in temp_, taken to be the folder UpdateTempDir returns under the
  // fixture's home.
  void SetUp() override {
    InstallerFixture::SetUp();
    temp_ = home_ + "/.cache/parvel/tmp";
    env_.alerts = &alerts_;
    env_.images = images_.get();
    env_.signing = signing_.get();
    env_.processes = &processes_;
    env_.places = places_;
    env_.temp_dir = [] { return app::updates::UpdateTempDir(); };
    // The executable and its operands go into one flat vector: started_[0] is the copy's
    // executable and the rest are the five operands that a second Run replays as the copy.
    env_.start_copy = [&](const std::string& executable, const std::vector<std::string>& operands) {
      started_.push_back(executable);
      started_.insert(started_.end(), operands.begin(), operands.end());
      return base::Status(base::Ok());
    };
    env_.open_app = [&](const std::string& app) { opened_.push_back(app); };
    // Shortens the copy's probing for the launcher to end, so the copy runs do not wait 50 ms per
    // probe.
    env_.probe_interval = std::chrono::milliseconds(1);
  }

  // An installer bundle at path, its executable's path.
  static std::string Installer(const std::string& bundle) {
    // The smallest bundle the tests need: an Info.plist and an executable script.
    Write(bundle + "/Contents/Info.plist", "<plist/>");
    Write(bundle + "/Contents/MacOS/ParvelDiskInstaller", "#!/bin/sh\n", 0755);
    return bundle + "/Contents/MacOS/ParvelDiskInstaller";
  }
  // An image with the installer at its top and the payload.
  InstallDisk AttachRelease() {
    // The installer sits at the top of the image's source tree, which is where the launcher has to
    // be opened from.
    return AttachImage("1.0.6", [](const std::string& src) { Installer(src + "/Install Parvel.app"); });
  }
  // A temporary copy's folder (name after the prefix) with the installer.
  std::string CopyAt(const std::string& folder) {
    return Installer(folder + "/Install Parvel.app");
  }
  void Run(std::vector<std::string> argv) {
    // argv[0] is always the executable, so an empty operand list runs the launcher and five
    // operands run the copy.
    argv.insert(argv.begin(), env_.executable);
    RunInstaller(argv, env_);
  }

  RecordingAlerts alerts_;
  DeclaredProcesses processes_;
  EntryEnvironment env_;
  std::string temp_;
  std::vector<std::string> started_, opened_;
};

// The same bundle, once outside the image and once inside its Payload, must get the source alert,
// start no copy and leave no copy folder behind.
TEST_F(EntryTest, TheLauncherRunsOnlyFromTheTopOfTheImage) {
  const InstallDisk disk = AttachRelease();
  for (const std::string& executable :
       {Installer(tmp_ + "/Downloads/Install Parvel.app"),
        mount_ + "/Payload/Install Parvel.app/Contents/MacOS/ParvelDiskInstaller"}) {
    SCOPED_TRACE(executable);
    // Clears the previous iteration's alert, so each iteration expects exactly one.
    alerts_.shown.clear();
    env_.executable = executable;
    Run({});
    EXPECT_EQ(alerts_.shown, (std::vector<Shown>{{"Couldn't start Parvel installation",
                                                  std::string(Message(InstallError::kSource)),
                                                  {"OK"}}}));
    EXPECT_TRUE(started_.empty());
    EXPECT_EQ(Entries(temp_, kCopyFolderPrefix), std::vector<std::string>{});
  }
}

TEST_F(EntryTest, LauncherAndCopyInstallEjectAndOpen) {
  const InstallDisk disk = AttachRelease();
  env_.executable = mount_ + "/Install Parvel.app/Contents/MacOS/ParvelDiskInstaller";
  // The launcher shows nothing, makes exactly one copy folder and starts the copy inside it.
  Run({});
  EXPECT_TRUE(alerts_.shown.empty());
  auto folders = Entries(temp_, kCopyFolderPrefix);
  ASSERT_EQ(folders.size(), 1u);
  const std::string copy = temp_ + "/" + folders[0] + "/Install Parvel.app";
  // Operand order: mount point, device, image path, file system id, then the launcher's pid.
  EXPECT_EQ(started_,
            (std::vector<std::string>{copy + "/Contents/MacOS/ParvelDiskInstaller", disk.mount,
                                      disk.device, disk.image, std::to_string(disk.filesystem),
                                      std::to_string(::getpid())}));
  ASSERT_TRUE(HoldFolder(temp_ + "/" + folders[0])) << "the copy must be able to hold it";

  env_.executable = started_[0];
  // Runs as the copy with exactly the operands the launcher passed.
  Run(std::vector<std::string>(started_.begin() + 1, started_.end()));
  EXPECT_EQ(alerts_.shown,
            (std::vector<Shown>{{"Parvel is installed",
                                 "The installation disk was ejected. Your downloaded disk image "
                                 "was kept.",
                                 {"Open Parvel", "Done"}}}));
  EXPECT_EQ(alerts_.foreground, 1);
  EXPECT_EQ(VersionAt(target_), "1.0.6");
  EXPECT_EQ(opened_, std::vector<std::string>{target_});
  // After the install the image is gone from its mount and the copy has removed its own folder.
  EXPECT_FALSE(InstallDisk::At(*images_, mount_));
  EXPECT_EQ(Entries(temp_, kCopyFolderPrefix), std::vector<std::string>{});
}

TEST_F(EntryTest, AnImageMountedAgainIsLeftAttached) {
  const InstallDisk disk = AttachRelease();
  ASSERT_TRUE(app::updates::UpdateTempDir());
  const std::string folder = temp_ + "/" + std::string(kCopyFolderPrefix) + kUuidForTest;
  env_.executable = CopyAt(folder);
  // Restarts the hook's call count, so the third listing inside this run is the one intercepted.
  images_->lists = 0;
  images_->on_list = [&](int call) {
    if (call != 3) return;  // the look before the eject, after two by the install
    // Detaching and attaching the same image again puts a fresh attachment at the same mount
    // point, and the copy then has to leave it attached and say so.
    ASSERT_TRUE(images_->Detach(base::Context::Background(), mount_, false));
    ASSERT_TRUE(images_->Attach(base::Context::Background(), disk.image, mount_));
  };
  // The only dialog here is the still-mounted notice; declining it means the app must not be
  // opened.
  alerts_.answers = {false};
  alerts_.first_next = false;
  Run({disk.mount, disk.device, disk.image, std::to_string(disk.filesystem), "999999999"});
  ASSERT_EQ(alerts_.shown.size(), 1u);
  EXPECT_EQ(alerts_.shown[0].text,
            "The installation disk is still mounted. Eject it in your file manager when it is no "
            "longer in use.\n\n" + mount_);
  EXPECT_TRUE(opened_.empty());
  EXPECT_TRUE(InstallDisk::At(*images_, mount_));
  // The copy folder is removed even when the image stays attached.
  EXPECT_FALSE(fs::exists(folder));
}

// Each malformed case must end with no dialog, no switch to the foreground, the copy folder left
// in place and nothing installed. The cases cover a wrong operand count, launcher pids 1, 0, -3
// and "abc", file system ids "" and "-1", a folder name without a UUID, and a folder outside the
// temporary folder.
TEST_F(EntryTest, ACopyWithWrongOperandsOrPlaceEndsSilently) {
  const InstallDisk disk = AttachRelease();
  ASSERT_TRUE(app::updates::UpdateTempDir());
  const std::string fs_id = std::to_string(disk.filesystem);
  const std::string in_temp = temp_ + "/" + std::string(kCopyFolderPrefix) + kUuidForTest;
  struct Case {
    const char* name;
    std::string folder;
    std::vector<std::string> operands;
  };
  const Case cases[] = {
      {"one operand", in_temp, {disk.mount}},
      {"four operands", in_temp, {disk.mount, disk.device, disk.image, fs_id}},
      {"six operands", in_temp, {disk.mount, disk.device, disk.image, fs_id, "999", "x"}},
      {"launcher 1", in_temp, {disk.mount, disk.device, disk.image, fs_id, "1"}},
      {"launcher 0", in_temp, {disk.mount, disk.device, disk.image, fs_id, "0"}},
      {"launcher -3", in_temp, {disk.mount, disk.device, disk.image, fs_id, "-3"}},
      {"launcher abc", in_temp, {disk.mount, disk.device, disk.image, fs_id, "abc"}},
      {"file system empty", in_temp, {disk.mount, disk.device, disk.image, "", "999"}},
      {"file system -1", in_temp, {disk.mount, disk.device, disk.image, "-1", "999"}},
      {"no UUID", temp_ + "/ParvelInstall-1234", {disk.mount, disk.device, disk.image, fs_id, "999"}},
      {"outside the temporary folder", tmp_ + "/" + std::string(kCopyFolderPrefix) + kUuidForTest,
       {disk.mount, disk.device, disk.image, fs_id, "999"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.executable = CopyAt(c.folder);
    Run(c.operands);
    EXPECT_TRUE(alerts_.shown.empty());
    EXPECT_EQ(alerts_.foreground, 0);
    EXPECT_TRUE(fs::exists(c.folder));
  }
  EXPECT_FALSE(fs::exists(target_));

  // "+7" and "-0" pass the checks; the image is then not the one named.
  env_.executable = CopyAt(in_temp);
  // With "-0" as the launcher pid this run ends silently, as the "launcher 0" case did.
  Run({disk.mount, disk.device, disk.image, "+7", "-0"});
  EXPECT_TRUE(alerts_.shown.empty());
  // Here "-0" is read as file system 0 and "+999" as the launcher pid, so the run gets past the
  // operand checks, finds the image is not the one named, shows the source alert and removes the
  // copy folder.
  Run({disk.mount, disk.device, disk.image, "-0", "+999"});
  EXPECT_EQ(alerts_.shown, (std::vector<Shown>{{"Couldn't install Parvel",
                                                std::string(Message(InstallError::kSource)),
                                                {"OK"}}}));
  EXPECT_FALSE(fs::exists(in_temp));
}

TEST_F(EntryTest, TheAppRunningFromTheTargetTakesTheRepairPath) {
  const InstallDisk disk = AttachRelease();
  MakeApp(target_, "1.0.5");
  ASSERT_TRUE(app::updates::UpdateTempDir());
  const std::string folder = temp_ + "/" + std::string(kCopyFolderPrefix) + kUuidForTest;
  const std::vector<std::string> operands = {disk.mount, disk.device, disk.image,
                                             std::to_string(disk.filesystem), "999999999"};
  // Running from elsewhere: the install path, which asks to replace.
  processes_.executables = {tmp_ + "/Downloads/" + kApp + "/Contents/MacOS/Parvel"};
  env_.executable = CopyAt(folder);
  alerts_.answers = {false};
  alerts_.first_next = false;
  Run(operands);
  ASSERT_EQ(alerts_.shown.size(), 1u);
  EXPECT_EQ(alerts_.shown[0].title, "Replace the installed Parvel app?");
  EXPECT_EQ(alerts_.shown[0].buttons, (std::vector<std::string>{"Replace", "Cancel"}));

  alerts_.shown.clear();
  // Now pid 101 runs target's own executable, which switches to the quit alert: the app is not
  // replaced, the image stays attached and the folder is removed.
  processes_.executables.push_back(target_ + "/Contents/MacOS/Parvel");
  env_.executable = CopyAt(folder);
  Run(operands);
  EXPECT_EQ(alerts_.shown,
            (std::vector<Shown>{{"Quit Parvel to continue",
                                 "Quit Parvel Desktop APP from the Parvel icon's menu in the "
                                 "system tray, then reopen Install Parvel. If its icon is "
                                 "unavailable, select Parvel Desktop APP in your system monitor "
                                 "and choose End (not Kill).",
                                 {"OK"}}}));
  EXPECT_EQ(VersionAt(target_), "1.0.5");
  EXPECT_TRUE(InstallDisk::At(*images_, mount_));
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(EntryTest, AnAppStartedBeforeTheReplacementIsConfirmedIsToBeQuitFirst) {
  const InstallDisk disk = AttachRelease();
  MakeApp(target_, "1.0.5");
  ASSERT_TRUE(app::updates::UpdateTempDir());
  processes_.executables = {target_ + "/Contents/MacOS/Parvel"};
  // The first process list is empty and a later one shows the app running from target. The test
  // expects only the quit alert, in its "open Install Parvel again" wording, and target keeps
  // 1.0.5.
  processes_.empty_lists = 1;
  env_.executable = CopyAt(temp_ + "/" + std::string(kCopyFolderPrefix) + kUuidForTest);
  Run({disk.mount, disk.device, disk.image, std::to_string(disk.filesystem), "999999999"});
  EXPECT_EQ(alerts_.shown,
            (std::vector<Shown>{{"Quit Parvel to continue",
                                 "Quit Parvel Desktop APP from the Parvel icon's menu in the "
                                 "system tray, then open Install Parvel again.",
                                 {"OK"}}}));
  EXPECT_EQ(VersionAt(target_), "1.0.5");
}

TEST_F(EntryTest, TheRunningAppsCommittedUpdateIsFinishedOnRequest) {
  if (::geteuid() == 0) GTEST_SKIP() << "the update transaction refuses the superuser";
  const InstallDisk disk = AttachRelease();
  MakeApp(target_, "1.0.6");
  // The workspace must belong to the user with no group or other bits set, or
  // LockInstallerUpdateState reports an update in progress.
  ASSERT_TRUE(base::MakeDirs(places_.root, 0700));
  ASSERT_TRUE(base::Chmod(places_.root, 0700));
  MakeApp(places_.root + "/Candidate.app", "1.0.5");
  MakeApp(places_.root + "/Previous.app", "1.0.4");
  // A committed legacy journal whose "from" is the candidate's build and whose "to" is the
  // installed app's build.
  ASSERT_TRUE(base::WriteFileAtomic(
      places_.root + "/transaction.json",
      R"({"format":1,"phase":"committed","from":")" + BuildOf(places_.root + "/Candidate.app") +
          R"(","to":")" + BuildOf(target_) + R"("})",
      {.mode = 0600}));
  processes_.executables = {target_ + "/Contents/MacOS/Parvel"};
  ASSERT_TRUE(app::updates::UpdateTempDir());
  env_.executable = CopyAt(temp_ + "/" + std::string(kCopyFolderPrefix) + kUuidForTest);
  Run({disk.mount, disk.device, disk.image, std::to_string(disk.filesystem), "999999999"});
  EXPECT_EQ(alerts_.shown,
            (std::vector<Shown>{
                {"Finish the previous Parvel update?",
                 "This finishes the previous update without replacing Parvel. After it finishes, "
                 "quit Parvel normally before installing again.",
                 {"Finish update", "Cancel"}},
                {"Previous update finished",
                 "Quit Parvel Desktop APP from the Parvel icon's menu in the system tray, then "
                 "reopen Install Parvel. If its icon is unavailable, select Parvel Desktop APP in "
                 "your system monitor and choose End (not Kill).",
                 {"OK"}}}));
  // Finishing the update removes the journal, turns the 1.0.5 candidate into Previous.app and
  // archives the former Previous.app once, while target stays at 1.0.6 and the image stays
  // attached.
  EXPECT_FALSE(fs::exists(places_.root + "/transaction.json"));
  EXPECT_EQ(VersionAt(places_.root + "/Previous.app"), "1.0.5");
  EXPECT_EQ(Entries(places_.root + "/Legacy Archive", "Previous.app.").size(), 1u);
  EXPECT_EQ(VersionAt(target_), "1.0.6");
  EXPECT_TRUE(InstallDisk::At(*images_, mount_));
}

}  // namespace
}  // namespace parvel::installer
