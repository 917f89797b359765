/*
 * Retires a legacy launch agent only after proving its item files, executable and running process
 * are the earlier product's. RetireLegacyService checks items, prints the job and verifies its
 * process or else its executable. It then disables the job, reprints it to confirm nothing
 * changed, boots it out and polls until the process ends. It finishes by requiring the job to be
 * absent and disabled. Unproven states give ErrLegacyServiceConflict and unstoppable ones
 * ErrLegacyServiceStopFailed. RetireLegacyDaemon wires the real dependencies and runs the desktop
 * manifest before the daemon's.
 */
#include "internal/platform/legacy_retirement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/files.h"

namespace parvel::platform {
namespace {

using namespace std::chrono_literals;

// With the 100 ms pauses from RetireLegacyDaemon, this waits about five seconds for the process to
// exit.
constexpr int kMaxPauses = 50;

// The kind of failure, and the failed call's own error when there is one:
// a call that a stop cut short must still show as such to the caller.
base::Status Conflict() { return base::Fail(ErrLegacyServiceConflict); }
base::Status Conflict(const base::Error& cause) {
  return base::Fail(base::WrapKind(ErrLegacyServiceConflict, cause));
}
base::Status StopFailed() { return base::Fail(ErrLegacyServiceStopFailed); }
base::Status StopFailed(const base::Error& cause) {
  return base::Fail(base::WrapKind(ErrLegacyServiceStopFailed, cause));
}

bool IsAbsent(const base::Error& err) { return base::Is(err, ErrJobAbsent); }

}  // namespace

bool ValidLegacyItemFor(const LaunchItemDefinition& item, const LegacyManifest& manifest) {
  if (item.label != manifest.label) return false;
  // An empty program is allowed, leaving the executable to come from the arguments.
  if (!item.program.empty() && item.program != manifest.executable) return false;
  // Two forms pass: program equal to the executable with no arguments, or the executable as the
  // sole argument.
  if (item.program == manifest.executable && item.program_arguments.empty()) return true;
  return item.program_arguments.size() == 1 &&
         item.program_arguments[0] == manifest.executable;
}

bool SafeLegacyPath(const std::string& path, uid_t uid, const std::string& boundary) {
  // A relative path climbs to "." instead of "/"; the walk stops at that point or the boundary,
  // and neither is checked.
  std::string stop_at = path.starts_with('/') ? "/" : ".";
  std::string current = base::CleanPath(path);
  std::string clean_boundary = base::CleanPath(boundary);
  bool first = true;
  while (current != stop_at && current != clean_boundary) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != uid) return false;
    // Only the starting path must be a regular file; parents are checked for links, owner and
    // write bits.
    if (first && !S_ISREG(st.st_mode)) return false;
    // A root-owned /Applications may be group-writable; every other entry may be writable only by
    // its owner.
    bool root_applications = current == "/Applications" && S_ISDIR(st.st_mode) && st.st_uid == 0;
    mode_t forbidden = root_applications ? S_IWOTH : (S_IWGRP | S_IWOTH);
    if ((st.st_mode & forbidden) != 0) return false;
    first = false;
    std::string parent = base::ParentDir(current);
    if (parent == current) break;
    current = parent;
  }
  return true;
}

uint64_t LegacyProcessIdentity(Processes& processes, LegacyCodeCheck& code, int64_t pid,
                               const std::string& executable) {
  if (executable != kLegacyDesktopManifest.executable &&
      executable != kLegacyDaemonManifest.executable) {
    return 0;
  }
  uint64_t identity = processes.Identity(pid, executable);
  if (identity == 0 || !code.VerifyRunning(pid)) return 0;
  // The process checked must be the one identified, not a successor.
  return processes.Identity(pid, executable) == identity ? identity : 0;
}

