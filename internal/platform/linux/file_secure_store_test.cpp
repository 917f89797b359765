/*
 * Exercises FileSecureStore under a fresh temporary folder with a store whose folders do not yet
 * exist. The tests cover round trips and modes, how ChangeStamp moves with each change, removal of
 * leftover temporary copies, argument limits, tampered value files reading as corrupt, unsafe
 * folders failing every call, and the default root drawn from the environment. PathOf rebuilds a
 * value file's path the way the store names it.
 */
#include "internal/platform/linux/file_secure_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/files.h"

namespace parvel::platform::linux_os {
namespace {

const base::Context kCtx = base::Context::Background();

class FileSecureStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-secure-store");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    root_ = tmp_ + "/data/parvel/secure-store";
    // None of these folders exist yet; the first Put must create them.
    store_ = std::make_unique<FileSecureStore>(root_, "com.parvel.app.agent.secure-store");
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(tmp_)); }

  std::string PathOf(std::string_view account) {
    return store_->Dir() + "/" + base::HexEncode(account);
  }

  std::string tmp_, root_;
  std::unique_ptr<FileSecureStore> store_;
};

// lstat, so a link reports its own mode rather than its target's.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(FileSecureStoreTest, KeepsValuesInPrivateFiles) {
  // The '/' in the account still yields one file, because the name is hex.
  const std::string account = "parvel/local-ingest/private-key";
  auto absent = store_->Get(kCtx, account);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(base::Is(absent.error(), ErrSecureValueNotFound));
  // Delete succeeds even with no folders at all.
  EXPECT_TRUE(store_->Delete(kCtx, account));

  ASSERT_TRUE(store_->Put(kCtx, account, "first"));
  // The second Put replaces the first value.
  ASSERT_TRUE(store_->Put(kCtx, account, "second"));
  auto got = store_->Get(kCtx, account);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), "second");
  EXPECT_EQ(ModeOf(root_), 0700u);
  EXPECT_EQ(ModeOf(store_->Dir()), 0700u);
  EXPECT_EQ(ModeOf(PathOf(account)), 0600u);

  ASSERT_TRUE(store_->Delete(kCtx, account));
  EXPECT_TRUE(base::Is(store_->Get(kCtx, account).error(), ErrSecureValueNotFound));
  // Deleting an already deleted value still succeeds.
  EXPECT_TRUE(store_->Delete(kCtx, account));
}

// A Put cut short by a crash leaves its temporary file, a copy of the
// secret, beside the value; Delete must not leave that copy behind.
// The stamp moves with every change of the value or its folders, and only
// then.
TEST_F(FileSecureStoreTest, ChangeStampFollowsEveryChange) {
  const std::string account = "parvel/otel/codex/bearer";
  // The two parts taken apart are the whole stamp, every time.
  auto stamp = [&] {
    auto s = store_->ChangeStamp(kCtx, account);
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    auto shared = store_->SharedStamp(kCtx);
    auto own = store_->AccountStamp(kCtx, account);
    EXPECT_TRUE(shared && own);
    if (s && shared && own && *shared != "absent") {
      EXPECT_EQ(*s, *shared + *own);
    }
    return s ? *s : std::string();
  };
  // Before any Put there are no folders, so the stamp is just "absent".
  const std::string no_folder = stamp();
  // Writing another account creates the folders, so the stamp becomes the shared part plus
  // "absent" for this account.
  ASSERT_TRUE(store_->Put(kCtx, "other", "x"));
  const std::string absent = stamp();
  EXPECT_NE(absent, no_folder);
  ASSERT_TRUE(store_->Put(kCtx, account, "first"));
  const std::string first = stamp();
  EXPECT_NE(first, absent);
  // Two stamps with nothing in between must be equal.
  EXPECT_EQ(stamp(), first);
  ASSERT_TRUE(store_->Get(kCtx, account));
  EXPECT_EQ(stamp(), first) << "reading changes nothing";
  // "other" has the same length as "first", so size alone cannot reveal the change; inode and
  // times can.
  ASSERT_TRUE(store_->Put(kCtx, account, "other"));  // same length
  const std::string second = stamp();
  EXPECT_NE(second, first);
  // Changes the file's mode and change time.
  ASSERT_EQ(::chmod(PathOf(account).c_str(), 0644), 0);
  EXPECT_NE(stamp(), second);
  const std::string third = stamp();
  ASSERT_EQ(::chmod(store_->Dir().c_str(), 0750), 0);
  EXPECT_NE(stamp(), third) << "a folder's permissions are in the shared part";
  // Restores 0700 so Delete's folder check passes.
  ASSERT_EQ(::chmod(store_->Dir().c_str(), 0700), 0);
  ASSERT_TRUE(store_->Delete(kCtx, account));
  // After Delete, only the account part is "absent".
  EXPECT_EQ(stamp().ends_with("absent"), true);
}

