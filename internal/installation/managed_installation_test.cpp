/*
 * Tests ManagedInstallation against real files in a temporary folder. IsManaged gets Info.plist
 * files written with chosen entries. AcquireLease gets lease files built by Lease, each under its
 * own named folder. Each refusal case then breaks one rule of a valid lease and checks whether the
 * error is ErrPermissionDenied or a system error.
 */
#include "internal/installation/managed_installation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "internal/base/files.h"

namespace parvel::installation {
namespace {

class ManagedInstallationTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary root, and TearDown removes it.
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-managed");
    ASSERT_TRUE(dir);
    root_ = *dir;
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(root_)); }

  // A lease file of mine at <root>/<name>/Library/Parvel/install.lock, with
  // folders of 0755 and a file of 0644: a valid lease with the root as the
  // boundary.
  std::string Lease(const std::string& name) {
    const std::string lease = root_ + "/" + name + "/Library/Parvel/install.lock";
    EXPECT_TRUE(base::MakeDirs(base::ParentDir(lease), 0755));
    EXPECT_TRUE(base::WriteFileAtomic(lease, "", {.mode = 0644, .sync_dir = false}));
    return lease;
  }
  // Three ParentDir calls up from the lease give <root>/<name> as the boundary, so the Library and
  // Parvel folders are the ones checked.
  base::Result<FileLock> Acquire(const std::string& lease, uid_t owner = ::geteuid()) {
    return ManagedInstallation::AcquireLease(
        lease, owner, base::ParentDir(base::ParentDir(base::ParentDir(lease))));
  }
  // Entries are placed raw inside the dict, so an empty string gives an empty dict.
  void WriteInfo(const std::string& bundle, const std::string& entries) {
    ASSERT_TRUE(base::MakeDirs(bundle + "/Contents", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(bundle + "/Contents/Info.plist",
                                      "<plist><dict>" + entries + "</dict></plist>",
                                      {.mode = 0644, .sync_dir = false}));
  }

  std::string root_;
};

