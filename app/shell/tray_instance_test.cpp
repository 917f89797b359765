#include "app/shell/tray_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "internal/base/files.h"
#include "internal/base/unique_fd.h"

namespace parvel::app::shell {
namespace {

class TrayInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-tray");
    ASSERT_TRUE(dir);
    root_ = *dir;
    dir_ = root_ + "/parvel";
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(root_)); }

  std::string root_, dir_;
};

TEST_F(TrayInstanceTest, OneTrayAndReopenRequests) {
  auto first = TrayInstance::Acquire(dir_);
  ASSERT_TRUE(first) << first.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(first->DrainReopens(), 0);

  // The lock is per open file: a second take in this process is refused
  // just as another process's would be.
  auto second = TrayInstance::Acquire(dir_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrTrayRunning)) << second.error().Text();

  ASSERT_TRUE(SendReopen(dir_));
  ASSERT_TRUE(SendReopen(dir_));
  EXPECT_EQ(first->DrainReopens(), 2);
  EXPECT_EQ(first->DrainReopens(), 0);

  // Anything but the exact word is dropped.
  const std::string path = dir_ + "/" + std::string(kTraySocketName);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  for (const char* word : {"reopen\n", "REOPEN", "quit", ""}) {
    ASSERT_GE(::sendto(fd.get(), word, std::strlen(word), 0, reinterpret_cast<sockaddr*>(&addr),
                       sizeof addr),
              0);
  }
  EXPECT_EQ(first->DrainReopens(), 0);

  if (::geteuid() == 0) {
    // Another user's request is dropped.
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setresuid(4321, 4321, 4321) != 0) ::_exit(2);
      base::UniqueFd other(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ::_exit(::sendto(other.get(), "reopen", 6, 0, reinterpret_cast<sockaddr*>(&addr),
                       sizeof addr) == 6
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The socket's mode keeps others out in the first place.
    EXPECT_NE(WEXITSTATUS(status), 2);
    EXPECT_EQ(first->DrainReopens(), 0);
  }
}

TEST_F(TrayInstanceTest, StaleSocketReplacedAndUnsafePlacesRefused) {
  // A tray killed leaves its socket behind.
  const pid_t killed = ::fork();
  if (killed == 0) ::_exit(TrayInstance::Acquire(dir_) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_EQ(status, 0);
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ + "/" + std::string(kTraySocketName)).c_str(), &st), 0);
  ASSERT_TRUE(S_ISSOCK(st.st_mode));
  auto again = TrayInstance::Acquire(dir_);
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE(SendReopen(dir_));
  EXPECT_EQ(again->DrainReopens(), 1);
  again = base::Fail(base::Error("released"));

  // Nobody there: the request fails once its patience is spent.
  EXPECT_FALSE(SendReopen(dir_, std::chrono::milliseconds(100)));

  // A folder others may enter is refused, as is a link in the lock's place.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_FALSE(TrayInstance::Acquire(dir_));
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  const std::string lock = dir_ + "/" + std::string(kTrayLockName);
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), lock.c_str()), 0);
  EXPECT_FALSE(TrayInstance::Acquire(dir_));
}

TEST_F(TrayInstanceTest, AnEndingTrayRemovesItsSocketAndAfterAnUninstallItsLock) {
  const std::string socket = dir_ + "/" + std::string(kTraySocketName);
  const std::string lock = dir_ + "/" + std::string(kTrayLockName);
  struct stat st {};
  {
    auto tray = TrayInstance::Acquire(dir_);
    ASSERT_TRUE(tray) << tray.error().Text();
    EXPECT_EQ(::lstat(socket.c_str(), &st), 0);
  }
  EXPECT_NE(::lstat(socket.c_str(), &st), 0);
  EXPECT_EQ(::lstat(lock.c_str(), &st), 0);
  {
    auto tray = TrayInstance::Acquire(dir_);
    ASSERT_TRUE(tray) << tray.error().Text();
    tray->RemoveLockWhenReleased();
    // Removed only as the tray lets go: until then it is the one tray.
    EXPECT_TRUE(base::Is(TrayInstance::Acquire(dir_).error(), ErrTrayRunning));
  }
  EXPECT_NE(::lstat(socket.c_str(), &st), 0);
  EXPECT_NE(::lstat(lock.c_str(), &st), 0);
  // The next tray makes both again.
  auto next = TrayInstance::Acquire(dir_);
  ASSERT_TRUE(next) << next.error().Text();
  ASSERT_TRUE(SendReopen(dir_));
  EXPECT_EQ(next->DrainReopens(), 1);
}

}  // namespace
}  // namespace parvel::app::shell
