/*
 * Stops the current user's leftover service processes. These are installed copies at fixed helper
 * paths under the install parent, and trashed copies under the user's Trash files.
 * TerminateOrphanedService lists the processes and holds each one. It acts only on those with the
 * pass's uid, at a service path, whose peer's signature satisfies the service requirement. Each of
 * these gets SIGTERM and is polled until it exits or the shared deadline passes. The result is
 * true only when each matching process is gone; a failed or empty process list gives false.
 */
#include "app/service-client/orphans.h"

#include <re2/re2.h>
#include <signal.h>

#include <array>
#include <cstdlib>
#include <thread>
#include <utility>

#include "app/service-client/xpc_bridge.h"
#include "internal/base/files.h"

namespace parvel::app::service_client {
namespace {

constexpr std::string_view kHelpers =
    "/Contents/Helpers/ParvelService.app/Contents/MacOS/ParvelService";
constexpr std::string_view kLibraryHelpers =
    "/Contents/Library/Helpers/ParvelService.app/Contents/MacOS/ParvelService";

// The installed apps whose services are stopped, with where each keeps it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kInstalledServices = {{
    {"Parvel Desktop APP.app", kHelpers},
    {"Parvel Control.app", kHelpers},
    {"Parvel.app", kHelpers},
    {"Parvel.app", kLibraryHelpers},
}};

}  // namespace

bool IsServicePath(std::string_view path, std::string_view install_parent,
                   std::string_view trash_files) {
  // An installed service must equal install_parent plus app name plus helper path exactly. An
  // empty install_parent skips this check.
  if (!install_parent.empty()) {
    for (const auto& [app, rest] : kInstalledServices) {
      if (path == base::JoinPath(install_parent, app) + std::string(rest)) return true;
    }
  }
  if (trash_files.empty()) return false;
  // A trashed path must sit under the cleaned Trash directory and already equal its own CleanPath
  // form.
  const std::string prefix = base::CleanPath(trash_files) + "/";
  if (!path.starts_with(prefix) || base::CleanPath(path) != path) return false;
  const std::string_view rest = path.substr(prefix.size());
  // name is the first path component below Trash, the trashed app's folder.
  const std::string_view name = rest.substr(0, rest.find('/'));
  // Matches names such as "Parvel.app", "Parvel Control 2.app" or "Parvel.app-1234". The suffix
  // after .app needs at least four digits, so "Parvel.app-12" fails.
  static const RE2 kTrashedApp(
      R"(Parvel( Control| Desktop APP)?( [0-9]+| [0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{3})?\.app(-[0-9]{4,})?)");
  if (!RE2::FullMatch(name, kTrashedApp)) return false;
  const std::string_view tail = rest.substr(name.size());
  // A trashed Parvel Desktop APP counts only at the Helpers path, as in kInstalledServices, which
  // lists no Library/Helpers entry for it.
  return tail == kHelpers || (!name.starts_with("Parvel Desktop APP") && tail == kLibraryHelpers);
}

std::string UserTrashFiles() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // XDG_DATA_HOME is used only when it is absolute. Otherwise HOME's default is used, and with no
  // HOME the result is empty, so IsServicePath skips trashed copies.
  if (data != nullptr && data[0] == '/') return base::JoinPath(data, "Trash/files");
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return {};
  return base::JoinPath(home, ".local/share/Trash/files");
}

// Compares uid and start time, so a pid reused by another process is not taken for the recorded
// one. An unreadable pid counts as changed.
bool ParvelPeerIdentityUnchanged(platform::Processes& processes, int64_t pid,
                                 const platform::ProcessRecord& recorded) {
  const std::optional<platform::ProcessRecord> now = processes.Read(pid);
  return now && now->uid == recorded.uid && now->start_time == recorded.start_time;
}

bool TerminateOrphanedService(const OrphanTermination& pass) {
  using Clock = std::chrono::steady_clock;
  const auto now = pass.now ? pass.now : [] { return Clock::now(); };
  const auto sleep =
      pass.sleep ? pass.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (pass.processes == nullptr) return false;
  const auto pids = pass.processes->List();
  // A missing or empty list returns false, not true.
  if (!pids || pids->empty()) return false;
  // One deadline covers all the processes, so the ones reached late get less time to exit.
  const Clock::time_point deadline = now() + kOrphanDeadline;
  const auto requirement = platform::CodeRequirement::Parse(kServiceRequirement);

  bool all_gone = true;
  for (const int64_t pid : *pids) {
    // Non-positive pids and processes that cannot be held are skipped without affecting the
    // result.
    if (pid <= 0) continue;
    auto held = pass.processes->Hold(pid);
    if (!held) continue;
    platform::HeldProcess& process = **held;
    const platform::ProcessRecord& record = process.Record();
    // Other users' processes and other executables are skipped without affecting the result.
    if (record.uid != pass.uid ||
        !IsServicePath(record.executable, pass.install_parent, pass.trash_files)) {
      continue;
    }
    // Only a service of ours is stopped; one that cannot be shown to be
    // one is left running, and the pass cannot say that all are gone.
    auto signer =
        pass.code_signing != nullptr
            ? pass.code_signing->CheckPeer(process.Peer())
            : base::Result<platform::SigningInfo>(std::unexpected(platform::ErrCodeNotSigned));
    // With no code signing the peer counts as unsigned, so the process is left running and the
    // result becomes false.
    if (!requirement || !signer || !requirement->IsSatisfiedBy(*signer)) {
      all_gone = false;
      continue;
    }
    auto still_running = [&] {
      return !process.Exited() && ParvelPeerIdentityUnchanged(*pass.processes, pid, record);
    };
    // Gone already, on its own: what the pass wants.
    if (process.Exited()) continue;
    // A pid whose identity changed after it was held is not signalled, and it counts against the
    // result.
    if (!ParvelPeerIdentityUnchanged(*pass.processes, pid, record)) {
      all_gone = false;
      continue;
    }
    // A process that vanished before the signal counts as signalled.
    if (auto sent = process.Signal(SIGTERM);
        !sent && !base::Is(sent.error(), platform::ErrProcessGone)) {
      all_gone = false;
      continue;
    }
    while (still_running() && now() < deadline) sleep(kOrphanPoll);
    if (still_running()) all_gone = false;
  }
  return all_gone;
}

}  // namespace parvel::app::service_client
