/*
 * Checks CopyBundle on a small bundle that has a read-only folder, an empty folder, a file larger
 * than one copy chunk, a relative link and a dangling link. One test compares modes, contents and
 * link text, and the other checks four refusals, each of which must leave no destination behind.
 */
#include "internal/base/bundle_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "internal/base/files.h"

namespace parvel::base {
namespace {

class BundleCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = MakeTempDir("parvel-bundle-copy-test");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
    src_ = dir_ + "/Src.app";
    ASSERT_TRUE(MakeDirs(src_ + "/Contents/MacOS", 0755).has_value());
    ASSERT_TRUE(MakeDirs(src_ + "/Contents/Empty", 0755).has_value());
    // Three MiB, so the copy runs three full chunks plus the read that ends the file.
    ASSERT_TRUE(WriteFileAtomic(src_ + "/Contents/MacOS/Tool", std::string(3 << 20, 'x'),
                                {.mode = 0755})
                    .has_value());
    ASSERT_TRUE(WriteFileAtomic(src_ + "/Contents/Info.plist", "<plist/>", {.mode = 0640}).has_value());
    // A relative link and a dangling one, both expected to come across as the same text, never
    // resolved.
    ASSERT_EQ(symlink("MacOS/Tool", (src_ + "/Contents/link").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", (src_ + "/Contents/dangling").c_str()), 0);
    // Read-only folders, as on a mounted image, copy all the same.
    ASSERT_EQ(chmod((src_ + "/Contents/MacOS").c_str(), 0555), 0);
  }
  // Unlinking Tool needs write on MacOS, which is 0555 in the source and, after a copy, in the
  // destination too.
  void TearDown() override {
    for (const std::string& root : {src_, dir_ + "/Dst.app"}) {
      (void)chmod((root + "/Contents/MacOS").c_str(), 0755);
    }
    (void)RemoveAll(dir_);
  }

  // lstat, so a link reports its own mode rather than its target's.
  static mode_t Mode(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
  }
  // Empty on any error, so a missing link fails the equality checks below.
  static std::string Link(const std::string& path) {
    char buf[256];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }

  std::string dir_;
  std::string src_;
};

TEST_F(BundleCopyTest, KeepsModesContentsAndLinksAsLinks) {
  const std::string dst = dir_ + "/Dst.app";
  ASSERT_TRUE(CopyBundle(Context::Background(), src_, dst).has_value());
  // The empty suffix stands for the bundle root, whose mode is applied last.
  for (const char* rel : {"", "/Contents", "/Contents/MacOS", "/Contents/Empty",
                          "/Contents/MacOS/Tool", "/Contents/Info.plist"}) {
    EXPECT_EQ(Mode(dst + rel), Mode(src_ + rel)) << rel;
  }
  auto copied = ReadFileNoFollow(dst + "/Contents/MacOS/Tool");
  ASSERT_TRUE(copied.has_value());
  EXPECT_TRUE(*copied == *ReadFileNoFollow(src_ + "/Contents/MacOS/Tool"));
  EXPECT_TRUE(S_ISLNK(Mode(dst + "/Contents/link")));
  EXPECT_EQ(Link(dst + "/Contents/link"), "MacOS/Tool");
  EXPECT_EQ(Link(dst + "/Contents/dangling"), "/nonexistent/target");
}

TEST_F(BundleCopyTest, RefusesAndLeavesNothingBehind) {
  const std::string dst = dir_ + "/Dst.app";
  // An existing destination, even an empty folder, is never written into.
  ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
  EXPECT_FALSE(CopyBundle(Context::Background(), src_, dst).has_value());
  // The copy stops at mkdir, so the existing folder stays empty.
  EXPECT_FALSE(IsRegularFileNoFollow(dst + "/Contents/Info.plist"));
  ASSERT_EQ(rmdir(dst.c_str()), 0);

  // A source reached through a link.
  ASSERT_EQ(symlink(src_.c_str(), (dir_ + "/Linked.app").c_str()), 0);
  // Fails opening the source, before a destination is made.
  EXPECT_FALSE(CopyBundle(Context::Background(), dir_ + "/Linked.app", dst).has_value());
  EXPECT_FALSE(IsDirNoFollow(dst));

  // A special file inside.
  ASSERT_EQ(mkfifo((src_ + "/Contents/fifo").c_str(), 0644), 0);
  // The FIFO sorts after Empty, Info.plist and MacOS, so those are copied first; the check below
  // shows they are removed again.
  EXPECT_FALSE(CopyBundle(Context::Background(), src_, dst).has_value());
  EXPECT_FALSE(IsDirNoFollow(dst));
  // Removed so the deadline case fails on the deadline alone.
  ASSERT_EQ(unlink((src_ + "/Contents/fifo").c_str()), 0);

  // A deadline that has passed.
  auto [expired, cancel] =
      Context::WithTimeout(Context::Background(), std::chrono::nanoseconds(0));
  // A zero timeout ends the context inside WithDeadline, so CopyBundle fails at its first check.
  auto r = CopyBundle(expired, src_, dst);
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_FALSE(IsDirNoFollow(dst));
}

}  // namespace
}  // namespace parvel::base
