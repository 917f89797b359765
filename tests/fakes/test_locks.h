// Lock files that keep test processes running beside each other apart (a
// receiver port, an X display): held until the process exits. The Python
// tests take the same files (test_locks.py). Header-only; for tests.
#ifndef PARVEL_TESTS_FAKES_TEST_LOCKS_H_
#define PARVEL_TESTS_FAKES_TEST_LOCKS_H_

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

namespace parvel::fakes {

// Whether this process now holds the lock file at path (its descriptor stays
// open until the process exits); false when another open of it, in this
// process or another, holds it. The file is opened for reading only and made
// only when missing: another user's run (CI runs as root, then as a user)
// may have made it.
inline bool HoldTestLockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;
}

}  // namespace parvel::fakes

#endif  // PARVEL_TESTS_FAKES_TEST_LOCKS_H_
