/*
 * Tests the update binding's operations against a temporary workspace: where a channel's
 * transaction binds, how state folders are checked, and what the stop, start and participation
 * operations conclude from the service commands and the registration marker. Each test builds its
 * binding from the fixture, whose service commands answer from answers_ and log every call in
 * commands_, so a test checks both the answer and the exact commands run. The relaunch tests drive
 * RelaunchTray through ScriptedHost, whose clock moves only when the relaunch sleeps and whose
 * trays write the acknowledgement record themselves. The last test runs the real machine host
 * against a copy of this test program.
 */
#include "app/shell/handover/update_binding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "app/updates/build_identity.h"
#include "tests/fakes/time_scale.h"
#include "update-transaction/records.h"

namespace parvel::app::shell {
namespace {

// The identity every binding of this fixture reports for any bundle: version "1.0.5", a '|', then
// kHash; markers and service output equal to it count as this build.
constexpr std::string_view kIdentity = "1.0.5|0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kHash = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kToken = "6f1c1e8a-3b0e-4c2d-9a57-1e2f3a4b5c6d";
// kToken in upper case: the relaunch is called with kToken, yet the opened tray's argument and its
// acknowledgement carry this form.
constexpr std::string_view kUpperToken = "6F1C1E8A-3B0E-4C2D-9A57-1E2F3A4B5C6D";

constexpr char kHoldVariable[] = "PARVEL_UPDATE_BINDING_TEST_HOLD";

// Started with kHoldVariable set, this test program waits to be killed,
// whatever its arguments: a stand-in tray.
[[gnu::constructor]] void HoldWhenAsked() {
  // Runs before main in every process started from this program's image, so the copied executable
  // holds until killed when the launch environment sets the variable, and runs the tests
  // otherwise.
  if (std::getenv(kHoldVariable) == nullptr) return;
  for (;;) ::pause();
}

// The version fills both version keys; independent adds the
// ParvelSupportsIndependentBackgroundUpdates flag that the participation cases toggle per bundle.
std::string InfoPlist(std::string_view version, bool independent) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>CFBundleVersion</key><string>{0}</string>"
      "<key>CFBundleShortVersionString</key><string>{0}</string>{1}</dict></plist>\n",
      version, independent ? "<key>ParvelSupportsIndependentBackgroundUpdates</key><true/>" : "");
}

class UpdateBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh tree; the workspace is made 0700 because group or other bits make it
    // untrustworthy, and dev_ is left uncreated so tests choose when it exists.
    auto dir = base::MakeTempDir("parvel-update-binding");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    places_ = updates::WorkerPlaces::For(tmp_ + "/Applications", tmp_ + "/config");
    ASSERT_TRUE(base::MakeDirs(places_.workspace, 0700));
    dev_ = places_.workspace + "/dev";
  }
  // Puts uat back to 0700 before removing the tree; errors from both steps are ignored.
  void TearDown() override {
    ::chmod((places_.workspace + "/uat").c_str(), 0700);
    (void)base::RemoveAll(tmp_);
  }

  // Only the entry's presence matters to the journal checks, so an empty JSON object is enough.
  void Journal(const std::string& folder) {
    ASSERT_TRUE(base::MakeDirs(folder, 0700));
    ASSERT_TRUE(base::WriteFileAtomic(folder + "/transaction.json", "{}"));
  }

  // A binding whose service commands answer from answers_ and whose trays
  // are trays_.
  UpdateBinding Binding() {
    // The members not set here stay empty, so only the operations that need identity, trays,
    // may_replace, is_newer_candidate and run_service are exercised through this binding.
    UpdateBinding b;
    b.places = places_;
    b.bundle = places_.installed;
    b.identity = [](const std::string&, InAppUpdateChannel, std::string_view) {
      return base::Result<std::string>(std::string(kIdentity));
    };
    b.running_trays = [this] { return trays_; };
    b.may_replace = [] { return true; };
    b.is_newer_candidate = [](const std::string&) { return true; };
    // Each call is logged as "command target"; a command missing from answers_ answers nothing,
    // which the binding reads as a failed command.
    b.run_service = [this](const std::string& command, const std::optional<std::string>& target) {
      commands_.push_back(command + (target ? " " + *target : ""));
      auto it = answers_.find(command);
      return it == answers_.end() ? std::nullopt : it->second;
    };
    return b;
  }
  TransactionOperations Ops() {
    // Every operation under test belongs to the dev channel, key "k", bound to dev_.
    return MakeOperations(Binding(), InAppUpdateChannel::kDev, "k", dev_);
  }

  std::string tmp_;
  updates::WorkerPlaces places_;
  std::string dev_;
  std::vector<int64_t> trays_;
  std::map<std::string, std::optional<std::string>> answers_;
  std::vector<std::string> commands_;
};

