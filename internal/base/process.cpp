#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/open_files.h"
#include "internal/base/unique_fd.h"

extern char** environ;

namespace parvel::base {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kExitCodePrefix = "exit:";
constexpr std::string_view kSignalCodePrefix = "signal:";

// What a child becomes between vfork and exec. Everything is laid out
// before the vfork: the child, which shares this process's memory until it
// execs, only makes system calls.
struct ChildPlan {
  // Descriptors the child's 0, 1 and 2 become; -1 leaves one as it is.
  int stdio[3] = {-1, -1, -1};
  bool new_session = false;  // else a process group of its own
  const char* dir = nullptr;
  std::optional<rlimit> open_files;
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int report = -1;  // where the child writes its errno when it fails to start
};

// The kernel's form of a signal action (the C library's differs), on the
// architectures this builds for.
#if !defined(__x86_64__) && !defined(__aarch64__)
#error "KernelSigaction: the kernel's struct sigaction of this architecture"
#endif
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// The child's side: runs on this process's stack and memory until exec.
[[noreturn, gnu::noinline]] void BecomeChild(const ChildPlan& plan) {
  for (int target = 0; target < 3; ++target) {
    const int source = plan.stdio[target];
    if (source < 0) continue;
    // dup2 onto itself would keep close-on-exec.
    const int done = source == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(source, target);
    if (done < 0) goto failed;
  }
  if ((plan.new_session ? ::setsid() : ::setpgid(0, 0)) < 0) goto failed;
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) goto failed;
  // The open-file limit this process was given, not the one it raised for
  // itself: programs that still use select() rely on descriptors below it.
  if (plan.open_files && ::setrlimit(RLIMIT_NOFILE, &*plan.open_files) != 0) goto failed;
  {
    // Default dispositions, then nothing blocked: whatever arrived since
    // the vfork acts on the child as on any program. Set through the system
    // call, as the C library's wrapper refuses the two signals it keeps for
    // itself, which a parent may leave ignored (make does).
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) {
        ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
      }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  ::execve(plan.program, plan.argv, plan.envp);
failed:
  const int err = errno;
  [[maybe_unused]] ssize_t n = ::write(plan.report, &err, sizeof err);
  ::_exit(127);
}

// Starts the child of plan: its pid, or the errno that kept it from
// starting. posix_spawn cannot set a resource limit, so this is its vfork
// path with that one step more: every signal is held in this thread across
// the vfork, so no handler of this process runs in the child while it
// shares this process's memory; the child sets its own dispositions and
// mask before exec.
Result<pid_t> SpawnChild(ChildPlan plan) {
  if (const std::optional<uint64_t> given = ChildOpenFileLimit()) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      limit.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(*given), limit.rlim_max);
      plan.open_files = limit;
    }
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  UniqueFd report_read(report[0]), report_write(report[1]);
  plan.report = report_write.get();
  sigset_t all, held;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &held);
  const pid_t pid = ::vfork();
  if (pid == 0) BecomeChild(plan);
  const int vfork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &held, nullptr);
  if (pid < 0) return Fail(SysError("vfork", plan.program, vfork_errno));
  report_write.reset();
  // Nothing to read once exec has closed the child's end.
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return pid;
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return Fail(SysError("start", plan.program, child_errno));
}

