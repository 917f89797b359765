#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string_view>

#include "update-transaction/transaction.h"
#include "update-transaction/transaction_fixture.h"

namespace parvel::update_transaction {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kStaged[] =
    R"({"format":1,"phase":"staged","from":"1.0.5|old","to":"1.0.6|new","targetVersion":"1.0.6"})";
constexpr char kToken[] = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

class TrayTest : public TransactionTest {
 public:
  void SetUp() override {
    TransactionTest::SetUp();
    if (IsSkipped()) return;
    MakeBundle(state_ + "/Candidate.app", "1.0.6|new");
  }

  Journal CurrentJournal() {
    auto journal = BackgroundUpdateTransaction::ReadJournal(state_);
    EXPECT_TRUE(journal && *journal);
    return journal && *journal ? **journal : Journal{};
  }

  // A staged journal with an offer made at kT by worker.
  Journal Offered(int32_t worker = 4242) {
    PutJournal(kStaged);
    EXPECT_EQ(Tx().OfferTrayExit(kT, worker).value_or(TrayExitStep::kBusy), TrayExitStep::kDone);
    return CurrentJournal();
  }

  // Accepts at kT + delta with a predicate that records whom it was asked.
  base::Result<TrayExitStep> AcceptAt(milliseconds delta, bool allow, std::vector<int32_t>* asked) {
    *now_ = kT + delta;
    return Tx().AcceptTrayExit(kT + delta, [allow, asked](int32_t worker) {
      asked->push_back(worker);
      return allow;
    });
  }
};

TEST_F(TrayTest, OfferOpensATenSecondWindowWithAFreshToken) {
  const Journal first = Offered();
  ASSERT_TRUE(first.tray_offer);
  EXPECT_EQ(CanonicalUUID(*first.tray_offer), first.tray_offer);
  EXPECT_EQ(first.offer_expires, ToRecordDate(kT) + 10);
  EXPECT_EQ(first.offering_worker, 4242);
  EXPECT_FALSE(Tx().BlocksTrayOpening());

  ASSERT_TRUE(Tx().OfferTrayExit(kT + seconds(30), 99));
  const Journal renewed = CurrentJournal();
  EXPECT_NE(renewed.tray_offer, first.tray_offer);
  EXPECT_EQ(renewed.offer_expires, ToRecordDate(kT) + 40);
  EXPECT_EQ(renewed.offering_worker, 99);
}

// The kept environments in the session folder, by file name.
std::vector<std::string> KeptIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(e.path().filename());
  }
  return names;
}

