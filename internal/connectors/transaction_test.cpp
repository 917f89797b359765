/*
 * Tests the managed file transaction inside a fresh temporary folder for each test. A test
 * arranges files with WriteFile, chmod, chown or symlink, captures a targetState with StateOf,
 * runs writeExpected, restore, deleteExpected, writeExclusive or inspectTarget, and then checks
 * the bytes, modes, markers and error words left behind. A failure is injected by copying the
 * fixture's fileTransaction and replacing one primitive with a lambda. One such lambda wraps the
 * real flush so it can edit the target partway through a write. Word turns a status into a
 * recovery word, so each outcome is compared as a string.
 */
#include "internal/connectors/transaction.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/connectors/connectors_testing.h"

namespace parvel::connectors {
namespace {

using namespace testing;

class TransactionTest : public ::testing::Test {
 protected:
  // Every file lives in the fixture's own temporary folder, and most tests use the default name.
  std::string Path(const std::string& name = "config.toml") const { return dir_.File(name); }
  // A success reads as "ok" and a failure as the word recoveryFor gives for its error, so tests
  // compare words such as "CONFIG_CHANGED".
  std::string Word(const base::Status& st) const { return st ? "ok" : recoveryFor(st.error()); }

  TempDir dir_;
  // Each test starts from the real primitives; a test that injects a failure copies this value and
  // changes one member, so the fixture's copy stays untouched.
  fileTransaction tx_ = newFileTransaction();
};

TEST_F(TransactionTest, FirstWriteOfAMissingFileLeavesAnAbsentMarker) {
  const std::string path = Path();
  // StateOf of a missing path describes it as absent, so this write creates the file and records
  // the empty absent marker instead of a backup.
  fileChange change = writeExpected(tx_, StateOf(path), "new = 1\n");
  ASSERT_TRUE(change.status) << change.status.error().Text();
  EXPECT_TRUE(change.changed);
  EXPECT_EQ(ReadFile(path), "new = 1\n");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ReadFile(absentMarkerPath(path)), "");
  EXPECT_EQ(ModeOf(absentMarkerPath(path)), 0600);
  EXPECT_FALSE(Exists(backupPath(path)));
  ExpectNoTemporaries(dir_.path());
}

TEST_F(TransactionTest, BackupHoldsTheFirstContentAcrossLaterWrites) {
  const std::string path = Path();
  // The user's file is 0644; the managed write narrows it to 0600, while the backup keeps the
  // user's bytes.
  WriteFile(path, "user = 1\n", 0644);
  ASSERT_TRUE(writeExpected(tx_, StateOf(path), "one\n").status);
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ReadFile(backupPath(path)), "user = 1\n");
  // The second write needs a fresh StateOf because the first one changed the digest; the existing
  // backup stays as it was because a marker is never replaced.
  ASSERT_TRUE(writeExpected(tx_, StateOf(path), "two\n").status);
  EXPECT_EQ(ReadFile(path), "two\n");
  EXPECT_EQ(ReadFile(backupPath(path)), "user = 1\n");
  EXPECT_FALSE(Exists(absentMarkerPath(path)));
}

TEST_F(TransactionTest, AFileChangedSinceItWasReadIsLeftAlone) {
  const std::string path = Path();
  WriteFile(path, "user = 1\n");
  const targetState seen = StateOf(path);
  // The file changes after seen was taken, so the digest in seen no longer matches and the first
  // compare refuses.
  WriteFile(path, "user = 2\n");
  fileChange change = writeExpected(tx_, seen, "ours\n");
  EXPECT_FALSE(change.changed);
  EXPECT_EQ(Word(change.status), "CONFIG_CHANGED");
  EXPECT_EQ(ReadFile(path), "user = 2\n");
  EXPECT_FALSE(Exists(backupPath(path)));  // refused before anything was made
}

TEST_F(TransactionTest, AnEditWhileTheNewContentIsWrittenWinsOverIt) {
  const std::string path = Path();
  WriteFile(path, "user = 1\n");
  const targetState seen = StateOf(path);
  fileTransaction tx = tx_;
  // Wraps the real flush: when the temporary file (named .parvel-config-) is flushed, the target
  // is edited first, so only the compare just before the rename can notice the edit.
  tx.syncFile = [&, sync = tx_.syncFile](int fd, const std::string& file) {
    // The user saves while the temporary file is flushed.
    if (file.find(".parvel-config-") != std::string::npos) {
      WriteFile(path, "user = 2\n");
    }
    return sync(fd, file);
  };
  // With a backup in place, the only flush is the new content's.
  WriteFile(backupPath(path), "user = 1\n", 0600);
  // changed stays false with CONFIG_CHANGED, so the late compare refused the rename and the user's
  // edit survives.
  fileChange change = writeExpected(tx, seen, "ours\n");
  EXPECT_FALSE(change.changed);
  EXPECT_EQ(Word(change.status), "CONFIG_CHANGED");
  EXPECT_EQ(ReadFile(path), "user = 2\n");
  EXPECT_EQ(ReadFile(backupPath(path)), "user = 1\n");
  ExpectNoTemporaries(dir_.path());
}

