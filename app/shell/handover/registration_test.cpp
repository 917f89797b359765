/*
 * Tests Registration against a temporary directory holding an installed dev app 1.0.5 with the
 * full profile. The host's callbacks record into calls_ instead of preparing, running or
 * unregistering anything real. prepare_worker writes a fresh Worker.app, run_worker answers
 * status_, and identity passes any bundle that has an Info.plist. The tests cover refusals, the
 * paths without a copy, replacement of a copy that falls short, and removal of the copy after
 * disable.
 */
#include "app/shell/handover/registration.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/handover/updating_bundle_for_test.h"
#include "app/updates/build_identity.h"
#include "app/updates/workspace_lock.h"
#include "internal/base/files.h"

namespace parvel::app::shell {
namespace {

// Everything a worker copy of the installed app declares.
constexpr std::string_view kFullProfile =
    "<key>ParvelBackgroundUpdateLayoutVersion</key><integer>1</integer>"
    "<key>ParvelSupportsIdleBackgroundUpdates</key><true/>"
    "<key>ParvelSupportsIndependentBackgroundUpdates</key><true/>"
    "<key>ParvelDEVUpdateCheckInterval</key><integer>900</integer>"
    "<key>ParvelUpdateCheckPolicyVersion</key><integer>1</integer>"
    "<key>ParvelPreparedUpdateResumeCompatibility</key><integer>1</integer>";

// An installed dev app 1.0.5 with the full profile in a private workspace;
// Worker.app's preparation copies its property lists, and the copy's run
// answers status_.
class RegistrationTest : public ::testing::Test {
 public:
  // Builds the installed and config places under a fresh temporary directory and creates the
  // workspace before each test.
  void SetUp() override {
    if (::geteuid() == 0) GTEST_SKIP() << "the update locks refuse the superuser";
    auto dir = base::MakeTempDir("parvel-registration");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    places_ = updates::WorkerPlaces::For(tmp_ + "/Applications", tmp_ + "/config");
    WriteUpdatingBundle(places_.installed, "dev", "1.0.5", kFullProfile);
    ASSERT_TRUE(updates::EnsureWorkspace(places_.workspace));
  }
  // tmp_ stays empty when SetUp skipped or failed before creating the directory, so there is
  // nothing to remove.
  void TearDown() override {
    if (!tmp_.empty()) {
      ASSERT_TRUE(base::RemoveAll(tmp_));
    }
  }

  // identity checks only that Contents/Info.plist exists and answers a fixed identity, so a bundle
  // passes exactly when it has a property list.
  RegistrationHost Host() {
    RegistrationHost host;
    host.binding.places = places_;
    host.binding.bundle = places_.installed;
    host.binding.identity = [](const std::string& bundle, InAppUpdateChannel,
                               std::string_view) -> base::Result<std::string> {
      if (!base::Exists(bundle + "/Contents/Info.plist").value_or(false)) {
        return base::Fail(updates::ErrPreflight);
      }
      return std::string("1.0.5|x");
    };
    // linked_ and legacy_ let a case flip these checks. path_exists reports true only for the
    // legacy place.
    host.contains_symbolic_link = [this](std::string_view) { return linked_; };
    host.path_exists = [this](const std::string& path) {
      return legacy_ && path == places_.legacy;
    };
    // Logs "prepare" or "replace", then rewrites Worker.app from scratch with the full profile, so
    // a prepared or replaced copy always fits.
    host.prepare_worker = [this](InAppUpdateChannel, std::string_view, bool replacing) {
      calls_.push_back(replacing ? "replace" : "prepare");
      (void)base::RemoveAll(places_.worker);
      WriteUpdatingBundle(places_.worker, "dev", "1.0.5", kFullProfile);
      return base::Ok();
    };
    host.run_worker = [this](const base::Context&, const std::vector<std::string>& arguments) {
      std::string call = "run";
      for (const std::string& a : arguments) call += " " + a;
      calls_.push_back(call);
      return status_;
    };
    host.unregister_local = [this]() -> base::Status {
      calls_.push_back("unregisterLocal");
      if (unregister_fails_) return base::Fail(base::Error("still registered"));
      return base::Ok();
    };
    return host;
  }
  // A failed existence check counts as present, so an error never passes for a removed copy.
  bool WorkerExists() { return base::Exists(places_.worker).value_or(true); }

