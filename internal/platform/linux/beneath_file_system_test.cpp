/*
 * Exercises BeneathFileSystem under both resolutions against a temporary tree. The tree holds a
 * subfolder, a regular file, a FIFO, a file outside the root, and links that lead out of it:
 * absolute, relative and a folder link. Each parameterized case opens a fresh root in SetUp and
 * checks listings, status, reads, refusal of every path that would leave the root or follow a
 * link, and the rules on the root itself. A plain test lists which path strings ValidConfinedPath
 * accepts.
 */
#include "internal/platform/linux/beneath_file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/base/files.h"

namespace parvel::platform::linux_os {
namespace {

namespace fs = std::filesystem;
using Resolution = BeneathFileSystem::Resolution;

// Both ways of resolving a path must confine it the same way.
class BeneathFileSystemTest : public ::testing::TestWithParam<Resolution> {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-beneath");
    ASSERT_TRUE(dir);
    top_ = *dir;
    root_path_ = top_ + "/root";
    fs::create_directories(root_path_ + "/a/b");
    Write(root_path_ + "/a/file.jsonl", "hello\n");
    Write(top_ + "/outside.jsonl", "secret\n");
    // "up" points at the folder above the root, so a path through it would reach outside.jsonl.
    fs::create_directory_symlink(top_, root_path_ + "/up");
    fs::create_symlink(top_ + "/outside.jsonl", root_path_ + "/a/link.jsonl");
    // Climbs two levels out of "a" to the same outside file.
    fs::create_symlink("../../outside.jsonl", root_path_ + "/a/relative.jsonl");
    // A FIFO with no writer, which a blocking open would hang on.
    ASSERT_EQ(::mkfifo((root_path_ + "/a/fifo.jsonl").c_str(), 0600), 0);
    auto root = BeneathFileSystem(GetParam()).OpenRoot(root_path_);
    ASSERT_TRUE(root) << root.error().Text();
    root_ = std::move(*root);
  }
  // Removal errors are ignored so teardown never fails a test.
  void TearDown() override { (void)base::RemoveAll(top_); }

  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  std::string top_, root_path_;
  std::unique_ptr<ConfinedRoot> root_;
};

TEST_P(BeneathFileSystemTest, ReadsFoldersWithTheKindOfEachEntry) {
  auto entries = root_->ReadDir("a", 100);
  ASSERT_TRUE(entries) << entries.error().Text();
  std::map<std::string, FileKind> kinds;
  for (const DirEntry& e : *entries) kinds[e.name] = e.kind;
  // Links are listed as links, not as their targets, and the FIFO as kOther.
  EXPECT_EQ(kinds, (std::map<std::string, FileKind>{{"b", FileKind::kDirectory},
                                                    {"file.jsonl", FileKind::kRegular},
                                                    {"link.jsonl", FileKind::kSymlink},
                                                    {"relative.jsonl", FileKind::kSymlink},
                                                    {"fifo.jsonl", FileKind::kOther}}));
  // A limit of 2 cuts the five-entry listing short.
  auto two = root_->ReadDir("a", 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  auto top = root_->ReadDir(".", 100);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->size(), 2u);  // "a" and "up", without "." and ".."
}

TEST_P(BeneathFileSystemTest, StatusDescribesLinksAndCarriesNanosecondsAndIdentity) {
  const std::string file = root_path_ + "/a/file.jsonl";
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  // These times are set so that InfoOf's sum can be checked to the nanosecond.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);

  auto info = root_->Lstat("a/file.jsonl");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->kind, FileKind::kRegular);
  // "hello\n" is six bytes.
  EXPECT_EQ(info->size, 6);
  EXPECT_EQ(info->modified.time_since_epoch().count(), 1700000000123456789);
  EXPECT_EQ(info->device, st.st_dev);
  EXPECT_EQ(info->inode, st.st_ino);

  auto link = root_->Lstat("a/link.jsonl");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->kind, FileKind::kSymlink);
  auto root = root_->Lstat(".");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->kind, FileKind::kDirectory);
}

TEST_P(BeneathFileSystemTest, OpensRegularFilesOnly) {
  auto file = root_->OpenFile("a/file.jsonl");
  ASSERT_TRUE(file) << file.error().Text();
  char buf[16];
  // Offset 1 of the six-byte file leaves five bytes, "ello\n", though the buffer holds 16.
  auto n = (*file)->ReadAt(1, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "ello\n");
  // Offset 6 is the end of the file, so 0 bytes.
  auto end = (*file)->ReadAt(6, buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  auto info = (*file)->Stat();
  ASSERT_TRUE(info);
  // The open handle's status and the path's status must describe one file.
  EXPECT_TRUE(info->SameFile(*root_->Lstat("a/file.jsonl")));

  // A FIFO fails at once instead of waiting for a writer.
  EXPECT_FALSE(root_->OpenFile("a/fifo.jsonl"));
  // A folder is refused as a file too.
  EXPECT_FALSE(root_->OpenFile("a/b"));
  EXPECT_FALSE(root_->OpenFile("a/missing.jsonl"));
}

TEST_P(BeneathFileSystemTest, NoPathLeavesTheRoot) {
  // Links, to the outside or not, are never followed, at the end of a path
  // or inside it; ".." and absolute paths are refused outright.
  for (const char* path :
       {"a/link.jsonl", "a/relative.jsonl", "up/outside.jsonl", "../outside.jsonl",
        "a/../../outside.jsonl", "/etc/passwd", "", "a//file.jsonl", "./a/file.jsonl"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(root_->OpenFile(path));
  }
  // A folder link cannot be listed, just as it cannot be opened.
  EXPECT_FALSE(root_->ReadDir("up", 10));
  EXPECT_FALSE(root_->ReadDir("..", 10));
  EXPECT_FALSE(root_->Lstat("up/outside.jsonl"));
  EXPECT_FALSE(root_->Lstat("../outside.jsonl"));
}

TEST_P(BeneathFileSystemTest, RootMustBeAFolderThatIsNoLink) {
  BeneathFileSystem files(GetParam());
  fs::create_directory_symlink(root_path_, top_ + "/root-link");
  // The link fails on O_NOFOLLOW, the file on O_DIRECTORY, and the missing path on open.
  EXPECT_FALSE(files.OpenRoot(top_ + "/root-link"));
  EXPECT_FALSE(files.OpenRoot(top_ + "/outside.jsonl"));
  EXPECT_FALSE(files.OpenRoot(top_ + "/missing"));
  EXPECT_TRUE(files.OpenRoot(top_));
}

INSTANTIATE_TEST_SUITE_P(Resolutions, BeneathFileSystemTest,
                         ::testing::Values(Resolution::kOpenat2, Resolution::kElementWalk),
                         [](const auto& info) {
                           // Readable names for the two instantiations.
                           return info.param == Resolution::kOpenat2 ? "Openat2" : "ElementWalk";
                         });

TEST(ValidConfinedPathTest, AcceptsPlainRelativePaths) {
  EXPECT_TRUE(ValidConfinedPath("."));
  EXPECT_TRUE(ValidConfinedPath("a"));
  EXPECT_TRUE(ValidConfinedPath("a/b.jsonl"));
  for (std::string_view bad :
       {std::string_view(""), std::string_view("/a"), std::string_view("a/"),
        std::string_view("a//b"), std::string_view(".."), std::string_view("a/.."),
        std::string_view("./a"), std::string_view("a/./b"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(ValidConfinedPath(bad)) << bad;
  }
}

}  // namespace
}  // namespace parvel::platform::linux_os
