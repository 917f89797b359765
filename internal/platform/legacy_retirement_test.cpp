/*
 * Tests the retirement of the legacy daemon agent by running RetireLegacyService over fake job
 * control, fake processes and a fake code check. Each case checks the returned error and its
 * cause, the job-control calls recorded in order, and how many pauses the wait took. World gives
 * every case a fresh temporary home and a live process kPid running kExe. It also wires the run's
 * sleep so that pauses are counted and can end the process after a chosen number. Further tests
 * cover manifest checks, which item definitions count as the daemon's, process identity, the
 * desktop-then-daemon order of RetireLegacyDaemon under HOME, and the ownership and mode rules of
 * SafeLegacyPath.
 */
#include "internal/platform/legacy_retirement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/platform/fake/legacy_product.h"

namespace parvel::platform {
namespace {

using fake::FakeJobControl;
using fake::FakeLegacyCode;
using fake::FakeProcesses;
using Calls = std::vector<std::string>;

// One background context shared by every case; only "context ends while waiting" swaps in a
// canceled one.
const base::Context kCtx = base::Context::Background();
// Taken from the daemon manifest, so the fake process, the loaded job and the written items all
// name the executable that the manifest expects.
const std::string kExe = kLegacyDaemonManifest.executable;
constexpr int64_t kPid = 42;
// LegacyProcessIdentity returns this on success and 0 when a check fails, so it is nonzero to tell
// the two apart.
constexpr uint64_t kIdentity = 1700000000123456;

// The label with kExe as program and no arguments, a shape that ItemDefinitions accepts as the
// daemon's.
LaunchItemDefinition DaemonItem() { return {"com.parvel.daemon", kExe, {}}; }

// One retirement of the daemon agent over fakes; a case changes the world
// before it runs.
struct World {
  // Temporary folder used both as the run's home and as the place of the item file; the destructor
  // removes it.
  std::string dir;
  std::string item;  // the item file's path; it exists only when written
  // Records each call as "verb label" or "read path" in calls, the list that want_calls is
  // compared against.
  FakeJobControl jobs;
  FakeProcesses processes;
  FakeLegacyCode code;
  // Counts only the sleeps that got past the context check, so a canceled context leaves it at 0.
  int pauses = 0;
  int exits_after_pauses = -1;  // the process exits after this many pauses; -1 never
  // What safe_path answers for every path and uid, so false makes even the written item
  // unacceptable.
  bool safe = true;
  base::Context ctx = kCtx;

  World() {
    auto tmp = base::MakeTempDir("parvel-legacy");
    EXPECT_TRUE(tmp);
    dir = *tmp;
    item = dir + "/com.parvel.daemon.plist";
    // The second path is never created, and no case expects a read of it.
    jobs.item_paths = {item, dir + "/absent.plist"};
    // The third field is the process's "mine" flag; ProcessIdentity shows that false makes the
    // identity check fail.
    processes.processes[kPid] = {kExe, kIdentity, true};
  }
  ~World() { EXPECT_TRUE(base::RemoveAll(dir)); }

  // Writes a placeholder so the path exists on disk, then registers the definition (or failure)
  // that the fake returns when the item is read; the file's text is never parsed.
  void WriteItem(base::Result<LaunchItemDefinition> def) {
    ASSERT_TRUE(base::WriteFileAtomic(item, "item"));
    jobs.items.insert_or_assign(item, std::move(def));
  }
  // Without StopsAfter nothing ever ends this process, so the wait runs until it gives up (50
  // pauses in "process keeps running").
  void Running() { jobs.loaded = LoadedJob{kExe, kPid}; }
  // The process ends after the job is booted out and some pauses pass.
  void StopsAfter(int n) { exits_after_pauses = n; }