TEST_F(TransactionTest, BackupMarkersThatAreNotPrivateOrBothPresentRefuseTheWrite) {
  const std::string path = Path();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string word;
  };
  // Each case spoils the markers in one way; the write must fail before it touches the target and
  // must leave no temporary file.
  std::vector<Case> cases = {
      {"backup 0644", [&] { WriteFile(backupPath(path), "old", 0644); }, "CONFIG_PERMISSION"},
      {"absent marker 0640", [&] { WriteFile(absentMarkerPath(path), "", 0640); },
       "CONFIG_PERMISSION"},
      {"backup is a folder", [&] { ASSERT_TRUE(base::MakeDirs(backupPath(path), 0700)); },
       "CONFIG_PERMISSION"},
      {"both markers",
       [&] {
         WriteFile(backupPath(path), "old", 0600);
         WriteFile(absentMarkerPath(path), "", 0600);
       },
       "CONFIG_CONFLICT"},
  };
  // This case is added only when CanChown reports that the test may give a file to another user.
  if (CanChown()) {
    cases.push_back({"backup of another user",
                     [&] {
                       WriteFile(backupPath(path), "old", 0600);
                       ASSERT_EQ(::chown(backupPath(path).c_str(), kOtherUser, kOtherUser), 0);
                     },
                     "CONFIG_PERMISSION"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing and recreating the folder keeps one case's markers from leaking into the next.
    ASSERT_TRUE(base::RemoveAll(dir_.path()));
    ASSERT_TRUE(base::MakeDirs(dir_.path(), 0700));
    WriteFile(path, "user = 1\n");
    c.arrange();
    fileChange change = writeExpected(tx_, StateOf(path), "ours\n");
    EXPECT_FALSE(change.changed);
    EXPECT_EQ(Word(change.status), c.word);
    // The error must carry the kind itself, not only its word: a conflict when both markers exist,
    // a permission error in every other case.
    EXPECT_TRUE(base::Is(change.status.error(),
                         c.word == "CONFIG_CONFLICT" ? ErrConfigConflict : ErrConfigPermission));
    EXPECT_EQ(ReadFile(path), "user = 1\n");
    ExpectNoTemporaries(dir_.path());
  }
}

TEST_F(TransactionTest, OwnershipOfTheTargetItself) {
  const std::string path = Path();
  const std::string real = Path("real.toml");
  WriteFile(real, "user = 1\n", 0600);
  // path becomes a link to real, so StateOf reads real's bytes through it and the digest matches.
  ASSERT_EQ(::symlink(real.c_str(), path.c_str()), 0);
  // A link reads through, but nothing is written, restored or removed
  // through it.
  const targetState linked = StateOf(path);
  EXPECT_TRUE(linked.exists);
  // The state matches, so the write gets past the compare and fails on the ownership check, with
  // the exact wrapped message.
  fileChange written = writeExpected(tx_, linked, "ours\n");
  EXPECT_FALSE(written.changed);
  EXPECT_NE(written.status.error().Text().find("CONFIG_PERMISSION: target is not a regular file"),
            std::string::npos);
  // A backup is put in place so that restore gets past the missing-marker check and reaches the
  // check of the target itself.
  WriteFile(backupPath(path), "old\n", 0600);
  EXPECT_EQ(Word(restore(tx_, path).status), "CONFIG_PERMISSION");
  EXPECT_EQ(Word(deleteExpected(tx_, linked).status), "CONFIG_PERMISSION");
  // None of the three operations reached real through the link.
  EXPECT_EQ(ReadFile(real), "user = 1\n");

  // A 0644 file owned by another user is refused for ownership; mode 0644 alone is accepted by
  // writeExpected, as an earlier test shows.
  if (CanChown()) {
    const std::string foreign = Path("foreign.toml");
    WriteFile(foreign, "user = 1\n", 0644);
    ASSERT_EQ(::chown(foreign.c_str(), kOtherUser, kOtherUser), 0);
    fileChange change = writeExpected(tx_, StateOf(foreign), "ours\n");
    EXPECT_EQ(change.status.error().Text(),
              "CONFIG_PERMISSION: target is not owned by the active user");
    EXPECT_EQ(ReadFile(foreign), "user = 1\n");
  }
}

TEST_F(TransactionTest, RestoreAndRemovalRequireAnOwnerOnlyFile) {
  const std::string path = Path();
  WriteFile(path, "user = 1\n", 0644);
  ASSERT_TRUE(writeExpected(tx_, StateOf(path), "ours\n").status);
  // The write left mode 0600; widening it to 0640 fails the owner-only check that restore and
  // deleteExpected require.
  ASSERT_TRUE(base::Chmod(path, 0640));
  restoredChange refused = restore(tx_, path);
  EXPECT_EQ(refused.status.error().Text(), "CONFIG_PERMISSION: target is not owner-only");
  EXPECT_EQ(Word(deleteExpected(tx_, StateOf(path)).status), "CONFIG_PERMISSION");

  ASSERT_TRUE(base::Chmod(path, 0600));
  // Back at 0600, restore puts back the bytes the user had before the first managed write.
  restoredChange restored = restore(tx_, path);
  ASSERT_TRUE(restored.status) << restored.status.error().Text();
  EXPECT_TRUE(restored.changed);
  EXPECT_EQ(ReadFile(path), "user = 1\n");
  EXPECT_TRUE(Exists(backupPath(path)));  // the caller decides about the markers
  // The marker state returned by restore matches the backup as it is now, so a caller could delete
  // exactly that file with deleteExpected.
  EXPECT_TRUE(sameTarget(restored.marker, StateOf(backupPath(path))));
  ExpectNoTemporaries(dir_.path());
}

TEST_F(TransactionTest, RestoreOfACreatedFileRemovesIt) {
  const std::string path = Path();
  // Creating a missing file records an absent marker, so restoring that file means removing it.
  ASSERT_TRUE(writeExpected(tx_, StateOf(path), "ours\n").status);
  restoredChange restored = restore(tx_, path);
  ASSERT_TRUE(restored.status);
  EXPECT_TRUE(restored.changed);
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(Exists(absentMarkerPath(path)));
  EXPECT_TRUE(sameTarget(restored.marker, StateOf(absentMarkerPath(path))));

  // Gone already: the system's not-found error, even with the marker there.
  restoredChange again = restore(tx_, path);
  EXPECT_FALSE(again.changed);
  EXPECT_TRUE(base::IsNotExist(again.status.error()));
  EXPECT_EQ(Word(again.status), "CONFIG_CONFLICT");

  // The file is back but has no marker now, so restore has nothing to restore from.
  WriteFile(path, "x", 0600);
  ASSERT_TRUE(base::RemoveAll(absentMarkerPath(path)));
  EXPECT_EQ(restore(tx_, path).status.error().Text(), "CONFIG_CONFLICT: backup not found");
  EXPECT_EQ(restore(tx_, "").status.error().Text(), "CONFIG_CONFLICT: target path is empty");
  // A default targetState has an empty path, which writeExpected refuses before it reads anything.
  EXPECT_EQ(writeExpected(tx_, {}, "x").status.error().Text(),
            "CONFIG_CONFLICT: target path is empty");
}

TEST_F(TransactionTest, DeleteExpected) {
  const std::string path = Path();
  // The file is missing and the expected state says so too: a success with nothing changed.
  fileChange nothing = deleteExpected(tx_, StateOf(path));
  EXPECT_TRUE(nothing.status);
  EXPECT_FALSE(nothing.changed);

  WriteFile(path, "ours\n", 0600);
  const targetState seen = StateOf(path);
  // seen goes stale through a change of content alone; the mode and the owner stay the same.
  WriteFile(path, "user\n", 0600);
  EXPECT_EQ(Word(deleteExpected(tx_, seen).status), "CONFIG_CHANGED");
  fileChange removed = deleteExpected(tx_, StateOf(path));
  EXPECT_TRUE(removed.status);
  EXPECT_TRUE(removed.changed);
  EXPECT_FALSE(Exists(path));
}

TEST_F(TransactionTest, FailingPrimitives) {
  const std::string path = Path();
  WriteFile(path, "user = 1\n");
  const base::Error broken("injected failure");

  // The rename fails: nothing changed, the temporary file is gone.
  fileTransaction no_rename = tx_;
  // Every rename fails, so the write stops after making its backup and its temporary file; the
  // temporary file is removed and the target keeps its bytes.
  no_rename.replace = [&](const std::string&, const std::string&) { return base::Fail(broken); };
  fileChange refused = writeExpected(no_rename, StateOf(path), "ours\n");
  EXPECT_FALSE(refused.changed);
  EXPECT_TRUE(base::Is(refused.status.error(), broken));
  EXPECT_EQ(ReadFile(path), "user = 1\n");
  // The backup made before stays for the next attempt.
  EXPECT_EQ(ReadFile(backupPath(path)), "user = 1\n");
  ExpectNoTemporaries(dir_.path());

  // Only the folder flush after the rename fails: changed, with the error.
  fileTransaction no_dir_sync = tx_;
  // The rename succeeds, so changed is true even though the status carries the folder flush's
  // failure.
  no_dir_sync.syncDir = [&](const std::string&) { return base::Fail(broken); };
  fileChange uncertain = writeExpected(no_dir_sync, StateOf(path), "ours\n");
  EXPECT_TRUE(uncertain.changed);
  EXPECT_TRUE(base::Is(uncertain.status.error(), broken));
  EXPECT_EQ(ReadFile(path), "ours\n");

  // A failing flush of the new content: nothing changed.
  fileTransaction no_file_sync = tx_;
  // The flush fails before the rename, so the target keeps the content of the previous write.
  no_file_sync.syncFile = [&](int, const std::string&) { return base::Fail(broken); };
  fileChange unsynced = writeExpected(no_file_sync, StateOf(path), "other\n");
  EXPECT_FALSE(unsynced.changed);
  EXPECT_EQ(ReadFile(path), "ours\n");
  ExpectNoTemporaries(dir_.path());
}

TEST_F(TransactionTest, ExclusiveCreation) {
  const std::string path = Path("side");
  const base::Error broken("injected failure");
  fileTransaction no_sync = tx_;
  no_sync.syncFile = [&](int, const std::string&) { return base::Fail(broken); };
  // The temporary file's flush fails, so the final name is never created.
  EXPECT_TRUE(base::Is(writeExclusive(no_sync, path, "data").error(), broken));
  EXPECT_FALSE(Exists(path));  // no partial marker

  ASSERT_TRUE(writeExclusive(tx_, path, "data"));
  EXPECT_EQ(ReadFile(path), "data");
  EXPECT_EQ(ModeOf(path), 0600);
  // A second creation gets EEXIST and the first bytes stay.
  auto again = writeExclusive(tx_, path, "other");
  EXPECT_TRUE(base::IsErrno(again.error(), EEXIST));
  EXPECT_EQ(ReadFile(path), "data");
  // A dangling link counts as something there.
  ASSERT_EQ(::symlink("/nonexistent", Path("dangling").c_str()), 0);
  EXPECT_TRUE(base::IsErrno(writeExclusive(tx_, Path("dangling"), "x").error(), EEXIST));
  EXPECT_TRUE(*pathExists(Path("dangling")));
  ExpectNoTemporaries(dir_.path());
}

TEST_F(TransactionTest, TemporariesLeftByAKilledWriterAreSweptByTheNextWrite) {
  const std::string path = Path();
  // The two temporaries with six-character suffixes are swept; .parvel-config-notours survives, so
  // the sweep needs more than the prefix to match a name.
  WriteFile(dir_.File(".parvel-config-Ab12Cd"), "half", 0600);
  WriteFile(dir_.File(".parvel-restore-zz99ZZ"), "half", 0600);
  WriteFile(dir_.File(".parvel-config-notours"), "user's",
            0600);  // not our name
  ASSERT_TRUE(writeExpected(tx_, StateOf(path), "ours\n").status);
  EXPECT_EQ(NamesStarting(dir_.path(), ".parvel-"),
            std::vector<std::string>{".parvel-config-notours"});
}

TEST_F(TransactionTest, InspectTarget) {
  // A missing path and an empty path both read as absent with the empty digest, not as errors.
  auto missing = inspectTarget(Path());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->state.exists);
  EXPECT_EQ(missing->state.digest, emptyDigest());
  auto empty = inspectTarget("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->state.exists);

  WriteFile(Path(), "abc");
  auto found = inspectTarget(Path());
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->state.exists);
  EXPECT_EQ(found->bytes, "abc");
  EXPECT_EQ(found->state.digest, sha256("abc"));
  // A folder fails instead of reading as absent.
  EXPECT_FALSE(inspectTarget(dir_.path()));  // a folder is not read
  // An absent state and a state with bytes differ in existence and in digest.
  EXPECT_FALSE(sameTarget(missing->state, found->state));
}

}  // namespace
}  // namespace parvel::connectors
