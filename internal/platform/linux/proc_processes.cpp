#include "internal/platform/linux/proc_processes.h"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>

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
  uint64_t identity;
};

std::optional<StartInfo> ReadStartInfo(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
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
  std::optional<uid_t> euid;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream ids(line.substr(4));
    uint64_t real = 0, effective = 0;
    if (ids >> real >> effective) euid = static_cast<uid_t>(effective);
    break;
  }
  if (!euid) return std::nullopt;
  uint64_t identity = boot * 1000000 + *ticks * 1000000 / static_cast<uint64_t>(hz);
  return StartInfo{*euid, identity};
}

}  // namespace

uint64_t ProcProcesses::Identity(int64_t pid, std::string_view executable) {
  auto info = ReadStartInfo(pid);
  if (!info || info->euid != ::geteuid() || info->identity == 0) return 0;
  char target[PATH_MAX];
  ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return 0;
  if (std::string_view(target, static_cast<size_t>(n)) != executable) return 0;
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

}  // namespace parvel::platform::linux_os
