/*
 * Tracks a unit's processes without cgroups by reading /proc. ReadStat parses a process's state,
 * parent and start time. GroupProcesses follows each process's parent chain up to the supervisor,
 * and stops at leaders that RecordGroupLeader appended to a file shared through
 * FakeSystemdStateDir. SignalGroup, AwaitGroupEnd and KillGroup act on the group below the calling
 * process and reap ended children with waitpid, so that process must be the tree's subreaper.
 */
#include "tests/fakes/systemd_groups.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "internal/base/files.h"

namespace parvel::fakes {
namespace {

// Fields 3 (state), 4 (parent pid) and 22 (start time) of /proc/<pid>/stat.
struct Stat {
  char state = 0;
  pid_t ppid = 0;
  uint64_t start = 0;
};

std::optional<Stat> ReadStat(pid_t pid) {
  // A process that ends while it is read fails the read (ESRCH), which a
  // stream iterator would throw.
  auto read = base::ReadFileNoFollow(fmt::format("/proc/{}/stat", pid), 4096);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  // The name may hold anything, spaces and parentheses too: fields follow
  // the last ")".
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  Stat stat;
  std::string field;
  // State and parent pid are fields 3 and 4, the first two after ")".
  fields >> stat.state >> stat.ppid;
  // Fields 5 to 21, then the start time (field 22).
  for (int i = 5; i <= 21 && fields >> field; ++i) {
  }
  // A short or malformed line gives nullopt rather than a start time of 0.
  if (!(fields >> stat.start)) return std::nullopt;
  return stat;
}

std::string LeadersPath() { return FakeSystemdStateDir() + "/group-leaders"; }

// The recorded leaders: pid and start time.
std::set<std::pair<pid_t, uint64_t>> Leaders() {
  std::set<std::pair<pid_t, uint64_t>> leaders;
  std::ifstream in(LeadersPath());
  pid_t pid = 0;
  uint64_t start = 0;
  while (in >> pid >> start) leaders.emplace(pid, start);
  return leaders;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::string FakeSystemdStateDir() {
  std::string dir = Env("PARVEL_FAKE_SYSTEMD_STATE");
  if (!dir.empty()) return dir;
  std::string state = Env("XDG_STATE_HOME");
  // A value that is not absolute, unset included, is ignored, and $HOME/.local/state is used
  // instead.
  if (!state.starts_with('/')) state = Env("HOME") + "/.local/state";
  return state + "/fake-systemd";
}

bool RecordGroupLeader(pid_t pid) {
  auto stat = ReadStat(pid);
  if (!stat) return false;
  std::error_code ec;
  // A failure here is ignored; the open below then fails and reports false.
  std::filesystem::create_directories(FakeSystemdStateDir(), ec);
  // One short append: lines of concurrent writers never mix.
  const std::string line = fmt::format("{} {}\n", pid, stat->start);
  const int fd = ::open(LeadersPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as failure.
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return written;
}

std::vector<pid_t> GroupProcesses(pid_t supervisor) {
  std::map<pid_t, Stat> all;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      // Only names made wholly of digits are pids; entries such as "self" are skipped.
      if (end == entry->d_name || *end != '\0') continue;
      if (auto stat = ReadStat(static_cast<pid_t>(pid))) all.emplace(pid, *stat);
    }
    ::closedir(proc);
  }
  const auto leaders = Leaders();
  std::vector<pid_t> group;
  for (const auto& [pid, stat] : all) {
    // The supervisor itself and zombies are never members.
    if (pid == supervisor || stat.state == 'Z') continue;
    // Up the tree to the supervisor, unless a leader is met on the way.
    bool member = false;
    std::set<pid_t> seen;
    // The walk stops at pid 1 or below, and "seen" ends it should parents form a loop while /proc
    // changes under the scan.
    for (pid_t at = pid; at > 1 && seen.insert(at).second;) {
      auto it = all.find(at);
      // An ancestor that has vanished, or a recorded leader (the process itself included, matched
      // with its start time), leaves the process out. With supervisor 100 and the chain 300 → 200
      // → 100, both 300 and 200 are members, unless 200 is a leader, in which case neither is.
      if (it == all.end() || leaders.contains({at, it->second.start})) break;
      if (it->second.ppid == supervisor) {
        member = true;
        break;
      }
      at = it->second.ppid;
    }
    if (member) group.push_back(pid);
  }
  return group;
}

namespace {

void Reap() {
  // Reaps every ended child without blocking and discards the statuses.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

size_t SignalGroup(int sig, pid_t except) {
  size_t signalled = 0;
  for (pid_t pid : GroupProcesses(::getpid())) {
    // Only signals that were delivered are counted.
    if (pid != except && ::kill(pid, sig) == 0) ++signalled;
  }
  return signalled;
}

void AwaitGroupEnd(std::chrono::steady_clock::time_point kill_at,
                   const std::function<void(const std::string&)>& log) {
  const pid_t self = ::getpid();
  Reap();
  // Polls every 20 ms, reaping between checks, until the group is empty or kill_at passes.
  for (std::vector<pid_t> left; !(left = GroupProcesses(self)).empty();) {
    if (std::chrono::steady_clock::now() >= kill_at) {
      log(fmt::format("sending SIGKILL to {} process(es) still left after the stop timeout",
                      left.size()));
      // SIGKILL is sent once, to the processes left at that moment; the loop below waits for them.
      for (pid_t pid : left) ::kill(pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Reap();
  }
  // Killed processes end at once; bounded all the same.
  for (int i = 0; i < 250 && !GroupProcesses(self).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Reap();
  }
  Reap();
}

void KillGroup(std::chrono::milliseconds stop_timeout,
               const std::function<void(const std::string&)>& log) {
  // Reaps first, so children that have already ended are gone before the group is listed.
  Reap();
  const std::vector<pid_t> left = GroupProcesses(::getpid());
  // An empty group returns at once, with nothing logged.
  if (left.empty()) return;
  log(fmt::format("sending SIGTERM to {} process(es) left in the unit", left.size()));
  for (pid_t pid : left) ::kill(pid, SIGTERM);
  AwaitGroupEnd(std::chrono::steady_clock::now() + stop_timeout, log);
}

}  // namespace parvel::fakes