TEST_F(FileSecureStoreTest, DeleteRemovesCopiesLeftByInterruptedWrites) {
  const std::string account = "parvel/local-ingest/private-key";
  ASSERT_TRUE(store_->Put(kCtx, account, "key"));
  // Named in WriteFileAtomic's temporary form: dot, hex of the account, ".tmp-" and a suffix.
  const std::string leftover = store_->Dir() + "/." + base::HexEncode(account) + ".tmp-Ab12Cd";
  // The same form for another account, which Delete must leave in place.
  const std::string other = store_->Dir() + "/." + base::HexEncode("other") + ".tmp-Ab12Cd";
  ASSERT_TRUE(base::WriteFileAtomic(leftover, "key"));
  ASSERT_TRUE(base::WriteFileAtomic(other, "other"));

  ASSERT_TRUE(store_->Delete(kCtx, account));
  EXPECT_FALSE(*base::Exists(PathOf(account)));
  EXPECT_FALSE(*base::Exists(leftover));
  EXPECT_TRUE(*base::Exists(other));

  // Also when the value itself is gone already.
  ASSERT_TRUE(base::WriteFileAtomic(leftover, "key"));
  ASSERT_TRUE(store_->Delete(kCtx, account));
  EXPECT_FALSE(*base::Exists(leftover));
}

TEST_F(FileSecureStoreTest, ArgumentChecks) {
  // Exactly at the size limit, which is accepted.
  const std::string max(kMaxSecureValueBytes, 'v');
  ASSERT_TRUE(store_->Put(kCtx, "a", max));
  EXPECT_EQ(store_->Get(kCtx, "a")->view(), max);

  // One byte over the limit.
  auto too_large = store_->Put(kCtx, "b", max + "v");
  ASSERT_FALSE(too_large);
  EXPECT_TRUE(base::Is(too_large.error(), ErrSecureValueTooLarge));
  EXPECT_EQ(too_large.error().Text(), "secure storage value too large");
  // A refused Put creates no file.
  EXPECT_FALSE(*base::Exists(PathOf("b")));

  EXPECT_EQ(store_->Put(kCtx, "", "v").error().Text(), "secure account and value are required");
  EXPECT_EQ(store_->Put(kCtx, "a", "").error().Text(), "secure account and value are required");
  EXPECT_EQ(store_->Get(kCtx, "").error().Text(), "secure account is required");
  EXPECT_EQ(store_->Delete(kCtx, "").error().Text(), "secure account is required");
  EXPECT_EQ(store_->Get(kCtx, "a")->view(), max);  // a failed Put keeps the old value
}

