/*
 * Tests the Linux parts used to find and retire an earlier daemon. It covers parsing `systemctl
 * show` output and unit files, and driving systemctl through a stub shell script that logs its
 * arguments. It also covers identifying processes through /proc, holding a child by pidfd until it
 * ends, and keychain types that report nothing stored. The process tests spawn real children and
 * read /proc, so they need a Linux host.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/platform/legacy_retirement.h"
#include "internal/platform/linux/absent_legacy_product.h"
#include "internal/platform/linux/proc_processes.h"
#include "internal/platform/linux/systemd_job_control.h"
#include "internal/platform/linux/test_process.h"

namespace parvel::platform::linux_os {
namespace {

// A background context that is never cancelled, shared by every test here.
const base::Context kCtx = base::Context::Background();

// Only a loaded unit that is active or activating yields a job; an activating one may have MainPID
// 0. Inactive, failed or not-found units give ErrJobAbsent. A repeated, negative or non-numeric
// MainPID, or a missing or empty ExecStart, makes the whole output ErrJobDescriptionInvalid.
TEST(SystemdJobControlTest, ShowOutput) {
  // ExecStart in the brace form systemctl prints; the job's program is expected to be the path=
  // value.
  const std::string exec =
      "ExecStart={ path=/usr/local/bin/parvel-daemon ; argv[]=/usr/local/bin/parvel-daemon ; "
      "ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n";
  struct Case {
    std::string output;
    std::optional<LoadedJob> want;
    std::optional<base::Error> want_err;
  };
  const Case cases[] = {
      {"LoadState=loaded\nActiveState=active\nMainPID=42\n" + exec,
       LoadedJob{"/usr/local/bin/parvel-daemon", 42}, {}},
      {"LoadState=loaded\nActiveState=activating\nMainPID=0\n" + exec,
       LoadedJob{"/usr/local/bin/parvel-daemon", 0}, {}},
      {"LoadState=not-found\nActiveState=inactive\nMainPID=0\nExecStart=\n", {}, ErrJobAbsent},
      {"LoadState=loaded\nActiveState=inactive\nMainPID=0\n" + exec, {}, ErrJobAbsent},
      {"LoadState=loaded\nActiveState=failed\nMainPID=0\n" + exec, {}, ErrJobAbsent},
      {"LoadState=loaded\nActiveState=active\nMainPID=42\nMainPID=43\n" + exec, {},
       ErrJobDescriptionInvalid},
      {"LoadState=loaded\nActiveState=active\nMainPID=-1\n" + exec, {}, ErrJobDescriptionInvalid},
      {"LoadState=loaded\nActiveState=active\nMainPID=4x\n" + exec, {}, ErrJobDescriptionInvalid},
      {"LoadState=loaded\nActiveState=active\nMainPID=42\nExecStart=\n", {},
       ErrJobDescriptionInvalid},
      {"LoadState=loaded\nActiveState=active\nMainPID=42\n", {}, ErrJobDescriptionInvalid},
      {"garbage\n", {}, ErrJobDescriptionInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto got = ParseShowOutput(c.output);
    if (c.want_err) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), *c.want_err)) << got.error().Text();
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->program, c.want->program);
      EXPECT_EQ(got->pid, c.want->pid);
    }
  }
}

// ExecStart is read only from [Service], so the one under [Unit] is ignored. systemd's leading '-'
// is dropped and the command lands in program_arguments with program left empty. Two ExecStart
// lines, a quoted word, no ExecStart at all, or a name not ending in .service are refused.
TEST(SystemdJobControlTest, UnitFiles) {
  auto item = ParseUnitFile("com.parvel.daemon.service",
                            "[Unit]\nDescription=x\nExecStart=/not/this\n[Service]\n# c\n"
                            "ExecStart=-/usr/local/bin/parvel-daemon\n");
  ASSERT_TRUE(item) << item.error().Text();
  EXPECT_EQ(item->label, "com.parvel.daemon");
  EXPECT_TRUE(item->program.empty());
  EXPECT_EQ(item->program_arguments, std::vector<std::string>{"/usr/local/bin/parvel-daemon"});
  // The parsed item must also match the manifest of the earlier daemon.
  EXPECT_TRUE(ValidLegacyItemFor(*item, kLegacyDaemonManifest));

  auto two = ParseUnitFile("com.parvel.daemon.service",
                           "[Service]\nExecStart=/usr/local/bin/parvel-daemon --debug\n");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->program_arguments.size(), 2u);
  EXPECT_FALSE(ParseUnitFile("com.parvel.daemon.service", "[Service]\nExecStart=a\nExecStart=b\n"));
  EXPECT_FALSE(ParseUnitFile("com.parvel.daemon.service", "[Service]\nExecStart=\"a b\"\n"));
  EXPECT_FALSE(ParseUnitFile("com.parvel.daemon.service", "[Service]\nType=simple\n"));
  EXPECT_FALSE(ParseUnitFile("com.parvel.daemon.timer", "[Service]\nExecStart=a\n"));
}

// The stub logs all its arguments and answers by the second one, the verb after --user. show
// reports pid 7, is-enabled prints disabled and exits 1, stop exits 5 and disable exits 1.
// Disabled therefore reads true despite status 1, Bootout maps status 5 to ErrJobAbsent, and
// Disable fails.
TEST(SystemdJobControlTest, CommandsOverAStubTool) {
  auto dir = base::MakeTempDir("parvel-jobs");
  ASSERT_TRUE(dir);
  std::string log = *dir + "/log";
  std::string tool = *dir + "/systemctl";
  ASSERT_TRUE(base::WriteFileAtomic(
      tool,
      "#!/bin/sh\necho \"$*\" >> " + log + "\n"
      "case \"$2\" in\n"
      "  show) printf 'LoadState=loaded\\nActiveState=active\\nMainPID=7\\n"
      "ExecStart={ path=/usr/local/bin/parvel-daemon ; argv[]=x }\\n' ;;\n"
      "  is-enabled) echo disabled; exit 1 ;;\n"
      "  stop) exit 5 ;;\n"
      "  disable) exit 1 ;;\n"
      "esac\n",
      {.mode = 0700, .sync_dir = false}));
  // The second argument answers whether a user manager is present; true here, so every command
  // reaches the stub.
  SystemdJobControl jobs(SystemctlToolRunner(tool), [] { return true; });
  auto job = jobs.Print(kCtx, "com.parvel.daemon");
  ASSERT_TRUE(job) << job.error().Text();
  EXPECT_EQ(job->pid, 7);
  EXPECT_EQ(*jobs.Disabled(kCtx, "com.parvel.daemon"), true);
  EXPECT_TRUE(base::Is(jobs.Bootout(kCtx, "com.parvel.daemon").error(), ErrJobAbsent));
  EXPECT_FALSE(jobs.Disable(kCtx, "com.parvel.daemon"));
  // Each call adds --user and turns the label into its .service unit, in call order.
  std::string recorded = *base::ReadFileNoFollow(log);
  EXPECT_EQ(recorded,
            "--user show com.parvel.daemon.service --property=LoadState,ActiveState,MainPID,ExecStart\n"
            "--user is-enabled com.parvel.daemon.service\n"
            "--user stop com.parvel.daemon.service\n"
            "--user disable com.parvel.daemon.service\n");
  // The per-user unit path comes before the system-wide user unit path.
  EXPECT_EQ(jobs.ItemPaths("/home/u", "com.parvel.daemon"),
            (std::vector<std::string>{"/home/u/.config/systemd/user/com.parvel.daemon.service",
                                      "/etc/systemd/user/com.parvel.daemon.service"}));

  // Without a user manager, Print and Bootout report ErrJobAbsent and Disable fails.
  SystemdJobControl without_manager(SystemctlToolRunner(tool), [] { return false; });
  EXPECT_TRUE(base::Is(without_manager.Print(kCtx, "x").error(), ErrJobAbsent));
  EXPECT_TRUE(base::Is(without_manager.Bootout(kCtx, "x").error(), ErrJobAbsent));
  EXPECT_FALSE(without_manager.Disable(kCtx, "x"));
  ASSERT_TRUE(base::RemoveAll(*dir));
}

// Identity is nonzero only for an existing pid whose executable matches the given path, and it is
// the same on every call. Alive accepts only that exact identity. Pid 0 and INT_MAX give 0.
TEST(ProcProcessesTest, IdentifiesLiveProcesses) {
  ProcProcesses processes;
  char self[PATH_MAX];
  // readlink does not append a NUL, so exactly n bytes form the path.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  std::string exe(self, static_cast<size_t>(n));
  uint64_t id = processes.Identity(::getpid(), exe);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(processes.Identity(::getpid(), exe), id);
  EXPECT_TRUE(processes.Alive(::getpid(), id));
  EXPECT_FALSE(processes.Alive(::getpid(), id + 1));
  EXPECT_FALSE(processes.Alive(::getpid(), 0));
  EXPECT_EQ(processes.Identity(::getpid(), "/usr/local/bin/parvel-daemon"), 0u);
  EXPECT_EQ(processes.Identity(0, exe), 0u);
  EXPECT_EQ(processes.Identity(INT_MAX, exe), 0u);
}

// A held child: its record is read while it runs, the pidfd reports its end
// before it is reaped (the zombie stays readable by pid), and a signal after
// that end reaches nothing.
TEST(ProcProcessesTest, HoldsAProcessUntilItEnds) {
  ProcProcesses processes;
  const pid_t child = testing::Spawn({"/bin/sleep", "60"});
  ASSERT_GT(child, 0);
  // The freshly spawned child must already appear in List.
  auto listed = processes.List();
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  EXPECT_NE(std::find(listed->begin(), listed->end(), child), listed->end());

  auto held = processes.Hold(child);
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  char sleep_path[PATH_MAX];
  // The record holds the resolved executable path, so /bin/sleep is canonicalised first in case it
  // is a link.
  ASSERT_NE(::realpath("/bin/sleep", sleep_path), nullptr);
  const ProcessRecord record = (*held)->Record();
  EXPECT_EQ(record.uid, ::geteuid());
  EXPECT_EQ(record.executable, sleep_path);
  // The record's start_time is the same value Identity returns for this pid and path.
  EXPECT_EQ(record.start_time, processes.Identity(child, sleep_path));
  EXPECT_EQ((*held)->Peer().pid, child);
  EXPECT_GE((*held)->Peer().pidfd, 0);
  EXPECT_FALSE((*held)->Exited());
  auto now = processes.Read(child);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->start_time, record.start_time);

  // SIGTERM ends sleep. Polling runs up to 1000 × 10 ms = 10 s for the pidfd to report the exit.
  ASSERT_TRUE((*held)->Signal(SIGTERM).has_value());
  for (int i = 0; i < 1000 && !(*held)->Exited(); ++i) ::usleep(10000);
  EXPECT_TRUE((*held)->Exited());
  EXPECT_TRUE(processes.Read(child).has_value()) << "a zombie is still listed";
  // After the end but before reaping, signalling through the hold and holding the pid again both
  // give ErrProcessGone.
  EXPECT_TRUE(base::Is((*held)->Signal(SIGTERM).error(), ErrProcessGone));
  EXPECT_TRUE(base::Is(processes.Hold(child).error(), ErrProcessGone));
  // Reaps the zombie. Holding the pid still fails afterwards, and pid 0 can never be held.
  testing::Wait(child);
  EXPECT_TRUE(base::Is(processes.Hold(child).error(), ErrProcessGone));
  EXPECT_TRUE(base::Is(processes.Hold(0).error(), ErrProcessGone));
}

// The empty keychain yields no tokens and no error, and deleting succeeds. The login keychain
// fails Put, Get with an empty service and EnsureAccess, reports a plain Get as not found, and
// lets Delete succeed.
TEST(AbsentLegacyProductTest, FindsAndChangesNothing) {
  EmptyLegacyKeychain keychain;
  auto bearers = ReadLegacyClaudeBearers(kCtx, keychain);
  EXPECT_TRUE(bearers.tokens.empty());
  EXPECT_FALSE(bearers.error);
  EXPECT_TRUE(DeleteLegacyKeychainItems(kCtx, keychain));

  NoLoginKeychain login;
  base::SecretBytes out;
  EXPECT_EQ(login.Put("s", "a", "v"), kLoginKeychainFailed);
  EXPECT_EQ(login.Get("s", "a", &out), kLoginKeychainNotFound);
  EXPECT_EQ(login.Get("", "a", &out), kLoginKeychainFailed);
  EXPECT_EQ(login.Delete("s", "a"), kLoginKeychainOk);
  EXPECT_EQ(login.EnsureAccess("s", std::nullopt), kLoginKeychainFailed);

  // On a machine without the earlier product and without a user manager the
  // retirement finds nothing to do.
  EXPECT_TRUE(RetireLegacyDaemon(kCtx));
}

}  // namespace
}  // namespace parvel::platform::linux_os
