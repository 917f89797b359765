/*
 * Tests InstallStaged in a fixture's state folder. Each test lays out bundles whose identity reads
 * "version|tag", writes a journal and scripts the service's answers. It then calls Install and
 * compares four things: which build each place holds, the service calls in order, the durable step
 * names that succeeded, and the lines logged. The cases cover a commit, a roll-back, staying
 * staged, deferring, a next run finishing each phase an interrupted run left, and a failure
 * injected at each durable step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "update-transaction/transaction.h"
#include "update-transaction/transaction_fixture.h"

namespace parvel::update_transaction {
namespace {

// Identity strings of the builds: kOld is installed and the journal's "from", kNew is the
// candidate and "to", and kPrev is the older build kept in Previous.app.
constexpr char kOld[] = "1.0.5|old";
constexpr char kNew[] = "1.0.6|new";
constexpr char kPrev[] = "1.0.4|prev";
// The tray offer token; it reappears in every expected "relaunch <build> <token>" call.
constexpr char kToken[] = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// The expected log lines are the level name, a colon, then the exact text InstallStaged logs.
constexpr char kPreparing[] =
    "default: Installing update\u2026 Preparing the Background Service for application "
    "replacement";
constexpr char kChecking[] =
    "default: Application replaced; checking startup readiness before completing "
    "installation\u2026";
constexpr char kNotReady[] =
    "error: The updated application did not become ready; restoring the previous version\u2026";
constexpr char kServiceNotReady[] =
    "error: The updated application's background service did not start and report that it "
    "runs";
constexpr char kTrayNotReady[] =
    "error: The updated application's tray did not open and acknowledge its relaunch";
constexpr char kRestoring[] =
    "default: Restoring the previous application and checking that it is ready\u2026";

// The doubled braces are literal braces for fmt, and extra must begin with a comma. For example,
// JournalIn("switching", R"(,"serviceEnabled":true)") gives
// {"format":1,"phase":"switching","from":"1.0.5|old","to":"1.0.6|new","serviceEnabled":true}.
std::string JournalIn(std::string_view phase, std::string_view extra = "") {
  return fmt::format(R"({{"format":1,"phase":"{}","from":"{}","to":"{}"{}}})", phase, kOld, kNew,
                     extra);
}
std::string StagedJournal(std::string_view extra = "") {
  return JournalIn("staged", fmt::format(R"(,"targetVersion":"1.0.6"{})", extra));
}
// An offer the tray took: in these tests a switch relaunches the tray with the token. kOpenOffer,
// with an expiry and worker, gets no relaunch and its three fields are dropped on entering
// switching.
const std::string kAccepted = fmt::format(R"(,"trayOffer":"{}")", kToken);
const std::string kOpenOffer =
    fmt::format(R"(,"trayOffer":"{}","offerExpires":1,"offeringWorker":4242)", kToken);

using Strings = std::vector<std::string>;

class InstallTest : public TransactionTest {
 public:
  void SetUp() override {
    TransactionTest::SetUp();
    // A skipped fixture has no state folder to fill.
    if (IsSkipped()) return;
    // An older build in Previous.app lets a commit exercise the Previous>Retired rename.
    MakeBundle(Path("Previous.app"), kPrev);
  }

  std::string Path(const std::string& name) const { return state_ + "/" + name; }

  // An empty state folder, and installed as the installed app.
  void Reset(const std::string& installed = kOld) {
    // Wipes the state folder and recreates it with mode 0700. An empty installed string leaves no
    // installed app.
    ASSERT_TRUE(base::RemoveAll(state_));
    ASSERT_TRUE(base::MakeDirs(state_, 0700));
    ASSERT_TRUE(base::RemoveAll(installed_));
    if (!installed.empty()) MakeBundle(installed_, installed);
  }

  // A staged update: the journal, and the new build as the candidate.
  void Stage(std::string_view extra = "") {
    PutJournal(StagedJournal(extra));
    MakeBundle(Path("Candidate.app"), kNew);
  }

  // Which build each place holds ("" when empty), and whether a journal is
  // left.
  std::map<std::string, std::string> Layout() {
    // A place whose bundle Validate rejects, or that is missing, maps to "".
    std::map<std::string, std::string> out;
    auto at = [](const std::string& bundle) {
      auto id = Validate(bundle);
      return id ? *id : std::string();
    };
    out["installed"] = at(installed_);
    for (const char* name : {"Candidate.app", "Previous.app", "Retired.app"}) {
      out[name] = at(Path(name));
    }
    // "yes" only if the journal file exists, so the map also shows whether the transaction
    // finished.
    out["journal"] = ::access(JournalPath().c_str(), F_OK) == 0 ? "yes" : "";
    return out;
  }
  // Argument order is installed, Candidate.app, Previous.app, Retired.app, journal; the last two
  // default to empty.
  static std::map<std::string, std::string> Expect(std::string installed, std::string candidate,
                                                   std::string previous,
                                                   std::string retired = "",
                                                   std::string journal = "") {
    return {{"installed", installed}, {"Candidate.app", candidate}, {"Previous.app", previous},
            {"Retired.app", retired}, {"journal", journal}};
  }

  base::Result<Result> Install(bool allowed = true) {
    // The allowed callback always gives the same answer, so a test fixes it per call.
    return Tx().InstallStaged([allowed] { return allowed; });
  }
  // The answer of a service operation that fails while build is installed.
  static Service::Answer FailsOn(std::string build) {
    // For example, FailsOn(kNew) as start fails right after the swap but succeeds once kOld is
    // back, which drives a roll-back.
    return [build](const std::string& installed) { return installed != build; };
  }
};

TEST_F(InstallTest, CommitsAndKeepsTheReplacedBuildForOneMoreUpdate) {
  Stage();
  auto result = Install();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(*result, Result::kCommitted);
  EXPECT_EQ(Layout(), Expect(kNew, "", kOld));
  // "stop 1.0.6 true" is the target version and the enabled choice read by serviceEnabled. Start
  // is told the same choice.
  EXPECT_EQ(service_->calls, (Strings{"serviceEnabled", "stop 1.0.6 true", "start true"}));
  // Each journal write appears as its temporary file, then its rename by phase. The commit renames
  // Previous aside before moving the candidate in, and Retired.app goes last, after the journal is
  // unlinked.
  EXPECT_EQ(*steps_done_,
            (Strings{"temp:transaction.json", "journal:switching", "exchange",
                     "temp:transaction.json", "journal:committed",
                     "rename:Previous.app>Retired.app", "rename:Candidate.app>Previous.app",
                     "unlink:transaction.json", "remove:Retired.app"}));
  EXPECT_EQ(*logged_, (Strings{kPreparing, kChecking}));
  // After a commit only Previous.app remains: no journal, candidate or retired folder.
  EXPECT_EQ(Entries(), (std::set<std::string>{"Previous.app"}));

  // The next update keeps the build just replaced; the older one is gone.
  PutJournal(R"({"format":1,"phase":"staged","from":"1.0.6|new","to":"1.0.7|newer",)"
             R"("targetVersion":"1.0.7"})");
  // The second update runs from kNew to 1.0.7. kNew moves into Previous.app and kOld goes through
  // Retired.app.
  MakeBundle(Path("Candidate.app"), "1.0.7|newer");
  result = Install();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(*result, Result::kCommitted);
  EXPECT_EQ(Layout(), Expect("1.0.7|newer", "", kNew));
}

TEST_F(InstallTest, RollsBackABuildThatDoesNotBecomeReady) {
  Stage();
  // The first start, on kNew, fails, so the phase goes to rollingBack and Restore swaps back.
  // Restore's stop has no target, which shows as "stop - true".
  service_->start = FailsOn(kNew);
  auto result = Install();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(*result, Result::kRolledBack);
  EXPECT_EQ(Layout(), Expect(kOld, "", kPrev));
  EXPECT_EQ(service_->calls, (Strings{"serviceEnabled", "stop 1.0.6 true", "start true",
                                      "stop - true", "start true"}));
  // Two exchanges: forward, then back. The failed build is recorded before the candidate (now
  // kNew) and the journal are removed.
  EXPECT_EQ(*steps_done_,
            (Strings{"temp:transaction.json", "journal:switching", "exchange",
                     "temp:transaction.json", "journal:rollingBack", "exchange",
                     "temp:transaction.json", "journal:rolledBack", "temp:failed-build.json",
                     "record:failed-build.json", "remove:Candidate.app",
                     "unlink:transaction.json"}));
  EXPECT_EQ(*logged_,
            (Strings{kPreparing, kChecking, kNotReady, kServiceNotReady, kRestoring}));
  // The record holds the rejected "to" identity as a JSON string.
  EXPECT_EQ(ReadFile(Path("failed-build.json")), "\"1.0.6|new\"");

  // The build rolled back is not staged again.
  auto again = Tx().Stage(kNew, "1.0.6", [] { return base::Ok(); });
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Result::kSuppressed);
}

TEST_F(InstallTest, TheTrayThatQuitComesBackOnTheInstalledBuild) {
  struct Case {
    const char* name;
    std::string offer;
    Service::Answer relaunch;
    Result result;
    Strings relaunches;
    std::string installed;
  };
  const std::string to_new = fmt::format("relaunch {} {}", kNew, kToken);
  const std::string to_old = fmt::format("relaunch {} {}", kOld, kToken);
  // An accepted offer relaunches on kNew. A tray that fails to acknowledge on kNew forces a
  // roll-back and a second relaunch on kOld. An open offer gets no relaunch.
  const Case cases[] = {
      {"accepted offer", kAccepted, [](auto&) { return true; }, Result::kCommitted, {to_new},
       kNew},
      {"the new tray does not acknowledge", kAccepted, FailsOn(kNew), Result::kRolledBack,
       {to_new, to_old}, kOld},
      {"open offer, never accepted", kOpenOffer, [](auto&) { return true; }, Result::kCommitted,
       {}, kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Stage(c.offer);
    // A fresh service per case, so calls start empty.
    service_ = std::make_shared<Service>();
    service_->relaunch = c.relaunch;
    // What the journal says while the service is stopped for the switch.
    std::string switching;
    // Only the first stop is captured, since a roll-back stops again. It shows the journal was
    // written before the service stopped.
    service_->stop = [&](const std::string&) {
      if (switching.empty()) switching = ReadFile(JournalPath());
      return true;
    };
    auto result = Install();
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(*result, c.result);
    EXPECT_EQ(Layout()["installed"], c.installed);
    Strings relaunches;
    for (const auto& call : service_->calls) {
      if (call.starts_with("relaunch")) relaunches.push_back(call);
    }
    EXPECT_EQ(relaunches, c.relaunches);
    // A roll-back says why.
    EXPECT_EQ(std::count(logged_->begin(), logged_->end(), kTrayNotReady),
              c.result == Result::kRolledBack ? 1 : 0);
    // Only an accepted offer survives into the switching journal; the open offer's fields are
    // reset, and serviceEnabled is added.
    const std::string kept = c.offer == kAccepted ? kAccepted : "";
    EXPECT_EQ(switching, JournalIn("switching", fmt::format(R"(,"targetVersion":"1.0.6"{},)"
                                                            R"("serviceEnabled":true)",
                                                            kept)));
  }
}

TEST_F(InstallTest, NoSwitchNowKeepsTheStageOrDefersForATrayThatQuit) {
  struct Case {
    const char* name;
    bool allowed;
    std::optional<bool> enabled;
    std::string candidate;
    std::string offer;
    Result result;
    Strings calls;
  };
  const std::string back = fmt::format("relaunch {} {}", kOld, kToken);
  // The switch needs allowed, a known service choice and a candidate whose identity equals "to".
  // Without them the stage stays untouched, unless the tray quit; then the tray is relaunched on
  // kOld and the stage is dropped as deferred.
  const Case cases[] = {
      {"not allowed", false, true, kNew, "", Result::kStaged, {}},
      {"not allowed, open offer", false, true, kNew, kOpenOffer, Result::kStaged, {}},
      {"service state unknown", true, std::nullopt, kNew, "", Result::kStaged, {"serviceEnabled"}},
      {"candidate of another build", true, true, "1.0.6|forged", "", Result::kStaged, {}},
      {"not allowed, tray quit", false, true, kNew, kAccepted, Result::kDeferred, {back}},
      {"service state unknown, tray quit", true, std::nullopt, kNew, kAccepted, Result::kDeferred,
       {"serviceEnabled", back}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten each case, because the deferred cases remove the journal and the candidate.
    PutJournal(StagedJournal(c.offer));
    ASSERT_TRUE(base::RemoveAll(Path("Candidate.app")));
    MakeBundle(Path("Candidate.app"), c.candidate);
    service_ = std::make_shared<Service>();
    service_->enabled = c.enabled;
    auto result = Install(c.allowed);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(*result, c.result);
    EXPECT_EQ(service_->calls, c.calls);
    EXPECT_EQ(Layout()["installed"], kOld);
    if (c.result == Result::kStaged) {
      EXPECT_EQ(ReadFile(JournalPath()), StagedJournal(c.offer));
      EXPECT_EQ(Layout()["Candidate.app"], c.candidate);
    } else {
      // Deferring removes the candidate and the journal; Previous.app is untouched.
      EXPECT_EQ(Layout(), Expect(kOld, "", kPrev));
    }
  }
}

TEST_F(InstallTest, AnAppReplacedUnderTheStage) {
  Stage(kAccepted);
  // The installed identity no longer equals the journal's "from".
  ASSERT_TRUE(base::WriteFileAtomic(installed_ + "/identity", "1.0.6|by-hand"));
  // The tray waits for its relaunch on the staged "from": kept for a person.
  auto kept = Install();
  // With an accepted offer the tray waits on "from", so the call fails and the journal is left
  // byte for byte.
  ASSERT_FALSE(kept);
  EXPECT_TRUE(base::Is(kept.error(), ErrUnexpectedBuild));
  EXPECT_EQ(ReadFile(JournalPath()), StagedJournal(kAccepted));

  Stage();
  // Without an offer the stage is dropped as deferred and the service is never asked anything.
  auto dropped = Install();
  ASSERT_TRUE(dropped) << dropped.error().Text();
  EXPECT_EQ(*dropped, Result::kDeferred);
  EXPECT_EQ(Layout(), Expect("1.0.6|by-hand", "", kPrev));
  EXPECT_TRUE(service_->calls.empty());
}

TEST_F(InstallTest, AServiceThatWillNotStopDefersTheSwitch) {
  Stage();
  service_->enabled = false;
  // Stop answers false, so no swap happens. Reconcile then finds "from" installed and starts the
  // service again with the recorded false.
  service_->stop = [](const std::string&) { return false; };
  auto result = Install();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(*result, Result::kDeferred);
  EXPECT_EQ(Layout(), Expect(kOld, "", kPrev));
  EXPECT_EQ(service_->calls, (Strings{"serviceEnabled", "stop 1.0.6 false", "start false"}));
  // Deferring writes no failed-build record; only a roll-back does.
  EXPECT_FALSE(std::filesystem::exists(Path("failed-build.json")));
}

// What the next call does with a journal that an interrupted run left.
TEST_F(InstallTest, ANextRunFinishesWhatAnInterruptedOneLeft) {
  // before and after use Expect's order. A "yes" journal in after means the failed call left it.
  struct Case {
    const char* name;
    std::string journal;
    std::map<std::string, std::string> before;
    // What stop answers, and start and relaunch.
    Service::Answer stop, start;
    base::Result<Result> result;
    Strings calls;
    std::map<std::string, std::string> after;
  };
  auto ok = [](const std::string&) { return true; };
  // Journal extras with the recorded service choice. A journal without serviceEnabled is started
  // as enabled.
  const std::string enabled = R"(,"targetVersion":"1.0.6","serviceEnabled":true)";
  const std::string disabled = R"(,"targetVersion":"1.0.6","serviceEnabled":false)";
  const std::string back = fmt::format("relaunch {} {}", kOld, kToken);
  // A third installed build fails with no service call. A committed journal finishes whatever
  // renames remain: with Previous.app already moved aside only the candidate moves, and with both
  // done only Retired.app is removed. In "swapped back", "from" is installed, so Restore only
  // starts the service. With no journal, orphans stay untouched.
  const Case cases[] = {
      {"switching, not exchanged", JournalIn("switching", enabled),
       Expect(kOld, kNew, kPrev), ok, ok, Result::kDeferred, {"start true"}, Expect(kOld, "", kPrev)},
      {"switching, not exchanged, tray quit, no recorded service choice",
       JournalIn("switching", kAccepted), Expect(kOld, kNew, kPrev), ok, ok, Result::kDeferred,
       {"start true", back}, Expect(kOld, "", kPrev)},
      {"switching, exchanged", JournalIn("switching", disabled), Expect(kNew, kOld, kPrev), ok, ok,
       Result::kCommitted, {"start false"}, Expect(kNew, "", kOld)},
      {"switching, exchanged, not ready", JournalIn("switching", enabled),
       Expect(kNew, kOld, kPrev), ok, FailsOn(kNew), Result::kRolledBack,
       {"start true", "stop - true", "start true"}, Expect(kOld, "", kPrev)},
      {"switching, not exchanged, service does not start", JournalIn("switching", enabled),
       Expect(kOld, kNew, kPrev), ok, FailsOn(kOld), base::Fail(ErrRecoveryRequired), {"start true"},
       Expect(kOld, kNew, kPrev, "", "yes")},
      {"switching, a third build installed", JournalIn("switching", enabled),
       Expect("1.0.9|other", kOld, kPrev), ok, ok, base::Fail(ErrUnexpectedBuild), {},
       Expect("1.0.9|other", kOld, kPrev, "", "yes")},
      {"committed", JournalIn("committed"), Expect(kNew, kOld, kPrev), ok, ok, Result::kCommitted, {},
       Expect(kNew, "", kOld)},
      {"committed, previous moved aside", JournalIn("committed"), Expect(kNew, kOld, "", kPrev),
       ok, ok, Result::kCommitted, {}, Expect(kNew, "", kOld)},
      {"committed, renames done", JournalIn("committed"), Expect(kNew, "", kOld, kPrev), ok, ok,
       Result::kCommitted, {}, Expect(kNew, "", kOld)},
      {"rolling back, new build in place", JournalIn("rollingBack", disabled),
       Expect(kNew, kOld, kPrev), ok, ok, Result::kRolledBack, {"stop - false", "start false"},
       Expect(kOld, "", kPrev)},
      {"rolling back, swapped back", JournalIn("rollingBack"), Expect(kOld, kNew, kPrev), ok, ok,
       Result::kRolledBack, {"start true"}, Expect(kOld, "", kPrev)},
      {"rolling back, service does not stop", JournalIn("rollingBack"),
       Expect(kNew, kOld, kPrev), FailsOn(kNew), ok, base::Fail(ErrRecoveryRequired), {"stop - true"},
       Expect(kNew, kOld, kPrev, "", "yes")},
      {"rolled back", JournalIn("rolledBack"), Expect(kOld, "", kPrev), ok, ok, Result::kRolledBack,
       {}, Expect(kOld, "", kPrev)},
      {"deferred, tray quit, does not come back", JournalIn("deferred", kAccepted),
       Expect(kOld, kNew, kPrev), ok, FailsOn(kOld), base::Fail(ErrRecoveryRequired), {back},
       Expect(kOld, kNew, kPrev, "", "yes")},
      {"no journal, orphans", "", Expect(kNew, kOld, kPrev, kPrev), ok, ok, Result::kIdle, {},
       Expect(kNew, kOld, kPrev, kPrev)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(c.before.at("installed"));
    const std::map<std::string, std::string> places = {
        {"Candidate.app", Path("Candidate.app")},
        {"Previous.app", Path("Previous.app")},
        {"Retired.app", Path("Retired.app")}};
    for (const auto& [place, path] : places) {
      if (!c.before.at(place).empty()) MakeBundle(path, c.before.at(place));
    }
    if (!c.journal.empty()) PutJournal(c.journal);
    service_ = std::make_shared<Service>();
    service_->stop = c.stop;
    // Start and relaunch share one answer, so FailsOn(kOld) in the deferred case makes the tray's
    // relaunch on kOld fail.
    service_->start = service_->relaunch = c.start;
    ExpectOutcome(Install(), c.result);
    if (!c.result) {
      // A failed call must leave the journal exactly as it was put.
      EXPECT_EQ(ReadFile(JournalPath()), c.journal);
    }
    EXPECT_EQ(service_->calls, c.calls);
    EXPECT_EQ(Layout(), c.after);
    if (c.result == Result::kRolledBack) {
      EXPECT_EQ(ReadFile(Path("failed-build.json")), "\"1.0.6|new\"");
    }
  }
}

// A durable step that fails leaves the phase written before it on disk, and
// the next call ends with the old build or the new one in place.
TEST_F(InstallTest, AFailedStepIsFinishedByTheNextCall) {
  // The durable steps on the commit road. Each is failed once through fail_steps_, and a second
  // call must finish the job.
  const Strings commit = {"temp:transaction.json", "journal:switching", "exchange",
                          "journal:committed", "rename:Previous.app>Retired.app",
                          "rename:Candidate.app>Previous.app", "unlink:transaction.json",
                          "remove:Retired.app"};
  // On the roll-back road start fails on kNew, so the steps after the first exchange are the
  // roll-back's.
  const Strings roll_back = {"journal:switching", "exchange", "journal:rollingBack",
                             "journal:rolledBack", "record:failed-build.json",
                             "remove:Candidate.app", "unlink:transaction.json"};
  for (const bool rolls_back : {false, true}) {
    for (const std::string& step : rolls_back ? roll_back : commit) {
      SCOPED_TRACE(fmt::format("{} fails{}", step, rolls_back ? " on the roll-back road" : ""));
      Reset();
      MakeBundle(Path("Previous.app"), kPrev);
      Stage();
      service_ = std::make_shared<Service>();
      if (rolls_back) service_->start = FailsOn(kNew);
      fail_steps_ = {step};
      auto first = Install();
      fail_steps_.clear();
      // A failed exchange is ignored by InstallStaged; Reconcile sees "from" still installed and
      // defers. On the roll-back road the forward exchange is the one that fails.
      if (step == "exchange") {
        // Not swapped (on the roll-back road the forward exchange fails
        // first): the switch defers.
        ASSERT_TRUE(first) << first.error().Text();
        EXPECT_EQ(*first, Result::kDeferred);
        EXPECT_EQ(Layout(), Expect(kOld, "", kPrev));
        continue;
      }
      // Removing Retired.app is ignored once the journal is gone, so the call still commits and
      // leaves kPrev in Retired.app.
      if (step == "remove:Retired.app") {
        // The journal is gone already; the orphan waits for the next commit.
        ASSERT_TRUE(first) << first.error().Text();
        EXPECT_EQ(*first, Result::kCommitted);
        EXPECT_EQ(Layout(), Expect(kNew, "", kOld, kPrev));
        continue;
      }
      // Any other failed step fails the first call, with a whole build installed, old or new.
      ASSERT_FALSE(first) << ResultRawValue(*first);
      const std::string between = Layout()["installed"];
      EXPECT_TRUE(between == kOld || between == kNew) << between;
      // The phase written before the failed step decides the outcome: a commit, or a roll-back on
      // that road.
      auto second = Install();
      ASSERT_TRUE(second) << second.error().Text();
      if (rolls_back) {
        EXPECT_EQ(*second, Result::kRolledBack);
        EXPECT_EQ(Layout(), Expect(kOld, "", kPrev));
      } else {
        EXPECT_EQ(*second, Result::kCommitted);
        EXPECT_EQ(Layout(), Expect(kNew, "", kOld));
      }
    }
  }
}

TEST_F(InstallTest, ABusyLockOrNoJournal) {
  // No journal means there is nothing to do.
  auto idle = Install();
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, Result::kIdle);
  Stage();
  // The lock is held while Install runs, so Install returns kBusy before touching the service.
  auto lock = Tx().AcquireLock();
  ASSERT_TRUE(lock && *lock);
  auto busy = Install();
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, Result::kBusy);
  EXPECT_TRUE(service_->calls.empty());
}

}  // namespace
}  // namespace parvel::update_transaction
