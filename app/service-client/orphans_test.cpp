/*
 * Tests TerminateOrphanedService and IsServicePath. A table of cases checks which installed and
 * Trash executables count as services, including an empty folder and a trailing slash. The pass
 * tests run against FakeProcesses and FakeCodeSigning with a clock that moves only through the
 * pass's sleep hook, so elapsed time counts the 100 ms polls exactly. A last test repeats the pass
 * over /proc with real children and the real clock, using a copy of /bin/sleep placed at a service
 * path.
 */
#include "app/service-client/orphans.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "internal/base/files.h"
#include "internal/platform/fake/fake_code_signing.h"
#include "internal/platform/fake/legacy_product.h"
#include "internal/platform/linux/proc_processes.h"
#include "internal/platform/linux/test_process.h"

namespace parvel::app::service_client {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeCodeSigning;
using platform::fake::FakeProcesses;
using Clock = std::chrono::steady_clock;

const std::string kParent = "/home/u/Applications";
const std::string kTrash = "/home/u/.local/share/Trash/files";
const std::string kHelpers = "/Contents/Helpers/ParvelService.app/Contents/MacOS/ParvelService";
const std::string kLibrary =
    "/Contents/Library/Helpers/ParvelService.app/Contents/MacOS/ParvelService";
const std::string kInstalled = kParent + "/Parvel Desktop APP.app" + kHelpers;
// The signing record that Add gives every process through SetPeer; a process without it, or with
// another identifier, does not verify and is not signalled.
const platform::SigningInfo kService{"com.parvel.app.agent", "7QJ2LXK9VD", true,
                                     "00112233445566778899aabbccddeeff00112233"};

TEST(OrphansTest, ServicePaths) {
  const struct {
    std::string path;
    bool want;
  } cases[] = {
      {kInstalled, true},
      {kParent + "/Parvel Control.app" + kHelpers, true},
      {kParent + "/Parvel.app" + kHelpers, true},
      {kParent + "/Parvel.app" + kLibrary, true},
      {kParent + "/Parvel Desktop APP.app" + kLibrary, false},
      {kParent + "/Parvel Control.app" + kLibrary, false},
      {kParent + "/Parvel 2.app" + kHelpers, false},
      {kParent + "/Parvel Desktop APP.app/Contents/MacOS/Parvel", false},
      {"/Applications/Parvel Desktop APP.app" + kHelpers, false},
      {kTrash + "/Parvel Desktop APP.app" + kHelpers, true},
      {kTrash + "/Parvel Desktop APP 2.app" + kHelpers, true},
      {kTrash + "/Parvel Desktop APP 10-41-07-123.app" + kHelpers, true},
      {kTrash + "/Parvel Desktop APP.app-0001" + kHelpers, true},
      {kTrash + "/Parvel Desktop APP 2.app-12345" + kHelpers, true},
      {kTrash + "/Parvel Control 3.app" + kLibrary, true},
      {kTrash + "/Parvel.app" + kLibrary, true},
      {kTrash + "/Parvel.app" + kHelpers, true},
      {kTrash + "/Parvel Desktop APP.app" + kLibrary, false},
      {kTrash + "/Parvel Desktop APP 2.app" + kLibrary, false},
      {kTrash + "/Parvel Desktop APP.app-001" + kHelpers, false},
      {kTrash + "/Parvel Desktop APP copy.app" + kHelpers, false},
      {kTrash + "/Parvel Desktop APP 1-41-07-123.app" + kHelpers, false},
      {kTrash + "/parvel.app" + kHelpers, false},
      {kTrash + "/Parvel.app" + kHelpers + "2", false},
      {kTrash + "/x/../Parvel.app" + kHelpers, false},
      {kTrash + "/./Parvel.app" + kHelpers, false},
      {kTrash + "//Parvel.app" + kHelpers, false},
      {kTrash + "/Parvel.app/Contents/./Helpers/ParvelService.app/Contents/MacOS/ParvelService",
       false},
      {kTrash + "/Sub/Parvel.app" + kHelpers, false},
      {"/home/u/.Trash/Parvel.app" + kHelpers, false},
  };
  // Each failure prints its path, so a wrong entry can be found in the table.
  for (const auto& c : cases) {
    EXPECT_EQ(IsServicePath(c.path, kParent, kTrash), c.want) << c.path;
  }
  // An empty Trash folder matches no Trash path, and an empty install parent matches no installed
  // path; a trailing slash on the install parent still matches.
  EXPECT_FALSE(IsServicePath(kTrash + "/Parvel.app" + kHelpers, kParent, ""));
  EXPECT_FALSE(IsServicePath(kInstalled, "", kTrash));
  EXPECT_TRUE(IsServicePath(kInstalled, kParent + "/", kTrash));
}

// A pass over a table of processes, with a clock that moves only when the
// pass sleeps.
class OrphanPassTest : public ::testing::Test {
 protected:
  // Runs one pass over the fake table with this user's uid. The sleep hook checks that each pause
  // is the 100 ms poll and moves now_ by it, so the pass never really waits.
  bool Pass() {
    return TerminateOrphanedService(OrphanTermination{
        .install_parent = kParent,
        .trash_files = kTrash,
        .uid = ::getuid(),
        .processes = &table_,
        .code_signing = &signing_,
        .now = [this] { return now_; },
        .sleep =
            [this](std::chrono::milliseconds d) {
              EXPECT_EQ(d, 100ms);
              now_ += d;
            },
    });
  }
  // A process of this user signed as the service.
  FakeProcesses::Process& Add(int64_t pid, std::string exe) {
    // operator[] creates the entry. The identity 1000 + pid gives each process a distinct value,
    // and SetPeer signs the pid as the service.
    FakeProcesses::Process& p = table_.processes[pid];
    p.executable = std::move(exe);
    p.identity = 1000 + static_cast<uint64_t>(pid);
    signing_.SetPeer(static_cast<pid_t>(pid), kService);
    return p;
  }
  std::vector<int64_t> Signalled() const {
    std::vector<int64_t> pids;
    // Lists the signalled pids in the order table_.signals holds them, and fails on any signal
    // other than SIGTERM.
    for (const auto& [pid, sig] : table_.signals) {
      EXPECT_EQ(sig, SIGTERM);
      pids.push_back(pid);
    }
    return pids;
  }
  // now_ starts at the clock's epoch, so this is the total of all sleeps; three polls give 300 ms.
  Clock::duration Elapsed() const { return now_ - Clock::time_point(); }

