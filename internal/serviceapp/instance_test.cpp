/*
 * Tests the instance guards on real files in a fresh temporary folder: lock creation modes and
 * exclusivity, each refused place for the lock, image capture and change detection, the three-tick
 * rule of the image watch, the monitor thread's cancel and stop paths, the ordered acquisition of
 * a ServiceInstance, and PreparePlatformStartup's context check.
 */
#include "internal/serviceapp/instance.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/base/files.h"

namespace parvel::serviceapp {
namespace {

using namespace std::chrono_literals;

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-instance");
    ASSERT_TRUE(dir);
    root_ = *dir;
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(root_)); }
  // Writes by atomic replacement, so rewriting a file gives it a new inode; parent folders are
  // made 0755.
  void Write(const std::string& path, std::string_view text, mode_t mode = 0755) {
    ASSERT_TRUE(base::MakeDirs(base::ParentDir(path), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, text, {.mode = mode, .sync_dir = false}));
  }
  std::string root_;
};

// Requires both the ErrPermissionDenied sentinel and the EACCES errno it carries.
bool PermissionDenied(const base::Error& err) {
  return base::Is(err, ErrPermissionDenied) && base::IsErrno(err, EACCES);
}

TEST_F(InstanceTest, InstanceLock) {
  const std::string dir = root_ + "/config/Parvel";
  const std::string lock = dir + "/agent.lock";
  auto first = AcquireInstanceAt(lock);
  ASSERT_TRUE(first) << first.error().Text();
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // flock conflicts between separate opens even within one process, so the second call reports the
  // service already running.
  auto second = AcquireInstanceAt(lock);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrServiceAlreadyRunning));
  first->Release();
  // Release dropped the first lock, so the path can be locked again.
  ASSERT_TRUE(AcquireInstanceAt(lock));

  // An existing folder of 0755 is accepted.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_TRUE(AcquireInstanceAt(lock));
}