TEST_F(FileSecureStoreTest, TamperedValueFilesReadAsCorrupt) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> tamper;
  };
  // Each case breaks one check Get makes on the value file.
  const Case cases[] = {
      {"widened to 0644", [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0644), 0); }},
      {"group readable", [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0640), 0); }},
      {"hard link", [this](const std::string& p) {
         // Raises the link count to 2.
         ASSERT_EQ(::link(p.c_str(), (tmp_ + "/other").c_str()), 0);
       }},
      {"symbolic link", [this](const std::string& p) {
         ASSERT_TRUE(base::WriteFileAtomic(tmp_ + "/target", "value"));
         ASSERT_EQ(::unlink(p.c_str()), 0);
         // A symbolic link in the file's place makes the open fail with ELOOP.
         ASSERT_EQ(::symlink((tmp_ + "/target").c_str(), p.c_str()), 0);
       }},
      {"folder", [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         // A folder in the file's place is not a regular file.
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
       }},
      {"empty", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }},
      {"foreign owner", [](const std::string& p) {
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // chown to another user needs root, so this case runs only as root.
    if (c.name == "foreign owner" && ::geteuid() != 0) continue;
    const std::string account = "account-" + c.name;
    ASSERT_TRUE(store_->Put(kCtx, account, "secret"));
    c.tamper(PathOf(account));
    auto got = store_->Get(kCtx, account);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrSecureCorrupt)) << got.error().Text();
    ::unlink((tmp_ + "/other").c_str());
  }
}

TEST_F(FileSecureStoreTest, UnsafeFoldersFailEveryCall) {
  ASSERT_TRUE(store_->InitializeForeground(kCtx));
  EXPECT_EQ(ModeOf(store_->Dir()), 0700u);
  ASSERT_TRUE(store_->Put(kCtx, "a", "v"));

  // Each case breaks a folder check rather than a file check.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"widened folder", [&] { ASSERT_EQ(::chmod(store_->Dir().c_str(), 0755), 0); }},
      {"widened root", [&] { ASSERT_EQ(::chmod(root_.c_str(), 0711), 0); }},
      {"linked folder", [&] {
         // The folder is moved and a link put in its place; lstat sees the link and fails S_ISDIR.
         ASSERT_EQ(::rename(store_->Dir().c_str(), (tmp_ + "/moved").c_str()), 0);
         ASSERT_EQ(::symlink((tmp_ + "/moved").c_str(), store_->Dir().c_str()), 0);
       }},
  };
  for (const auto& [name, tamper] : cases) {
    SCOPED_TRACE(name);
    // Rebuilds the store from nothing for each case.
    ASSERT_TRUE(base::RemoveAll(root_));
    ASSERT_TRUE(store_->Put(kCtx, "a", "v"));
    tamper();
    // Get fails through DirsPresent's check and Put through PrepareDirs', so the same message
    // comes from both paths.
    EXPECT_EQ(store_->Get(kCtx, "a").error().Text(), "secure storage operation failed");
    EXPECT_EQ(store_->Put(kCtx, "a", "w").error().Text(), "secure storage operation failed");
    EXPECT_EQ(store_->Delete(kCtx, "a").error().Text(), "secure storage operation failed");
    EXPECT_EQ(store_->InitializeForeground(kCtx).error().Text(),
              "secure storage operation failed");
    ::unlink(store_->Dir().c_str());
    // Clears the moved folder left by the link case.
    ASSERT_TRUE(base::RemoveAll(tmp_ + "/moved"));
  }
}

TEST(FileSecureStoreRootTest, DefaultRootFollowsTheBaseDirectoryRules) {
  const char* old_data = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  std::string saved_data = old_data ? old_data : "", saved_home = old_home ? old_home : "";

  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  // An absolute XDG_DATA_HOME is used as it is.
  EXPECT_EQ(*FileSecureStore::DefaultRoot(), "/x/data/parvel/secure-store");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  // A relative XDG_DATA_HOME is ignored in favour of HOME/.local/share.
  EXPECT_EQ(*FileSecureStore::DefaultRoot(), "/home/u/.local/share/parvel/secure-store");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With neither variable set there is no root.
  EXPECT_FALSE(FileSecureStore::DefaultRoot());

  // Restores only the variables that were set before.
  if (old_data) ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace parvel::platform::linux_os
