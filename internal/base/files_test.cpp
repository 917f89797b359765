#include "internal/base/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace parvel::base {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(FilesTest, CleanPath) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"/tmp//x/../state.db", "/tmp/state.db"}, {"a/./b/", "a/b"}, {"", "."},
               {"/../a", "/a"}, {"../a/..", ".."}, {"//", "/"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  EXPECT_EQ(ParentDir("/a/b/c.db"), "/a/b");
  EXPECT_EQ(ParentDir("c.db"), ".");
}

class FilesDirTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *MakeTempDir("parvel-files-test"); }
  void TearDown() override { (void)RemoveAll(dir_); }
  std::string dir_;
};

TEST_F(FilesDirTest, PrivateDirIs0700UnderOpenUmask) {
  mode_t old = ::umask(0);
  std::string nested = dir_ + "/x/y";
  ASSERT_TRUE(EnsurePrivateDir(nested));
  ::umask(old);
  EXPECT_EQ(ModeOf(nested), 0700u);
  ASSERT_TRUE(Chmod(nested, 0755));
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
  EXPECT_FALSE(ReadFileNoFollow(path, 2));

  ASSERT_TRUE(Chmod(path, 0644));
  EXPECT_FALSE(CheckPrivateFile(path));
  std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(ReadFileNoFollow(link));
  EXPECT_FALSE(CheckPrivateFile(link));
  EXPECT_TRUE(IsNotExist(ReadFileNoFollow(dir_ + "/none").error()));
}

}  // namespace
}  // namespace parvel::base