TEST_F(InstanceTest, InstanceLockRefusesUnsafePlaces) {
  struct Case {
    std::string name;
    std::function<std::string()> setup;  // returns the lock path
  };
  const Case cases[] = {
      {"lock file 0644", [&] {
         Write(root_ + "/a/Parvel/agent.lock", "", 0644);
         return root_ + "/a/Parvel/agent.lock";
       }},
      {"second hard link", [&] {
         Write(root_ + "/b/Parvel/agent.lock", "", 0600);
         EXPECT_EQ(::link((root_ + "/b/Parvel/agent.lock").c_str(), (root_ + "/b/other").c_str()), 0);
         return root_ + "/b/Parvel/agent.lock";
       }},
      {"folder writable by the group", [&] {
         EXPECT_TRUE(base::MakeDirs(root_ + "/c/Parvel", 0700));
         EXPECT_EQ(::chmod((root_ + "/c/Parvel").c_str(), 0770), 0);
         return root_ + "/c/Parvel/agent.lock";
       }},
      {"configuration folder through a link", [&] {
         EXPECT_TRUE(base::MakeDirs(root_ + "/real/Parvel", 0700));
         EXPECT_EQ(::symlink((root_ + "/real").c_str(), (root_ + "/linked").c_str()), 0);
         return root_ + "/linked/Parvel/agent.lock";
       }},
      {"lock file owned by another user", [&] {
         Write(root_ + "/d/Parvel/agent.lock", "", 0600);
         EXPECT_EQ(::chown((root_ + "/d/Parvel/agent.lock").c_str(), 4321, 4321), 0);
         return root_ + "/d/Parvel/agent.lock";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // chown to another user needs root, so this case runs only as root; setup is called after the
    // skip, so its chown never runs otherwise.
    if (c.name == "lock file owned by another user" && ::geteuid() != 0) continue;
    auto got = AcquireInstanceAt(c.setup());
    ASSERT_FALSE(got);
    EXPECT_TRUE(PermissionDenied(got.error())) << got.error().Text();
  }
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/a/Parvel/agent.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // not repaired
}

TEST_F(InstanceTest, InstalledImage) {
  const std::string exe = root_ + "/app/Contents/MacOS/ParvelService";
  Write(exe, "v1");
  auto image = CaptureInstalledImage(exe);
  ASSERT_TRUE(image) << image.error().Text();
  EXPECT_TRUE(image->Unchanged());

  ASSERT_EQ(::symlink((root_ + "/app").c_str(), (root_ + "/linked").c_str()), 0);
  // A symlinked folder on the path and a path that names a folder both count as a changed
  // installation.
  EXPECT_TRUE(base::Is(CaptureInstalledImage(root_ + "/linked/Contents/MacOS/ParvelService").error(),
                       ErrInstallationChanged));
  EXPECT_TRUE(base::Is(CaptureInstalledImage(root_ + "/app/Contents").error(),
                       ErrInstallationChanged));

  Write(exe, "v2");  // replaced by rename: another file
  EXPECT_FALSE(image->Unchanged());
  ASSERT_EQ(::unlink(exe.c_str()), 0);
  // A removed executable fails the capture, which also counts as changed.
  EXPECT_FALSE(image->Unchanged());
}

TEST(ImageWatchTest, ThirdChangedTickInARowCancels) {
  struct Case {
    std::string ticks;  // 'u' unchanged, 'c' changed
    bool want_cancel;
    size_t want_checks;
  };
  // In "cucccuu" the count resets at the second tick and reaches three at the fifth, so cancel
  // follows five checks.
  const Case cases[] = {
      {"ccc", true, 3},
      {"uccuccuu", false, 8},   // a single unchanged tick resets the count
      {"cucccuu", true, 5},
      {"", false, 0},           // ticks closed at once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticks);
    size_t next = 0, checks = 0;
    bool cancelled = false;
    // The ticks string drives both callbacks: next_tick allows one tick per character, and
    // unchanged reads the character at the number of checks so far.
    WatchInstalledImage([&] { cancelled = true; },
                        [&] { return c.ticks[checks++] == 'u'; },
                        [&] { return next++ < c.ticks.size(); });
    EXPECT_EQ(cancelled, c.want_cancel);
    EXPECT_EQ(checks, c.want_checks);
  }
}

TEST_F(InstanceTest, MonitorCancelsForAChangedImageAndStopsWithItsContext) {
  const std::string exe = root_ + "/ParvelService";
  Write(exe, "v1");
  auto image = CaptureInstalledImage(exe);
  ASSERT_TRUE(image);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  {
    // Checks every millisecond; once v2 is written, three changed checks cancel ctx.
    std::jthread watch = StartInstallLifecycleMonitor(ctx, cancel, *image, 1ms);
    EXPECT_TRUE(watch.joinable());
    Write(exe, "v2");
    ctx.Wait();  // the watch cancels after three changed ticks
  }
  auto [ctx2, cancel2] = base::Context::WithCancel(base::Context::Background());
  // The image was captured before v2, so it is already changed: no thread starts and cancel2 runs
  // at once.
  std::jthread none = StartInstallLifecycleMonitor(ctx2, cancel2, *image, 1ms);
  EXPECT_FALSE(none.joinable());  // changed already: cancelled at once
  EXPECT_TRUE(ctx2.Done());

  auto fresh = CaptureInstalledImage(exe);
  auto [ctx3, cancel3] = base::Context::WithCancel(base::Context::Background());
  {
    // A one-hour interval keeps the thread asleep; destroying it requests stop, which ends the
    // sleep and the watch.
    std::jthread watch = StartInstallLifecycleMonitor(ctx3, cancel3, *fresh, 1h);
  }  // destroying the thread ends the watch without cancelling the service
  EXPECT_FALSE(ctx3.Done());
}

TEST_F(InstanceTest, ServiceInstance) {
  // A path with spaces is taken as written.
  const std::string exe = root_ + "/Applications/Parvel Desktop APP.app/Contents/MacOS/ParvelService";
  Write(exe, "bin");
  InstanceOptions options{exe, exe, false, "", root_ + "/config"};
  // An old start-up report that acquisition must remove.
  Write(root_ + "/config/Parvel/agent-startup.json", "{}", 0600);

  auto first = AcquireServiceInstance(options);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->ReportDir(), root_ + "/config/Parvel");
  EXPECT_FALSE(*base::Exists(root_ + "/config/Parvel/agent-startup.json"));
  EXPECT_TRUE(first->Image().Unchanged());
  EXPECT_TRUE(base::Is(AcquireServiceInstance(options).error(), ErrServiceAlreadyRunning));
  first->Release();
  // The instance returned here is a temporary destroyed at the end of the statement, which
  // releases its lock again.
  EXPECT_TRUE(AcquireServiceInstance(options));

  InstanceOptions elsewhere = options;
  elsewhere.executable = root_ + "/copy/ParvelService";
  // executable differs from installed_executable, so acquisition fails before the image or lock is
  // taken.
  EXPECT_TRUE(base::Is(AcquireServiceInstance(elsewhere).error(), ErrInstallationChanged));

  InstanceOptions managed = options;
  managed.managed = true;
  // A missing lease file makes the managed acquisition fail before the instance lock is reached.
  managed.lease_path = root_ + "/missing/install.lock";
  auto no_lease = AcquireServiceInstance(managed);
  ASSERT_FALSE(no_lease);
  EXPECT_FALSE(base::Is(no_lease.error(), ErrServiceAlreadyRunning));
  // Succeeds only if the failed managed attempt left no lock held.
  EXPECT_TRUE(AcquireServiceInstance(options));  // nothing was left held
}

TEST(PreparePlatformStartupTest, EndedContextMeansInstallationChanged) {
  int retired = 0;
  auto retire = [&] {
    ++retired;
    return base::Ok();
  };
  EXPECT_TRUE(PreparePlatformStartup(base::Context::Background(), retire));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // A context cancelled beforehand fails without calling retire, so retired stays at the one call
  // from the background context.
  cancel();
  EXPECT_TRUE(base::Is(PreparePlatformStartup(ctx, retire).error(), ErrInstallationChanged));
  EXPECT_EQ(retired, 1);
}

}  // namespace
}  // namespace parvel::serviceapp
