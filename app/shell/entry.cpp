/*
 * Picks the process's single role from its first argument and returns its exit status. For a
 * managed installation the lease is taken before anything else, and a refusal ends the process
 * with 75. Each update mode checks its operand count before calling the worker. Any other first
 * argument, or none, runs the app.
 */
#include "app/shell/entry.h"

#include <optional>

namespace parvel::app::shell {
namespace {

// A job's success maps to exit 0, failure to 1.
int Status(bool ok) { return ok ? 0 : 1; }

}  // namespace

int ParvelMain(const std::vector<std::string>& args, const EntryEnvironment& env) {
  // Stays empty for an unmanaged installation; only a managed one moves an acquired lease into it.
  installation::FileLock lease;
  const bool managed = env.is_managed();
  if (managed) {
    auto acquired = env.acquire_lease();
    if (!acquired) return kExitLeaseRefused;
    lease = std::move(*acquired);
  }

  if (!args.empty()) {
    const std::string& mode = args.front();
    const size_t operands = args.size() - 1;
    // An administrator's installation is updated by the administrator.
    if (managed && mode.starts_with(kBackgroundUpdateArgument)) return 0;
    if (mode == kBackgroundUpdateArgument) {
      if (operands != 0) return kExitOperands;
      return Status(env.worker->RunScheduledUpdate());
    }
    if (mode == kResumePreparedUpdateArgument) {
      if (operands != 0) return kExitOperands;
      return Status(env.worker->Schedule(/*resume_only=*/true));
    }
    if (mode == kRegistrationArgument) {
      if (operands != 1) return kExitRegistrationOperands;
      return env.worker->RunRegistration(args[1]);
    }
    if (mode == kUpdateServiceArgument) {
      if (operands != 1 && operands != 2) return kExitOperands;
      // The second operand, when given, is the command's target.
      const std::optional<std::string> target =
          operands == 2 ? std::optional<std::string>(args[2]) : std::nullopt;
      return Status(env.worker->RunServiceCommand(args[1], target));
    }
  }

  // An unmatched first argument and its operands are ignored; the app runs.
  const int status = env.run_app();
  lease.Release();
  return status;
}

}  // namespace parvel::app::shell