std::vector<char*> ArgumentVector(const std::string& program,
                                  const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

Result<UniqueFd> OpenNull(int flags) {
  UniqueFd fd(::open("/dev/null", flags | O_CLOEXEC));
  if (!fd) return Fail(SysError("open", "/dev/null", errno));
  return fd;
}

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

  PARVEL_ASSIGN_OR_RETURN(UniqueFd null_in, OpenNull(O_RDONLY));
  UniqueFd null_err;
  ChildPlan plan;
  plan.stdio[0] = null_in.get();
  plan.stdio[1] = capture_out ? out_pipe->second.get() : options.stdout_fd;
  if (merge) {
    plan.stdio[2] = out_pipe->second.get();
  } else if (err_pipe) {
    plan.stdio[2] = err_pipe->second.get();
  } else if (!options.inherit_stderr) {
    PARVEL_ASSIGN_OR_RETURN(null_err, OpenNull(O_WRONLY));
    plan.stdio[2] = null_err.get();
  }
  const std::vector<char*> argv = ArgumentVector(program, args);
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = options.env ? envp.data() : environ;
  PARVEL_ASSIGN_OR_RETURN(const pid_t pid, SpawnChild(plan));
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
  // Set once the group has been asked to end (SIGTERM): what the run then
  // fails with, whether the child ends within its grace or is killed.
  std::optional<Error> ending;
  bool cancel_seen = false;
  auto fail_killed = [&](Error why) -> Result<ProcessOutput> {
    KillAndReap(pid);
    return Fail(std::move(why));
  };
  // A polite request first; the grace's end brings SIGKILL regardless.
  auto ask_to_end = [&](Error why, Clock::duration grace) {
    const Clock::time_point kill_at = Clock::now() + grace;
    if (!ending) {
      ::kill(-pid, SIGTERM);
      ending = std::move(why);
      deadline = kill_at;
    } else {
      deadline = std::min(*deadline, kill_at);
    }
  };

  while (!exited) {
    pollfd fds[4];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, wake_i = -1;
    if (out) out_i = static_cast<int>(n), fds[n++] = {out.get(), POLLIN, 0};
    if (err) err_i = static_cast<int>(n), fds[n++] = {err.get(), POLLIN, 0};
    int pid_i = static_cast<int>(n);
    fds[n++] = {pidfd.get(), POLLIN, 0};
    // Once seen, the context's end stays readable: not polled again.
    if (!cancel_seen) wake_i = static_cast<int>(n), fds[n++] = {wake->first.get(), POLLIN, 0};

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
      if (ending) return fail_killed(*std::move(ending));
      if (options.term_grace <= Clock::duration::zero()) {
        return fail_killed(Wrap(ErrProcessTimeout, program));
      }
      ask_to_end(Wrap(ErrProcessTimeout, program), options.term_grace);
      continue;
    }
    if (wake_i >= 0 && fds[wake_i].revents != 0) {
      cancel_seen = true;
      Error why = Wrap(ctx.Err() ? ErrCanceled : ctx.Err().error(), program);
      if (options.cancel_grace <= Clock::duration::zero()) return fail_killed(std::move(why));
      ask_to_end(std::move(why), options.cancel_grace);
      continue;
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
  if (ending) return fail_killed(*std::move(ending));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(SysError("wait", program, errno));
  }
  if (overflow) return Fail(Wrap(ErrProcessOutputTooLarge, program));
  if (WIFSIGNALED(status)) {
    return Fail(WrapText(ErrProcessSignaled,
                         fmt::format("{}: killed by signal {}", program, WTERMSIG(status)),
                         fmt::format("{}{}", kSignalCodePrefix, WTERMSIG(status))));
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

std::optional<int> TermSignal(const Error& err) {
  return CodeNumber(err, ErrProcessSignaled, kSignalCodePrefix);
}

Result<pid_t> SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                            bool null_stdio) {
  UniqueFd null_in, null_out;
  ChildPlan plan;
  if (null_stdio) {
    PARVEL_ASSIGN_OR_RETURN(null_in, OpenNull(O_RDONLY));
    PARVEL_ASSIGN_OR_RETURN(null_out, OpenNull(O_WRONLY));
    plan.stdio[0] = null_in.get();
    plan.stdio[1] = plan.stdio[2] = null_out.get();
  }
  plan.new_session = true;
  plan.dir = "/";
  const std::vector<char*> argv = ArgumentVector(program, args);
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = environ;
  return SpawnChild(plan);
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
