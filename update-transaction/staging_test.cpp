/*
 * Tests of staging and of discarding a stage, run against the TransactionTest fixture's state
 * folder and installed app. Stage is driven with a prepare callback that builds a bundle of a
 * chosen identity at Candidate.app, so a candidate can match or differ from the expected build.
 * steps_done_ records the named steps in order, and a step listed in fail_steps_ fails, which the
 * tests see as ErrIo. After each call the journal's text and the state folder's entries are read
 * back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "update-transaction/transaction.h"
#include "update-transaction/transaction_fixture.h"

namespace parvel::update_transaction {
namespace {

// The exact journal Stage writes for 1.0.5|old to 1.0.6|new with target version 1.0.6, with
// members in table order.
constexpr char kStaged[] =
    R"({"format":1,"phase":"staged","from":"1.0.5|old","to":"1.0.6|new","targetVersion":"1.0.6"})";

class StagingTest : public TransactionTest {
 public:
  // A prepare that puts a bundle of identity at the candidate's place.
  std::function<base::Status()> Prepare(const std::string& identity) {
    // identity is captured by value because the returned function outlives this call.
    return [this, identity] {
      MakeBundle(state_ + "/Candidate.app", identity);
      return base::Ok();
    };
  }
  // The target version is fixed at 1.0.6. expected is what Stage is asked for, and made is what
  // prepare actually builds.
  base::Result<Result> Stage(const std::string& expected, const std::string& made) {
    return Tx().Stage(expected, "1.0.6", Prepare(made));
  }
};

TEST_F(StagingTest, StagesTheCandidateAndWritesTheJournal) {
  // A leftover candidate is removed whole; a link inside it is removed,
  // never followed.
  MakeBundle(state_ + "/Candidate.app", "1.0.3|leftover");
  MakeBundle(tmp_ + "/outside", "kept");
  // A link inside the leftover candidate points outside the state folder. Removing the leftover
  // must delete the link and leave outside/identity reading "kept".
  ASSERT_EQ(::symlink((tmp_ + "/outside").c_str(), (state_ + "/Candidate.app/Frameworks").c_str()),
            0);
  auto staged = Stage("1.0.6|new", "1.0.6|new");
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_EQ(*staged, Result::kStaged);
  EXPECT_EQ(ReadFile(JournalPath()), kStaged);
  EXPECT_EQ(ReadFile(state_ + "/Candidate.app/identity"), "1.0.6|new");
  EXPECT_EQ(ReadFile(tmp_ + "/outside/identity"), "kept");
  // The recorded steps show the order: the leftover is removed, then the temporary is written,
  // then the rename makes the journal appear.
  EXPECT_EQ(*steps_done_, (std::vector<std::string>{"remove:Candidate.app", "temp:transaction.json",
                                                    "journal:staged"}));

  // An open journal, in any phase, keeps the next stage out untouched.
  auto again = Stage("1.0.7|newer", "1.0.7|newer");
  ASSERT_TRUE(again);
  // The result is kBusy, and neither the candidate nor the journal has changed.
  EXPECT_EQ(*again, Result::kBusy);
  EXPECT_EQ(ReadFile(state_ + "/Candidate.app/identity"), "1.0.6|new");
  EXPECT_EQ(ReadFile(JournalPath()), kStaged);
}

TEST_F(StagingTest, RefusesWhatMustNotBeStaged) {
  struct Case {
    const char* name;
    std::function<void(StagingTest& t)> arrange;
    std::string expected, made;
    std::optional<Result> result;  // else the error kind below
    const base::Error* kind = nullptr;
  };
  const std::string id256(256, 'n'), id257(257, 'n');
  // A failed-build record naming the expected build suppresses the stage even after the installed
  // app changed, because Stage checks it before reading the installed identity; a failed build of
  // another identity does not suppress it. A 256-byte identity stages. A 257-byte or empty
  // identity is ErrUnexpectedBuild, and so are an expected build that is installed already and a
  // prepare that makes another build.
  const Case cases[] = {
      {"failed build", [](auto& t) { t.PutRecord("failed-build.json", "\"1.0.6|new\""); },
       "1.0.6|new", "1.0.6|new", Result::kSuppressed},
      {"failed build, installed app changed since",
       [](auto& t) {
         t.PutRecord("failed-build.json", "\"1.0.6|new\"");
         ASSERT_TRUE(base::WriteFileAtomic(t.installed_ + "/identity", "1.0.4|x"));
       },
       "1.0.6|new", "1.0.6|new", Result::kSuppressed},
      {"another failed build", [](auto& t) { t.PutRecord("failed-build.json", "\"1.0.7|x\""); },
       "1.0.6|new", "1.0.6|new", Result::kStaged},
      {"256-byte identity", [](auto&) {}, id256, id256, Result::kStaged},
      {"damaged failed build", [](auto& t) { t.PutRecord("failed-build.json", "{}"); }, "1.0.6|new",
       "1.0.6|new", std::nullopt, &ErrInvalidJournal},
      {"installed already", [](auto&) {}, "1.0.5|old", "1.0.5|old", std::nullopt,
       &ErrUnexpectedBuild},
      {"257-byte identity", [](auto&) {}, id257, id257, std::nullopt, &ErrUnexpectedBuild},
      {"empty identity", [](auto&) {}, "", "", std::nullopt, &ErrUnexpectedBuild},
      {"candidate of another build", [](auto&) {}, "1.0.6|new", "1.0.6|forged", std::nullopt,
       &ErrUnexpectedBuild},
      {"old candidate is a link",
       [](auto& t) {
         MakeBundle(t.tmp_ + "/target.app", "1.0.3|x");
         // Candidate.app is a link to a folder, and the removal of the old candidate refuses it
         // rather than following it.
         ASSERT_EQ(
             ::symlink((t.tmp_ + "/target.app").c_str(), (t.state_ + "/Candidate.app").c_str()), 0);
       },
       "1.0.6|new", "1.0.6|new", std::nullopt, &ErrUnsafeLocation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown followed by SetUp gives each case fresh folders and fresh fixture state.
    TearDown();
    SetUp();
    c.arrange(*this);
    auto staged = Stage(c.expected, c.made);
    if (c.result) {
      ASSERT_TRUE(staged) << staged.error().Text();
      EXPECT_EQ(*staged, *c.result);
      // A journal exists afterwards exactly when the result is kStaged; a suppressed stage leaves
      // none.
      EXPECT_EQ(base::IsRegularFileNoFollow(JournalPath()), *c.result == Result::kStaged);
    } else {
      ASSERT_FALSE(staged);
      EXPECT_TRUE(base::Is(staged.error(), *c.kind)) << staged.error().Text();
      // A failed stage never leaves a journal behind.
      EXPECT_FALSE(Entries().contains("transaction.json"));
    }
  }
  // The link and its target were left alone.
  EXPECT_TRUE(base::IsDirNoFollow(tmp_ + "/target.app"));
  EXPECT_FALSE(base::IsDirNoFollow(state_ + "/Candidate.app"));
}

TEST_F(StagingTest, AFailedPrepareOrJournalWriteCleansUpAsFarAsItShould) {
  const base::Error refused("the copy failed");
  // The prepare makes a candidate and then fails. Its own error is returned unchanged, and the
  // candidate it made is removed.
  auto failed = Tx().Stage("1.0.6|new", "1.0.6", [&] {
    MakeBundle(state_ + "/Candidate.app", "1.0.6|new");
    return base::Status(base::Fail(refused));
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), refused));
  EXPECT_EQ(Entries(), std::set<std::string>{});

  // The journal write fails: the candidate stays for the next stage.
  fail_steps_ = {"journal:staged"};
  // When the journal's rename step fails, the verified candidate is kept. The retry below removes
  // it anyway before preparing afresh.
  auto unwritten = Stage("1.0.6|new", "1.0.6|new");
  ASSERT_FALSE(unwritten);
  EXPECT_TRUE(base::Is(unwritten.error(), ErrIo));
  EXPECT_EQ(Entries(), std::set<std::string>{"Candidate.app"});
  fail_steps_.clear();
  EXPECT_EQ(Stage("1.0.6|new", "1.0.6|new").value_or(Result::kIdle), Result::kStaged);
}

TEST_F(StagingTest, DiscardRemovesOnlyAStageNobodyHasActedOn) {
  // Nothing to discard: not even the lock file is made.
  ASSERT_TRUE(Tx().DiscardStaged());
  // With no journal, DiscardStaged returns before taking the lock, so no lock file appears.
  EXPECT_FALSE(base::IsRegularFileNoFollow(state_ + "/lock"));

  ASSERT_EQ(Stage("1.0.6|new", "1.0.6|new").value_or(Result::kIdle), Result::kStaged);
  // Still valid: kept with if_invalid.
  ASSERT_TRUE(Tx().DiscardStaged(true));
  EXPECT_TRUE(Entries().contains("transaction.json"));
  // The installed app was replaced by hand: discarded, journal first.
  ASSERT_TRUE(base::WriteFileAtomic(installed_ + "/identity", "1.0.4|hand"));
  ASSERT_TRUE(Tx().DiscardStaged(true));
  EXPECT_EQ(Entries(), std::set<std::string>{});
  EXPECT_EQ(*steps_done_,
            (std::vector<std::string>{"unlink:transaction.json", "remove:Candidate.app"}));

  // An accepted offer and any other phase stay.
  for (
      const std::string& journal :
      {std::string(
           R"({"format":1,"phase":"staged","from":"1.0.5|old","to":"1.0.6|new","targetVersion":"1.0.6","trayOffer":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"})"),
       std::string(R"({"format":1,"phase":"switching","from":"1.0.5|old","to":"1.0.6|new"})")}) {
    SCOPED_TRACE(journal);
    // Both journals are kept: the first is staged with an accepted offer (a token and no expiry),
    // and the second is in phase switching.
    PutJournal(journal);
    ASSERT_TRUE(Tx().DiscardStaged());
    EXPECT_EQ(ReadFile(JournalPath()), journal);
  }

  // A damaged journal is reported and kept.
  PutJournal("{");
  // An undecodable journal is reported as ErrInvalidJournal and stays in place.
  auto damaged = Tx().DiscardStaged();
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(base::Is(damaged.error(), ErrInvalidJournal));
  EXPECT_TRUE(Entries().contains("transaction.json"));

  // A failed unlink leaves journal and candidate.
  PutJournal(kStaged);
  MakeBundle(state_ + "/Candidate.app", "1.0.6|new");
  // A failing unlink stops the discard before the candidate is touched.
  fail_steps_ = {"unlink:transaction.json"};
  auto kept = Tx().DiscardStaged();
  ASSERT_FALSE(kept);
  EXPECT_TRUE(base::Is(kept.error(), ErrIo));
  EXPECT_EQ(Entries(), (std::set<std::string>{"Candidate.app", "transaction.json"}));
}

}  // namespace
}  // namespace parvel::update_transaction
