/*
 * Keeps one pending relaunch request in a mutex-guarded slot and starts a program detached from
 * this process. The slot and mutex are function-local statics built on first use; each request
 * overwrites the last, and taking it empties the slot, so a second take gets nothing.
 */
#include "app/updates/relaunch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

extern char** environ;

namespace parvel::app::updates {
namespace {

std::mutex& RequestMutex() {
  static std::mutex mu;
  return mu;
}
std::optional<std::string>& Request() {
  static std::optional<std::string> request;
  return request;
}

}  // namespace

void RequestRelaunchAtExit(std::string executable) {
  std::lock_guard lock(RequestMutex());
  Request() = std::move(executable);
}

std::optional<std::string> TakeRelaunchRequest() {
  std::lock_guard lock(RequestMutex());
  return std::exchange(Request(), std::nullopt);
}

base::Status StartDetached(const std::string& executable) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input opens read-only, output and error write-only, all on /dev/null.
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: the new app outlives this one and its terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  // An empty mask and every signal at its default, so the child inherits no blocked or ignored
  // signals from this process.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  std::string program = executable;
  // posix_spawn takes mutable strings, hence the copy in program.
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // rc is the error number that posix_spawn returns.
  if (rc != 0) return base::Fail(base::SysError("spawn", executable, rc));
  return base::Ok();
}

}  // namespace parvel::app::updates
