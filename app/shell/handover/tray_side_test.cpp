/*
 * Drives the four tray-side calls against a real temporary workspace. SetUp lays out the installed
 * dev app, both channel folders and an empty candidate folder. Binding() supplies fake identity,
 * newer, hash and trust checks that read the fixture's flags through the captured this, so flags
 * changed after a binding is made are still seen. Each test writes a journal with WriteJournal,
 * Accepted or Offered and then checks the answer. The case tables reset files and flags before
 * every case, so one case cannot leak into the next.
 */
#include "app/shell/handover/tray_side.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "app/shell/background_updates.h"
#include "app/updates/build_identity.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/platform/fake/memory_defaults.h"
#include "app/shell/handover/updating_bundle_for_test.h"
#include "update-transaction/records.h"

namespace parvel::app::shell {
namespace {

using update_transaction::BackgroundUpdateTransaction;

// Fixed hashes returned by the fake code_hash; the installed one is part of the build that
// Installed() names.
constexpr std::string_view kInstalledHash = "1111111111111111111111111111111111111111";
constexpr std::string_view kWorkerHash = "2222222222222222222222222222222222222222";
// kLowerToken is kToken in lower case; kOtherToken is a second well-formed token that no journal
// names.
constexpr std::string_view kToken = "6F1C1E8A-3B0E-4C2D-9A57-1E2F3A4B5C6D";
constexpr std::string_view kLowerToken = "6f1c1e8a-3b0e-4c2d-9a57-1e2f3a4b5c6d";
constexpr std::string_view kOtherToken = "0D4E6F70-1A2B-4C3D-8E9F-A0B1C2D3E4F5";

// An installed dev app 1.0.5 with its workspace; identities and code
// hashes come from the fixture, so the builds need no signature.
class TraySideTest : public ::testing::Test {
 public:
  void SetUp() override {
    // A superuser also ignores directory permission bits, so the read-only folder check below
    // could not fail for root.
    if (::geteuid() == 0) GTEST_SKIP() << "the update locks refuse the superuser";
    auto dir = base::MakeTempDir("parvel-tray-side");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    // Every other path in the fixture hangs off these places inside tmp_.
    places_ = updates::WorkerPlaces::For(tmp_ + "/Applications", tmp_ + "/config");
    ASSERT_TRUE(base::MakeDirs(places_.workspace + "/dev", 0700));
    ASSERT_TRUE(base::MakeDirs(places_.workspace + "/uat", 0700));
    // The installed app is the dev 1.0.5 build, the one that Installed() names.
    WriteUpdatingBundle(places_.installed, "dev", "1.0.5");
    // The candidate is only an empty folder: the fake identity and newer checks go by its path
    // alone.
    ASSERT_TRUE(base::MakeDirs(Candidate(), 0755));
  }
  void TearDown() override {
    // tmp_ is empty when SetUp was skipped or failed before the temporary folder existed.
    if (!tmp_.empty()) {
      ASSERT_TRUE(base::RemoveAll(tmp_));
    }
  }

  std::string Dev() const { return places_.workspace + "/dev"; }
  std::string Candidate() const { return Dev() + "/Candidate.app"; }
  // The build RelaunchBuild is expected to derive: "1.0.5|" followed by kInstalledHash.
  std::string Installed() const { return fmt::format("1.0.5|{}", kInstalledHash); }

  UpdateBinding Binding() {
    UpdateBinding b;
    b.places = places_;
    // bundle equals installed, so the running build is the installed dev build unless a case
    // rewrites it.
    b.bundle = places_.installed;
    b.defaults = defaults_;
    // Identity goes by path: the installed app gives Installed(), the candidate a fixed newer
    // build, and any other path fails.
    b.identity = [this](const std::string& bundle, InAppUpdateChannel,
                        std::string_view) -> base::Result<std::string> {
      if (bundle == places_.installed) return Installed();
      if (bundle == Candidate()) return std::string("1.0.6|new");
      return base::Fail(updates::ErrPreflight);
    };
    b.is_newer_candidate = [this](const std::string& bundle) {
      return newer_ && bundle == Candidate();
    };
    // Worker.app has a hash only while worker_hashed_ is set; unknown paths never have one.
    b.code_hash = [this](const std::string& bundle) -> std::optional<std::string> {
      if (bundle == places_.installed) return std::string(kInstalledHash);
      if (bundle == places_.worker && worker_hashed_) return std::string(kWorkerHash);
      return std::nullopt;
    };
    // Trust holds only for trusted_pid_ running Worker.app with kWorkerHash.
    b.is_trusted_process = [this](int64_t pid, const std::string& bundle, std::string_view hash) {
      return pid == trusted_pid_ && bundle == places_.worker && hash == kWorkerHash;
    };
    return b;
  }

