/*
 * Spawns the worker with its standard output on a non-blocking pipe and follows it from a thread
 * of its own. That thread polls three descriptors: a pidfd that turns readable when the process
 * ends, an eventfd the destructor writes to, and the pipe. Pipe chunks and the end are posted to
 * the executor. There a shared State, reached only through weak pointers, feeds the HandoffReader
 * and runs the callbacks, so tasks still queued after the run is destroyed find no State and do
 * nothing. The same thread enforces the run limit by signalling the worker's process group.
 */
#include "app/shell/resume/resume_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace parvel::app::shell {
namespace {

// Calls pidfd_open through syscall and returns -1 with errno set on failure, which Start reports
// as an error.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

// Shared by the run and the tasks it posts; ended makes on_end run at most once and lets Ended
// report the end.
struct ResumeWorkerRun::State {
  updates::HandoffReader reader;
  Callbacks callbacks;
  bool ended = false;
};

base::Result<std::unique_ptr<ResumeWorkerRun>> ResumeWorkerRun::Start(
    Executor& executor, const std::string& executable, const std::vector<std::string>& arguments,
    Callbacks callbacks, Limits limits) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::SysError("pipe", "", errno));
  // Both ends are wrapped at once, so every early return below closes them.
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  // Never blocks the reading thread, whatever the worker does.
  if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) {
    return base::Fail(base::SysError("fcntl", "", errno));
  }
  // The destructor writes this eventfd so that a poll blocked in Run returns at once.
  base::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return base::Fail(base::SysError("eventfd", "", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stdin becomes /dev/null and stdout the pipe's write end; dup2 clears close-on-exec only on
  // descriptor 1, so the pipe reaches the worker just as its standard output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: the worker is not ended with the tray's
  // terminal or process group.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // An empty mask and default dispositions for every signal, so signals the tray blocks or ignores
  // stay unblocked and default in the worker, and SIGTERM can end it.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<std::string> args;
  args.push_back(executable);
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings in args, so args has to outlive the posix_spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error code instead of setting errno, hence rc.
  if (rc != 0) return base::Fail(base::SysError("spawn", executable, rc));
  // Only the worker writes: its end of the pipe closes with it.
  write_end.reset();
  // Nothing reaps the worker before Run's waitpid, so its pid cannot be reused yet and the pidfd
  // names it even if it has already exited.
  base::UniqueFd process(PidfdOpen(pid));
  if (!process) {
    // Cannot follow it: it runs on unbounded, as it would after a quit.
    return base::Fail(base::SysError("pidfd_open", executable, errno));
  }
  auto state = std::make_shared<State>();
  state->callbacks = std::move(callbacks);
  return std::unique_ptr<ResumeWorkerRun>(new ResumeWorkerRun(executor, std::move(state), pid,
                                                              std::move(read_end),
                                                              std::move(process), std::move(wake),
                                                              limits));
}

ResumeWorkerRun::ResumeWorkerRun(Executor& executor, std::shared_ptr<State> state, int64_t pid,
                                 base::UniqueFd read_end, base::UniqueFd process,
                                 base::UniqueFd wake, Limits limits)
    : executor_(executor),
      state_(std::move(state)),
      pid_(pid),
      read_end_(std::move(read_end)),
      process_(std::move(process)),
      wake_(std::move(wake)),
      limits_(limits),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

// Stops the reader, asks the thread to stop, and wakes a blocked poll through the eventfd before
// joining; the worker itself gets no signal.
ResumeWorkerRun::~ResumeWorkerRun() {
  state_->reader.Stop();
  thread_.request_stop();
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));
  thread_.join();
}

bool ResumeWorkerRun::Ended() const { return state_->ended; }

// Reads until EAGAIN (true: the pipe is still open) or until end of file or an error (false). Each
// chunk is posted as its own task, in order, so the reader can join a line split over several
// reads.
bool ResumeWorkerRun::Drain() {
  char buffer[512];
  std::weak_ptr<State> weak = state_;
  for (;;) {
    const ssize_t n = ::read(read_end_.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    executor_.PostFromAnyThread([weak, chunk = std::string(buffer, static_cast<size_t>(n))] {
      auto state = weak.lock();
      if (!state) return;
      // on_ignored fires only when this chunk turned the reader from listening to not listening
      // without a hand-off.
      const bool listening = state->reader.Listening();
      if (state->reader.Take(chunk)) {
        if (state->callbacks.on_handoff) state->callbacks.on_handoff();
      } else if (listening && !state->reader.Listening() && state->callbacks.on_ignored) {
        state->callbacks.on_ignored();
      }
    });
  }
}

void ResumeWorkerRun::Run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  Clock::time_point deadline = started + limits_.run;
  bool terminated = false;
  bool killed = false;
  bool pipe_open = true;
  while (!stop.stop_requested()) {
    pollfd fds[3] = {{process_.get(), POLLIN, 0},
                     {wake_.get(), POLLIN, 0},
                     {pipe_open ? read_end_.get() : -1, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Once SIGKILL is sent, poll waits without a timeout for the end. Before that, the timeout is
    // what remains of the deadline, clamped at 0 so that a passed deadline polls without waiting.
    const int timeout = killed ? -1 : static_cast<int>(std::max<int64_t>(0, left.count()));
    const int ready = ::poll(fds, 3, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    // Quitting: the worker is left alone, unsignalled and unwaited.
    if ((fds[1].revents & POLLIN) != 0) return;
    // At end of file poll reports POLLHUP rather than POLLIN, so any event leads to a Drain, which
    // then reports the close.
    if (pipe_open && fds[2].revents != 0) pipe_open = Drain();
    if ((fds[0].revents & POLLIN) != 0) {
      // What it wrote before it ended still counts.
      if (pipe_open) Drain();
      int status = 0;
      int32_t result = -1;
      // WNOHANG is enough because the pidfd already said the process ended; a death by signal or a
      // failed wait leaves -1.
      if (::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == pid_ && WIFEXITED(status)) {
        result = WEXITSTATUS(status);
      }
      std::weak_ptr<State> weak = state_;
      executor_.PostFromAnyThread([weak, result] {
        auto state = weak.lock();
        if (!state || state->ended) return;
        state->ended = true;
        state->reader.Stop();
        if (state->callbacks.on_end) state->callbacks.on_end(result);
      });
      return;
    }
    // With the default limits: at 300 s SIGTERM is sent and the deadline moves to 305 s; at 305 s
    // SIGKILL follows, and after that poll only waits for the pidfd.
    if (ready == 0 && !killed && Clock::now() >= deadline) {
      // Its own session's leader: the group is the worker and its children.
      if (!terminated) {
        terminated = true;
        ::kill(-static_cast<pid_t>(pid_), SIGTERM);
        deadline = Clock::now() + limits_.grace;
      } else {
        killed = true;
        ::kill(-static_cast<pid_t>(pid_), SIGKILL);
      }
    }
  }
}

}  // namespace parvel::app::shell