  // Builds the run over this world: home is dir, uid is the effective uid, identity goes through
  // LegacyProcessIdentity against kExe, and liveness comes from the fake processes.
  base::Status Retire(LegacyManifest manifest = kLegacyDaemonManifest) {
    LegacyServiceMigration run;
    run.manifest = std::move(manifest);
    run.home = dir;
    run.uid = ::geteuid();
    run.jobs = &jobs;
    run.code = &code;
    run.verify_process = [this](int64_t pid) {
      return LegacyProcessIdentity(processes, code, pid, kExe);
    };
    run.alive = [this](int64_t pid, uint64_t identity) {
      return processes.Alive(pid, identity);
    };
    // The context error is returned before counting; at the exits_after_pauses-th pause the
    // process is erased, so alive turns false from then on.
    run.sleep = [this](const base::Context& c) -> base::Status {
      PARVEL_RETURN_IF_ERROR(c.Err());
      ++pauses;
      if (pauses == exits_after_pauses) processes.processes.erase(kPid);
      return base::Ok();
    };
    run.safe_path = [this](const std::string&, uid_t) { return safe; };
    return RetireLegacyService(ctx, run);
  }
};

// The closing checks that follow every change the run makes: the job is printed again and its
// disabled state read.
const Calls kConfirm = {"print com.parvel.daemon", "disabled com.parvel.daemon"};
Calls Join(std::initializer_list<Calls> parts) {
  Calls out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Table-driven: each case arranges a World, retires, and checks the error, the optional cause, the
// optional call list and the pause count.
TEST(LegacyRetirementTest, Steps) {
  struct Case {
    std::string name;
    std::function<void(World&)> setup;
    // A nullptr want_calls leaves the call list unchecked for that case.
    std::optional<base::Error> want;  // nullopt: success
    std::function<Calls(World&)> want_calls;
    int want_pauses = 0;
    // The failed call's own error, kept in the chain.
    std::optional<base::Error> want_cause = std::nullopt;
  };
  const std::string read = "read ";
  const base::Error manager_failed("exit status 1");
  // Wrapped with the tool's path, so base::Is still finds ErrCanceled through the wrap.
  const base::Error canceled_call = base::Wrap(base::ErrCanceled, "/usr/bin/systemctl");
  // The manager's tool, ended by a stop's SIGTERM.
  auto signaled = base::RunProcess(kCtx, "/bin/sh", {"-c", "kill -TERM $$"});
  // A shell that sends itself SIGTERM yields a genuine signaled-process error from RunProcess; the
  // cases expect it to match ErrProcessSignaled.
  ASSERT_FALSE(signaled);
  const base::Error signaled_call = signaled.error();
  const Case cases[] = {
      {"never installed", [](World&) {}, std::nullopt,
       [](World&) { return Calls{"print com.parvel.daemon"}; }},
      {"item present, job absent and already disabled", [](World& w) {
         w.WriteItem(DaemonItem());
         w.jobs.disabled = true;
         w.code.file_ok = false;  // not consulted
       }, std::nullopt, [&](World& w) {
         // Already disabled and not loaded: nothing is changed, so no disable call is made and no
         // closing checks follow.
         return Calls{read + w.item, "print com.parvel.daemon", "disabled com.parvel.daemon"};
       }},
      {"item present, job absent, not disabled", [](World& w) { w.WriteItem(DaemonItem()); },
       std::nullopt, [&](World& w) {
         // The same item but not yet disabled: one disable, then the closing checks.
         return Join({{read + w.item, "print com.parvel.daemon", "disabled com.parvel.daemon",
                       "disable com.parvel.daemon"}, kConfirm});
       }},
      {"running job stops within the pauses", [](World& w) {
         w.WriteItem(DaemonItem());
         w.Running();
         w.StopsAfter(3);
       }, std::nullopt, [&](World& w) {
         // Disable comes before bootout, and a second print precedes bootout to re-check the job;
         // the process is erased at the third pause, hence 3.
         return Join({{read + w.item, "print com.parvel.daemon", "disable com.parvel.daemon",
                       "print com.parvel.daemon", "bootout com.parvel.daemon"}, kConfirm});
       }, 3},
      {"loaded job without a process", [](World& w) { w.jobs.loaded = LoadedJob{kExe, 0}; },
       std::nullopt, [](World&) {
         // With pid 0 there is no process to verify or wait for, yet the job is still disabled and
         // booted out, with 0 pauses.
         return Join({{"print com.parvel.daemon", "disable com.parvel.daemon",
                       "print com.parvel.daemon", "bootout com.parvel.daemon"}, kConfirm});
       }},
      {"job gone before the bootout", [](World& w) {
         w.Running();
         // The second print finds the job absent, so no bootout is issued, though the wait still
         // takes one pause before the process is gone.
         w.jobs.scripted_prints = {LoadedJob{kExe, kPid}, base::Fail(ErrJobAbsent)};
         w.jobs.loaded.reset();
         w.StopsAfter(1);
       }, std::nullopt, [](World&) {
         return Join({{"print com.parvel.daemon", "disable com.parvel.daemon",
                       "print com.parvel.daemon"}, kConfirm});
       }, 1},
      {"process keeps running", [](World& w) { w.Running(); }, ErrLegacyServiceStopFailed,
       nullptr, 50},
      {"context ends while waiting", [](World& w) {
         w.Running();
         auto [ctx, cancel] = base::Context::WithCancel(kCtx);
         cancel();
         w.ctx = ctx;
       }, ErrLegacyServiceStopFailed, nullptr, 0, base::ErrCanceled},
      {"running process not verifiable", [](World& w) {
         // The running process fails its code check, so the run stops after the first print as a
         // conflict, before changing anything.
         w.Running();
         w.code.running_ok = false;
       }, ErrLegacyServiceConflict, [](World&) { return Calls{"print com.parvel.daemon"}; }},
      {"running process from another executable", [](World& w) {
         w.Running();
         w.processes.processes[kPid].executable = "/tmp/impostor";
       }, ErrLegacyServiceConflict, [](World&) { return Calls{"print com.parvel.daemon"}; }},
      {"job runs another program", [](World& w) { w.jobs.loaded = LoadedJob{"/bin/other", kPid}; },
       ErrLegacyServiceConflict, nullptr},
      {"unreadable job description", [](World& w) {
         // An unreadable description counts as a conflict, whereas a failing manager (next cases)
         // counts as a failed stop.
         w.jobs.scripted_prints = {base::Fail(ErrJobDescriptionInvalid)};
       }, ErrLegacyServiceConflict, nullptr},
      {"manager fails to describe the job", [&](World& w) {
         w.jobs.scripted_prints = {base::Fail(manager_failed)};
       }, ErrLegacyServiceStopFailed, nullptr, 0, manager_failed},
      {"the call describing the job is cut short", [&](World& w) {
         w.jobs.scripted_prints = {base::Fail(canceled_call)};
       }, ErrLegacyServiceStopFailed, nullptr, 0, base::ErrCanceled},
      {"the manager's tool is ended by a signal", [&](World& w) {
         w.jobs.scripted_prints = {base::Fail(signaled_call)};
       }, ErrLegacyServiceStopFailed, nullptr, 0, base::ErrProcessSignaled},
      {"item not the legacy product's", [](World& w) {
         // An extra argument makes the item foreign; only the read happens, so the item is judged
         // before the job manager is asked.
         w.WriteItem(LaunchItemDefinition{"com.parvel.daemon", kExe, {kExe, "--flag"}});
       }, ErrLegacyServiceConflict, [&](World& w) { return Calls{read + w.item}; }},
      {"item of another label", [](World& w) {
         w.WriteItem(LaunchItemDefinition{"com.other", kExe, {}});
       }, ErrLegacyServiceConflict, nullptr},
      {"item unreadable", [](World& w) { w.WriteItem(base::Fail("plutil failed")); },
       ErrLegacyServiceConflict, nullptr},
      {"item path unsafe", [](World& w) {
         w.WriteItem(DaemonItem());
         // An unacceptable path stops the run before even reading the item.
         w.safe = false;
       }, ErrLegacyServiceConflict, [](World&) { return Calls{}; }},
      {"executable on disk fails its code check", [](World& w) {
         w.WriteItem(DaemonItem());
         // Here the item is present and the executable check is consulted; in the already-disabled
         // case the same failure did not matter.
         w.code.file_ok = false;
       }, ErrLegacyServiceConflict, nullptr},
      {"disable fails", [&](World& w) {
         w.Running();
         w.StopsAfter(1);
         w.jobs.disable_error = manager_failed;
       }, ErrLegacyServiceStopFailed, nullptr, 0, manager_failed},
      {"process id changes between the prints", [](World& w) {
         w.Running();
         // The pid differs between the first and second prints, so the job may have restarted;
         // this is treated as a conflict.
         w.jobs.scripted_prints = {LoadedJob{kExe, kPid}, LoadedJob{kExe, kPid + 1}};
       }, ErrLegacyServiceConflict, nullptr},
      {"process identity changes between the prints", [](World& w) {
         w.Running();
         // The third identity look-up differs from the first two, so the process is taken as
         // replaced.
         w.processes.scripted_identities[kPid] = {kIdentity, kIdentity, kIdentity + 1};
       }, ErrLegacyServiceConflict, nullptr},
      {"second print fails", [&](World& w) {
         w.Running();
         // The cause checked is the print's own error, signaled_call itself, not just its kind.
         w.jobs.scripted_prints = {LoadedJob{kExe, kPid}, base::Fail(signaled_call)};
       }, ErrLegacyServiceStopFailed, nullptr, 0, signaled_call},
      {"bootout fails", [&](World& w) {
         w.Running();
         w.jobs.bootout_error = canceled_call;
       }, ErrLegacyServiceStopFailed, nullptr, 0, base::ErrCanceled},
      {"bootout reports absent", [](World& w) {
         w.Running();
         w.StopsAfter(1);
         w.jobs.bootout_error = ErrJobAbsent;
         // Both prints show the job loaded; bootout answers absent, and with loaded cleared the
         // closing print finds it gone, so the run succeeds.
         w.jobs.scripted_prints = {LoadedJob{kExe, kPid}, LoadedJob{kExe, kPid}};
         w.jobs.on_bootout = nullptr;
         w.jobs.loaded.reset();
       }, std::nullopt, nullptr, 1},
      {"still loaded at the end", [](World& w) {
         w.Running();
         w.StopsAfter(1);
         // The same absent answer while the job stays loaded is caught by the closing print as a
         // failed stop.
         w.jobs.bootout_error = ErrJobAbsent;  // claims absent, stays loaded
       }, ErrLegacyServiceStopFailed, nullptr, 1},
      {"not disabled at the end", [&](World& w) {
         w.WriteItem(DaemonItem());
         // Reading the disabled state fails during the closing checks, and that error is kept as
         // the cause.
         w.jobs.disabled_error = manager_failed;
       }, ErrLegacyServiceStopFailed, nullptr, 0, manager_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh World per case, so no temporary folder, fake state or pause count carries over.
    World w;
    c.setup(w);
    auto got = w.Retire();
    if (c.want) {
      ASSERT_FALSE(got);
      // base::Is searches the whole chain, so the kind and the cause are both found in the one
      // returned error.
      EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().Text();
      if (c.want_cause) {
        EXPECT_TRUE(base::Is(got.error(), *c.want_cause)) << got.error().Text();
      }
    } else {
      EXPECT_TRUE(got) << got.error().Text();
    }
    if (c.want_calls) {
      EXPECT_EQ(w.jobs.calls, c.want_calls(w));
    }
    // Checked in every case, failures included; most failure cases expect no pause at all.
    EXPECT_EQ(w.pauses, c.want_pauses);
  }
}

TEST(LegacyRetirementTest, ManifestsAndErrors) {
  World w;
  // A manifest whose executable or label differs from the daemon's is refused as a conflict before
  // any job call.
  EXPECT_TRUE(base::Is(w.Retire({"com.parvel.daemon", "/usr/bin/other"}).error(),
                       ErrLegacyServiceConflict));
  EXPECT_TRUE(base::Is(w.Retire({"com.other", kExe}).error(), ErrLegacyServiceConflict));
  EXPECT_TRUE(w.jobs.calls.empty());
  EXPECT_TRUE(w.Retire({"", ""}));  // the daemon's manifest
  // The empty manifest ran as the daemon's: one print, job absent, success.
  EXPECT_EQ(w.jobs.calls, Calls{"print com.parvel.daemon"});

  // Text and Code both give the snake-case code.
  EXPECT_EQ(ErrLegacyServiceConflict.Text(), "legacy_service_conflict");
  EXPECT_EQ(ErrLegacyServiceConflict.Code(), "legacy_service_conflict");
  EXPECT_EQ(ErrLegacyServiceStopFailed.Code(), "legacy_service_stop_failed");
}

TEST(LegacyRetirementTest, ItemDefinitions) {
  const std::string other = "/usr/bin/other";
  // Accepted only with the daemon label, with kExe given as program, as the sole argument, or as
  // both, and never with a second argument or another program.
  const std::pair<LaunchItemDefinition, bool> cases[] = {
      {{"com.parvel.daemon", kExe, {}}, true},
      {{"com.parvel.daemon", "", {kExe}}, true},
      {{"com.parvel.daemon", kExe, {kExe}}, true},
      {{"com.parvel.daemon", "", {}}, false},
      {{"com.parvel.daemon", kExe, {kExe, "-v"}}, false},
      {{"com.parvel.daemon", "", {other}}, false},
      {{"com.parvel.daemon", other, {kExe}}, false},
      {{"com.parvel.desktop", kExe, {}}, false},
  };
  for (const auto& [item, want] : cases) {
    EXPECT_EQ(ValidLegacyItemFor(item, kLegacyDaemonManifest), want)
        << item.program << " " << item.program_arguments.size();
  }
}

TEST(LegacyRetirementTest, ProcessIdentity) {
  FakeProcesses processes;
  FakeLegacyCode code;
  processes.processes[kPid] = {kExe, kIdentity, true};
  // The identity is returned only when the executable matches, the pid exists, two look-ups agree,
  // the running code passes and the process is "mine".
  EXPECT_EQ(LegacyProcessIdentity(processes, code, kPid, kExe), kIdentity);
  EXPECT_EQ(LegacyProcessIdentity(processes, code, kPid, "/usr/bin/other"), 0u);
  EXPECT_EQ(LegacyProcessIdentity(processes, code, kPid + 1, kExe), 0u);
  // Two identity look-ups that differ mean the process may have been replaced in between, so 0.
  processes.scripted_identities[kPid] = {kIdentity, kIdentity + 1};
  EXPECT_EQ(LegacyProcessIdentity(processes, code, kPid, kExe), 0u);
  code.running_ok = false;
  EXPECT_EQ(LegacyProcessIdentity(processes, code, kPid, kExe), 0u);
  processes.processes[kPid].mine = false;
  code.running_ok = true;
  EXPECT_EQ(LegacyProcessIdentity(processes, code, kPid, kExe), 0u);
}

TEST(LegacyRetirementTest, RetiresTheDesktopAgentFirst) {
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  FakeJobControl jobs;
  FakeProcesses processes;
  FakeLegacyCode code;

  ::setenv("HOME", "/nonexistent-home", 1);
  // With a home that does not exist, neither agent has an item; the desktop agent is printed
  // before the daemon.
  EXPECT_TRUE(RetireLegacyDaemon(kCtx, jobs, processes, code));
  EXPECT_EQ(jobs.calls, (Calls{"print com.parvel.desktop", "print com.parvel.daemon"}));

  jobs.calls.clear();
  // A failing first print ends the run as a failed stop, and the daemon is never asked about.
  jobs.scripted_prints = {base::Fail("exit status 1")};
  EXPECT_TRUE(base::Is(RetireLegacyDaemon(kCtx, jobs, processes, code).error(),
                       ErrLegacyServiceStopFailed));
  EXPECT_EQ(jobs.calls, Calls{"print com.parvel.desktop"});

  ::unsetenv("HOME");
  // With HOME unset the retirement refuses as a conflict.
  EXPECT_TRUE(base::Is(RetireLegacyDaemon(kCtx, jobs, processes, code).error(),
                       ErrLegacyServiceConflict));
  // Restored only if it was set; an originally unset HOME stays unset.
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
}

TEST(LegacyRetirementTest, SafePaths) {
  auto tmp = base::MakeTempDir("parvel-safe-path");
  ASSERT_TRUE(tmp);
  const std::string root = *tmp;
  ASSERT_TRUE(base::MakeDirs(root + "/a/b", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/a/b/item.plist", "x", {.mode = 0644, .sync_dir = false}));
  const uid_t me = ::geteuid();
  // root is the boundary that SafeLegacyPath checks the folders against.
  auto safe = [&](const std::string& rel) { return SafeLegacyPath(root + rel, me, root); };

  EXPECT_TRUE(safe("/a/b/item.plist"));
  EXPECT_FALSE(safe("/a/b/missing.plist"));
  EXPECT_FALSE(safe("/a/b"));  // not a regular file

  // A link as the last element is refused even though it leads to an acceptable file.
  ASSERT_EQ(::symlink((root + "/a/b/item.plist").c_str(), (root + "/a/link.plist").c_str()), 0);
  EXPECT_FALSE(safe("/a/link.plist"));
  // A link among the folders on the way is refused as well.
  ASSERT_EQ(::symlink((root + "/a/b").c_str(), (root + "/a/linked-dir").c_str()), 0);
  EXPECT_FALSE(safe("/a/linked-dir/item.plist"));

  // A group- or other-writable folder on the way makes the file unacceptable.
  for (mode_t widened : {0775, 0757}) {
    ASSERT_EQ(::chmod((root + "/a").c_str(), widened), 0);
    EXPECT_FALSE(safe("/a/b/item.plist")) << std::oct << widened;
  }
  ASSERT_EQ(::chmod((root + "/a").c_str(), 0755), 0);
  // A world-writable file itself is refused.
  ASSERT_EQ(::chmod((root + "/a/b/item.plist").c_str(), 0666), 0);
  EXPECT_FALSE(safe("/a/b/item.plist"));
  ASSERT_EQ(::chmod((root + "/a/b/item.plist").c_str(), 0644), 0);
  // Only root may chown; a folder owned by another uid is accepted for that uid and refused for a
  // third.
  if (me == 0) {
    ASSERT_EQ(::chown((root + "/a/b").c_str(), 12345, 12345), 0);
    EXPECT_TRUE(SafeLegacyPath(root + "/a/b/item.plist", 12345, root));
    EXPECT_FALSE(SafeLegacyPath(root + "/a/b/item.plist", 54321, root));  // root's or the user's only
  }
  ASSERT_TRUE(base::RemoveAll(root));
}

}  // namespace
}  // namespace parvel::platform