  void WriteJournal(const std::string& folder, std::string_view json) {
    ASSERT_TRUE(base::MakeDirs(folder, 0700));
    // Written atomically, as the real journal is, so readers only ever see whole files.
    ASSERT_TRUE(base::WriteFileAtomic(folder + "/transaction.json", json));
  }
  // A journal in phase with the offer of kToken accepted.
  void Accepted(std::string_view phase) {
    // The journal moves from an old build to Installed(), so the tray it lets open is the
    // installed one; trayOffer holds kToken in upper case.
    WriteJournal(Dev(), fmt::format(R"({{"format":1,"phase":"{}","from":"1.0.4|old","to":"{}",)"
                                    R"("targetVersion":"1.0.5","trayOffer":"{}"}})",
                                    phase, Installed(), kToken));
  }
  // A staged journal from the installed build to the candidate, with an
  // open offer made now by worker.
  void Offered(int32_t worker) {
    // from is Installed(), so the candidate's 1.0.6 build is the newer one.
    WriteJournal(Dev(), fmt::format(R"({{"format":1,"phase":"staged","from":"{}",)"
                                    R"("to":"1.0.6|new","targetVersion":"1.0.6"}})",
                                    Installed()));
    auto transaction = CurrentTransaction(Binding());
    ASSERT_TRUE(transaction);
    // The offer is made through the real transaction, so it is stored in the form the journal
    // reader expects.
    ASSERT_TRUE(transaction->OfferTrayExit(std::chrono::system_clock::now(), worker));
  }
  std::optional<update_transaction::Journal> Journal() {
    auto read = BackgroundUpdateTransaction::ReadJournal(Dev());
    // A read error and a missing journal both become nothing.
    return read ? *read : std::nullopt;
  }

