// Retirement of the earlier product's two per-user launch agents.
//
// At every start, before anything else is built, RetireLegacyDaemon makes
// sure that neither legacy agent is loaded or will be loaded again: it
// disables and unloads each one, but only after proving that the launch
// item, its executable and its running process really are the legacy
// product's own. Anything it cannot prove ends in
// ErrLegacyServiceConflict; anything it cannot stop in
// ErrLegacyServiceStopFailed. Both carry their start-up code as their code;
// a failure that came from a call (the manager's tool, a file) also wraps
// that call's error, so that a caller still sees a call cut short by its
// context or a tool ended by a signal. Stateless; every start repeats the
// checks.
#ifndef PARVEL_INTERNAL_PLATFORM_LEGACY_RETIREMENT_H_
#define PARVEL_INTERNAL_PLATFORM_LEGACY_RETIREMENT_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/job_control.h"
#include "internal/platform/legacy_code_check.h"
#include "internal/platform/processes.h"

namespace parvel::platform {

inline const base::Error ErrLegacyServiceConflict("legacy_service_conflict",
                                                  "legacy_service_conflict");
inline const base::Error ErrLegacyServiceStopFailed("legacy_service_stop_failed",
                                                    "legacy_service_stop_failed");

struct LegacyManifest {
  std::string label;
  std::string executable;
  bool operator==(const LegacyManifest&) const = default;
};

// In the order in which they are retired.
inline const LegacyManifest kLegacyDesktopManifest{
    "com.parvel.desktop", "/Applications/parvel-daemon-ui.app/Contents/MacOS/parvel-daemon-ui"};
inline const LegacyManifest kLegacyDaemonManifest{"com.parvel.daemon",
                                                  "/usr/local/bin/parvel-daemon"};

// One retirement run for one manifest.
struct LegacyServiceMigration {
  LegacyManifest manifest;  // an empty label means kLegacyDaemonManifest
  std::vector<std::string> paths;  // item files; empty: the manager's places
  // Check of the executable on disk; absent: safe path and code check.
  std::function<bool(const base::Context&)> verify_executable;
  std::string home;
  uid_t uid = 0;
  JobControl* jobs = nullptr;
  LegacyCodeCheck* code = nullptr;
  // The verified identity of pid, else 0.
  std::function<uint64_t(int64_t pid)> verify_process;
  // Whether that very process still runs.
  std::function<bool(int64_t pid, uint64_t identity)> alive;
  // One poll pause of 100 ms; the context's error when it ends first.
  std::function<base::Status(const base::Context&)> sleep;
  // The safe-path check (SafeLegacyPath unless a test replaces it).
  std::function<bool(const std::string& path, uid_t uid)> safe_path;
};

// Retires the desktop agent, then the daemon; the first error ends the run.
base::Status RetireLegacyDaemon(const base::Context& ctx, JobControl& jobs,
                                Processes& processes, LegacyCodeCheck& code);

// One run (exposed for tests).
base::Status RetireLegacyService(const base::Context& ctx, const LegacyServiceMigration& run);

// The verified identity of pid as the manifest's executable: the process
// runs as the user from that file, its code passes the check, and its
// identity is the same after the check.
uint64_t LegacyProcessIdentity(Processes& processes, LegacyCodeCheck& code, int64_t pid,
                               const std::string& executable);

// Whether an item definition is the legacy product's own for manifest.
bool ValidLegacyItemFor(const LaunchItemDefinition& item, const LegacyManifest& manifest);

// path and every parent up to, not including, "/" (or the boundary folder):
// present, not a link, owned by root or uid, not group- or world-writable
// ("/Applications" may be group-writable when root's); path a regular file.
bool SafeLegacyPath(const std::string& path, uid_t uid, const std::string& boundary = "/");

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_LEGACY_RETIREMENT_H_
