#include "internal/platform/linux/proc_process_inspector.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>

#include "internal/base/unique_fd.h"

namespace parvel::platform::linux_os {
namespace {

using namespace std::chrono_literals;

constexpr auto kListingTimeout = 2s;
// The most of a command line or status file that is read: argv[0] and the
// "Uid:" line come first.
constexpr size_t kReadLimit = 16384;
constexpr std::string_view kDeletedMark = " (deleted)";

// Up to kReadLimit bytes of a file in a process's folder.
std::string ReadPrefix(int dir, const char* name) {
  base::UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return {};
  char buf[kReadLimit];
  size_t have = 0;
  while (have < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  return std::string(buf, have);
}

// The effective user of the process, from the "Uid:" line of its status
// (real, effective, saved, file-system).
std::optional<uid_t> EffectiveUser(int dir) {
  const std::string status = ReadPrefix(dir, "status");
  size_t at = status.starts_with("Uid:") ? 0 : status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  at = status.find(':', at) + 1;
  const size_t end = std::min(status.find('\n', at), status.size());
  std::string_view fields(status.data() + at, end - at);
  uid_t ids[2] = {0, 0};
  for (uid_t& id : ids) {
    const size_t start = fields.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    fields.remove_prefix(start);
    auto [ptr, ec] = std::from_chars(fields.data(), fields.data() + fields.size(), id);
    if (ec != std::errc()) return std::nullopt;
    fields.remove_prefix(static_cast<size_t>(ptr - fields.data()));
  }
  return ids[1];
}

std::string Executable(int dir) {
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(dir, "exe", target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return {};
  std::string exe(target, static_cast<size_t>(n));
  if (exe.ends_with(kDeletedMark)) exe.resize(exe.size() - kDeletedMark.size());
  return exe;
}

std::string FirstArgument(int dir) {
  std::string cmdline = ReadPrefix(dir, "cmdline");
  const size_t nul = cmdline.find('\0');
  // Without a terminator within the limit the first word may be cut.
  if (nul == std::string::npos) return {};
  cmdline.resize(nul);
  return cmdline;
}

std::vector<int> ProcessIDs() {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    int pid = 0;
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && ptr == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  ::closedir(proc);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// The first answer of pick for a process of uid, asked with the process's
// executable and argv[0], in process-id order; nullopt when no process
// gave one, or when the listing ended early.
std::optional<std::string> FirstOf(
    const base::Context& ctx, uid_t uid,
    const std::function<std::optional<std::string>(const std::string&, const std::string&)>& pick) {
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kListingTimeout);
  for (int pid : ProcessIDs()) {
    if (limited.Done()) break;
    base::UniqueFd dir(
        ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Gone since the listing, or not ours to look at.
    if (!dir || EffectiveUser(dir.get()) != uid) continue;
    if (auto answer = pick(Executable(dir.get()), FirstArgument(dir.get()))) {
      cancel();
      return answer;
    }
  }
  cancel();
  return std::nullopt;
}

}  // namespace

bool ProcProcessInspector::Running(const base::Context& ctx,
                                   const std::vector<std::string>& names) {
  const std::vector<std::string> wanted = RequestedProcessNames(names);
  if (wanted.empty()) return false;
  return FirstOf(ctx, uid_,
                 [&](const std::string& exe, const std::string& argv0) {
                   return CommandMatches(exe, wanted) || CommandMatches(argv0, wanted)
                              ? std::optional<std::string>("")
                              : std::nullopt;
                 })
      .has_value();
}

std::optional<std::string> ProcProcessInspector::RunningExecutable(
    const base::Context& ctx, const std::vector<std::string>& names) {
  const std::vector<std::string> wanted = RequestedProcessNames(names);
  if (wanted.empty()) return std::nullopt;
  return FirstOf(
      ctx, uid_,
      [&](const std::string& exe, const std::string& argv0) -> std::optional<std::string> {
        for (const std::string* command : {&exe, &argv0}) {
          if (command->starts_with('/') && CommandMatches(*command, wanted)) {
            return *command;
          }
        }
        return std::nullopt;
      });
}

}  // namespace parvel::platform::linux_os