// The environment of the tray the offer is made to is kept with the offer,
// off the disk: in the session's folder (0700, the record 0600), in place
// before the journal names the offer, read for that offer only, and gone
// with the journal through a step of its own.
TEST_F(TrayTest, AKeptEnvironmentServesItsOfferOnlyAndEndsWithTheJournal) {
  using namespace std::string_view_literals;
  PutJournal(kStaged);
  ASSERT_TRUE(Tx().OfferTrayExit(kT, 4242, "BROWSER=b\0\0DISPLAY=:1\0"sv));
  const auto& steps = *steps_done_;
  const auto record = std::find(steps.begin(), steps.end(), "record:tray-environment");
  EXPECT_LT(record, std::find(steps.begin(), steps.end(), "journal:staged"));
  EXPECT_FALSE(Entries().contains("tray-environment"));
  const std::vector<std::string> names = KeptIn(*session_);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("tray-environment.")) << names[0];
  const std::string kept = *session_ + "/" + names[0];
  struct stat st{};
  ASSERT_EQ(::lstat(session_->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Journal first = CurrentJournal();
  ASSERT_TRUE(first.tray_offer);
  EXPECT_EQ(Tx().ReadTrayEnvironment(*first.tray_offer),
            (std::vector<std::string>{"BROWSER=b", "DISPLAY=:1"}));
  EXPECT_FALSE(Tx().ReadTrayEnvironment(kToken));

  // A renewed offer without an environment is not served the old one.
  ASSERT_TRUE(Tx().OfferTrayExit(kT + seconds(30), 4242));
  EXPECT_FALSE(Tx().ReadTrayEnvironment(*CurrentJournal().tray_offer));

  ASSERT_TRUE(Tx().OfferTrayExit(kT + seconds(60), 4242, "A=1\0"sv));
  const std::string token = *CurrentJournal().tray_offer;
  EXPECT_EQ(Tx().ReadTrayEnvironment(token), (std::vector<std::string>{"A=1"}));
  // Kept in another boot (a runtime folder that outlived a reboot): the
  // tray it describes is gone.
  {
    const std::string bytes = ReadFile(kept);
    const size_t boot = bytes.find('\0') + 1;
    std::string other = bytes;
    other[boot] = other[boot] == '0' ? '1' : '0';
    ASSERT_TRUE(base::WriteFileAtomic(kept, other));
    EXPECT_FALSE(Tx().ReadTrayEnvironment(token));
    ASSERT_TRUE(base::WriteFileAtomic(kept, bytes));
  }
  ASSERT_TRUE(Tx().DiscardStaged());
  EXPECT_NE(std::find(steps_done_->begin(), steps_done_->end(), "unlink:tray-environment"),
            steps_done_->end());
  EXPECT_FALSE(Tx().HasPendingTransaction());
  EXPECT_EQ(KeptIn(*session_), std::vector<std::string>{});
}

// Nothing is kept anywhere without a private session folder; the offer is
// made all the same. A tray environment an earlier build kept beside the
// journal goes at the next step under the lock.
TEST_F(TrayTest, WithoutAPrivateSessionFolderNothingIsKept) {
  using namespace std::string_view_literals;
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"no runtime folder", [this] { session_.reset(); }},
      {"the runtime folder missing", [this] { session_ = tmp_ + "/gone/parvel"; }},
      {"a session folder others may read",
       [this] { ASSERT_TRUE(base::MakeDirs(*session_, 0755) && base::Chmod(*session_, 0755)); }},
      {"a link for the session folder",
       [this] {
         ASSERT_TRUE(base::MakeDirs(tmp_ + "/elsewhere", 0700));
         ASSERT_EQ(::symlink((tmp_ + "/elsewhere").c_str(), session_->c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.make();
    PutJournal(kStaged);
    PutRecord("tray-environment", "left by an earlier build");
    ASSERT_EQ(Tx().OfferTrayExit(kT, 4242, "SECRET=s\0"sv).value_or(TrayExitStep::kBusy),
              TrayExitStep::kDone);
    EXPECT_NE(std::find(steps_done_->begin(), steps_done_->end(), "sweep:tray-environment"),
              steps_done_->end());
    EXPECT_FALSE(Entries().contains("tray-environment"));
    const Journal offered = CurrentJournal();
    ASSERT_TRUE(offered.tray_offer);
    EXPECT_FALSE(Tx().ReadTrayEnvironment(*offered.tray_offer));
    for (const std::string& folder : {tmp_ + "/run/parvel", tmp_ + "/elsewhere"}) {
      for (const std::string& name : KeptIn(folder)) {
        EXPECT_EQ(ReadFile(folder + "/" + name).find("SECRET"), std::string::npos) << name;
      }
    }
  }
}

TEST_F(TrayTest, OfferChangesNothingWhereThereIsNothingToOffer) {
  struct Case {
    const char* name;
    std::string journal;  // empty: none
    std::string installed = "1.0.5|old";
  };
  const Case cases[] = {
      {"no journal", ""},
      {"switching", R"({"format":1,"phase":"switching","from":"1.0.5|old","to":"1.0.6|new"})"},
      {"accepted offer",
       fmt::format(
           R"({{"format":1,"phase":"staged","from":"1.0.5|old","to":"1.0.6|new","targetVersion":"1.0.6","trayOffer":"{}"}})",
           kToken)},
      {"installed app replaced", kStaged, "1.0.4|hand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (!c.journal.empty()) PutJournal(c.journal);
    ASSERT_TRUE(base::WriteFileAtomic(installed_ + "/identity", c.installed));
    EXPECT_EQ(Tx().OfferTrayExit(kT, 4242).value_or(TrayExitStep::kBusy),
              TrayExitStep::kRefused);
    EXPECT_TRUE(steps_done_->empty());
    if (!c.journal.empty()) {
      EXPECT_EQ(ReadFile(JournalPath()), c.journal);
    }
  }
}

TEST_F(TrayTest, AcceptanceOnlyWithinTheWindowAndWithConsent) {
  struct Case {
    const char* name;
    milliseconds at;
    bool allow;
    bool accepted;
    bool asked;
  };
  const Case cases[] = {
      {"at 9.9 s", milliseconds(9900), true, true, true},
      {"at once", milliseconds(0), true, true, true},
      {"at 10 s", milliseconds(10000), true, false, false},
      {"later", milliseconds(60000), true, false, false},
      {"clock set back", milliseconds(-500), true, false, false},
      {"refused", milliseconds(1000), false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const Journal offered = Offered();
    std::vector<int32_t> asked;
    auto accepted = AcceptAt(c.at, c.allow, &asked);
    ASSERT_TRUE(accepted) << accepted.error().Text();
    EXPECT_EQ(*accepted, c.accepted ? TrayExitStep::kDone : TrayExitStep::kRefused);
    EXPECT_EQ(asked, c.asked ? std::vector<int32_t>{4242} : std::vector<int32_t>{});
    const Journal after = CurrentJournal();
    EXPECT_EQ(after.tray_offer, offered.tray_offer);
    EXPECT_EQ(after.offer_expires.has_value(), !c.accepted);
    EXPECT_EQ(after.offering_worker.has_value(), !c.accepted);
    EXPECT_EQ(Tx().BlocksTrayOpening(), c.accepted);
  }
}

TEST_F(TrayTest, AcceptanceRefusesLowWorkersLapsesDuringTheCheckAndChangedBuilds) {
  for (int32_t worker : {0, 1}) {
    SCOPED_TRACE(worker);
    Offered(worker);
    std::vector<int32_t> asked;
    EXPECT_EQ(AcceptAt(milliseconds(100), true, &asked).value_or(TrayExitStep::kDone),
              TrayExitStep::kRefused);
    EXPECT_TRUE(asked.empty());
  }

  // The window closes while the pair is being checked.
  Offered();
  *now_ = kT + seconds(11);
  auto lapsed = Tx().AcceptTrayExit(kT + seconds(1), [](int32_t) { return true; });
  EXPECT_EQ(lapsed.value_or(TrayExitStep::kDone), TrayExitStep::kRefused);
  EXPECT_TRUE(CurrentJournal().offer_expires);

  // The candidate is another build now.
  const std::string before = ReadFile(JournalPath());
  ASSERT_TRUE(base::WriteFileAtomic(state_ + "/Candidate.app/identity", "1.0.7|other"));
  std::vector<int32_t> asked;
  auto changed = AcceptAt(milliseconds(100), true, &asked);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(base::Is(changed.error(), ErrUnexpectedBuild));
  EXPECT_EQ(ReadFile(JournalPath()), before);

}

// The tray looks at every change of the state folder, the worker offers
// once: a look must not take the lock the offer needs, and a lock held for
// a moment elsewhere is an answer of its own (busy), never a refusal.
TEST_F(TrayTest, TheLockHeldElsewhereIsBusyAndALookWithoutOfferLeavesItFree) {
  PutJournal(kStaged);
  {
    auto held = Tx().AcquireLock();
    ASSERT_TRUE(held && *held);
    EXPECT_EQ(Tx().OfferTrayExit(kT, 4242).value_or(TrayExitStep::kRefused),
              TrayExitStep::kBusy);
    EXPECT_EQ(ReadFile(JournalPath()), kStaged);
    // No offer yet: refused without waiting for the lock.
    std::vector<int32_t> asked;
    EXPECT_EQ(AcceptAt(milliseconds(100), true, &asked).value_or(TrayExitStep::kBusy),
              TrayExitStep::kRefused);
  }
  // With the offer open and the lock held: busy, the offer left open.
  ASSERT_EQ(Tx().OfferTrayExit(kT, 4242).value_or(TrayExitStep::kBusy), TrayExitStep::kDone);
  auto held = Tx().AcquireLock();
  ASSERT_TRUE(held && *held);
  std::vector<int32_t> asked;
  EXPECT_EQ(AcceptAt(milliseconds(100), true, &asked).value_or(TrayExitStep::kRefused),
            TrayExitStep::kBusy);
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(CurrentJournal().offer_expires);
}

TEST_F(TrayTest, RelaunchIsPermittedForTheJournalsBuildOnly) {
  struct Case {
    const char* phase;
    bool from, to;
  };
  const Case cases[] = {{"staged", false, false},      {"switching", false, true},
                        {"rollingBack", false, false}, {"committed", false, true},
                        {"deferred", true, false},     {"rolledBack", true, false}};
  const std::string lower = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    PutJournal(fmt::format(
        R"({{"format":1,"phase":"{}","from":"1.0.5|old","to":"1.0.6|new","targetVersion":"1.0.6","trayOffer":"{}"}})",
        c.phase, kToken));
    auto tx = Tx();
    EXPECT_EQ(tx.PermitsTrayLaunch(kToken, "1.0.5|old"), c.from);
    EXPECT_EQ(tx.PermitsTrayLaunch(lower, "1.0.6|new"), c.to);
    EXPECT_FALSE(tx.PermitsTrayLaunch("1A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "1.0.6|new"));
    EXPECT_FALSE(tx.PermitsTrayLaunch("not a token", "1.0.6|new"));
  }
  // Without a token the tray is never relaunched.
  PutJournal(R"({"format":1,"phase":"committed","from":"1.0.5|old","to":"1.0.6|new"})");
  EXPECT_FALSE(Tx().PermitsTrayLaunch(kToken, "1.0.6|new"));
}

TEST_F(TrayTest, AcknowledgementIsWrittenOnlyWhenPermittedAndMatchedExactly) {
  PutJournal(fmt::format(
      R"({{"format":1,"phase":"committed","from":"1.0.5|old","to":"1.0.6|new","trayOffer":"{}"}})",
      kToken));
  auto tx = Tx();
  auto refused = tx.AcknowledgeTray({"1A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "1.0.6|new", 321});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrInvalidJournal));
  EXPECT_FALSE(Entries().contains("tray-ready.json"));

  // A link at the record's name is replaced, not followed.
  PutRecord("elsewhere", "kept");
  ASSERT_EQ(::symlink("elsewhere", (state_ + "/tray-ready.json").c_str()), 0);
  ASSERT_TRUE(tx.AcknowledgeTray({"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "1.0.6|new", 321}));
  EXPECT_EQ(ReadFile(state_ + "/tray-ready.json"),
            fmt::format(R"({{"token":"{}","build":"1.0.6|new","pid":321}})", kToken));
  EXPECT_EQ(ReadFile(state_ + "/elsewhere"), "kept");
  EXPECT_EQ(*steps_done_,
            (std::vector<std::string>{"temp:tray-ready.json", "record:tray-ready.json"}));

  EXPECT_TRUE(tx.TrayIsReady(kToken, "1.0.6|new", 321));
  EXPECT_FALSE(tx.TrayIsReady(kToken, "1.0.6|new", 322));
  EXPECT_FALSE(tx.TrayIsReady(kToken, "1.0.5|old", 321));
  EXPECT_FALSE(tx.TrayIsReady("1A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "1.0.6|new", 321));
}

TEST(PreparedUpdateHandoffTest, WritesTheLineOrAnswersFalse) {
  EXPECT_EQ(PreparedUpdateHandoff::Message(), "parvel-prepared-handoff\n");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_TRUE(PreparedUpdateHandoff::Notify(fds[1]));
  char buf[64] = {};
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 24);
  EXPECT_EQ(std::string(buf, 24), PreparedUpdateHandoff::Message());

  // No reader: false, and the process goes on with no SIGPIPE left over.
  ::close(fds[0]);
  EXPECT_FALSE(PreparedUpdateHandoff::Notify(fds[1]));
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  ::close(fds[1]);

  // A descriptor that is not open.
  EXPECT_FALSE(PreparedUpdateHandoff::Notify(fds[1]));
}

}  // namespace
}  // namespace parvel::update_transaction
