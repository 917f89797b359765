// A program started by an end-to-end test, running on while the test
// watches it.
#ifndef PARVEL_TESTS_E2E_CHILD_H_
#define PARVEL_TESTS_E2E_CHILD_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/unique_fd.h"
#include "tests/fakes/time_scale.h"

namespace parvel::e2e {

using namespace std::chrono_literals;

using fakes::Await;
using fakes::Scaled;
using fakes::TimeScale;

// A running child with its output in files, leading a process group of its
// own: what it starts (xvfb-run's X server and program) goes with it.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env, const std::string& out_dir)
      : out_(out_dir + "/stdout"), err_(out_dir + "/stderr") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << program;
    if (rc != 0) pid_ = -1;
    if (pid_ > 0) pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      Wait(10s);
    }
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) { ASSERT_EQ(::kill(pid_, sig), 0); }

  // The exit status (-signal when killed by one), or nullopt when the child
  // is still running after d at this run's pace.
  std::optional<int> Wait(std::chrono::milliseconds d) {
    if (status_) return status_;
    pollfd p{pidfd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(Scaled(d).count())) <= 0) return std::nullopt;
    int ws = 0;
    if (::waitpid(pid_, &ws, 0) != pid_) return std::nullopt;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws);
    return status_;
  }
  bool Running() { return !Wait(0ms).has_value(); }

  std::string Stdout() const { return Read(out_); }
  std::string Stderr() const { return Read(err_); }

 private:
  static std::string Read(const std::string& path) {
    auto text = base::ReadFileNoFollow(path);
    return text ? *text : "";
  }
  pid_t pid_ = -1;
  base::UniqueFd pidfd_;
  std::optional<int> status_;
  std::string out_, err_;
};

}  // namespace parvel::e2e

#endif  // PARVEL_TESTS_E2E_CHILD_H_
