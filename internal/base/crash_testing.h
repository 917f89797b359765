// What the crash tests share: a switch that ends the process with SIGKILL
// right after its n-th durable step, and the run of a child process that a
// test expects to be killed that way or to finish. Test-only; used by the
// killed children too, so it needs no test framework.
#ifndef PARVEL_INTERNAL_BASE_CRASH_TESTING_H_
#define PARVEL_INTERNAL_BASE_CRASH_TESTING_H_

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace parvel::base::testing {

// Kills the process after the n-th durable step (never when n <= 0).
class KillSwitch {
 public:
  explicit KillSwitch(int kill_after) : kill_after_(kill_after) {}
  void Step() {
    if (++steps_ == kill_after_) ::kill(::getpid(), SIGKILL);
  }

 private:
  int kill_after_;
  int steps_ = 0;
};

// Runs program with args and waits for it: true when SIGKILL ended it,
// false when it exited with status 0, an error for any other end.
inline Result<bool> RunKilledChild(const std::string& program,
                                   const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(SysError("fork", program, errno));
  if (pid == 0) {
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return Fail(SysError("wait", program, errno));
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return false;
  return Fail(fmt::format("{} ended with status {:#x}", program, status));
}

}  // namespace parvel::base::testing

#endif  // PARVEL_INTERNAL_BASE_CRASH_TESTING_H_
