// Process identities from /proc: the start time (boot time plus the
// process's start in clock ticks), the effective user from
// /proc/<pid>/status and the executable from /proc/<pid>/exe.
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_PROC_PROCESSES_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_PROC_PROCESSES_H_

#include "internal/platform/processes.h"

namespace parvel::platform::linux_os {

class ProcProcesses final : public Processes {
 public:
  uint64_t Identity(int64_t pid, std::string_view executable) override;
  bool Alive(int64_t pid, uint64_t identity) override;
};

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_PROC_PROCESSES_H_
