#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/unique_fd.h"

extern char** environ;

namespace parvel::base {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kExitCodePrefix = "exit:";

// Attributes and file actions destroyed on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Result<std::pair<UniqueFd, UniqueFd>> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  // Only our end is non-blocking; the child's end keeps blocking writes.
  int flags = ::fcntl(read_end.get(), F_GETFL);
  if (flags < 0 || ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Fail(SysError("fcntl", errno));
  }
  return std::pair{std::move(read_end), std::move(write_end)};
}

// Kills the child's group and reaps the child.
void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads what is available. Returns false at end of file or on an error.
bool ReadAvailable(int fd, std::string& into, size_t keep, bool& overflow) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN;
    }
    if (n == 0) return false;
    size_t room = keep > into.size() ? keep - into.size() : 0;
    if (static_cast<size_t>(n) > room) overflow = true;
    into.append(buf, std::min(room, static_cast<size_t>(n)));
  }
}

}  // namespace

Result<ProcessOutput> RunProcess(const Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args,
                                 const ProcessOptions& options) {
  PARVEL_RETURN_IF_ERROR(ctx.Err());
  std::optional<Clock::time_point> deadline;
  if (options.timeout > Clock::duration::zero()) deadline = Clock::now() + options.timeout;

  const bool capture_out = options.stdout_fd < 0;
  std::optional<std::pair<UniqueFd, UniqueFd>> out_pipe;
  if (capture_out) {
    PARVEL_ASSIGN_OR_RETURN(out_pipe, MakePipe());
  }
  const bool merge = options.merge_stderr && capture_out && !options.inherit_stderr;
  std::optional<std::pair<UniqueFd, UniqueFd>> err_pipe;
  if (options.max_stderr > 0 && !merge && !options.inherit_stderr) {
    PARVEL_ASSIGN_OR_RETURN(err_pipe, MakePipe());
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions,
                                   capture_out ? out_pipe->second.get() : options.stdout_fd, 1);
  if (merge) {
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe->second.get(), 2);
  } else if (err_pipe) {
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe->second.get(), 2);
  } else if (!options.inherit_stderr) {
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid;
  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                         options.env ? envp.data() : environ);
  if (rc != 0) return Fail(SysError("start", program, rc));
  if (out_pipe) out_pipe->second.reset();
  if (err_pipe) err_pipe->second.reset();

  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    int e = errno;
    KillAndReap(pid);
    return Fail(SysError("pidfd_open", program, e));
  }
  // The context's end wakes the poll below through this pipe.
  auto wake = MakePipe();
  if (!wake) {
    KillAndReap(pid);
    return Fail(wake.error());
  }
  int wake_write = wake->second.get();
  DoneRegistration on_done = ctx.OnDone([wake_write] {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_write, &b, 1);
  });

  ProcessOutput result;
  UniqueFd out = out_pipe ? std::move(out_pipe->first) : UniqueFd();
  UniqueFd err = err_pipe ? std::move(err_pipe->first) : UniqueFd();
  bool exited = false;
  bool terminating = false;
  auto fail_killed = [&](Error why) -> Result<ProcessOutput> {
    KillAndReap(pid);
    return Fail(std::move(why));
  };

  while (!exited) {
    pollfd fds[4];
    nfds_t n = 0;
    int out_i = -1, err_i = -1;
    if (out) out_i = static_cast<int>(n), fds[n++] = {out.get(), POLLIN, 0};
    if (err) err_i = static_cast<int>(n), fds[n++] = {err.get(), POLLIN, 0};
    int pid_i = static_cast<int>(n);
    fds[n++] = {pidfd.get(), POLLIN, 0};
    int wake_i = static_cast<int>(n);
    fds[n++] = {wake->first.get(), POLLIN, 0};

    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail_killed(SysError("poll", errno));
    }
    if (ready == 0 && deadline && Clock::now() >= *deadline) {
      if (terminating || options.term_grace <= Clock::duration::zero()) {
        return fail_killed(Wrap(ErrProcessTimeout, program));
      }
      // A polite request first; the grace below ends in SIGKILL regardless.
      ::kill(-pid, SIGTERM);
      terminating = true;
      deadline = Clock::now() + options.term_grace;
      continue;
    }
    if (fds[wake_i].revents != 0) {
      Error why = ctx.Err() ? ErrCanceled : ctx.Err().error();
      return fail_killed(Wrap(why, program));
    }
    bool overflow = false;
    if (out_i >= 0 && fds[out_i].revents != 0) {
      if (!ReadAvailable(out.get(), result.stdout_bytes, options.max_stdout, overflow)) out.reset();
      if (overflow) return fail_killed(Wrap(ErrProcessOutputTooLarge, program));
    }
    if (err_i >= 0 && fds[err_i].revents != 0) {
      bool cut = false;
      if (!ReadAvailable(err.get(), result.stderr_bytes, options.max_stderr, cut)) err.reset();
    }
    if (fds[pid_i].revents != 0) exited = true;
  }
  // What the child wrote before it exited is in the pipes already; what a
  // descendant that still holds them writes later is not waited for.
  bool overflow = false;
  if (out) ReadAvailable(out.get(), result.stdout_bytes, options.max_stdout, overflow);
  if (err) {
    bool cut = false;
    ReadAvailable(err.get(), result.stderr_bytes, options.max_stderr, cut);
  }
  // The child ended within its grace: what it left in its group goes too.
  if (terminating) return fail_killed(Wrap(ErrProcessTimeout, program));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(SysError("wait", program, errno));
  }
  if (overflow) return Fail(Wrap(ErrProcessOutputTooLarge, program));
  if (WIFSIGNALED(status)) {
    return Fail(WrapText(ErrProcessSignaled,
                         fmt::format("{}: killed by signal {}", program, WTERMSIG(status))));
  }
  result.exit_status = WEXITSTATUS(status);
  return result;
}

Result<ProcessOutput> RunCommand(const Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args,
                                 const ProcessOptions& options) {
  PARVEL_ASSIGN_OR_RETURN(ProcessOutput out, RunProcess(ctx, program, args, options));
  if (out.exit_status != 0) {
    return Fail(WrapText(ErrProcessExit,
                         fmt::format("{}: exit status {}", program, out.exit_status),
                         fmt::format("{}{}", kExitCodePrefix, out.exit_status)));
  }
  return out;
}

std::optional<int> ExitStatus(const Error& err) {
  return CodeNumber(err, ErrProcessExit, kExitCodePrefix);
}

Result<pid_t> SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                            bool null_stdio) {
  SpawnSetup setup;
  if (null_stdio) {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addchdir_np(&setup.actions, "/");
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return Fail(SysError("start", program, rc));
  return pid;
}

std::vector<std::string> PathFolders() {
  std::vector<std::string> folders;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return folders;
  std::string_view rest = path;
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (entry.starts_with('/')) folders.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

std::optional<std::string> FindExecutable(std::string_view name,
                                          const std::vector<std::string>& folders) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (const std::string& folder : folders) {
    std::string candidate = JoinPath(folder, name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace parvel::base