// Only the exact marker text as a string counts as managed. A different letter case, a trailing
// space, another value type or another key does not.
TEST_F(ManagedInstallationTest, ManagedOnlyForTheExactText) {
  const struct {
    std::string entries;
    bool managed;
  } cases[] = {
      {"<key>ParvelDistribution</key><string>apple-business</string>", true},
      {"<key>ParvelDistribution</key><string>Apple-Business</string>", false},
      {"<key>ParvelDistribution</key><string>apple-business </string>", false},
      {"<key>ParvelDistribution</key><integer>1</integer>", false},
      {"<key>ParvelDistribution</key><true/>", false},
      {"<key>Other</key><string>apple-business</string>", false},
      {"", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    // Each case gets its own bundle folder, so one case's Info.plist cannot affect the next.
    const std::string bundle = root_ + "/b" + std::to_string(i++) + "/Parvel Desktop APP.app";
    WriteInfo(bundle, c.entries);
    EXPECT_EQ(ManagedInstallation::IsManaged(bundle), c.managed);
  }
  // A missing bundle and a truncated plist are both unreadable, so both count as unmanaged.
  EXPECT_FALSE(ManagedInstallation::IsManaged(root_ + "/missing.app"));
  ASSERT_TRUE(base::MakeDirs(root_ + "/broken.app/Contents", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/broken.app/Contents/Info.plist", "<plist><dict>"));
  EXPECT_FALSE(ManagedInstallation::IsManaged(root_ + "/broken.app"));
}

TEST_F(ManagedInstallationTest, SharedLeaseHeldOpenAndCloseOnExec) {
  const std::string lease = Lease("ok");
  auto first = Acquire(lease);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Held());
  // The descriptor must carry FD_CLOEXEC, so the lease does not pass to programs the process
  // starts.
  EXPECT_NE(::fcntl(first->Descriptor(), F_GETFD) & FD_CLOEXEC, 0);
  // Another shared holder is granted; an exclusive one is kept out.
  auto second = Acquire(lease);
  ASSERT_TRUE(second) << second.error().Text();
  // A separate open gives its own file description, so its flock competes with the held shared
  // locks.
  base::UniqueFd exclusive(::open(lease.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_NE(::flock(exclusive.get(), LOCK_EX | LOCK_NB), 0);
  first->Release();
  // One shared holder remains, so the exclusive lock is still refused; only after both are
  // released does it succeed.
  EXPECT_NE(::flock(exclusive.get(), LOCK_EX | LOCK_NB), 0);
  second->Release();
  EXPECT_EQ(::flock(exclusive.get(), LOCK_EX | LOCK_NB), 0);

  // While it is held exclusively the lease is refused at once.
  auto refused = Acquire(lease);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::IsErrno(refused.error(), EWOULDBLOCK)) << refused.error().Text();
  exclusive.reset();
  EXPECT_TRUE(Acquire(lease));

  // The boundary may carry a trailing separator.
  EXPECT_TRUE(ManagedInstallation::AcquireLease(lease, ::geteuid(), root_ + "/ok/"));
}

// Every case must fail. permission tells whether the failure is ErrPermissionDenied or a system
// error.
TEST_F(ManagedInstallationTest, EachRefusal) {
  // Setting another user as owner through chown needs root, so those cases run only as root.
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::function<base::Result<FileLock>()> acquire;
    bool permission = true;  // an ownership or mode check, not a system error
  };
  const Case cases[] = {
      {"path outside the boundary",
       [&] { return ManagedInstallation::AcquireLease(Lease("out"), ::geteuid(), root_ + "/o"); }},
      {"path beside the boundary's name",
       [&] { return ManagedInstallation::AcquireLease(Lease("okx"), ::geteuid(), root_ + "/ok"); }},
      {"lease of another owner", [&] { return Acquire(Lease("owner"), ::geteuid() + 1); }},
      {"missing file",
       [&] {
         const std::string lease = Lease("missing");
         EXPECT_EQ(::unlink(lease.c_str()), 0);
         // Opening the missing file fails with a system error, not a permission error.
         return Acquire(lease);
       },
       false},
      {"missing folder", [&] { return Acquire(root_ + "/none/Library/Parvel/install.lock"); },
       false},
      {"folder writable by the group",
       [&] {
         const std::string lease = Lease("groupdir");
         EXPECT_EQ(::chmod(base::ParentDir(lease).c_str(), 0775), 0);
         return Acquire(lease);
       }},
      {"folder one above writable by others",
       [&] {
         const std::string lease = Lease("otherdir");
         // Library is among the checked folders, so its other-write bit is refused.
         EXPECT_EQ(::chmod(base::ParentDir(base::ParentDir(lease)).c_str(), 0757), 0);
         return Acquire(lease);
       }},
      {"folder that is a link",
       [&] {
         // The Parvel folder is replaced by a link to its renamed real copy. lstat sees a link, so
         // the check refuses it.
         const std::string lease = Lease("linkdir");
         const std::string real = base::ParentDir(lease) + ".real";
         EXPECT_EQ(::rename(base::ParentDir(lease).c_str(), real.c_str()), 0);
         EXPECT_EQ(::symlink(real.c_str(), base::ParentDir(lease).c_str()), 0);
         return Acquire(lease);
       }},
      {"file that is a link",
       [&] {
         // The file is replaced by a link. O_NOFOLLOW makes the open fail, so this is a system
         // error.
         const std::string lease = Lease("linkfile");
         EXPECT_EQ(::rename(lease.c_str(), (lease + ".real").c_str()), 0);
         EXPECT_EQ(::symlink((lease + ".real").c_str(), lease.c_str()), 0);
         return Acquire(lease);
       },
       false},
      {"file with a second hard link",
       [&] {
         const std::string lease = Lease("hardlink");
         // A second hard link gives st_nlink 2, so the file is refused.
         EXPECT_EQ(::link(lease.c_str(), (lease + ".second").c_str()), 0);
         return Acquire(lease);
       }},
      {"file writable by the group",
       [&] {
         const std::string lease = Lease("groupfile");
         EXPECT_EQ(::chmod(lease.c_str(), 0664), 0);
         return Acquire(lease);
       }},
      {"file writable by others",
       [&] {
         const std::string lease = Lease("otherfile");
         EXPECT_EQ(::chmod(lease.c_str(), 0646), 0);
         return Acquire(lease);
       }},
      {"file that is not regular",
       [&] {
         // A FIFO replaces the file. O_NONBLOCK lets it open, and the regular-file check then
         // refuses it.
         const std::string lease = Lease("fifo");
         EXPECT_EQ(::unlink(lease.c_str()), 0);
         EXPECT_EQ(::mkfifo(lease.c_str(), 0644), 0);
         return Acquire(lease);
       }},
      {"file of another user",
       [&] {
         const std::string lease = Lease("otheruser");
         EXPECT_EQ(::chown(lease.c_str(), 4321, 4321), 0);
         return Acquire(lease);
       }},
      {"folder of another user",
       [&] {
         const std::string lease = Lease("otheruserdir");
         EXPECT_EQ(::chown(base::ParentDir(lease).c_str(), 4321, 4321), 0);
         return Acquire(lease);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips the chown cases when not running as root.
    if (!root && c.name.find("another user") != std::string::npos) continue;
    auto got = c.acquire();
    ASSERT_FALSE(got);
    EXPECT_EQ(base::Is(got.error(), ErrPermissionDenied), c.permission) << got.error().Text();
  }
}

}  // namespace
}  // namespace parvel::installation
