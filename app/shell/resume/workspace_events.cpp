#include "app/shell/resume/workspace_events.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace parvel::app::shell {
namespace {

// Entries added, removed or renamed: a change of the folder itself. A
// file's contents are not: the locks in these folders are opened for
// writing, so each release would report, and an idle tray's own look at
// the journal (under the state folder's lock) would wake it again at once.
constexpr uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// The folder itself went away, or its watch did: reported once, then the
// source ends.
constexpr uint32_t kEndingEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

}  // namespace

struct WorkspaceEventSource::State {
  bool cancelled = false;
  std::function<void()> on_change;
};

std::unique_ptr<WorkspaceEventSource> WorkspaceEventSource::Observe(
    Executor& executor, const std::string& folder, std::function<void()> on_change) {
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return nullptr;
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return nullptr;
  }
  base::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return nullptr;
  // The magic link of the descriptor resolves to the folder that was
  // checked, whatever happened to its path since.
  const std::string path = "/proc/self/fd/" + std::to_string(dir.get());
  if (::inotify_add_watch(inotify.get(), path.c_str(),
                          kEntryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    return nullptr;
  }
  // The watch holds the folder from here on; a descriptor kept open would
  // keep a deleted folder from ever reporting its deletion.
  dir.reset();
  base::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return nullptr;
  auto state = std::make_shared<State>();
  state->on_change = std::move(on_change);
  return std::unique_ptr<WorkspaceEventSource>(
      new WorkspaceEventSource(std::move(state), std::move(inotify), std::move(wake), executor));
}

WorkspaceEventSource::WorkspaceEventSource(std::shared_ptr<State> state, base::UniqueFd inotify,
                                           base::UniqueFd wake, Executor& executor)
    : state_(std::move(state)),
      inotify_(std::move(inotify)),
      wake_(std::move(wake)),
      executor_(executor),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

WorkspaceEventSource::~WorkspaceEventSource() { Cancel(); }

void WorkspaceEventSource::Cancel() {
  state_->cancelled = true;
  if (thread_.joinable()) {
    thread_.request_stop();
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
    thread_.join();
  }
}

bool WorkspaceEventSource::Cancelled() const { return state_->cancelled; }

void WorkspaceEventSource::Run(std::stop_token stop) {
  alignas(struct inotify_event) char buffer[4096];
  std::weak_ptr<State> weak = state_;
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    bool changed = false;
    bool ending = false;
    for (;;) {
      const ssize_t n = ::read(inotify_.get(), buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if ((event->mask & kEndingEvents) != 0) ending = true;
        changed = true;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
    if (!changed) continue;
    executor_.PostFromAnyThread([weak, ending] {
      auto state = weak.lock();
      if (!state || state->cancelled) return;
      if (ending) state->cancelled = true;
      // Copied: the callback may drop the source.
      auto on_change = state->on_change;
      on_change();
    });
    if (ending) return;
  }
}

}  // namespace parvel::app::shell
