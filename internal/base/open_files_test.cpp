/*
 * Checks RaiseOpenFileLimit in a forked child for each case. Each child sets a soft and hard
 * limit, raises it, then compares three things against the hard limit: the returned limits, the
 * kernel's limits and SoftOpenFileLimit. The child's exit code names the first step that failed:
 * 10 for setrlimit, 11 for the result, 12 for the kernel, 13 for SoftOpenFileLimit. The parent
 * expects 0.
 */
#include "internal/base/open_files.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace parvel::base {
namespace {

// Each case runs in a child of its own: the limit is the whole process's.
TEST(OpenFileLimitTest, RaisesTheSoftLimitToTheHardOne) {
  struct Case {
    rlim_t soft, hard, want_soft;
  };
  // In 1024/1024 the soft limit already equals the hard one, so it stays as it was.
  for (const Case& c : {Case{256, 2048, 2048}, Case{1024, 1024, 1024}, Case{64, 100, 100}}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit set{c.soft, c.hard};
      if (::setrlimit(RLIMIT_NOFILE, &set) != 0) ::_exit(10);
      const OpenFileLimit got = RaiseOpenFileLimit();
      if (got.original != c.soft || got.soft != c.want_soft || got.hard != c.hard) ::_exit(11);
      rlimit now{};
      ::getrlimit(RLIMIT_NOFILE, &now);
      if (now.rlim_cur != c.want_soft || now.rlim_max != c.hard) ::_exit(12);
      if (SoftOpenFileLimit() != c.want_soft) ::_exit(13);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "soft " << c.soft << " hard " << c.hard;
  }
}

}  // namespace
}  // namespace parvel::base
