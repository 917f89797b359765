// The entry of the app's executable. A process plays one role for its whole
// life, decided here from the first argument:
//
//   first argument                            operands      job                      status
//   --parvel-background-update                none          RunScheduledUpdate       0 / 1
//   --parvel-resume-prepared-update           none          Schedule(resume only)    0 / 1
//   --parvel-background-update-registration   the action    RunRegistration          its number
//   --parvel-update-service                   command [target]  RunServiceCommand    0 / 1
//   anything else, or none                    any           the menu-bar app         the app's
//
// Arguments are compared whole and case-sensitively. A wrong operand count
// exits 2 (64 for the registration) without running the job. Before any of
// this a managed installation takes its lease, exiting 75 when it cannot,
// and holds it until the process ends; a managed installation never runs
// the scheduled update or the registration (a first argument beginning
// "--parvel-background-update" exits 0 at once).
#ifndef PARVEL_APP_SHELL_ENTRY_H_
#define PARVEL_APP_SHELL_ENTRY_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/updates/background_update_worker.h"
#include "internal/base/error.h"
#include "internal/installation/managed_installation.h"

namespace parvel::app::shell {

using updates::kBackgroundUpdateArgument;
using updates::kRegistrationArgument;
using updates::kResumePreparedUpdateArgument;
using updates::kUpdateServiceArgument;

inline constexpr int kExitOperands = 2;
inline constexpr int kExitRegistrationOperands = 64;
inline constexpr int kExitLeaseRefused = 75;

struct EntryEnvironment {
  // Whether the running bundle is a managed installation.
  std::function<bool()> is_managed;
  // Takes the managed installation's lease.
  std::function<base::Result<installation::FileLock>()> acquire_lease;
  // Runs the jobs of the update modes.
  updates::BackgroundUpdateWorker* worker = nullptr;
  // Runs the menu-bar app until its run loop returns; the exit status.
  std::function<int()> run_app;
};

// args: the command line without the program path. Returns the process's
// exit status; the lease is released when it returns.
int ParvelMain(const std::vector<std::string>& args, const EntryEnvironment& env);

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_ENTRY_H_
