#include "internal/base/debug_trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/files.h"

namespace parvel::base {
namespace {

// Points XDG_RUNTIME_DIR at a scratch folder for one test.
class DebugTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = MakeTempDir("parvel-trace");
    ASSERT_TRUE(dir);
    root_ = *dir;
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved_ = v;
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    (void)RemoveAll(root_);
  }
  std::string Trace(const std::string& name) { return root_ + "/parvel/" + name; }

  std::string root_;
  std::optional<std::string> saved_;
};

TEST_F(DebugTraceTest, WritesPrivatelyAndReplacesWhole) {
  ASSERT_TRUE(WriteDebugTrace("parvel-runtime-debug.log", "a long first line\n"));
  ASSERT_TRUE(WriteDebugTrace("parvel-runtime-debug.log", "short\n"));
  EXPECT_EQ(*ReadFileNoFollow(Trace("parvel-runtime-debug.log")), "short\n");
  struct stat st{};
  ASSERT_EQ(::stat((root_ + "/parvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(Trace("parvel-runtime-debug.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*PrivateRuntimeDir(), root_ + "/parvel");
}

TEST_F(DebugTraceTest, RefusesPlantedLinksAndOpenFolders) {
  ASSERT_TRUE(EnsurePrivateDir(root_ + "/parvel"));
  // A link planted where the trace goes is not written through.
  ASSERT_TRUE(WriteFileAtomic(root_ + "/target", "keep"));
  ASSERT_EQ(::symlink((root_ + "/target").c_str(), Trace("parvel-pairing-debug.log").c_str()), 0);
  EXPECT_FALSE(WriteDebugTrace("parvel-pairing-debug.log", "secret facts"));
  EXPECT_EQ(*ReadFileNoFollow(root_ + "/target"), "keep");
  // Nor through a second hard link to someone's file.
  ASSERT_EQ(::link((root_ + "/target").c_str(), Trace("parvel-pairing-request.json").c_str()), 0);
  EXPECT_FALSE(WriteDebugTrace("parvel-pairing-request.json", "secret facts"));
  EXPECT_EQ(*ReadFileNoFollow(root_ + "/target"), "keep");
  // Names with folders are refused.
  EXPECT_FALSE(WriteDebugTrace("../escape.log", "x"));
  // A folder others can enter is not ours to write in.
  ASSERT_TRUE(Chmod(root_ + "/parvel", 0755));
  EXPECT_FALSE(WriteDebugTrace("parvel-runtime-debug.log", "x"));
}

}  // namespace
}  // namespace parvel::base