TEST_F(UpdateBindingTest, TheTransactionBindsWhereTheJournalIs) {
  const std::string& root = places_.workspace;
  const std::string uat = root + "/uat";
  // With no journal anywhere the dev channel binds to its own folder even before the folder
  // exists.
  EXPECT_EQ(TransactionDirectory(InAppUpdateChannel::kDev, root), dev_);  // not made yet
  EXPECT_EQ(TransactionDirectory(InAppUpdateChannel::kProd, root), std::nullopt);
  Journal(dev_);
  EXPECT_EQ(TransactionDirectory(InAppUpdateChannel::kDev, root), dev_);
  // A root journal now sits beside dev's, so dev has no single place; uat, with no folder of its
  // own yet, binds to the root.
  Journal(root);
  EXPECT_EQ(TransactionDirectory(InAppUpdateChannel::kDev, root), std::nullopt);
  EXPECT_EQ(TransactionDirectory(InAppUpdateChannel::kUat, root), root);
  ASSERT_TRUE(base::MakeDirs(uat, 0700));
  ASSERT_EQ(::chmod(uat.c_str(), 0755), 0);  // untrusted: counts as a journal
  EXPECT_EQ(TransactionDirectory(InAppUpdateChannel::kUat, root), std::nullopt);
}

TEST_F(UpdateBindingTest, StateFoldersAreMadePrivateAndNeverRepaired) {
  if (::geteuid() == 0) GTEST_SKIP() << "the workspace refuses the superuser";
  const std::string& root = places_.workspace;
  EXPECT_TRUE(EnsureStateDirectory(places_, root));
  EXPECT_TRUE(EnsureStateDirectory(places_, root + "/"));
  // Rejected folders include a wrong-case channel name and a path below a channel folder; each
  // fails with ErrPreflight and is never created.
  for (std::string name : {"prod", "Dev", "other", "dev/x"}) {
    auto made = EnsureStateDirectory(places_, root + "/" + name);
    EXPECT_TRUE(!made && base::Is(made.error(), updates::ErrPreflight)) << name;
    EXPECT_FALSE(*base::Exists(root + "/" + name)) << name;
  }
  // A trailing slash is accepted here as it was for the root, and the new folder is made exactly
  // 0700.
  ASSERT_TRUE(EnsureStateDirectory(places_, dev_ + "/"));
  struct stat st{};
  ASSERT_EQ(::stat(dev_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string uat = root + "/uat";
  ASSERT_EQ(::mkdir(uat.c_str(), 0755), 0);
  // mkdir's mode is narrowed by the umask, so chmod makes sure the folder really has the group and
  // other bits the check must refuse.
  ASSERT_EQ(::chmod(uat.c_str(), 0755), 0);
  EXPECT_FALSE(EnsureStateDirectory(places_, uat));
  ASSERT_EQ(::stat(uat.c_str(), &st), 0);
  // The refused folder keeps its 0755 mode: a failing check changes nothing.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::rmdir(uat.c_str()), 0);
  // A link to a valid, private folder still fails, because the state folder itself is reached
  // through a link.
  ASSERT_EQ(::symlink(dev_.c_str(), uat.c_str()), 0);
  EXPECT_FALSE(EnsureStateDirectory(places_, uat));
}

TEST_F(UpdateBindingTest, ALegacyJournalIsAnyEntryOfItsName) {
  EXPECT_FALSE(HasLegacyJournal(places_));
  const std::string journal = places_.workspace + "/transaction.json";
  // The dangling link counts as a journal because the check uses lstat and never follows the
  // entry.
  ASSERT_EQ(::symlink("/nonexistent", journal.c_str()), 0);
  EXPECT_TRUE(HasLegacyJournal(places_));
  ASSERT_EQ(::unlink(journal.c_str()), 0);
  ASSERT_EQ(::chmod(places_.workspace.c_str(), 0755), 0);
  EXPECT_TRUE(HasLegacyJournal(places_));
  ASSERT_EQ(::chmod(places_.workspace.c_str(), 0700), 0);
  // A missing workspace does not count as untrustworthy: it holds no journal.
  ASSERT_TRUE(base::RemoveAll(places_.workspace));
  EXPECT_FALSE(HasLegacyJournal(places_));
}

TEST_F(UpdateBindingTest, StopFallsBackOnTheRegistrationAttempt) {
  ASSERT_TRUE(base::MakeDirs(dev_, 0700));
  const std::string marker = dev_ + "/RegistrationAttempt";
  // This output is neither this build's identity nor a failure, so stop must decide from the
  // marker alone.
  answers_["verify-inactive"] = "something else";
  struct Case {
    std::string name;
    std::function<void()> make;
    bool answer;
  };
  auto write = [&](std::string text) {
    // text is copied into the returned lambda because it runs after write returns; marker is
    // captured by reference and outlives the loop.
    return [&, text] { ASSERT_TRUE(base::WriteFileAtomic(marker, text)); };
  };
  // Only an absent marker, or a regular file of at most 255 bytes (kMaxRegistrationAttemptBytes)
  // naming another build, lets stop succeed; this build's identity, oversize or non-UTF-8 text, a
  // link, a second hard link or a folder each fail it.
  const std::vector<Case> cases = {
      {"absent", [] {}, true},
      {"this build started the service", write(std::string(kIdentity)), false},
      {"another build did", write("1.0.4|ffff"), true},
      {"255 bytes", write(std::string(255, 'x')), true},
      {"256 bytes", write(std::string(256, 'x')), false},
      {"not UTF-8", write("1.0.4|\xff"), false},
      {"a link to another build's marker",
       [&] {
         ASSERT_TRUE(base::WriteFileAtomic(tmp_ + "/other", "1.0.4|ffff"));
         ASSERT_EQ(::symlink((tmp_ + "/other").c_str(), marker.c_str()), 0);
       },
       false},
      {"two links",
       [&] {
         ASSERT_TRUE(base::WriteFileAtomic(marker, "1.0.4|ffff"));
         ASSERT_EQ(::link(marker.c_str(), (tmp_ + "/second").c_str()), 0);
       },
       false},
      {"a folder", [&] { ASSERT_EQ(::mkdir(marker.c_str(), 0700), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the marker and the extra hard link from the previous case are removed, so no case
    // inherits another's entry or link count.
    ASSERT_TRUE(base::RemoveAll(marker));
    (void)::unlink((tmp_ + "/second").c_str());
    c.make();
    commands_.clear();
    EXPECT_EQ(Ops().stop(std::nullopt, false), c.answer);
    // Each case runs exactly one verify-inactive command: the marker is read beside it, never in
    // place of it.
    EXPECT_EQ(commands_, std::vector<std::string>{"verify-inactive"});
  }

  // The service's own confirmation needs no marker.
  ASSERT_TRUE(base::RemoveAll(marker));
  ASSERT_TRUE(base::WriteFileAtomic(marker, std::string(kIdentity)));
  answers_["verify-inactive"] = std::string(kIdentity);
  EXPECT_TRUE(Ops().stop(std::nullopt, false));
  // With a target only the confirmation counts.
  ASSERT_TRUE(base::RemoveAll(marker));
  answers_["quiesce"] = std::nullopt;
  // The quiesce command fails and no marker exists, so stop answers false.
  EXPECT_FALSE(Ops().stop("1.0.6", true));
}

TEST_F(UpdateBindingTest, StopChecksTraysAndTheCandidateBeforeAnyCommand) {
  answers_["quiesce"] = std::string(kIdentity);
  const std::string candidate = dev_ + "/Candidate.app/Contents";
  ASSERT_TRUE(base::MakeDirs(candidate, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(candidate + "/Info.plist", InfoPlist("1.0.6", false)));

  trays_ = {4242};
  // A running tray fails stop before any service command, with or without a target.
  EXPECT_FALSE(Ops().stop(std::nullopt, true));
  EXPECT_FALSE(Ops().stop("1.0.6", true));
  EXPECT_TRUE(commands_.empty());
  trays_.clear();

  // The target must equal the version of the candidate in the state folder, here 1.0.6; a mismatch
  // also fails before any command.
  EXPECT_FALSE(Ops().stop("1.0.7", true));  // not the candidate's version
  EXPECT_TRUE(commands_.empty());
  EXPECT_TRUE(Ops().stop("1.0.6", true));
  EXPECT_EQ(commands_, std::vector<std::string>{"quiesce 1.0.6"});
}

TEST_F(UpdateBindingTest, StartAndParticipationReadTheServiceCommands) {
  answers_["start"] = std::string(kIdentity);
  answers_["verify-inactive"] = "1.0.4|ffff";
  // start(true) runs "start" and succeeds on this build's identity; start(false) runs
  // verify-inactive, and another build's identity there makes it false.
  EXPECT_TRUE(Ops().start(true));
  EXPECT_FALSE(Ops().start(false));
  EXPECT_EQ(commands_, (std::vector<std::string>{"start", "verify-inactive"}));

  // The installed bundle's Contents is made so the plists below can be written.
  ASSERT_TRUE(base::MakeDirs(places_.installed + "/Contents", 0700));
  ASSERT_TRUE(base::MakeDirs(dev_ + "/Candidate.app/Contents", 0700));
  auto independent = [&](bool installed, bool candidate) {
    ASSERT_TRUE(base::WriteFileAtomic(places_.installed + "/Contents/Info.plist",
                                      InfoPlist("1.0.5", installed)));
    ASSERT_TRUE(base::WriteFileAtomic(dev_ + "/Candidate.app/Contents/Info.plist",
                                      InfoPlist("1.0.6", candidate)));
  };
  struct Case {
    std::optional<std::string> output;
    bool installed, candidate;
    std::optional<bool> answer;
  };
  // Cases: "enabled" with neither bundle flagged gives true, "inactive" with both flagged gives
  // false; a flag on one bundle only, "enabled\n" with both flagged, and a failed command each
  // leave the answer unknown.
  const std::vector<Case> cases = {
      {"enabled", false, false, true},     {"inactive", true, true, false},
      {"inactive", true, false, std::nullopt}, {"inactive", false, true, std::nullopt},
      {"enabled\n", true, true, std::nullopt}, {std::nullopt, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output.value_or("(failed)"));
    independent(c.installed, c.candidate);
    answers_["participation"] = c.output;
    EXPECT_EQ(Ops().service_enabled(), c.answer);
  }
}

// A scripted machine for the relaunch: time moves only when the relaunch
// sleeps; each opened app is a tray that lives for a scripted time and
// may acknowledge.
class ScriptedHost final : public RelaunchHost {
 public:
  // One scripted tray; a copy of it enters trays when the relaunch opens it, or a test places it
  // there directly.
  struct Tray {
    int64_t pid;
    bool trusted = true;
    // Seconds after opening when it ends; never when negative.
    double lives = -1;
    // Whether it acknowledges its relaunch in the state folder.
    bool acknowledges = true;
    // Set by Open to the time of opening; a placed tray may be given a later time, and
    // RunningTrays hides it until then.
    Clock::time_point opened{};
    bool killed = false;
  };
  class Child final : public Launched {
   public:
    // The tray is found by index, not by pointer, because later opens can grow trays and move its
    // elements.
    Child(ScriptedHost& host, size_t index) : host_(host), index_(index) {}
    int64_t Pid() const override { return host_.trays[index_].pid; }
    bool Terminated() override { return !host_.Alive(host_.trays[index_]); }
    void ForceTerminate() override { host_.trays[index_].killed = true; }

   private:
    ScriptedHost& host_;
    size_t index_;
  };

  // Removes a record left by a previous scenario in the same folder, so each host starts with no
  // acknowledgement.
  ScriptedHost(std::string state, std::string build)
      : state_(std::move(state)), build_(std::move(build)) {
    (void)::unlink((state_ + "/tray-ready.json").c_str());
  }

  Clock::time_point Now() override { return now; }
  // Each sleep writes the record again, so the acknowledging pid changes as soon as time passes an
  // older tray's end.
  void Sleep(Clock::duration d) override {
    now += d;
    Acknowledge();
  }
  std::vector<int64_t> RunningTrays() override {
    std::vector<int64_t> running;
    for (auto& t : trays) {
      if (Alive(t) && t.opened <= now) running.push_back(t.pid);
    }
    return running;
  }
  std::unique_ptr<Launched> Open(const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment) override {
    opens.push_back(arguments);
    environments.push_back(environment);
    // Opens past the scripted list fail, yet their arguments and environment are still recorded.
    if (opens.size() > scripted.size()) return nullptr;
    Tray tray = scripted[opens.size() - 1];
    tray.opened = now;
    trays.push_back(tray);
    // The record is written at once, but the relaunch reads it only after its next sleep.
    Acknowledge();
    return std::make_unique<Child>(*this, trays.size() - 1);
  }
  bool Trusted(int64_t pid, std::string_view hash) override {
    for (auto& t : trays) {
      // A tray is trusted only while alive, with its trusted flag set and hash equal to kHash; an
      // unknown pid is never trusted.
      if (t.pid == pid) return t.trusted && Alive(t) && hash == kHash;
    }
    return false;
  }
  void ForceTerminateTray(int64_t pid, std::string_view hash) override {
    for (auto& t : trays) {
      // The kill goes through Trusted, so an untrusted or ended tray is left as it is.
      if (t.pid == pid && Trusted(pid, hash)) t.killed = true;
    }
  }

  bool Alive(const Tray& t) const {
    // Example: lives 0.3 and opened at 0 is alive at 0.2 s and gone at 0.4 s; negative lives never
    // end.
    return !t.killed && (t.lives < 0 || now - t.opened < std::chrono::duration<double>(t.lives));
  }
  // The newest living tray that acknowledges writes the record.
  void Acknowledge() {
    // Walks from the newest tray back, so a later open wins while it lives; the record names the
    // host's build_, which a test may make differ from the build being relaunched.
    for (auto it = trays.rbegin(); it != trays.rend(); ++it) {
      if (!Alive(*it) || !it->acknowledges) continue;
      const update_transaction::TrayReady ready{std::string(kUpperToken), build_,
                                                static_cast<int32_t>(it->pid)};
      ASSERT_TRUE(base::WriteFileAtomic(state_ + "/tray-ready.json",
                                        update_transaction::EncodeTrayReady(ready)));
      return;
    }
  }

  Clock::time_point now{};
  std::vector<Tray> scripted;
  std::vector<Tray> trays;
  std::vector<std::vector<std::string>> opens;
  std::vector<std::vector<std::string>> environments;

 private:
  std::string state_;
  std::string build_;
};

TEST_F(UpdateBindingTest, TheRelaunchWaitsForAStableAcknowledgement) {
  ASSERT_TRUE(base::MakeDirs(dev_, 0700));
  // The target passes every pre-open check: a state folder, the installed hash equal to kHash,
  // idle updates on, and a known environment.
  const RelaunchTarget target{dev_, std::string(kHash), true,
                              std::vector<std::string>{"DISPLAY=:1", "BROWSER=b"}};
  const std::string build(kIdentity);
  using std::chrono::milliseconds;
  auto elapsed = [](ScriptedHost& h) {
    return std::chrono::duration_cast<milliseconds>(h.now - RelaunchHost::Clock::time_point{});
  };

  {
    SCOPED_TRACE("acknowledged and stays up");
    ScriptedHost host(dev_, build);
    host.scripted = {{.pid = 100}};
    EXPECT_TRUE(RelaunchTray(host, target, build, std::string(kToken)));
    ASSERT_EQ(host.opens.size(), 1u);
    EXPECT_EQ(host.opens[0], (std::vector<std::string>{"--parvel-background-relaunch",
                                                       std::string(kUpperToken)}));
    EXPECT_EQ(host.environments[0], target.environment);
    // Seen first on the poll after the open, confirmed a second later.
    EXPECT_EQ(elapsed(host), milliseconds(1200));
  }
  {
    SCOPED_TRACE("the first exits before acknowledging: a second open");
    ScriptedHost host(dev_, build);
    // The first open ends at 0.3 s without acknowledging, so a second open is needed for success.
    host.scripted = {{.pid = 100, .lives = 0.3, .acknowledges = false}, {.pid = 101}};
    EXPECT_TRUE(RelaunchTray(host, target, build, std::string(kToken)));
    EXPECT_EQ(host.opens.size(), 2u);
  }
  {
    SCOPED_TRACE("both exit: give up early");
    ScriptedHost host(dev_, build);
    host.scripted = {{.pid = 100, .lives = 0.3}, {.pid = 101, .lives = 0.3}};
    EXPECT_FALSE(RelaunchTray(host, target, build, std::string(kToken)));
    EXPECT_EQ(host.opens.size(), 2u);
    // Both opens end, and the relaunch gives up as soon as none is left, well before the 15 s
    // wait.
    EXPECT_LT(elapsed(host), milliseconds(2000));
  }
  {
    SCOPED_TRACE("a pid change starts the second again");
    ScriptedHost host(dev_, build);
    // 100 acknowledges and dies after 0.7 s; 101 has been running since
    // then and takes over the acknowledgement.
    host.scripted = {{.pid = 100, .lives = 0.7}};
    // 101 is placed before the open, so it is first in trays and Acknowledge prefers 100 until 100
    // ends; opening it at 700 ms keeps it out of RunningTrays when the relaunch starts, where it
    // would count as an old tray that never quit.
    host.trays.push_back({.pid = 101, .opened = host.now + milliseconds(700)});
    EXPECT_TRUE(RelaunchTray(host, target, build, std::string(kToken)));
    EXPECT_GE(elapsed(host), milliseconds(1700));
  }
  {
    SCOPED_TRACE("an old tray that never quits: nothing opened, only trusted trays killed");
    ScriptedHost host(dev_, build);
    // Both old trays live forever and never acknowledge, so nothing is opened; only 51 is killed
    // because 50 is not trusted.
    host.trays = {{.pid = 50, .trusted = false, .acknowledges = false},
                  {.pid = 51, .trusted = true, .acknowledges = false}};
    EXPECT_FALSE(RelaunchTray(host, target, build, std::string(kToken)));
    EXPECT_TRUE(host.opens.empty());
    EXPECT_FALSE(host.trays[0].killed);
    EXPECT_TRUE(host.trays[1].killed);
    // The bounds equal kRelaunchWait and kRelaunchWait plus kRelaunchCleanup.
    EXPECT_GE(elapsed(host), milliseconds(15000));
    EXPECT_LE(elapsed(host), milliseconds(18000));
  }
  {
    SCOPED_TRACE("acknowledged for another build: ignored, the launched app killed");
    // The opened tray acknowledges for another build's identity, which the relaunch ignores.
    ScriptedHost host(dev_, "1.0.4|" + std::string(kHash));
    host.scripted = {{.pid = 100}};
    EXPECT_FALSE(RelaunchTray(host, target, build, std::string(kToken)));
    EXPECT_EQ(host.opens.size(), 1u);
    // The launched tray is killed although its hash matches: its acknowledgement never counted.
    EXPECT_TRUE(host.trays[0].killed);
  }
}

TEST_F(UpdateBindingTest, TheRelaunchOpensNothingForAnotherBuild) {
  const std::string build(kIdentity);
  struct Case {
    std::string name;
    RelaunchTarget target;
    std::string build;
  };
  const std::vector<std::string> env{"DISPLAY=:1"};
  // Every case fails a pre-open check; "1.0.5||" is a build whose identity names no hash.
  const std::vector<Case> cases = {
      {"no transaction", {std::nullopt, std::string(kHash), true, env}, build},
      {"another installed build", {dev_, "ffff", true, env}, build},
      {"no idle updates", {dev_, std::string(kHash), false, env}, build},
      {"no hash in the build", {dev_, std::string(kHash), true, env}, "1.0.5||"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host(dev_, build);
    host.scripted = {{.pid = 100}};
    EXPECT_FALSE(RelaunchTray(host, c.target, c.build, std::string(kToken)));
    EXPECT_TRUE(host.opens.empty());
  }
}

// Without the environment of the tray that quit, a tray opened from here
// could not show: nothing is opened, and the update is not held against it.
TEST_F(UpdateBindingTest, TheRelaunchOpensNothingWithoutTheQuittingTraysEnvironment) {
  ASSERT_TRUE(base::MakeDirs(dev_, 0700));
  const std::string build(kIdentity);
  ScriptedHost host(dev_, build);
  host.scripted = {{.pid = 100}};
  // Answers true with nothing opened, so a missing environment never fails the update.
  EXPECT_TRUE(RelaunchTray(host, {dev_, std::string(kHash), true, std::nullopt}, build,
                           std::string(kToken)));
  EXPECT_TRUE(host.opens.empty());
}

// The machine opens the tray through systemd-run, which execs it in the
// process it runs in, so the child's pid is the tray's; where systemd-run
// is missing or fails before it execs (no user manager), the tray is
// started directly, once. Either way it gets exactly the environment given.
TEST_F(UpdateBindingTest, TheMachineOpensTheTrayInAScopeOrElseDirectly) {
  // This test program is copied in as the installed app's executable, so the opened process holds
  // through HoldWhenAsked.
  const std::string exe = updates::AppExecutableOf(places_.installed);
  ASSERT_TRUE(base::MakeDirs(base::ParentDir(exe), 0755));
  char self[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::filesystem::copy_file(self, exe);
  ASSERT_TRUE(base::Chmod(exe, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(
      places_.installed + "/Contents/Info.plist",
      "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.parvel.app</string>"
      "</dict></plist>\n"));
  const std::string bin = tmp_ + "/bin";
  ASSERT_TRUE(base::MakeDirs(bin + "/scope", 0755));
  ASSERT_TRUE(base::MakeDirs(bin + "/failing", 0755));
  ASSERT_TRUE(base::MakeDirs(bin + "/none", 0755));
  // Three PATHs: a fake systemd-run built for the tests, a script that fails before running
  // anything, and a folder with no systemd-run.
  std::filesystem::copy_file(PARVEL_FAKE_SYSTEMD_RUN, bin + "/scope/systemd-run");
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/failing/systemd-run",
                                    "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n",
                                    {.mode = 0755}));
  const std::string state = tmp_ + "/fake-systemd";
  // Exactly these entries must reach the tray; PARVEL_FAKE_SYSTEMD_STATE tells the fake where to
  // keep its records.
  const std::vector<std::string> environment{
      std::string(kHoldVariable) + "=1", "BROWSER=firefox", "PARVEL_FAKE_SYSTEMD_STATE=" + state};
  const char* path = std::getenv("PATH");
  const std::string saved = path == nullptr ? "" : path;

  struct Case {
    std::string folder;
    bool scoped;
  };
  for (const Case& c : {Case{"scope", true}, Case{"failing", false}, Case{"none", false}}) {
    SCOPED_TRACE(c.folder);
    ::setenv("PATH", (bin + "/" + c.folder).c_str(), 1);
    (void)base::RemoveAll(state);
    auto host = MachineRelaunchHost(places_);
    auto launched = host->Open({"--parvel-background-relaunch", std::string(kUpperToken)},
                               environment);
    ::setenv("PATH", saved.c_str(), 1);
    // PATH was restored right after the open, before this assertion can end the case.
    ASSERT_TRUE(launched);
    const std::string proc = "/proc/" + std::to_string(launched->Pid());
    // The kernel lays out the environment just after the image changes.
    std::string seen;
    EXPECT_TRUE(fakes::Await([&] {
      std::error_code ec;
      // The environment is read only once the process runs the installed executable, so the
      // environment of an earlier image is never taken.
      if (std::filesystem::read_symlink(proc + "/exe", ec).string() == exe) {
        seen = base::ReadFileNoFollow(proc + "/environ").value_or("");
      }
      return !seen.empty();
    }, std::chrono::seconds(10)));
    std::string expected;
    // /proc environ holds each entry ending in a NUL, so equality also shows that nothing, not
    // even PATH, was inherited.
    for (const std::string& e : environment) expected.append(e).push_back('\0');
    EXPECT_EQ(seen, expected);
    // One tray: a failed systemd-run ran nothing.
    EXPECT_EQ(host->RunningTrays(), (std::vector<int64_t>{launched->Pid()}));
    auto leaders = base::ReadFileNoFollow(state + "/group-leaders");
    // A group-leaders record starting with the tray's pid is expected only in the scope case; the
    // failing and missing cases leave none.
    EXPECT_EQ(leaders && leaders->starts_with(std::to_string(launched->Pid()) + " "), c.scoped);
    // The held tray is killed and awaited, so no process outlives its case.
    launched->ForceTerminate();
    EXPECT_TRUE(fakes::Await([&] { return launched->Terminated(); }, std::chrono::seconds(10)));
  }
}

}  // namespace
}  // namespace parvel::app::shell
