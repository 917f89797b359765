// Processes from /proc: the start time (boot time plus the process's start
// in clock ticks, field 22 of /proc/<pid>/stat), the effective user from
// /proc/<pid>/status and the executable from /proc/<pid>/exe. A held
// process is a pidfd: the record is read while it is held and kept only when
// the process is still running afterwards, signals go through the pidfd,
// and the process has ended once the pidfd reports it (so an unreaped
// zombie has).
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_PROC_PROCESSES_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_PROC_PROCESSES_H_

#include "internal/platform/processes.h"

namespace parvel::platform::linux_os {

class ProcProcesses final : public Processes {
 public:
  uint64_t Identity(int64_t pid, std::string_view executable) override;
  bool Alive(int64_t pid, uint64_t identity) override;
  base::Result<std::vector<int64_t>> List() override;
  base::Result<std::unique_ptr<HeldProcess>> Hold(int64_t pid) override;
  std::optional<ProcessRecord> Read(int64_t pid) override;
};

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_PROC_PROCESSES_H_
