// Which running processes the background updater trusts: a process running
// a verified build of the app from one exact bundle, and the menu-bar apps
// ("trays") of the installed app.
//
// A process is held by a handle of its own while it is judged, so a reused
// process id never lends its trust to another process. What the process
// holds in memory is not verified: the file it runs is.
#ifndef PARVEL_APP_UPDATES_PROCESS_TRUST_H_
#define PARVEL_APP_UPDATES_PROCESS_TRUST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/updates/worker_places.h"
#include "internal/platform/code_signing.h"
#include "internal/platform/processes.h"
#include "update-transaction/records.h"

namespace parvel::app::updates {

// The requirement that pins the app's exact build with code hash hash.
std::string TrustedBuildRequirement(std::string_view hash);

// Whether pid (2 or above) runs exactly bundle's app executable, bundle
// resolves to itself, and the running file is signed code of the app that
// meets TrustedBuildRequirement(hash), the process still running after.
bool IsTrustedProcess(platform::Processes& processes, platform::CodeSigning& signing,
                      int64_t pid, const std::string& bundle, std::string_view hash);

// The largest environment read from another process.
inline constexpr size_t kMaxEnvironmentBytes = update_transaction::kMaxTrayEnvironmentBytes;

// The environment block pid was started with (/proc/PID/environ, at most
// kMaxEnvironmentBytes), read while IsTrustedProcess holds for it; nothing
// when it does not, the environment cannot be read or is larger.
std::optional<std::string> TrustedEnvironment(platform::Processes& processes,
                                              platform::CodeSigning& signing, int64_t pid,
                                              const std::string& bundle, std::string_view hash);

// This user's running trays of the installed app, in the order the system
// lists them: processes other than the caller that have not ended and run
// exactly the installed app's executable (whose Info.plist names the app),
// not in one of the app's update modes. Nothing when the processes cannot
// be listed.
std::vector<int64_t> RunningTrays(platform::Processes& processes, const WorkerPlaces& places);

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_PROCESS_TRUST_H_