  std::string tmp_;
  updates::WorkerPlaces places_;
  bool linked_ = false;
  bool legacy_ = false;
  bool unregister_fails_ = false;
  int32_t status_ = 1;
  std::vector<std::string> calls_;
};

// For every case, the workspace and installed app are reset, the flags and calls cleared, and the
// case arranged. Registration must then answer nothing, call no callback and leave no Worker.app.
TEST_F(RegistrationTest, RefusalsStartNothingAndTouchNothing) {
  struct Case {
    std::string name;
    std::string command = "enable";
    std::function<void(RegistrationTest&, RegistrationHost&)> arrange = nullptr;
  };
  const std::vector<Case> cases = {
      {"an unknown command", "Enable"},
      {"run from another bundle", "status",
       [](RegistrationTest& t, RegistrationHost& h) { h.binding.bundle = t.tmp_ + "/Other.app"; }},
      {"a link on the way", "status", [](RegistrationTest& t, RegistrationHost&) { t.linked_ = true; }},
      {"the earlier product still installed", "status",
       [](RegistrationTest& t, RegistrationHost&) { t.legacy_ = true; }},
      {"a prod build", "status",
       [](RegistrationTest& t, RegistrationHost&) {
         WriteUpdatingBundle(t.places_.installed, "prod", "1.0.5", kFullProfile);
       }},
      {"another layout", "status",
       [](RegistrationTest& t, RegistrationHost&) {
         WriteUpdatingBundle(t.places_.installed, "dev", "1.0.5");
       }},
      {"an installed app that is no build", "status",
       [](RegistrationTest&, RegistrationHost& h) {
         // Makes identity fail for every bundle, so the check on the installed app refuses before
         // any callback runs.
         h.binding.identity = [](const std::string&, InAppUpdateChannel, std::string_view) {
           return base::Result<std::string>(base::Fail(updates::ErrPreflight));
         };
       }},
      {"an update in flight keeps enable out", "enable",
       [](RegistrationTest& t, RegistrationHost&) {
         // Creates the dev directory again, since the workspace was removed just before the case
         // was arranged.
         ASSERT_TRUE(base::MakeDirs(t.places_.workspace + "/dev", 0700));
         ASSERT_TRUE(base::WriteFileAtomic(t.places_.workspace + "/dev/transaction.json", "{"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(places_.workspace));
    // Restores the installed app after cases that rewrote it.
    WriteUpdatingBundle(places_.installed, "dev", "1.0.5", kFullProfile);
    linked_ = legacy_ = false;
    calls_.clear();
    RegistrationHost host = Host();
    if (c.arrange) c.arrange(*this, host);
    EXPECT_EQ(Registration(base::Context::Background(), host, c.command), std::nullopt);
    EXPECT_EQ(calls_, std::vector<std::string>{});
    EXPECT_FALSE(WorkerExists());
  }

  // Enable waits for nobody: Schedule.lock held elsewhere refuses it.
  ASSERT_TRUE(base::RemoveAll(places_.workspace));
  // The test itself holds Schedule.lock, so Registration's own attempt must not get kAcquired and
  // "enable" is refused without waiting.
  auto held = updates::AcquireLockResult(places_.workspace, updates::kScheduleLockName);
  ASSERT_EQ(held.kind, updates::LockResult::Kind::kAcquired);
  calls_.clear();
  EXPECT_EQ(Registration(base::Context::Background(), Host(), "enable"), std::nullopt);
  EXPECT_EQ(calls_, std::vector<std::string>{});
}

// With no copy, "status" answers 0 and calls nothing, and "disable" goes through unregister_local.
// A failing unregister makes "disable" answer nothing. "enable" then prepares a copy and runs it,
// which answers status_, 1 by default.
TEST_F(RegistrationTest, WithoutAWorkerCopyOnlyEnableMakesOne) {
  EXPECT_EQ(Registration(base::Context::Background(), Host(), "status"), 0);
  EXPECT_EQ(calls_, std::vector<std::string>{});
  // Units left by a copy thrown away go in this process.
  EXPECT_EQ(Registration(base::Context::Background(), Host(), "disable"), 0);
  EXPECT_EQ(calls_, std::vector<std::string>{"unregisterLocal"});
  unregister_fails_ = true;
  EXPECT_EQ(Registration(base::Context::Background(), Host(), "disable"), std::nullopt);
  EXPECT_FALSE(WorkerExists());

  calls_.clear();
  EXPECT_EQ(Registration(base::Context::Background(), Host(), "enable"), 1);
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "prepare", "run --parvel-background-update-registration enable"}));
  // Enable held Schedule.lock only while it ran.
  EXPECT_EQ(updates::AcquireLockResult(places_.workspace, updates::kScheduleLockName).kind,
            updates::LockResult::Kind::kAcquired);
}

// Each copy is tried with "enable" and "status". "enable" replaces a copy on another channel, one
// without resume compatibility, or one written without the profile. "status" runs every copy as it
// is.
TEST_F(RegistrationTest, AWorkerCopyThatFallsShortIsReplacedBeforeItChanges) {
  struct Case {
    std::string name;
    std::string channel = "dev";
    std::string profile{kFullProfile};
    bool replaced;
  };
  // kFullProfile without the resume compatibility key, so the copy falls short only at the resume
  // check.
  const std::string no_resume =
      "<key>ParvelBackgroundUpdateLayoutVersion</key><integer>1</integer>"
      "<key>ParvelSupportsIdleBackgroundUpdates</key><true/>"
      "<key>ParvelSupportsIndependentBackgroundUpdates</key><true/>"
      "<key>ParvelDEVUpdateCheckInterval</key><integer>900</integer>"
      "<key>ParvelUpdateCheckPolicyVersion</key><integer>1</integer>";
  const std::vector<Case> cases = {
      {"the same build", "dev", std::string(kFullProfile), false},
      {"another channel", "uat", std::string(kFullProfile), true},
      {"without resume compatibility", "dev", no_resume, true},
      {"an older layout", "dev", "", true},
  };
  for (const Case& c : cases) {
    for (const std::string command : {"enable", "status"}) {
      SCOPED_TRACE(c.name + ", " + command);
      // The copy is rewritten for each command, since "enable" may have replaced it.
      ASSERT_TRUE(base::RemoveAll(places_.worker));
      WriteUpdatingBundle(places_.worker, c.channel, "1.0.5", c.profile);
      calls_.clear();
      EXPECT_EQ(Registration(base::Context::Background(), Host(), command), 1);
      // "status" asks the copy as it is.
      std::vector<std::string> want;
      if (c.replaced && command == "enable") want.push_back("replace");
      want.push_back("run --parvel-background-update-registration " + command);
      EXPECT_EQ(calls_, want);
    }
  }
}

// "disable" with the run answering each status: 0 and 3 pass through and remove the copy, 1 passes
// through and keeps it, and 64 and -1 are out of range, so they answer nothing and keep the copy.
TEST_F(RegistrationTest, ADisabledUpdaterTakesItsWorkerCopyAlong) {
  struct Case {
    int32_t status;
    std::optional<int32_t> answer;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{{0, 0, false}, {3, 3, false}, {1, 1, true},
                                         {64, std::nullopt, true}, {-1, std::nullopt, true}}) {
    SCOPED_TRACE(c.status);
    // The copy is written again each round, since earlier rounds may have removed it.
    WriteUpdatingBundle(places_.worker, "dev", "1.0.5", kFullProfile);
    status_ = c.status;
    EXPECT_EQ(Registration(base::Context::Background(), Host(), "disable"), c.answer);
    EXPECT_EQ(WorkerExists(), c.kept);
  }
}

}  // namespace
}  // namespace parvel::app::shell
