// Termination of orphaned service processes: services of this user that
// still run from an installed or trashed copy of the app, which the update
// hand-over must stop before it replaces the app.
//
// One pass lists every process and, in list order, looks at those of the
// user whose executable is a service path (IsServicePath). Each is held
// (platform::HeldProcess) while its code is checked against the service
// requirement of any build (kServiceRequirement), then sent SIGTERM and
// watched every 100 ms until it has ended or the pass's one deadline, 5 s
// after the pass began, has passed; a later process gets only what is left
// of those 5 s. The answer is true when every such process was shown to be
// gone; false when the list could not be read, or a process was not
// verified (it is then not signalled), could not be signalled, or still ran
// at the deadline. A process that ends by itself before it is signalled is
// gone, not a failure.
#ifndef PARVEL_APP_SERVICE_CLIENT_ORPHANS_H_
#define PARVEL_APP_SERVICE_CLIENT_ORPHANS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/code_signing.h"
#include "internal/platform/processes.h"

namespace parvel::app::service_client {

inline constexpr std::chrono::seconds kOrphanDeadline{5};
inline constexpr std::chrono::milliseconds kOrphanPoll{100};

struct OrphanTermination {
  // The folder of the installed app.
  std::string install_parent;
  // The user's Trash "files" folder; empty when there is none.
  std::string trash_files;
  // The user whose processes are looked at.
  uid_t uid = 0;
  platform::Processes* processes = nullptr;
  // Checks a process's code; null: none can be verified.
  platform::CodeSigning* code_signing = nullptr;
  // The monotonic clock and the poll pause (real ones when empty).
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

bool TerminateOrphanedService(const OrphanTermination& pass);

// Whether pid still names the process of the recorded record: the same user
// and the same start time.
bool ParvelPeerIdentityUnchanged(platform::Processes& processes, int64_t pid,
                                 const platform::ProcessRecord& recorded);

// Whether path is the executable of a service that the pass stops: the
// service inside "Parvel Desktop APP.app", "Parvel Control.app" or
// "Parvel.app" (also its "Contents/Library/Helpers") in the install parent,
// or inside an app in the Trash's files folder named as
//   ^Parvel( Control| Desktop APP)?( [0-9]+|
//   [0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{3})?\.app(-[0-9]{4,})?$
// (the "-NNNN" is what a move to the Trash adds on a clash), its rest being
// "/Contents/Helpers/ParvelService.app/Contents/MacOS/ParvelService", or,
// for a name that does not begin with "Parvel Desktop APP", the same under
// "Contents/Library/Helpers". A Trash path must already be in its clean
// form (no "." or ".." step, no empty step).
bool IsServicePath(std::string_view path, std::string_view install_parent,
                   std::string_view trash_files);

// The user's Trash "files" folder: $XDG_DATA_HOME/Trash/files, or
// $HOME/.local/share/Trash/files without an absolute XDG_DATA_HOME; empty
// without either.
std::string UserTrashFiles();

}  // namespace parvel::app::service_client

#endif  // PARVEL_APP_SERVICE_CLIENT_ORPHANS_H_