  std::string tmp_;
  updates::WorkerPlaces places_;
  std::shared_ptr<platform::fake::MemoryDefaults> defaults_ =
      std::make_shared<platform::fake::MemoryDefaults>();
  bool newer_ = true;
  bool worker_hashed_ = true;
  // Matches the pid that the exit-offer test passes to Offered.
  int64_t trusted_pid_ = 4242;
};

TEST_F(TraySideTest, ARelaunchedTrayOpensOnlyOnThePermittedBuild) {
  // In the switching phase the accepted token may open the installed build.
  Accepted("switching");
  EXPECT_EQ(RelaunchBuild(Binding(), kToken), Installed());
  // The token may come in lower case.
  EXPECT_EQ(RelaunchBuild(Binding(), kLowerToken), Installed());
  EXPECT_EQ(RelaunchBuild(Binding(), kOtherToken), std::nullopt);
  EXPECT_EQ(RelaunchBuild(Binding(), "not a token"), std::nullopt);

  // Rolled back: the journal permits the old build, which is not installed.
  Accepted("rolledBack");
  // RelaunchBuild still computes Installed(), which the rolled-back journal does not permit.
  EXPECT_EQ(RelaunchBuild(Binding(), kToken), std::nullopt);

  Accepted("committed");
  UpdateBinding no_hash = Binding();
  // Without a code hash no build can be formed at all.
  no_hash.code_hash = [](const std::string&) { return std::nullopt; };
  EXPECT_EQ(RelaunchBuild(no_hash, kToken), std::nullopt);
  // No short version in the installed app's Info.plist.
  ASSERT_TRUE(base::WriteFileAtomic(places_.installed + "/Contents/Info.plist",
                                    Plist("<key>CFBundleVersion</key><string>1.0.5</string>")));
  // The plist still parses as a dictionary, so this case gets as far as Version() and fails there.
  EXPECT_EQ(RelaunchBuild(Binding(), kToken), std::nullopt);
}

TEST_F(TraySideTest, TheAcknowledgementIsWrittenOnlyForThePermittedTray) {
  const std::string ready = Dev() + "/tray-ready.json";
  Accepted("switching");
  // Both the wrong token and a build the journal does not permit answer false without writing the
  // record.
  EXPECT_FALSE(AcknowledgeTray(Binding(), kOtherToken, Installed()));
  EXPECT_FALSE(AcknowledgeTray(Binding(), kToken, "1.0.4|old"));
  EXPECT_FALSE(*base::Exists(ready));

  // The lower-case token is accepted, and TrayIsReady then matches the record with the upper-case
  // one.
  ASSERT_TRUE(AcknowledgeTray(Binding(), kLowerToken, Installed()));
  auto transaction = CurrentTransaction(Binding());
  ASSERT_TRUE(transaction);
  EXPECT_TRUE(transaction->TrayIsReady(kToken, Installed(), static_cast<int32_t>(::getpid())));

  // A write that cannot land answers false and keeps the earlier record.
  ASSERT_EQ(::chmod(Dev().c_str(), 0500), 0);
  EXPECT_FALSE(AcknowledgeTray(Binding(), kToken, Installed()));
  // Restored before the check, so TearDown can still remove the folder.
  ASSERT_EQ(::chmod(Dev().c_str(), 0700), 0);
  EXPECT_TRUE(transaction->TrayIsReady(kToken, Installed(), static_cast<int32_t>(::getpid())));
}

TEST_F(TraySideTest, EveryUncertaintyKeepsTheTrayClosed) {
  const std::string staged = fmt::format(
      R"({{"format":1,"phase":"staged","from":"{}","to":"1.0.6|new","targetVersion":"1.0.6"}})",
      Installed());
  const std::string committed =
      R"({"format":1,"phase":"committed","from":"1.0.4|old","to":"1.0.5|x","targetVersion":"1.0.5"})";
  struct Case {
    std::string name;
    std::function<void(TraySideTest&)> arrange;
    bool blocks;
  };
  // Each case pairs an arrangement with whether an ordinary launch must stay closed: a staged
  // journal alone leaves the tray free, while an accepted offer, a commit, or anything unreadable
  // or ambiguous blocks.
  const std::vector<Case> cases = {
      {"no journal", [](TraySideTest&) {}, false},
      {"staged, no offer", [&](TraySideTest& t) { t.WriteJournal(t.Dev(), staged); }, false},
      {"staged, offer accepted", [](TraySideTest& t) { t.Accepted("staged"); }, true},
      {"committed", [&](TraySideTest& t) { t.WriteJournal(t.Dev(), committed); }, true},
      {"unreadable journal", [](TraySideTest& t) { t.WriteJournal(t.Dev(), "{"); }, true},
      {"journals in the channel folder and the workspace",
       [&](TraySideTest& t) {
         t.WriteJournal(t.Dev(), staged);
         // Journals in both the channel folder and the workspace root leave TransactionDirectory
         // with no folder, so no transaction can be bound.
         t.WriteJournal(t.places_.workspace, staged);
       },
       true},
      {"the other channel's journal blocks replacing",
       [&](TraySideTest& t) { t.WriteJournal(t.places_.workspace + "/uat", committed); }, true},
      {"the other channel's staged journal",
       [&](TraySideTest& t) { t.WriteJournal(t.places_.workspace + "/uat", staged); }, false},
      {"a prod build",
       [](TraySideTest& t) { WriteUpdatingBundle(t.places_.installed, "prod", "1.0.5"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Journals are removed from every folder the cases write to, so each case starts clean.
    for (const std::string& folder : {places_.workspace, Dev(), places_.workspace + "/uat"}) {
      ASSERT_TRUE(base::RemoveAll(folder + "/transaction.json"));
    }
    WriteUpdatingBundle(places_.installed, "dev", "1.0.5");
    c.arrange(*this);
    EXPECT_EQ(BlocksTrayOpening(Binding()), c.blocks);
  }
}

TEST_F(TraySideTest, TheExitOfferIsAcceptedOnlyForTheTrustedWorkerWhileIdle) {
  struct Case {
    std::string name;
    std::function<void(TraySideTest&)> arrange;
    bool idle = true;
    bool accepted = false;
  };
  // Only the first case is accepted; every other case changes one condition and expects a refusal.
  const std::vector<Case> cases = {
      {"idle, the trusted worker, a newer candidate", [](TraySideTest&) {}, true, true},
      {"busy", [](TraySideTest&) {}, false, false},
      {"background updates off",
       [](TraySideTest& t) {
         ASSERT_TRUE(t.defaults_->Set(kBackgroundUpdatesEnabledKey, false));
       }},
      {"a candidate that is not newer", [](TraySideTest& t) { t.newer_ = false; }},
      {"Worker.app without a code hash", [](TraySideTest& t) { t.worker_hashed_ = false; }},
      {"another process offering", [](TraySideTest& t) { t.trusted_pid_ = 4343; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    defaults_ = std::make_shared<platform::fake::MemoryDefaults>();
    // Flags go back to the accepting state before each case.
    newer_ = worker_hashed_ = true;
    trusted_pid_ = 4242;
    // A fresh staged journal with an open offer from the trusted pid.
    Offered(4242);
    c.arrange(*this);
    int asked = 0;
    EXPECT_EQ(AcceptTrayExit(Binding(),
                             [&] {
                               ++asked;
                               return c.idle;
                             }),
              c.accepted ? update_transaction::TrayExitStep::kDone
                         : update_transaction::TrayExitStep::kRefused);
    auto journal = Journal();
    ASSERT_TRUE(journal);
    // The journal records the acceptance only when the offer was accepted.
    EXPECT_EQ(journal->ReopenTray(), c.accepted);
    // idle() is asked at most once for each accept.
    EXPECT_LE(asked, 1);
  }

  // Without a journal there is nothing to accept, and the tray is not asked.
  ASSERT_TRUE(base::RemoveAll(Dev() + "/transaction.json"));
  // This idle() fails the test if it is ever called, so the check proves the tray is not asked
  // without a journal.
  EXPECT_EQ(AcceptTrayExit(Binding(),
                           [] {
                             ADD_FAILURE() << "asked without an offer";
                             return true;
                           }),
            update_transaction::TrayExitStep::kRefused);
}

}  // namespace
}  // namespace parvel::app::shell
