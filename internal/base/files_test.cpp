/*
 * Checks the path helpers against a table of inputs, and the file helpers inside a fresh temporary
 * folder for each test: folder and file modes, whole replacement by atomic writes, refusal of
 * symbolic links, size limits, and a FIFO that must not block a read.
 */
#include "internal/base/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace parvel::base {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The file-type bits are masked off, so results compare against permission bits such as 0600.
  return st.st_mode & 07777;
}

TEST(FilesTest, CleanPath) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"/tmp//x/../state.db", "/tmp/state.db"}, {"a/./b/", "a/b"}, {"", "."},
               {"/../a", "/a"}, {"../a/..", ".."}, {"//", "/"}};
  // "//" folds to "/", and in "../a/.." only the ".." that cannot be folded is left.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  EXPECT_EQ(ParentDir("/a/b/c.db"), "/a/b");
  EXPECT_EQ(ParentDir("c.db"), ".");
  EXPECT_EQ(BaseName("/a/b/Candidate.app/"), "Candidate.app");
  EXPECT_EQ(BaseName("c.db"), "c.db");
  EXPECT_EQ(BaseName("/"), "/");
}

class FilesDirTest : public ::testing::Test {
 protected:
  // SetUp dereferences MakeTempDir's result, so the test relies on the folder being created.
  void SetUp() override { dir_ = *MakeTempDir("parvel-files-test"); }
  void TearDown() override { (void)RemoveAll(dir_); }
  std::string dir_;
};

TEST_F(FilesDirTest, PrivateDirIs0700UnderOpenUmask) {
  // With umask 0 nothing narrows the mode, so the 0700 seen afterwards is the mode that was set,
  // not one cut down by the umask.
  mode_t old = ::umask(0);
  std::string nested = dir_ + "/x/y";
  ASSERT_TRUE(EnsurePrivateDir(nested));
  ::umask(old);
  EXPECT_EQ(ModeOf(nested), 0700u);
  ASSERT_TRUE(Chmod(nested, 0755));
  // The folder already exists, so the second call leaves its 0755 in place.
  ASSERT_TRUE(EnsurePrivateDir(nested));
  EXPECT_EQ(ModeOf(nested), 0755u) << "an existing folder keeps its mode";
}

TEST_F(FilesDirTest, AtomicWriteReplacesWholeAndChecks) {
  std::string path = dir_ + "/f.json";
  ASSERT_TRUE(WriteFileAtomic(path, "one"));
  ASSERT_TRUE(WriteFileAtomic(path, "two"));
  EXPECT_EQ(*ReadFileNoFollow(path), "two");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_TRUE(CheckPrivateFile(path));
  // The content "two" is 3 bytes, over the limit of 2.
  EXPECT_FALSE(ReadFileNoFollow(path, 2));

  ASSERT_TRUE(Chmod(path, 0644));
  // 0644 sets read bits for group and others, outside the allowed 0600.
  EXPECT_FALSE(CheckPrivateFile(path));
  std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(ReadFileNoFollow(link));
  EXPECT_FALSE(CheckPrivateFile(link));
  // Absence surfaces as a SysError with ENOENT, which IsNotExist finds.
  EXPECT_TRUE(IsNotExist(ReadFileNoFollow(dir_ + "/none").error()));
}

TEST_F(FilesDirTest, RegularFileReadRefusesLinksFifosAndExcess) {
  const std::string path = dir_ + "/manifest.json";
  ASSERT_TRUE(WriteFileAtomic(path, "12345"));
  EXPECT_EQ(*ReadRegularFile(path, 5), "12345");
  // The 5-byte file fails the limit of 4 at the st_size check, wrapped around ErrFileTooLarge.
  auto large = ReadRegularFile(path, 4);
  ASSERT_FALSE(large);
  EXPECT_TRUE(Is(large.error(), ErrFileTooLarge));

  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(ReadRegularFile(link, 5));
  // With kFollow the link is opened through to the regular file.
  EXPECT_EQ(*ReadRegularFile(link, 5, FinalLink::kFollow), "12345");
  EXPECT_FALSE(IsRegularFileNoFollow(link));
  EXPECT_TRUE(IsRegularFileNoFollow(path));
  EXPECT_TRUE(IsDirNoFollow(dir_));
  EXPECT_FALSE(IsDirNoFollow(path));

  // Nobody writes the FIFO: a blocking open would wait forever.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The non-blocking open of the FIFO succeeds at once without a writer, and fstat then sees it is
  // not a regular file.
  EXPECT_FALSE(ReadRegularFile(fifo, 5, FinalLink::kFollow));
  // A folder opens read-only without error and is refused by the regular-file check.
  EXPECT_FALSE(ReadRegularFile(dir_, 5));
}

}  // namespace
}  // namespace parvel::base
