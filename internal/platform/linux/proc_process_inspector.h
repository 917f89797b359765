// The process inspector over /proc. A process counts when its effective
// user is the inspected one; it runs under a name when the last element of
// its executable (the target of /proc/<pid>/exe, without the " (deleted)"
// mark of a replaced file) or of its argv[0] is that name. Both are looked
// at because neither suffices alone: the kernel's short command name is cut
// at 15 bytes, a script runs as its interpreter ("node"), and a program
// started through a link of another name keeps the link's name only in
// argv[0]. Processes are visited in process-id order; the listing gives up
// after 2 s (the answer is then false).
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_PROC_PROCESS_INSPECTOR_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_PROC_PROCESS_INSPECTOR_H_

#include <sys/types.h>

#include "internal/platform/process_inspector.h"

namespace parvel::platform::linux_os {

class ProcProcessInspector final : public ProcessInspector, public RunningExecutableInspector {
 public:
  // Inspects the processes whose effective user is uid.
  explicit ProcProcessInspector(uid_t uid) : uid_(uid) {}

  bool Running(const base::Context& ctx, const std::vector<std::string>& names) override;
  std::optional<std::string> RunningExecutable(const base::Context& ctx,
                                               const std::vector<std::string>& names) override;

 private:
  uid_t uid_;
};

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_PROC_PROCESS_INSPECTOR_H_
