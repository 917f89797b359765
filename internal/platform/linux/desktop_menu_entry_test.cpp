/*
 * Tests DesktopMenuEntry inside a temporary folder that holds a bundle with an SVG icon and
 * separate applications and icon folders under data. Each test builds a fresh DesktopMenuEntry
 * from the fixture's options through Entry. Files are read back without following links, so a
 * missing file reads as "<absent>". Modes are taken with lstat, so a missing path gives mode 0.
 */
#include "internal/platform/linux/desktop_menu_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/files.h"

namespace parvel::platform::linux_os {
namespace {

constexpr std::string_view kIcon = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n";

class DesktopMenuEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-menu-entry");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    // The bundle path holds spaces, and the entry test expects the Exec line to quote it.
    bundle_ = dir_ + "/Applications/Parvel Desktop APP.app";
    ASSERT_TRUE(base::MakeDirs(bundle_ + "/Contents/Resources", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(bundle_ + "/Contents/Resources/com.parvel.app.svg", kIcon,
                                      {.mode = 0644, .sync_dir = false}));
    options_.applications_dir = dir_ + "/data/applications";
    options_.icon_dir = dir_ + "/data/icons/hicolor/scalable/apps";
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }

  DesktopMenuEntry Entry() const { return DesktopMenuEntry(options_); }
  std::string Read(const std::string& path) const {
    // "<absent>" lets a single comparison check presence and content together.
    return base::ReadFileNoFollow(path).value_or("<absent>");
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    // Masking with 07777 keeps only the permission bits, which drops the file type; 0 marks a path
    // that lstat cannot reach.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::string dir_, bundle_;
  DesktopMenuEntryOptions options_;
};

TEST_F(DesktopMenuEntryTest, WritesTheEntryShownInTheMenusAndItsIcon) {
  ASSERT_TRUE(Entry().WriteMissing(bundle_));
  const std::string entry = Read(Entry().EntryPath());
  EXPECT_EQ(Entry().EntryPath(), options_.applications_dir + "/com.parvel.app.desktop");
  EXPECT_NE(entry.find("\nName=Parvel Desktop APP\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=\"" + bundle_ + "/Contents/MacOS/Parvel\"\n"), std::string::npos)
      << entry;
  EXPECT_NE(entry.find("\nIcon=com.parvel.app\n"), std::string::npos) << entry;
  // The entry has to show in the menus, so it must carry no NoDisplay key.
  EXPECT_EQ(entry.find("NoDisplay"), std::string::npos) << entry;
  EXPECT_EQ(Read(options_.icon_dir + "/com.parvel.app.svg"), kIcon);
  // What the desktop's tools read.
  for (const std::string& path : {Entry().EntryPath(), Entry().IconPath()}) {
    EXPECT_EQ(Mode(path), 0644u) << path;
    // The parent folders are checked as well, because WriteUnlessPresent creates them with
    // kPublicDirMode.
    EXPECT_EQ(Mode(base::ParentDir(path)), 0755u) << path;
  }
}

TEST_F(DesktopMenuEntryTest, PutsBackOnlyWhatIsMissing) {
  ASSERT_TRUE(Entry().WriteMissing(bundle_));
  // A menu editor's change stays; a removed icon comes back.
  const std::string edited = "[Desktop Entry]\nType=Application\nName=Mine\nExec=mine\n";
  // Overwriting the entry in place plays the part of a menu editor's change, which a later
  // WriteMissing has to keep.
  ASSERT_TRUE(base::WriteFileAtomic(Entry().EntryPath(), edited, {.mode = 0644}));
  ASSERT_TRUE(base::RemoveAll(Entry().IconPath()));
  ASSERT_TRUE(Entry().WriteMissing(bundle_));
  EXPECT_EQ(Read(Entry().EntryPath()), edited);
  EXPECT_EQ(Read(Entry().IconPath()), kIcon);
  // And a removed entry comes back.
  ASSERT_TRUE(base::RemoveAll(Entry().EntryPath()));
  ASSERT_TRUE(Entry().WriteMissing(bundle_));
  EXPECT_NE(Read(Entry().EntryPath()).find("\nName=Parvel Desktop APP\n"), std::string::npos);
}

TEST_F(DesktopMenuEntryTest, AnIconThatCannotBeWrittenCostsOnlyTheIcon) {
  // The icon theme's folder cannot be made: a file is where it goes.
  ASSERT_TRUE(base::MakeDirs(dir_ + "/data", 0755));
  // A plain file at data/icons makes MakeDirs fail for the icon folder, while data/applications
  // can still be created.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/data/icons", "", {.sync_dir = false}));
  // WriteMissing still writes the entry, but it returns the icon's failure.
  EXPECT_FALSE(Entry().WriteMissing(bundle_));
  EXPECT_NE(Read(Entry().EntryPath()).find("\nIcon=com.parvel.app\n"), std::string::npos);
  // A bundle without its icon: the entry alone, and no failure.
  ASSERT_TRUE(base::RemoveAll(dir_ + "/data"));
  // With Resources gone, reading the bundle icon fails, so WriteMissing writes no icon and reports
  // no failure.
  ASSERT_TRUE(base::RemoveAll(bundle_ + "/Contents/Resources"));
  ASSERT_TRUE(Entry().WriteMissing(bundle_));
  EXPECT_EQ(Read(Entry().IconPath()), "<absent>");
  EXPECT_NE(Read(Entry().EntryPath()), "<absent>");
}

TEST_F(DesktopMenuEntryTest, RemoveTakesBothAndNeedsNeither) {
  ASSERT_TRUE(Entry().WriteMissing(bundle_));
  ASSERT_TRUE(Entry().Remove());
  EXPECT_EQ(Read(Entry().EntryPath()), "<absent>");
  EXPECT_EQ(Read(Entry().IconPath()), "<absent>");
  // A second Remove finds both files absent and still succeeds.
  EXPECT_TRUE(Entry().Remove());
  // A folder that is a file is a failure, not absence.
  ASSERT_TRUE(base::RemoveAll(options_.applications_dir));
  // With applications_dir a plain file, unlinking the entry fails with an errno other than ENOENT.
  ASSERT_TRUE(base::WriteFileAtomic(options_.applications_dir, "", {.sync_dir = false}));
  EXPECT_FALSE(Entry().Remove());
}

}  // namespace
}  // namespace parvel::platform::linux_os
