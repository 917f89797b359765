/*
 * Drives the legacy recovery and archiving through the transaction fixture, which provides a
 * workspace root, an installed bundle, a channel folder state_ used as the destination, a log of
 * named file-system steps and a record of service calls. The tests cover a full committed recovery
 * and its rerun, cases where recovery must change nothing, a lock held in the workspace or in a
 * channel, archiving that moves the predecessor into its channel, and refusals that must happen
 * before anything moves. Archived() masks each UUID, so archive contents compare as fixed strings.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "update-transaction/transaction.h"
#include "update-transaction/transaction_fixture.h"

namespace parvel::update_transaction {
namespace {

// kOld and kNew are the journal's from and to builds; kPrev is a third identity standing for an
// older predecessor.
constexpr char kOld[] = "1.0.5|old";
constexpr char kNew[] = "1.0.6|new";
constexpr char kPrev[] = "1.0.4|prev";
constexpr char kCommitted[] =
    R"({"format":1,"phase":"committed","from":"1.0.5|old","to":"1.0.6|new"})";

using Strings = std::vector<std::string>;

class LegacyTest : public TransactionTest {
 public:
  std::string At(const std::string& name) const { return root_ + "/" + name; }
  // A transaction on root_, the legacy workspace; the channel test uses Tx() without arguments
  // instead.
  BackgroundUpdateTransaction Legacy() { return Tx(root_); }

  void PutLegacyJournal(const std::string& bytes) {
    ASSERT_TRUE(base::WriteFileAtomic(At("transaction.json"), bytes));
  }
  // NEW installed under a committed legacy journal.
  void Committed() {
    ASSERT_TRUE(base::WriteFileAtomic(installed_ + "/identity", kNew));
    PutLegacyJournal(kCommitted);
  }

  // The builds in "Legacy Archive", each as "<archived name>=<identity>",
  // the UUID in the name replaced by "UUID".
  Strings Archived() {
    Strings out;
    if (!std::filesystem::exists(At("Legacy Archive"))) return out;
    // Each entry is named "<name>.<UUID>.saved": one dot, 36 UUID characters and ".saved" make the
    // 43-character suffix, so name[n - 43] is the dot before the UUID.
    for (const auto& e : std::filesystem::directory_iterator(At("Legacy Archive"))) {
      // <name>.<UUID>.saved
      const std::string name = e.path().filename();
      const size_t n = name.size();
      EXPECT_TRUE(n > 43 && name.ends_with(".saved") && name[n - 43] == '.') << name;
      if (n <= 43) continue;
      // The UUID starts one past that dot; for "Retired.app.<UUID>.saved" it spans the 36
      // characters before ".saved".
      const std::string uuid = name.substr(n - 42, 36);
      // CanonicalUUID uppercases, so this also requires archived names to use the uppercase form.
      EXPECT_EQ(CanonicalUUID(uuid), uuid) << name;
      const std::string shown = name.substr(0, n - 43) + ".UUID.saved";
      // Plain files have no identity and show as nothing after "=", as in
      // "RegistrationAttempt.UUID.saved=".
      auto identity = Validate(e.path());
      out.push_back(shown + "=" + (identity ? *identity : ""));
    }
    // Sorted because directory iteration order is unspecified.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string IdentityAt(const std::string& bundle) {
    auto identity = Validate(bundle);
    return identity ? *identity : "";
  }
};

TEST_F(LegacyTest, RecoversACommittedJournalKeepingTheReplacedBuilds) {
  Committed();
  MakeBundle(At("Candidate.app"), kOld);
  MakeBundle(At("Previous.app"), kPrev);
  MakeBundle(At("Retired.app"), "1.0.3|retired");
  auto recovered = Legacy().RecoverLegacyCommitted();
  ASSERT_TRUE(recovered) << recovered.error().Text();
  EXPECT_TRUE(*recovered);
  // The staged Candidate.app with kOld has become the kept predecessor.
  EXPECT_EQ(IdentityAt(At("Previous.app")), kOld);
  EXPECT_EQ(IdentityAt(installed_), kNew);
  EXPECT_EQ(Archived(), (Strings{"Previous.app.UUID.saved=1.0.4|prev",
                                 "Retired.app.UUID.saved=1.0.3|retired"}));
  // The order shows both archives before the rename and the journal's removal as the last step.
  EXPECT_EQ(*steps_done_,
            (Strings{"mkdir:Legacy Archive", "archive:Retired.app", "archive:Previous.app",
                     "rename:Candidate.app>Previous.app", "unlink:transaction.json"}));
  EXPECT_FALSE(std::filesystem::exists(At("Candidate.app")));
  EXPECT_FALSE(std::filesystem::exists(At("transaction.json")));
  // owner_all is mode 0700, as PrepareLegacyArchive creates it.
  EXPECT_EQ(std::filesystem::status(At("Legacy Archive")).permissions(),
            std::filesystem::perms::owner_all);
  // The service is never asked.
  EXPECT_TRUE(service_->calls.empty());

  // A commit interrupted after its rename: only the journal goes.
  PutLegacyJournal(kCommitted);
  // With Candidate.app and Retired.app gone, the rerun takes the branch where Previous.app must
  // already hold the "from" build, archives nothing and removes the journal.
  recovered = Legacy().RecoverLegacyCommitted();
  ASSERT_TRUE(recovered) << recovered.error().Text();
  EXPECT_TRUE(*recovered);
  EXPECT_EQ(IdentityAt(At("Previous.app")), kOld);
  EXPECT_EQ(Archived().size(), 2u);
}

TEST_F(LegacyTest, RecoverLeavesWhatIsNotACommittedJournalOfTheseBuilds) {
  struct Case {
    const char* name;
    std::function<void(LegacyTest& t)> arrange;
    base::Result<bool> result;
  };
  // In every case the journal is left as it was and no archive folder appears.
  const Case cases[] = {
      {"no workspace", [](auto& t) { ASSERT_TRUE(base::RemoveAll(t.root_)); }, false},
      {"no journal", [](auto&) {}, false},
      {"staged journal",
       [](auto& t) {
         t.PutLegacyJournal(
             R"({"format":1,"phase":"staged","from":"1.0.5|old","to":"1.0.6|new",)"
             R"("targetVersion":"1.0.6"})");
       },
       false},
      {"the old build is installed",
       [](auto& t) {
         // The loop installs kOld, so the installed build is not the journal's "to" build.
         t.PutLegacyJournal(kCommitted);
         t.MakeBundle(t.At("Previous.app"), kOld);
       },
       base::Fail(ErrUnexpectedBuild)},
      {"the old build is not kept",
       [](auto& t) {
         // NEW is installed but no Candidate.app is staged and Previous.app holds kPrev rather
         // than the "from" build.
         t.Committed();
         t.MakeBundle(t.At("Previous.app"), kPrev);
       },
       base::Fail(ErrUnexpectedBuild)},
      {"a link as Retired.app",
       [](auto& t) {
         // Both identity checks pass, so the refusal comes from the symlinked Retired.app.
         t.Committed();
         t.MakeBundle(t.At("Previous.app"), kOld);
         t.MakeBundle(t.tmp_ + "/elsewhere", kPrev);
         ASSERT_EQ(::symlink((t.tmp_ + "/elsewhere").c_str(), t.At("Retired.app").c_str()), 0);
       },
       base::Fail(ErrUnsafeLocation)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh private workspace with kOld installed.
    ASSERT_TRUE(base::RemoveAll(root_));
    ASSERT_TRUE(base::MakeDirs(state_, 0700));
    ASSERT_TRUE(base::Chmod(root_, 0700));
    ASSERT_TRUE(base::WriteFileAtomic(installed_ + "/identity", kOld));
    c.arrange(*this);
    const bool had_journal = std::filesystem::exists(At("transaction.json"));
    ExpectOutcome(Legacy().RecoverLegacyCommitted(), c.result);
    EXPECT_EQ(std::filesystem::exists(At("transaction.json")), had_journal);
    EXPECT_FALSE(std::filesystem::exists(At("Legacy Archive")));
    if (!had_journal) {
      // With no journal, the look before the lock returns false without creating a lock file.
      EXPECT_FALSE(std::filesystem::exists(At("lock")));
    }
  }
}

TEST_F(LegacyTest, ALockHeldElsewhereIsNeverSkippedQuietly) {
  // A rolledBack journal would otherwise return false, but once a journal exists recovery must
  // take the lock, and the held lock turns into ErrRecoveryRequired.
  PutLegacyJournal(R"({"format":1,"phase":"rolledBack","from":"1.0.5|old","to":"1.0.6|new"})");
  MakeBundle(At("Previous.app"), kPrev);
  auto lock = Legacy().AcquireLock();
  ASSERT_TRUE(lock && *lock);
  auto recovered = Legacy().RecoverLegacyCommitted();
  ASSERT_FALSE(recovered);
  EXPECT_TRUE(base::Is(recovered.error(), ErrRecoveryRequired));
  // With the journal gone, archiving reaches the lock because Previous.app is present.
  ASSERT_TRUE(base::RemoveAll(At("transaction.json")));
  auto archived = Legacy().ArchiveLegacyArtifacts(std::nullopt);
  ASSERT_FALSE(archived);
  EXPECT_TRUE(base::Is(archived.error(), ErrRecoveryRequired));
  EXPECT_EQ(IdentityAt(At("Previous.app")), kPrev);
}

TEST_F(LegacyTest, ArchivesTheLeftoversKeepingThePredecessorInItsChannel) {
  MakeBundle(At("Previous.app"), kPrev);
  MakeBundle(At("Candidate.app"), "1.0.6|leftover");
  ASSERT_TRUE(base::WriteFileAtomic(At("tray-ready.json"), "{}"));
  ASSERT_TRUE(base::WriteFileAtomic(At("RegistrationAttempt"), "1"));
  // The channel has no Previous.app or journal, so the legacy predecessor moves there instead of
  // being archived.
  ASSERT_TRUE(Legacy().ArchiveLegacyArtifacts(state_));
  EXPECT_EQ(IdentityAt(state_ + "/Previous.app"), kPrev);
  EXPECT_EQ(Archived(), (Strings{"Candidate.app.UUID.saved=1.0.6|leftover",
                                 "RegistrationAttempt.UUID.saved=",
                                 "tray-ready.json.UUID.saved="}));
  // The move comes first, before the archive folder is even created.
  EXPECT_EQ(*steps_done_,
            (Strings{"move:Previous.app", "mkdir:Legacy Archive", "archive:Candidate.app",
                     "archive:tray-ready.json", "archive:RegistrationAttempt"}));

  // The channel keeps its own predecessor; the legacy one is archived.
  MakeBundle(At("Previous.app"), "1.0.3|older");
  // The channel now has its own Previous.app, so the legacy one becomes the fourth archived entry.
  ASSERT_TRUE(Legacy().ArchiveLegacyArtifacts(state_));
  EXPECT_EQ(IdentityAt(state_ + "/Previous.app"), kPrev);
  EXPECT_EQ(Archived().size(), 4u);

  // Nothing left: neither the lock nor the archive is touched.
  ASSERT_TRUE(base::RemoveAll(At("lock")));
  // Nothing is left, so the call returns before taking the lock and no lock file reappears.
  ASSERT_TRUE(Legacy().ArchiveLegacyArtifacts(state_));
  EXPECT_FALSE(std::filesystem::exists(At("lock")));
}

TEST_F(LegacyTest, ArchiveRefusesBeforeMovingAnything) {
  struct Case {
    const char* name;
    std::function<void(LegacyTest& t)> arrange;
    std::optional<std::string> destination;
    const base::Error* kind;
  };
  // Each case must leave Previous.app in place and create no archive folder.
  const Case cases[] = {
      {"a damaged journal", [](auto& t) { t.PutLegacyJournal("{"); }, std::nullopt,
       &ErrInvalidJournal},
      {"a hard-linked tray-ready.json",
       [](auto& t) {
         ASSERT_TRUE(base::WriteFileAtomic(t.At("tray-ready.json"), "{}"));
         // The second link raises the link count to two, which the one-link rule refuses.
         ASSERT_EQ(::link(t.At("tray-ready.json").c_str(), (t.tmp_ + "/second").c_str()), 0);
       },
       std::nullopt, &ErrUnsafeLocation},
      {"a file as Incoming.app",
       [](auto& t) { ASSERT_TRUE(base::WriteFileAtomic(t.At("Incoming.app"), "x")); },
       std::nullopt, &ErrUnsafeLocation},
      {"prod as the destination", [](auto& t) { ASSERT_TRUE(base::MakeDirs(t.At("prod"), 0700)); },
       "prod", &ErrUnsafeLocation},
      {"a dev folder elsewhere", [](auto& t) { ASSERT_TRUE(base::MakeDirs(t.tmp_ + "/dev", 0700)); },
       "elsewhere", &ErrUnsafeLocation},
      {"a destination open to others", [](auto& t) { ASSERT_TRUE(base::Chmod(t.state_, 0755)); },
       "dev", &ErrUnsafeLocation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(root_));
    ASSERT_TRUE(base::MakeDirs(state_, 0700));
    ASSERT_TRUE(base::Chmod(root_, 0700));
    (void)::unlink((tmp_ + "/second").c_str());
    MakeBundle(At("Previous.app"), kPrev);
    c.arrange(*this);
    std::optional<std::string> destination;
    if (c.destination == "elsewhere") {
      destination = tmp_ + "/dev";
    } else if (c.destination) {
      destination = At(*c.destination);
    }
    auto archived = Legacy().ArchiveLegacyArtifacts(destination);
    ASSERT_FALSE(archived);
    EXPECT_TRUE(base::Is(archived.error(), *c.kind)) << archived.error().Text();
    EXPECT_EQ(IdentityAt(At("Previous.app")), kPrev);
    EXPECT_FALSE(std::filesystem::exists(At("Legacy Archive")));
  }
}

TEST_F(LegacyTest, AChannelLockedElsewhereKeepsThePredecessorWhereItIs) {
  MakeBundle(At("Previous.app"), kPrev);
  // Holding the channel's lock makes the move impossible, and the call fails with
  // ErrRecoveryRequired rather than archiving the predecessor.
  auto channel = Tx().AcquireLock();
  ASSERT_TRUE(channel && *channel);
  auto archived = Legacy().ArchiveLegacyArtifacts(state_);
  ASSERT_FALSE(archived);
  EXPECT_TRUE(base::Is(archived.error(), ErrRecoveryRequired));
  EXPECT_EQ(IdentityAt(At("Previous.app")), kPrev);
}

}  // namespace
}  // namespace parvel::update_transaction