base::Status RetireLegacyService(const base::Context& ctx, const LegacyServiceMigration& run) {
  const LegacyManifest manifest =
      run.manifest.label.empty() ? kLegacyDaemonManifest : run.manifest;
  if (manifest != kLegacyDesktopManifest && manifest != kLegacyDaemonManifest) return Conflict();
  if (run.jobs == nullptr) return Conflict();
  JobControl& jobs = *run.jobs;
  auto safe_path = run.safe_path ? run.safe_path : [](const std::string& p, uid_t uid) {
    return SafeLegacyPath(p, uid);
  };

  // Launch item files.
  std::vector<std::string> paths =
      run.paths.empty() ? jobs.ItemPaths(run.home, manifest.label) : run.paths;
  bool item_found = false;
  for (const std::string& path : paths) {
    auto exists = base::Exists(path);
    if (!exists) return Conflict(exists.error());
    if (!*exists) continue;
    // An item is read only after its path passes the safe-path check, and any existing item that
    // fails ends the run.
    if (!safe_path(path, run.uid)) return Conflict();
    auto item = jobs.ReadItem(ctx, path);
    if (!item) return Conflict(item.error());
    if (!ValidLegacyItemFor(*item, manifest)) return Conflict();
    item_found = true;
  }

  // Is it loaded, and is its process the legacy one?
  bool loaded = false;
  int64_t pid = 0;
  uint64_t identity = 0;
  auto printed = jobs.Print(ctx, manifest.label);
  if (printed) {
    loaded = true;
    // A loaded job running another program, or with a negative pid, is not the legacy job.
    if (printed->program != manifest.executable || printed->pid < 0) return Conflict();
    pid = printed->pid;
    if (pid > 0) {
      // Without verify_process a running job can never be proven, so it is a conflict.
      identity = run.verify_process ? run.verify_process(pid) : 0;
      if (identity == 0) return Conflict();
    }
  } else if (base::Is(printed.error(), ErrJobDescriptionInvalid)) {
    return Conflict(printed.error());
  } else if (!IsAbsent(printed.error())) {
    return StopFailed(printed.error());
  } else if (!item_found) {
    return base::Ok();  // never installed
  }

  if (!loaded) {
    auto disabled = jobs.Disabled(ctx, manifest.label);
    // A failed Disabled query falls through to the full retirement rather than ending the run.
    if (disabled && *disabled) return base::Ok();  // already retired
  }

  // With no verified running process, the executable on disk must be proven instead.
  if (identity == 0) {
    if (run.verify_executable) {
      if (!run.verify_executable(ctx)) return Conflict();
    } else if (!safe_path(manifest.executable, run.uid) || run.code == nullptr ||
               !run.code->VerifyFile(ctx, manifest.executable)) {
      return Conflict();
    }
  }

  if (auto st = jobs.Disable(ctx, manifest.label); !st) return StopFailed(st.error());

  if (loaded) {
    auto again = jobs.Print(ctx, manifest.label);
    if (again) {
      // After Disable the job must show the same program and pid, and its process the same
      // identity, so a successor is never booted out.
      if (again->program != manifest.executable || again->pid != pid) return Conflict();
      if (pid > 0 && (!run.verify_process || run.verify_process(pid) != identity)) {
        return Conflict();
      }
      // Absent at Bootout counts as success.
      if (auto st = jobs.Bootout(ctx, manifest.label); !st && !IsAbsent(st.error())) {
        return StopFailed(st.error());
      }
    } else if (base::Is(again.error(), ErrJobDescriptionInvalid)) {
      return Conflict(again.error());
    } else if (!IsAbsent(again.error())) {
      return StopFailed(again.error());
    }
  }

  auto still_running = [&] { return pid > 0 && run.alive && run.alive(pid, identity); };
  for (int pauses = 0; pauses < kMaxPauses && still_running(); ++pauses) {
    // Each pass pauses once; with no sleep function the wait cannot happen, so the run fails.
    if (!run.sleep) return StopFailed();
    if (auto slept = run.sleep(ctx); !slept) return StopFailed(slept.error());
  }
  if (still_running()) return StopFailed();

  auto final_print = jobs.Print(ctx, manifest.label);
  if (final_print) return StopFailed();
  if (!IsAbsent(final_print.error())) return StopFailed(final_print.error());
  auto disabled = jobs.Disabled(ctx, manifest.label);
  if (!disabled) return StopFailed(disabled.error());
  // Success needs the job to be both unloaded and disabled.
  if (!*disabled) return StopFailed();
  return base::Ok();
}

base::Status RetireLegacyDaemon(const base::Context& ctx, JobControl& jobs,
                                Processes& processes, LegacyCodeCheck& code) {
  const char* home = std::getenv("HOME");
  // Without HOME the manager's item paths cannot be found, so the run is a conflict.
  if (home == nullptr || home[0] == '\0') return Conflict();
  for (const LegacyManifest* manifest : {&kLegacyDesktopManifest, &kLegacyDaemonManifest}) {
    LegacyServiceMigration run;
    run.manifest = *manifest;
    run.home = home;
    run.uid = ::geteuid();
    run.jobs = &jobs;
    run.code = &code;
    // Each manifest's process check is bound to its own executable path.
    run.verify_process = [&processes, &code, exe = manifest->executable](int64_t pid) {
      return LegacyProcessIdentity(processes, code, pid, exe);
    };
    run.alive = [&processes](int64_t pid, uint64_t identity) {
      return processes.Alive(pid, identity);
    };
    run.sleep = [](const base::Context& c) { return c.Sleep(100ms); };
    PARVEL_RETURN_IF_ERROR(RetireLegacyService(ctx, run));
  }
  return base::Ok();
}

}  // namespace parvel::platform