  FakeProcesses table_;
  FakeCodeSigning signing_;
  Clock::time_point now_;
};

TEST_F(OrphanPassTest, StopsTheServicesOfThisUser) {
  // The table is still empty here, and the pass treats an empty listing as one it could not read.
  EXPECT_FALSE(Pass()) << "an empty list is a failed listing";
  Add(15, "/usr/bin/sleep");
  EXPECT_TRUE(Pass()) << "nothing to stop";
  // Of the five added below, only 10 and 11 qualify. 12 uses the Library layout under a Desktop
  // APP name, 13 has a name outside the pattern, and 14 belongs to another user.
  Add(10, kInstalled);
  Add(11, kTrash + "/Parvel Desktop APP.app-0001" + kHelpers).polls_to_end = 3;
  Add(12, kTrash + "/Parvel Desktop APP.app" + kLibrary);  // not a service path
  Add(13, kTrash + "/Parvel Desktop APP copy.app" + kHelpers);
  Add(14, kInstalled).mine = false;
  EXPECT_TRUE(Pass());
  EXPECT_EQ(Signalled(), (std::vector<int64_t>{10, 11}));
  EXPECT_TRUE(table_.processes[10].ended);
  EXPECT_TRUE(table_.processes[11].ended);
  // 10 costs no sleep and 11 ends after three polls, so the clock moved 3 × 100 ms.
  EXPECT_EQ(Elapsed(), 300ms);
  for (int64_t untouched : {12, 13, 14, 15}) EXPECT_FALSE(table_.processes[untouched].ended);
}

TEST_F(OrphanPassTest, FailuresLeaveTheAnswerFalse) {
  table_.list_error = base::Error("opendir /proc: Permission denied");
  Add(10, kInstalled);
  EXPECT_FALSE(Pass());
  table_.list_error.reset();

  // Code of another identifier, or none: not ours to stop, so not stopped.
  signing_.SetPeer(10, {"com.parvel.app", "7QJ2LXK9VD", true, {}});
  // Process 20 goes into the table directly, skipping Add, so it has no signing record at all.
  table_.processes[20].executable = kParent + "/Parvel.app" + kHelpers;
  EXPECT_FALSE(Pass());
  EXPECT_TRUE(Signalled().empty());
  EXPECT_FALSE(table_.processes[10].ended);
  EXPECT_FALSE(table_.processes[20].ended);
  EXPECT_EQ(Elapsed(), 0ms) << "refused at once";
}

// One deadline for the whole pass: a service that ignores SIGTERM holds it
// for the 5 s, and the next one gets only what is left.
TEST_F(OrphanPassTest, OneDeadlinePerPass) {
  // The 30 polls use 3 s of the 5 s. Process 11 then waits out the remaining 2 s, and 12 is
  // signalled with no time left, so both still run and the total is exactly 5 s.
  Add(10, kInstalled).polls_to_end = 30;
  Add(11, kTrash + "/Parvel Desktop APP 2.app" + kHelpers).ignores_sigterm = true;
  Add(12, kTrash + "/Parvel Control.app" + kHelpers).ignores_sigterm = true;
  EXPECT_FALSE(Pass());
  EXPECT_EQ(Signalled(), (std::vector<int64_t>{10, 11, 12}));
  EXPECT_TRUE(table_.processes[10].ended);
  EXPECT_FALSE(table_.processes[11].ended);
  EXPECT_FALSE(table_.processes[12].ended);
  EXPECT_EQ(Elapsed(), 5s);
}

// A service that ends on its own before it is signalled is gone, not a
// failure; it is not signalled.
TEST_F(OrphanPassTest, EndedBeforeTheSignalIsGone) {
  // ends_when_held makes the process end as soon as the pass holds it, before any signal is sent.
  Add(10, kInstalled).ends_when_held = true;
  EXPECT_TRUE(Pass());
  EXPECT_TRUE(Signalled().empty());
}

// The same over /proc: real children from a service path, one that ends on
// SIGTERM (and stays an unreaped zombie, which is gone) and one that
// ignores it.
TEST(OrphansProcTest, RealChildren) {
  // A fresh temp folder serves as the install parent, so the service path lies under it.
  auto dir = base::MakeTempDir("parvel-orphans-test");
  ASSERT_TRUE(dir);
  const std::string parent = *dir;
  const std::string exe = parent + "/Parvel Desktop APP.app" + kHelpers;
  ASSERT_TRUE(base::MakeDirs(base::ParentDir(exe), 0755));
  namespace testing_process = platform::linux_os::testing;
  // A copy of /bin/sleep at the service path gives a real process whose executable is that path.
  ASSERT_EQ(testing_process::Run({"/bin/cp", "/bin/sleep", exe}).exit_code, 0);
  platform::linux_os::ProcProcesses processes;
  FakeCodeSigning signing;
  // Every pid verifies as the service, so the path and the user decide what is stopped.
  signing.SetDefaultPeer(kService);
  // Empty now and sleep select the real steady clock and a real pause.
  const OrphanTermination pass{.install_parent = parent,
                               .trash_files = {},
                               .uid = ::getuid(),
                               .processes = &processes,
                               .code_signing = &signing,
                               .now = {},
                               .sleep = {}};

  // With the argument 600 the child runs far past the 5 s deadline unless it is signalled.
  const pid_t ends = testing_process::Spawn({exe, "600"});
  ASSERT_GT(ends, 0);
  EXPECT_TRUE(TerminateOrphanedService(pass));
  int status = 0;
  // The child is still unreaped when the pass returns true, so a zombie counts as gone; waitpid
  // then shows it died of SIGTERM.
  ASSERT_EQ(::waitpid(ends, &status, 0), ends);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  // The shell sets SIGTERM to ignored and execs the service with $0 as its path. An ignored
  // disposition survives exec, so the service ignores SIGTERM.
  const pid_t stays =
      testing_process::Spawn({"/bin/sh", "-c", "trap '' TERM; exec \"$0\" 600", exe});
  ASSERT_GT(stays, 0);
  // Until the shell has become the service, the pass has nothing to stop.
  for (int i = 0; i < 3000 && processes.Identity(stays, exe) == 0; ++i) ::usleep(1000);
  ASSERT_NE(processes.Identity(stays, exe), 0u);
  const auto start = Clock::now();
  EXPECT_FALSE(TerminateOrphanedService(pass));
  const auto took = Clock::now() - start;
  // The pass must wait out the whole 5 s deadline; the 60 s bound only catches a pass that hangs.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 60s);
  EXPECT_EQ(::waitpid(stays, &status, WNOHANG), 0) << "still running";
  ::kill(stays, SIGKILL);
  testing_process::Wait(stays);
  EXPECT_TRUE(base::RemoveAll(parent));
}

}  // namespace
}  // namespace parvel::app::service_client
