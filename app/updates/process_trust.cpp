/*
 * Judges whether a running process is an exact signed build of the app at one bundle, and lists
 * this user's running trays. HoldTrusted is the common path: it holds the pid, then checks the
 * executable path, the bundle's own resolution and the held peer's signing against a requirement
 * pinned to one code hash. Callers ask Exited only after their last read, so a process that ended
 * meanwhile earns nothing.
 */
#include "app/updates/process_trust.h"

#include <unistd.h>

#include <algorithm>

#include "app/updates/background_update_worker.h"
#include "app/updates/build_identity.h"
#include "internal/base/files.h"
#include "internal/platform/linux/plist.h"
#include "update-transaction/workspace.h"

namespace parvel::app::updates {
namespace {

// The first argument the process was started with (after its program);
// empty when it has none or it cannot be read.
std::string FirstArgument(int64_t pid) {
  // The arguments are separated by NUL bytes: for "exe\0tray\0" end_of_program is 3, start 4 and
  // end 8, giving "tray"; without a closing NUL the rest of the text is taken.
  auto cmdline = base::ReadFileNoFollow("/proc/" + std::to_string(pid) + "/cmdline", 1 << 16);
  if (!cmdline) return {};
  const size_t end_of_program = cmdline->find('\0');
  if (end_of_program == std::string::npos) return {};
  const size_t start = end_of_program + 1;
  const size_t end = cmdline->find('\0', start);
  return cmdline->substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool InUpdateMode(int64_t pid) {
  const std::string first = FirstArgument(pid);
  for (std::string_view mode : kUpdateModeArguments) {
    if (first == mode) return true;
  }
  return false;
}

bool NamesTheApp(const std::string& bundle) {
  auto info = platform::linux_os::ReadPlist(base::JoinPath(bundle, "Contents/Info.plist"));
  return info && platform::linux_os::HasText(*info, "CFBundleIdentifier", kAppIdentifier);
}

// pid held while it runs exactly bundle's app executable, signed as the
// build of hash; nothing otherwise. The caller checks that it still runs
// after whatever it read.
std::unique_ptr<platform::HeldProcess> HoldTrusted(platform::Processes& processes,
                                                   platform::CodeSigning& signing, int64_t pid,
                                                   const std::string& bundle,
                                                   std::string_view hash) {
  // Pids 0 and 1 are refused before any handle is taken.
  if (pid < 2) return nullptr;
  auto held = processes.Hold(pid);
  if (!held) return nullptr;
  // A running image whose file was removed reads " (deleted)" and differs.
  if ((*held)->Record().executable != AppExecutableOf(bundle)) return nullptr;
  // A bundle named through a symbolic link fails here even when the executable path matched.
  if (!update_transaction::ResolvesToItself(bundle)) return nullptr;
  auto requirement = platform::CodeRequirement::Parse(TrustedBuildRequirement(hash));
  if (!requirement) return nullptr;
  auto info = signing.CheckPeer((*held)->Peer());
  // Signing is read through the held handle's peer, not looked up again by pid.
  if (!info || !requirement->IsSatisfiedBy(*info)) return nullptr;
  return std::move(*held);
}

}  // namespace

std::string TrustedBuildRequirement(std::string_view hash) {
  // Hash "ab12" yields the base requirement followed by: and cdhash H"ab12".
  return BuildRequirement(kAppIdentifier, true) + " and cdhash H\"" + std::string(hash) + "\"";
}

bool IsTrustedProcess(platform::Processes& processes, platform::CodeSigning& signing,
                      int64_t pid, const std::string& bundle, std::string_view hash) {
  auto held = HoldTrusted(processes, signing, pid, bundle, hash);
  return held && !held->Exited();
}

std::optional<std::string> TrustedEnvironment(platform::Processes& processes,
                                              platform::CodeSigning& signing, int64_t pid,
                                              const std::string& bundle, std::string_view hash) {
  auto held = HoldTrusted(processes, signing, pid, bundle, hash);
  if (!held) return std::nullopt;
  auto environment =
      base::ReadFileNoFollow("/proc/" + std::to_string(pid) + "/environ", kMaxEnvironmentBytes);
  // Read while it still ran: the pid was still this process's.
  if (!environment || held->Exited()) return std::nullopt;
  return std::move(*environment);
}

std::vector<int64_t> RunningTrays(platform::Processes& processes, const WorkerPlaces& places) {
  std::vector<int64_t> trays;
  auto pids = processes.List();
  if (!pids) return trays;
  const std::string executable = AppExecutableOf(places.installed);
  // Both are computed once for the listing; when the installed Info.plist does not name the app,
  // every pid is skipped and the list is empty.
  const bool names_app = NamesTheApp(places.installed);
  const int64_t self = ::getpid();
  for (int64_t pid : *pids) {
    if (pid == self || !names_app) continue;
    auto held = processes.Hold(pid);
    if (!held) continue;
    const platform::ProcessRecord& record = (*held)->Record();
    if (record.uid != ::geteuid() || record.executable != executable) continue;
    // Exited is asked last, so a process that ended during these reads is dropped.
    if (InUpdateMode(pid) || (*held)->Exited()) continue;
    trays.push_back(pid);
  }
  return trays;
}

}  // namespace parvel::app::updates
