/*
 * Picks the service manager's tool: an absolute path from the variable wins, and anything else
 * gives the fixed system path.
 */
#include "internal/platform/linux/systemctl_program.h"

#include <cstdlib>

namespace parvel::platform::linux_os {

std::string SystemctlProgram() {
  const char* program = std::getenv(kSystemctlVariable);
  if (program != nullptr && program[0] == '/') return program;
  return kSystemctlPath;
}

}  // namespace parvel::platform::linux_os
