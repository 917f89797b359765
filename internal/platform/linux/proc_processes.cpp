#include "internal/platform/linux/proc_processes.h"

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/unique_fd.h"

namespace parvel::platform::linux_os {
namespace {

std::optional<uint64_t> ParseU64(std::string_view s) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Read once: the kernel derives btime from the clock, and a second read can
// differ by a second, which would change every identity.
uint64_t BootTimeSeconds() {
  static const uint64_t btime = [] {
    std::ifstream stat("/proc/stat");
    std::string key;
    uint64_t value = 0;
    while (stat >> key) {
      if (key == "btime" && (stat >> value)) return value;
      stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return uint64_t{0};
  }();
  return btime;
}

struct StartInfo {
  uid_t euid;
  gid_t egid;
  uint64_t identity;
};

// The effective id of a "Uid:" or "Gid:" line of /proc/<pid>/status (real,
// effective, saved, file-system).
std::optional<uint64_t> EffectiveID(const std::string& line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  std::istringstream ids(line.substr(key.size()));
  uint64_t real = 0, effective = 0;
  if (!(ids >> real >> effective)) return std::nullopt;
  return effective;
}

std::optional<StartInfo> ReadStartInfo(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  // Read as errors as values: a process that ends while it is read fails
  // the read (ESRCH), which a stream iterator would throw.
  auto read = base::ReadFileNoFollow(fmt::format("/proc/{}/stat", pid), 4096);
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  // Fields after the command: state is field 3, starttime field 22.
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  auto ticks = ParseU64(field);
  long hz = ::sysconf(_SC_CLK_TCK);
  uint64_t boot = BootTimeSeconds();
  if (!ticks || hz <= 0 || boot == 0) return std::nullopt;

  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  std::optional<uint64_t> euid, egid;
  while ((!euid || !egid) && std::getline(status, line)) {
    if (auto id = EffectiveID(line, "Uid:")) euid = id;
    if (auto id = EffectiveID(line, "Gid:")) egid = id;
  }
  if (!euid || !egid) return std::nullopt;
  uint64_t identity = boot * 1000000 + *ticks * 1000000 / static_cast<uint64_t>(hz);
  return StartInfo{static_cast<uid_t>(*euid), static_cast<gid_t>(*egid), identity};
}

// The target of /proc/<pid>/exe, or empty when it cannot be read (a
// zombie, another user's process).
std::string Executable(int64_t pid) {
  char target[PATH_MAX];
  ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return {};
  return std::string(target, static_cast<size_t>(n));
}

bool PidfdReportsExit(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

class ProcHeldProcess final : public HeldProcess {
 public:
  ProcHeldProcess(int64_t pid, base::UniqueFd pidfd, gid_t gid, ProcessRecord record)
      : pid_(pid), pidfd_(std::move(pidfd)), gid_(gid), record_(std::move(record)) {}

  int64_t Pid() const override { return pid_; }
  const ProcessRecord& Record() const override { return record_; }
  bool Exited() override { return PidfdReportsExit(pidfd_.get()); }
  base::Status Signal(int sig) override {
    // A zombie still takes signals; it has ended all the same.
    if (Exited()) return base::Fail(ErrProcessGone);
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0) return base::Ok();
    if (errno == ESRCH) return base::Fail(ErrProcessGone);
    return base::Fail(base::SysError("pidfd_send_signal", errno));
  }
  IpcPeer Peer() const override {
    return {static_cast<pid_t>(pid_), record_.uid, gid_, pidfd_.get()};
  }

 private:
  const int64_t pid_;
  const base::UniqueFd pidfd_;
  const gid_t gid_;
  const ProcessRecord record_;
};

}  // namespace

uint64_t ProcProcesses::Identity(int64_t pid, std::string_view executable) {
  auto info = ReadStartInfo(pid);
  if (!info || info->euid != ::geteuid() || info->identity == 0) return 0;
  const std::string running = Executable(pid);
  if (running.empty() || running != executable) return 0;
  // The record read after the path must still be the same process.
  auto again = ReadStartInfo(pid);
  if (!again || again->euid != info->euid || again->identity != info->identity) return 0;
  return info->identity;
}

bool ProcProcesses::Alive(int64_t pid, uint64_t identity) {
  if (identity == 0) return false;
  auto info = ReadStartInfo(pid);
  return info && info->euid == ::geteuid() && info->identity == identity;
}

base::Result<std::vector<int64_t>> ProcProcesses::List() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return base::Fail(base::SysError("opendir", "/proc", errno));
  std::vector<int64_t> pids;
  errno = 0;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    if (auto pid = ParseU64(name); pid && *pid > 0 && *pid <= INT_MAX) {
      pids.push_back(static_cast<int64_t>(*pid));
    }
  }
  const int err = errno;
  ::closedir(proc);
  if (err != 0) return base::Fail(base::SysError("readdir", "/proc", err));
  return pids;
}

base::Result<std::unique_ptr<HeldProcess>> ProcProcesses::Hold(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return base::Fail(ErrProcessGone);
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    if (errno == ESRCH) return base::Fail(ErrProcessGone);
    return base::Fail(base::SysError("pidfd_open", errno));
  }
  auto info = ReadStartInfo(pid);
  std::string executable = Executable(pid);
  // Read while the process still runs: the pid cannot have passed to
  // another process in between.
  if (PidfdReportsExit(pidfd.get())) return base::Fail(ErrProcessGone);
  if (!info) return base::Fail(base::Error(fmt::format("process {} unreadable", pid)));
  return std::make_unique<ProcHeldProcess>(
      pid, std::move(pidfd), info->egid,
      ProcessRecord{info->euid, info->identity, std::move(executable)});
}

std::optional<ProcessRecord> ProcProcesses::Read(int64_t pid) {
  auto info = ReadStartInfo(pid);
  if (!info) return std::nullopt;
  return ProcessRecord{info->euid, info->identity, {}};
}

}  // namespace parvel::platform::linux_os
