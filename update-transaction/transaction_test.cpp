/*
 * Tests the transaction's state paths, raw result names, journal queries, journal reads, build
 * matching, lock, bundle identity and record writes against the fixture's temporary folders.
 * Table-driven cases call TearDown then SetUp before each arrangement, so every case starts from a
 * fresh folder with the installed app at "1.0.5|old" and an empty private "dev" state folder. File
 * steps run for real unless named in fail_steps_, and steps_done_ lists the ones that succeeded in
 * order, which lets a test check both what a write left on disk and the order of its steps.
 */
#include "update-transaction/transaction.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/unique_fd.h"
#include "update-transaction/transaction_fixture.h"

namespace parvel::update_transaction {
namespace {

// Its "from" equals the identity SetUp installs, so an offer made on it is not refused for a
// replaced app.
constexpr char kStaged[] =
    R"({"format":1,"phase":"staged","from":"1.0.5|old","to":"1.0.6|new","targetVersion":"1.0.6"})";
constexpr char kToken[] = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// Extra fields are spliced in before the closing brace and must begin with a comma;
// JournalIn("committed") gives
// {"format":1,"phase":"committed","from":"1.0.5|old","to":"1.0.6|new"}.
std::string JournalIn(std::string_view phase, std::string_view extra = "") {
  return fmt::format(R"({{"format":1,"phase":"{}","from":"1.0.5|old","to":"1.0.6|new"{}}})", phase,
                     extra);
}

// Only the exact channels "dev" and "uat" give a folder; a different case, an empty name, a
// path-like name or any other name gives no value.
TEST(StatePathsTest, OnlyDevAndUatHaveAStateFolder) {
  EXPECT_EQ(BackgroundUpdateStatePaths::Workspace("/w", "dev"), "/w/dev");
  EXPECT_EQ(BackgroundUpdateStatePaths::Workspace("/w", "uat"), "/w/uat");
  for (const char* channel : {"prod", "Dev", "", "dev/..", "legacy"}) {
    EXPECT_FALSE(BackgroundUpdateStatePaths::Workspace("/w", channel)) << channel;
  }
}

TEST(ResultTest, RawValues) {
  EXPECT_EQ(ResultRawValue(Result::kRolledBack), "rolledBack");
  EXPECT_EQ(ResultRawValue(Result::kDeferred), "deferred");
  EXPECT_EQ(FailureRawValue(base::Wrap(ErrUnexpectedBuild, "x")), "unexpectedBuild");
  EXPECT_EQ(FailureRawValue(base::WrapKind(ErrIo, base::SysError("open", "/x", ENOENT))), "io");
  // An error made without a kind has no raw failure name, only the empty string.
  EXPECT_EQ(FailureRawValue(base::Error("validate failed")), "");
}

// Blocking means anything but a staged journal whose offer, if any, is still open; a journal that
// cannot be read or trusted counts as present and blocking but never as committed.
TEST_F(TransactionTest, QueriesAnswerForEveryKindOfJournal) {
  struct Case {
    const char* name;
    std::function<void(TransactionTest& t)> arrange;
    bool has, blocking, committed;
  };
  const Case cases[] = {
      {"no journal", [](auto&) {}, false, false, false},
      {"no state folder", [](auto& t) { ASSERT_TRUE(base::RemoveAll(t.state_)); }, false, false,
       false},
      {"staged", [](auto& t) { t.PutJournal(kStaged); }, true, false, false},
      {"staged, open offer",
       [](auto& t) {
         // An open offer carries trayOffer, offerExpires and offeringWorker; it does not yet block
         // the tray.
         t.PutJournal(JournalIn(
             "staged",
             fmt::format(
                 R"(,"targetVersion":"1.0.6","trayOffer":"{}","offerExpires":1,"offeringWorker":9)",
                 kToken)));
       },
       true, false, false},
      {"staged, accepted offer",
       [](auto& t) {
         // The shape AcceptTrayExit leaves: the token stays, the expiry and worker are cleared,
         // and from then on the tray is blocked.
         t.PutJournal(JournalIn(
             "staged", fmt::format(R"(,"targetVersion":"1.0.6","trayOffer":"{}")", kToken)));
       },
       true, true, false},
      {"switching", [](auto& t) { t.PutJournal(JournalIn("switching")); }, true, true, false},
      {"committed", [](auto& t) { t.PutJournal(JournalIn("committed")); }, true, true, true},
      {"damaged", [](auto& t) { t.PutJournal("{"); }, true, true, false},
      {"journal as a link",
       [](auto& t) { ASSERT_EQ(::symlink("/nonexistent", t.JournalPath().c_str()), 0); }, true,
       true, false},
      {"folder open to others",
       [](auto& t) {
         t.PutJournal(JournalIn("committed"));
         // The journal itself says committed, but a state folder that others may read makes it
         // untrusted, so committed answers false.
         ASSERT_TRUE(base::Chmod(t.state_, 0755));
       },
       true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture already ran SetUp once; resetting here keeps one case's files out of the next.
    TearDown();
    SetUp();
    c.arrange(*this);
    EXPECT_EQ(BackgroundUpdateTransaction::HasJournal(state_), c.has);
    EXPECT_EQ(Tx().HasPendingTransaction(), c.has);
    EXPECT_EQ(BackgroundUpdateTransaction::HasBlockingJournal(state_), c.blocking);
    EXPECT_EQ(Tx().BlocksTrayOpening(), c.blocking);
    EXPECT_EQ(BackgroundUpdateTransaction::HasCommittedJournal(state_), c.committed);
  }
}

// Unsafe modes and a linked state folder are refused as unsafe locations, a link at the journal's
// own name fails the no-follow read as I/O, and a 4096-byte padded journal is refused as invalid.
TEST_F(TransactionTest, JournalReadRefusesUnsafeFilesAndFolders) {
  struct Case {
    const char* name;
    std::function<void(TransactionTest& t)> arrange;
    const base::Error& kind;
  };
  const Case cases[] = {
      {"mode 0644",
       [](auto& t) {
         t.PutJournal(kStaged);
         ASSERT_TRUE(base::Chmod(t.JournalPath(), 0644));
       },
       ErrUnsafeLocation},
      {"state folder 0755",
       [](auto& t) {
         t.PutJournal(kStaged);
         ASSERT_TRUE(base::Chmod(t.state_, 0755));
       },
       ErrUnsafeLocation},
      {"state folder through a link",
       [](auto& t) {
         ASSERT_EQ(::rename(t.state_.c_str(), (t.root_ + "/real").c_str()), 0);
         ASSERT_EQ(::symlink((t.root_ + "/real").c_str(), t.state_.c_str()), 0);
       },
       ErrUnsafeLocation},
      {"symbolic link",
       [](auto& t) {
         t.PutRecord("elsewhere", kStaged);
         ASSERT_EQ(::symlink("elsewhere", t.JournalPath().c_str()), 0);
       },
       ErrIo},
      {"4096 bytes",
       [](auto& t) {
         std::string padded = kStaged;
         padded.resize(4096, ' ');
         t.PutJournal(padded);
       },
       ErrInvalidJournal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange(*this);
    auto journal = BackgroundUpdateTransaction::ReadJournal(state_);
    ASSERT_FALSE(journal);
    EXPECT_TRUE(base::Is(journal.error(), c.kind)) << journal.error().Text();
    // An unreadable journal stays where it is.
    EXPECT_TRUE(BackgroundUpdateTransaction::HasJournal(state_));
  }
}

// The old build is recognised in every phase but committed, the new one only from switching on; a
// third build never matches.
TEST_F(TransactionTest, MatchesInstalledBuildByPhase) {
  struct Case {
    const char* phase;
    bool from, to;
  };
  const Case cases[] = {{"staged", true, false},     {"deferred", true, false},
                        {"rolledBack", true, false}, {"switching", true, true},
                        {"rollingBack", true, true}, {"committed", false, true}};
  // With no journal, not even the installed build matches.
  EXPECT_FALSE(Tx().MatchesInstalledBuild("1.0.5|old"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    PutJournal(JournalIn(c.phase, R"(,"targetVersion":"1.0.6")"));
    EXPECT_EQ(Tx().MatchesInstalledBuild("1.0.5|old"), c.from);
    EXPECT_EQ(Tx().MatchesInstalledBuild("1.0.6|new"), c.to);
    EXPECT_FALSE(Tx().MatchesInstalledBuild("1.0.7|other"));
  }
}

// AcquireLock answers an error, or a handle that tests true only when the lock was taken; a busy
// lock is a false handle, not an error.
TEST_F(TransactionTest, LockExcludesOtherDescriptorsAndProcessesUntilReleased) {
  auto tx = Tx();
  auto first = tx.AcquireLock();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(*first);
  // Another open description, in this process: busy, no error.
  auto second = tx.AcquireLock();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  struct stat st {};
  ASSERT_EQ(::stat((state_ + "/lock").c_str(), &st), 0);
  // The lock file is created private to the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A child holds it; once killed, it is free again.
  first->reset();
  // The pipe makes the parent wait until the child has tried; 'n' means the child could not take
  // the lock, and pause keeps it holding the lock until killed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = tx.AcquireLock();
    const char c = held && *held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  auto busy = tx.AcquireLock();
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  // SIGKILL runs no cleanup in the child, so the lock comes free only because the process ended,
  // and waitpid ensures that has happened before the next try.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  auto free = tx.AcquireLock();
  ASSERT_TRUE(free);
  EXPECT_TRUE(*free);
}

// Each arrangement must give ErrUnsafeLocation: a missing or group-readable state folder, a
// missing, read-only or linked folder holding the installed app, or a lock file reachable by a
// second name.
TEST_F(TransactionTest, LockRefusesUnsafePlaces) {
  struct Case {
    const char* name;
    std::function<void(TransactionTest& t)> arrange;
  };
  const Case cases[] = {
      {"no state folder", [](auto& t) { ASSERT_TRUE(base::RemoveAll(t.state_)); }},
      {"state folder 0750", [](auto& t) { ASSERT_TRUE(base::Chmod(t.state_, 0750)); }},
      {"no app folder", [](auto& t) { ASSERT_TRUE(base::RemoveAll(t.tmp_ + "/Applications")); }},
      {"app folder not writable",
       [](auto& t) { ASSERT_TRUE(base::Chmod(t.tmp_ + "/Applications", 0555)); }},
      {"app folder through a link",
       [](auto& t) {
         ASSERT_EQ(::rename((t.tmp_ + "/Applications").c_str(), (t.tmp_ + "/Apps").c_str()), 0);
         ASSERT_EQ(::symlink((t.tmp_ + "/Apps").c_str(), (t.tmp_ + "/Applications").c_str()), 0);
       }},
      {"lock file with a second link",
       [](auto& t) {
         // A hard link from outside the state folder raises the lock file's link count to two.
         t.PutRecord("lock", "");
         ASSERT_EQ(::link((t.state_ + "/lock").c_str(), (t.tmp_ + "/lock2").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange(*this);
    auto lock = Tx().AcquireLock();
    ASSERT_FALSE(lock);
    EXPECT_TRUE(base::Is(lock.error(), ErrUnsafeLocation)) << lock.error().Text();
  }
}

// The folder holding the app must be on the state folder's file system; the case is skipped where
// /dev/shm is missing or shares the temporary folder's device.
TEST_F(TransactionTest, LockRefusesAnAppFolderOnAnotherDevice) {
  struct stat here {
  }, shm{};
  if (::stat(tmp_.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at hand";
  }
  char tmpl[] = "/dev/shm/parvel-apps-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string other = tmpl;
  // No validate or service callbacks are given, since only the lock is exercised.
  BackgroundUpdateTransaction tx(other + "/Parvel Desktop APP.app", state_, nullptr, nullptr,
                                 nullptr);
  auto lock = tx.AcquireLock();
  // The foreign folder is removed before the result is checked, so a failing assertion leaves
  // nothing behind.
  ASSERT_TRUE(base::RemoveAll(other));
  ASSERT_FALSE(lock);
  EXPECT_TRUE(base::Is(lock.error(), ErrUnsafeLocation)) << lock.error().Text();
}

// Identity accepts up to 256 bytes and refuses an empty or longer answer as an unexpected build; a
// missing, linked or non-folder bundle is an unsafe location; validate's own error passes through
// without a kind.
TEST_F(TransactionTest, IdentityChecksTheBundleAndTheAnswer) {
  EXPECT_EQ(Tx().Identity(installed_).value_or(""), "1.0.5|old");
  struct Case {
    const char* name;
    std::function<void(TransactionTest& t)> arrange;
    const base::Error* kind;  // nullptr: validate's own error
  };
  const Case cases[] = {
      {"257-byte identity",
       [](auto& t) {
         ASSERT_TRUE(base::WriteFileAtomic(t.installed_ + "/identity", std::string(257, 'x')));
       },
       &ErrUnexpectedBuild},
      {"empty identity",
       [](auto& t) { ASSERT_TRUE(base::WriteFileAtomic(t.installed_ + "/identity", "")); },
       &ErrUnexpectedBuild},
      {"missing bundle", [](auto& t) { ASSERT_TRUE(base::RemoveAll(t.installed_)); },
       &ErrUnsafeLocation},
      {"bundle is a link",
       [](auto& t) {
         ASSERT_EQ(::rename(t.installed_.c_str(), (t.tmp_ + "/real.app").c_str()), 0);
         ASSERT_EQ(::symlink((t.tmp_ + "/real.app").c_str(), t.installed_.c_str()), 0);
       },
       &ErrUnsafeLocation},
      {"bundle is a file",
       [](auto& t) {
         ASSERT_TRUE(base::RemoveAll(t.installed_));
         ASSERT_TRUE(base::WriteFileAtomic(t.installed_, "x"));
       },
       &ErrUnsafeLocation},
      {"validate fails",
       [](auto& t) { ASSERT_EQ(::unlink((t.installed_ + "/identity").c_str()), 0); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange(*this);
    auto identity = Tx().Identity(installed_);
    ASSERT_FALSE(identity);
    if (c.kind != nullptr) {
      EXPECT_TRUE(base::Is(identity.error(), *c.kind)) << identity.error().Text();
    } else {
      EXPECT_EQ(FailureRawValue(identity.error()), "") << identity.error().Text();
    }
  }
  TearDown();
  SetUp();
  ASSERT_TRUE(base::WriteFileAtomic(installed_ + "/identity", std::string(256, 'x')));
  EXPECT_TRUE(Tx().Identity(installed_));
}

// A write that fails at any step leaves the old record and no temporary;
// one that succeeds leaves the new record alone, 0600, compact.
TEST_F(TransactionTest, RecordWritesAreAllOrNothing) {
  PutJournal(kStaged);
  // A write runs "temp:<name>" for the temporary, then "journal:<phase>" to rename it over the
  // record; failing either must leave the old bytes and no temporary.
  for (const char* step : {"temp:transaction.json", "journal:staged"}) {
    SCOPED_TRACE(step);
    fail_steps_ = {step};
    // OfferTrayExit stands in for any journal write: it rewrites a staged journal under the lock.
    auto offered = Tx().OfferTrayExit(kT, 4242);
    ASSERT_FALSE(offered);
    EXPECT_EQ(ReadFile(JournalPath()), kStaged);
    EXPECT_EQ(Entries(), (std::set<std::string>{"transaction.json"}));
  }
  fail_steps_.clear();
  ASSERT_TRUE(Tx().OfferTrayExit(kT, 4242));
  EXPECT_EQ(*steps_done_, (std::vector<std::string>{"temp:transaction.json", "journal:staged"}));
  EXPECT_EQ(Entries(), (std::set<std::string>{"transaction.json"}));
  struct stat st {};
  ASSERT_EQ(::stat(JournalPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadFile(JournalPath());
  // No space in the text shows the record is written compact.
  EXPECT_EQ(text.find(' '), std::string::npos) << text;
  EXPECT_NE(text.find(R"("offeringWorker":4242)"), std::string::npos) << text;
}

// A writer killed after its temporary was flushed leaves the temporary
// beside the old record; the next lock holder removes it only once it is
// over a minute old and no writer holds it.
TEST_F(TransactionTest, StaleTemporariesGoOnlyWhenOldAndUnheld) {
  PutJournal(kStaged);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child builds its own transaction with real steps whose observer kills the process once the
  // temporary step is recorded, leaving a flushed temporary and an untouched journal.
  if (child == 0) {
    fail_steps_.clear();
    BackgroundUpdateTransaction::Seams seams;
    seams.steps = ObservedFileSteps(RealFileSteps(), [](std::string_view step) {
      if (step == "temp:transaction.json") ::kill(::getpid(), SIGKILL);
    });
    BackgroundUpdateTransaction tx(
        installed_, state_,
        [](const std::string& b) -> base::Result<std::string> {
          return base::ReadFileNoFollow(b + "/identity");
        },
        nullptr, nullptr, nullptr, nullptr, std::move(seams));
    (void)tx.OfferTrayExit(kT, 77);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Anything but death by SIGKILL means the write never reached the temporary step.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(ReadFile(JournalPath()), kStaged);
  std::string temporary;
  for (const std::string& name : Entries()) {
    if (name.starts_with(".record-")) temporary = name;
  }
  // A temporary is ".record-" (8 characters) followed by a 36-character UUID.
  ASSERT_EQ(temporary.size(), 8u + 36u);
  const std::string path = state_ + "/" + temporary;

  // Young: kept.
  ASSERT_TRUE(Tx().OfferTrayExit(kT, 77));
  EXPECT_TRUE(Entries().contains(temporary));

  // Old but held by a (live) writer: kept. Old and free: removed.
  const struct timeval two_minutes_ago[2] = {{::time(nullptr) - 120, 0},
                                             {::time(nullptr) - 120, 0}};
  ASSERT_EQ(::utimes(path.c_str(), two_minutes_ago), 0);
  {
    // An exclusive flock on the temporary stands for a writer still alive; an old but held
    // temporary must stay.
    base::UniqueFd writer(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(writer.get(), LOCK_EX | LOCK_NB), 0);
    ASSERT_TRUE(Tx().OfferTrayExit(kT, 77));
    EXPECT_TRUE(Entries().contains(temporary));
  }
  // A file that only looks like a temporary stays.
  PutRecord(".record-not-a-uuid", "x");
  ASSERT_EQ(::utimes((state_ + "/.record-not-a-uuid").c_str(), two_minutes_ago), 0);
  ASSERT_TRUE(Tx().OfferTrayExit(kT, 77));
  EXPECT_FALSE(Entries().contains(temporary));
  EXPECT_TRUE(Entries().contains(".record-not-a-uuid"));
  // Sweeping runs before the write itself, so the unlink of the stale temporary is the first
  // recorded step.
  EXPECT_EQ(steps_done_->front(), "unlink:" + temporary);
}

}  // namespace
}  // namespace parvel::update_transaction
